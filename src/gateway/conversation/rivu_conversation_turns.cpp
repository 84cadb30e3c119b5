// The host's side of a conversation turn: the work signal stream, the claim and its lease, and
// the calls that report on and end a turn under that lease.

#include "gateway/conversation/rivu_conversation_turns.h"
#include "backend/api/backend.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/contract/conversation_paths.h"
#include "backend/contract/conversation_turn_callables.h"
#include "base/field_reader.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_realtime_child_window.h"
#include "gateway/core/stream_relay_p.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// Both literals are handed to the child window as they stand. The braces in the pattern are not
// filled in, so the real account id appears in the reference path built by
// observeConversationWorkSignal and not in this label.
constexpr std::string_view kWorkSignalFeed = "conversation-work-signal";
constexpr std::string_view kWorkSignalPattern = "conversation_ingress/{accountId}";

// An entry whose time is missing or not a number counts as 0, so it sorts ahead of entries with a
// positive time instead of throwing in the middle of a sort.
double createdAtMillisOf(const Value& entry) {
  const auto it = entry.find("createdAtMillis");
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The type check comes before the conversion because get throws on a value of another type. The
// empty string used instead sorts ahead of any non-empty id with the same time.
std::string messageIdOf(const Value& entry) {
  const auto it = entry.find("messageId");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The entries of one emission, oldest first, each as JSON text.
std::vector<std::string> signalsOf(const Value& children) {
  // Pointers avoid copying each entry before the sort. They point into children, which the caller
  // keeps alive until this function returns.
  std::vector<const Value*> entries;
  for (const Value& child : children) {
    // Children that are not objects are dropped here, so both readers used by the sort and the
    // text output below see objects only.
    if (child.is_object()) entries.push_back(&child);
  }
  // Entries equal in both time and id keep the order of the emission. For example, (5, "b"), (5,
  // "a"), (3, "z") comes out as z, a, b: the smaller time goes first, then the id decides between
  // the two entries at 5.
  std::stable_sort(entries.begin(), entries.end(), [](const Value* a, const Value* b) {
    const double left = createdAtMillisOf(*a);
    const double right = createdAtMillisOf(*b);
    if (left != right) return left < right;
    return messageIdOf(*a) < messageIdOf(*b);
  });
  std::vector<std::string> signals;
  signals.reserve(entries.size());
  // The compact JSON text written here is the form that claimedSignal parses again when the signal
  // is passed to a claim.
  for (const Value* entry : entries) signals.push_back(entry->dump());
  return signals;
}

// A missing key and an explicit null look the same to callers, which therefore need a single
// is_null check. The result refers into the map, so the map must outlive it; do not pass a
// temporary.
const Value& memberOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? fields::nullValue() : *it;
}

// Shared by the claim, by the hold of a turn lease and by the run branch of
// publishAssistantMessages, so all three present the launch in the same form.
contract::HostLaunch turnLaunchOf(const RivuHostLaunchIdentity& identity) {
  return contract::HostLaunch{.hostId = identity.hostId(),
                              .sessionId = identity.sessionId(),
                              .hostProof = identity.hostProof()};
}

// Copies the messages field by field in the given order, without sorting by sequence or dropping
// incomplete ones.
std::vector<contract::TurnAssistantMessage> turnMessagesOf(
    const std::vector<RivuAssistantMessage>& messages) {
  std::vector<contract::TurnAssistantMessage> sent;
  sent.reserve(messages.size());
  for (const RivuAssistantMessage& message : messages) {
    sent.push_back(contract::TurnAssistantMessage{.id = message.id,
                                                  .sequence = message.sequence,
                                                  .text = message.text,
                                                  .phase = message.phase,
                                                  .completed = message.completed});
  }
  return sent;
}

// Keeps "no messages given" apart from "an empty list given": an absent list stays absent, while
// an empty one becomes a present, empty list.
std::optional<std::vector<contract::TurnAssistantMessage>> turnMessagesOf(
    const std::optional<std::vector<RivuAssistantMessage>>& messages) {
  if (!messages) return std::nullopt;
  return turnMessagesOf(*messages);
}

}  // namespace

RivuConversationTurns::RivuConversationTurns(std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

Stream<std::string> RivuConversationTurns::observeConversationWorkSignal() const {
  // The account is read once, when the method is called. The returned stream stays bound to that
  // account's path, so after a change of account the caller has to ask for a new stream.
  const std::string accountId = m_calls->currentAccountId();
  const RealtimeReference entries(contract::conversationIngressPath(accountId));
  const RivuRealtimeChildWindow window(
      m_calls->backend()->services().realtime, RealtimeQuery(entries), std::string(kWorkSignalFeed),
      std::string(kWorkSignalPattern), m_calls->registries()->telemetry);
  internal::StreamRelayHandlers<Value, std::string> handlers;
  // The window is captured by value because the handler outlives this call; a reference to the
  // local would dangle once the stream is returned.
  handlers.open = [window] { return window.stream(); };
  handlers.data = [](const Value& children, StreamController<std::string>& out) {
    // One emission of the window becomes one event per entry, in sorted order. An emission without
    // object entries adds nothing to the output.
    for (std::string& signal : signalsOf(children)) out.add(std::move(signal));
  };
  return RivuConversationCalls::protectStream<std::string>(
      "observe-project-conversation-work-signal", internal::relayStream(std::move(handlers)));
}

// Runs the same decoding as the claim and turns the result into a map, so what a caller sees here
// matches what claimNextTurn would send for the same text.
std::optional<Value> RivuConversationTurns::decodeWorkSignal(
    const std::optional<std::string>& workSignal) {
  const std::optional<contract::ClaimedTurnSignal> signal = claimedSignal(workSignal);
  if (!signal) return std::nullopt;
  return signal->toMap();
}

// Decodes in three steps: reject absent or blank text, parse it, then read the members. Optional
// members may be missing, whereas a bad generation or an exception from a required one discards
// the whole signal. There is no partly decoded result.
std::optional<contract::ClaimedTurnSignal> RivuConversationTurns::claimedSignal(
    const std::optional<std::string>& workSignal) {
  if (!workSignal) return std::nullopt;
  const std::string trimmed = text::trim(*workSignal);
  if (trimmed.empty()) return std::nullopt;
  // Nothing is reported: a signal that does not decode makes the claim a recovery claim.
  try {
    const Value entry = Value::parse(trimmed);
    if (!entry.is_object()) return std::nullopt;
    std::optional<std::string> provider;
    if (const Value& given = memberOf(entry, "requestedProvider"); !given.is_null()) {
      // A provider that is blank after trimming counts as not requested, so "  " gives the same
      // claim as a missing member.
      if (std::string text = text::trim(fields::textFormOf(given)); !text.empty()) {
        provider = std::move(text);
      }
    }
    std::optional<std::int64_t> generation;
    // A missing or null generation is accepted and leaves the expectation unset. One that is
    // present must be a non-negative integer: 0 is kept, while -1 or a value integerOf cannot read
    // rejects the signal, so the claim does not go out with the expectation silently dropped.
    if (const Value& given = memberOf(entry, "conversationGeneration"); !given.is_null()) {
      generation = fields::integerOf(given);
      if (!generation || *generation < 0) return std::nullopt;
    }
    // The key serves both as the member to read and as the name given to the identifier check. An
    // exception from that check ends in the catch below and makes the signal undecodable.
    const auto identifierOf = [&entry](const char* key) {
      return RivuFoundationPaths::identifier(fields::textFormOf(memberOf(entry, key)), key);
    };
    contract::TurnMessageAddress address{.organizationId = identifierOf("organizationId"),
                                         .projectId = identifierOf("projectId"),
                                         .conversationId = identifierOf("conversationId"),
                                         .messageId = identifierOf("messageId")};
    // These references point into entry, so the values must be copied into the result before the
    // try block ends.
    const Value& body = memberOf(entry, "body");
    const Value& attachments = memberOf(entry, "attachments");
    // The remaining members differ in strictness. The target ticket is passed on as the raw value,
    // null when missing; a null body becomes empty text; attachments that are not an array are
    // left out. The creation time goes through requiredValue, whose exception would discard the
    // signal.
    return contract::ClaimedTurnSignal{
        .address = std::move(address),
        .targetTicketId = memberOf(entry, "targetTicketId"),
        .messageBody = body.is_null() ? std::string() : fields::textFormOf(body),
        .messageAttachments =
            attachments.is_array() ? std::optional<Value>(attachments) : std::nullopt,
        .messageCreatedAtIso8601 = RivuConversationCalls::requiredValue(
            fields::textFormOf(memberOf(entry, "createdAtIso8601")), "createdAtIso8601"),
        .expectedConversationGeneration = generation,
        .requestedProvider = std::move(provider)};
  } catch (const std::exception&) {
    // Covers parse errors as well as the checks on individual members, so bad signal text does not
    // surface as an exception from a claim.
    return std::nullopt;
  }
}

QCoro::Task<std::optional<RivuProjectConversationTurnLease>> RivuConversationTurns::claimNextTurn(
    std::vector<std::string> excludedConversationScopes, RivuHostLaunchIdentity identity,
    std::optional<std::string> workSignal) const {
  std::optional<contract::ClaimedTurnSignal> signal = claimedSignal(workSignal);
  // The key depends only on the session and the message. With session "s1" and message "m1" it is
  // "conversation:s1:m1"; without a signal it is "conversation-recovery:s1", the same for every
  // recovery claim of that session. It must be built before the signal is moved into the request
  // below.
  std::string idempotencyKey =
      signal ? "conversation:" + identity.sessionId() + ":" + signal->address.messageId
             : "conversation-recovery:" + identity.sessionId();
  contract::ClaimProjectConversationTurn::Request request{
      .sessionBoundLease = true,
      .conversationScopedLease = true,
      .excludedConversationScopes = std::move(excludedConversationScopes),
      .launch = turnLaunchOf(identity),
      .idempotencyKey = std::move(idempotencyKey),
      .signal = std::move(signal)};
  // The call is started in its own statement so that m_calls is last used before the first
  // suspension. After that the coroutine needs only its own frame, even if the family object is
  // gone. The other calls in this file follow the same pattern.
  QCoro::Task<contract::ConversationRecordAnswer> claiming =
      m_calls->call<contract::ClaimProjectConversationTurn>(
          std::move(request), std::string(RivuProjectConversationTurnLease::kClaimOperation));
  co_return decodeOptionalLease((co_await std::move(claiming)).record);
}

std::optional<RivuProjectConversationTurnLease> RivuConversationTurns::decodeOptionalLease(
    const Value& answer) {
  return RivuProjectConversationTurnLease::decodeOptional(answer);
}

contract::ConversationTurnHold RivuConversationTurns::leaseHold(
    const RivuHostLaunchIdentity& identity, const RivuProjectConversationTurnLease& lease) {
  // Both ids must match; a lease from an earlier session on the same host is refused too. The
  // callers build the hold while filling in the request, so a mismatch ends the coroutine before
  // anything is sent.
  if (identity.hostId() != lease.hostId || identity.sessionId() != lease.sessionId) {
    throw RivuFoundationException("lease-session-mismatch", "project-conversation-turn",
                                  "This conversation turn belongs to another Mac session.");
  }
  return contract::ConversationTurnHold{.address = {.organizationId = lease.organizationId,
                                                    .projectId = lease.projectId,
                                                    .conversationId = lease.conversationId,
                                                    .messageId = lease.messageId},
                                        .launch = turnLaunchOf(identity),
                                        .leaseToken = lease.leaseToken,
                                        .fence = lease.fence,
                                        .conversationScopedLease = lease.conversationScopedLease,
                                        .targetTicketId = lease.targetTicketId};
}

QCoro::Task<RivuProjectConversationMessage> RivuConversationTurns::completeTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnCompletion completion) const {
  using Completion = contract::CompleteProjectConversationTurn;
  // Replies, accepted tickets and proposals share one backend call, and the outcome tells them
  // apart. Each method fills in the members for its own outcome and leaves the others at their
  // defaults.
  Completion::Request request{.hold = leaseHold(identity, lease),
                              .outcome = Completion::Outcome::reply,
                              .body = completion.body,
                              .provider = completion.provider,
                              .model = completion.model,
                              .reasoningLevel = completion.reasoningLevel,
                              .handoffSummary = completion.handoffSummary,
                              .assistantMessages = turnMessagesOf(completion.assistantMessages)};
  QCoro::Task<contract::ConversationRecordAnswer> completing = m_calls->call<Completion>(
      std::move(request), "complete-project-conversation-turn");
  // Of the calls that end a turn, this is the one that uses the answer: its record is decoded into
  // the message returned to the caller.
  co_return RivuProjectConversationMessage::fromMap((co_await std::move(completing)).record);
}

QCoro::Task<void> RivuConversationTurns::completeQueuedTicketTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationQueuedTicketCompletion completion) const {
  using Completion = contract::CompleteProjectConversationTurn;
  // Designated initializers are evaluated in order, so a lease mismatch is reported before a bad
  // ticket id. Either exception prevents the call.
  Completion::Request request{
      .hold = leaseHold(identity, lease),
      .outcome = Completion::Outcome::acceptedTicket,
      .acceptedTicketId =
          RivuFoundationPaths::identifier(completion.acceptedTicketId, "acceptedTicketId"),
      .provider = completion.provider,
      .model = completion.model,
      .reasoningLevel = completion.reasoningLevel,
      .assistantMessages = turnMessagesOf(completion.assistantMessages)};
  QCoro::Task<contract::ConversationRecordAnswer> sending = m_calls->call<Completion>(
      std::move(request), "complete-project-conversation-ticket");
  // The answer is dropped, but the await is still needed: it delays completion until the backend
  // has answered and passes a failure on to the caller.
  co_await std::move(sending);
}

QCoro::Task<void> RivuConversationTurns::completeProposalTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationProposalCompletion completion) const {
  using Completion = contract::CompleteProjectConversationTurn;
  // The draft id is forwarded as given, and no reply body or handoff summary is set for this
  // outcome.
  Completion::Request request{.hold = leaseHold(identity, lease),
                              .outcome = Completion::Outcome::proposal,
                              .proposalDraftId = completion.proposalDraftId,
                              .provider = completion.provider,
                              .model = completion.model,
                              .reasoningLevel = completion.reasoningLevel,
                              .assistantMessages = turnMessagesOf(completion.assistantMessages)};
  QCoro::Task<contract::ConversationRecordAnswer> sending = m_calls->call<Completion>(
      std::move(request), "complete-project-conversation-proposal");
  co_await std::move(sending);
}

QCoro::Task<void> RivuConversationTurns::failTurn(RivuHostLaunchIdentity identity,
                                                  RivuProjectConversationTurnLease lease,
                                                  RivuConversationTurnFailure failure) const {
  // A failure goes through its own backend call. It carries the failure code and message along
  // with the handoff summary, and no assistant messages.
  contract::FailProjectConversationTurn::Request request{
      .hold = leaseHold(identity, lease),
      .provider = failure.provider,
      .model = failure.model,
      .handoffSummary = failure.handoffSummary,
      .failureCode = failure.failureCode,
      .failureMessage = failure.failureMessage};
  QCoro::Task<contract::ConversationRecordAnswer> sending =
      m_calls->call<contract::FailProjectConversationTurn>(std::move(request),
                                                           "fail-project-conversation-turn");
  co_await std::move(sending);
}

QCoro::Task<void> RivuConversationTurns::releaseTurn(RivuHostLaunchIdentity identity,
                                                     RivuProjectConversationTurnLease lease,
                                                     RivuConversationTurnRelease release) const {
  // Has the same hold and handoff summary as a failure but no failure code or message, so the two
  // ways of ending a turn without a result stay distinct for the backend.
  contract::ReleaseProjectConversationTurn::Request request{
      .hold = leaseHold(identity, lease),
      .provider = release.provider,
      .model = release.model,
      .handoffSummary = release.handoffSummary};
  QCoro::Task<contract::ConversationRecordAnswer> sending =
      m_calls->call<contract::ReleaseProjectConversationTurn>(
          std::move(request), "release-project-conversation-turn");
  co_await std::move(sending);
}

QCoro::Task<void> RivuConversationTurns::publishAssistantMessages(
    std::string executionId, RivuHostLaunchIdentity identity,
    std::vector<RivuAssistantMessage> messages, std::optional<std::string> provider,
    std::optional<RivuProjectConversationTurnLease> conversationLease,
    std::optional<RivuRunLease> runLease) const {
  // Equal flags mean either both leases or neither, and both cases are refused. Past this check,
  // an absent conversation lease guarantees that the run lease is present.
  if (conversationLease.has_value() == runLease.has_value()) {
    // As this is a coroutine, the exception is stored in the task and reaches the caller on
    // awaiting it, not at the call itself.
    throw Error("invalid_argument", "Assistant history requires one exact execution lease.");
  }
  // Built once for both branches and moved into whichever request is sent, so it must not be read
  // again after either move.
  contract::AssistantPublication publication{
      .executionId = std::move(executionId),
      .provider = std::move(provider),
      .assistantMessages = turnMessagesOf(messages)};
  if (conversationLease) {
    // This branch goes through leaseHold, so a conversation lease of another host or session is
    // refused here before the call.
    contract::PublishProjectConversationMessages::Request request{
        .hold = leaseHold(identity, *conversationLease), .publication = std::move(publication)};
    QCoro::Task<contract::ConversationRecordAnswer> sending =
        m_calls->call<contract::PublishProjectConversationMessages>(
            std::move(request), "publish-assistant-messages");
    co_await std::move(sending);
    // Required: falling through would dereference the empty run lease and reuse the publication
    // that has already been moved from.
    co_return;
  }
  // On purpose the run lease's host and session are not compared with the identity here: the
  // backend refuses a lease that is not the run's current one.
  contract::PublishRunMessages::Request request{
      .hold = contract::RunLeaseHold{.organizationId = runLease->organizationId,
                                     .runId = runLease->runId,
                                     .launch = turnLaunchOf(identity),
                                     .leaseToken = runLease->leaseToken,
                                     .fence = runLease->fence},
      .publication = std::move(publication)};
  // Uses the same operation name as the conversation branch although the backend call differs, so
  // the name alone does not tell which kind of lease was used.
  QCoro::Task<contract::ConversationRecordAnswer> sending =
      m_calls->call<contract::PublishRunMessages>(std::move(request),
                                                  "publish-assistant-messages");
  co_await std::move(sending);
}

}  // namespace trevix
