// The host's side of a conversation turn: the work signal stream, the claim and its lease, and
// the calls that report on and end a turn under that lease.

#include "gateway/conversation/rivu_conversation_turns.h"
#include "backend/api/backend.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/contract/conversation_paths.h"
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

constexpr std::string_view kWorkSignalFeed = "conversation-work-signal";
constexpr std::string_view kWorkSignalPattern = "conversation_ingress/{accountId}";

double createdAtMillisOf(const Value& entry) {
  const auto it = entry.find("createdAtMillis");
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string messageIdOf(const Value& entry) {
  const auto it = entry.find("messageId");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The entries of one emission, oldest first, each as JSON text.
std::vector<std::string> signalsOf(const Value& children) {
  std::vector<const Value*> entries;
  for (const Value& child : children) {
    if (child.is_object()) entries.push_back(&child);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Value* a, const Value* b) {
    const double left = createdAtMillisOf(*a);
    const double right = createdAtMillisOf(*b);
    if (left != right) return left < right;
    return messageIdOf(*a) < messageIdOf(*b);
  });
  std::vector<std::string> signals;
  signals.reserve(entries.size());
  for (const Value* entry : entries) signals.push_back(entry->dump());
  return signals;
}

const Value& memberOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? fields::nullValue() : *it;
}

Value encodedMessages(const std::vector<RivuAssistantMessage>& messages) {
  Value list = Value::array();
  for (const RivuAssistantMessage& message : messages) list.push_back(message.toMap());
  return list;
}

Value encodedMessages(const std::optional<std::vector<RivuAssistantMessage>>& messages) {
  return messages ? encodedMessages(*messages) : Value(nullptr);
}

}  // namespace

RivuConversationTurns::RivuConversationTurns(std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

Stream<std::string> RivuConversationTurns::observeConversationWorkSignal() const {
  const std::string accountId = m_calls->currentAccountId();
  const RealtimeReference entries(contract::conversationIngressPath(accountId));
  const RivuRealtimeChildWindow window(
      m_calls->backend()->services().realtime, RealtimeQuery(entries), std::string(kWorkSignalFeed),
      std::string(kWorkSignalPattern), m_calls->registries()->telemetry);
  internal::StreamRelayHandlers<Value, std::string> handlers;
  handlers.open = [window] { return window.stream(); };
  handlers.data = [](const Value& children, StreamController<std::string>& out) {
    for (std::string& signal : signalsOf(children)) out.add(std::move(signal));
  };
  return RivuConversationCalls::protectStream<std::string>(
      "observe-project-conversation-work-signal", internal::relayStream(std::move(handlers)));
}

std::optional<Value> RivuConversationTurns::decodeWorkSignal(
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
      if (std::string text = text::trim(fields::textFormOf(given)); !text.empty()) {
        provider = std::move(text);
      }
    }
    std::optional<std::int64_t> generation;
    if (const Value& given = memberOf(entry, "conversationGeneration"); !given.is_null()) {
      generation = fields::integerOf(given);
      if (!generation || *generation < 0) return std::nullopt;
    }
    Value claim = Value::object();
    for (const char* key : {"organizationId", "projectId", "conversationId", "messageId"}) {
      claim[key] = RivuFoundationPaths::identifier(fields::textFormOf(memberOf(entry, key)), key);
    }
    claim["targetTicketId"] = memberOf(entry, "targetTicketId");
    const Value& body = memberOf(entry, "body");
    claim["messageBody"] = body.is_null() ? std::string() : fields::textFormOf(body);
    if (const Value& attachments = memberOf(entry, "attachments"); attachments.is_array()) {
      claim["messageAttachments"] = attachments;
    }
    claim["messageCreatedAtIso8601"] = RivuConversationCalls::requiredValue(
        fields::textFormOf(memberOf(entry, "createdAtIso8601")), "createdAtIso8601");
    if (generation) claim["expectedConversationGeneration"] = *generation;
    if (provider) claim["requestedProvider"] = *provider;
    return claim;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QCoro::Task<std::optional<RivuProjectConversationTurnLease>> RivuConversationTurns::claimNextTurn(
    std::vector<std::string> excludedConversationScopes, RivuHostLaunchIdentity identity,
    std::optional<std::string> workSignal) const {
  const std::optional<Value> claim = decodeWorkSignal(workSignal);
  Value payload = Value::object();
  payload["sessionBoundLease"] = true;
  payload["conversationScopedLease"] = true;
  payload["excludedConversationScopes"] = excludedConversationScopes;
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  payload["idempotencyKey"] = claim ? "conversation:" + identity.sessionId() + ":" +
                                          claim->at("messageId").get<std::string>()
                                    : "conversation-recovery:" + identity.sessionId();
  if (claim) {
    for (const auto& [key, value] : claim->items()) payload[key] = value;
  }
  std::function<std::optional<RivuProjectConversationTurnLease>(const Value&)> decode =
      &decodeOptionalLease;
  QCoro::Task<std::optional<RivuProjectConversationTurnLease>> claiming = m_calls->invoke(
      std::string("claimProjectConversationTurn"), std::move(decode),
      std::string(RivuProjectConversationTurnLease::kClaimOperation), std::move(payload));
  co_return co_await std::move(claiming);
}

std::optional<RivuProjectConversationTurnLease> RivuConversationTurns::decodeOptionalLease(
    const Value& answer) {
  return RivuProjectConversationTurnLease::decodeOptional(answer);
}

Value RivuConversationTurns::leasePayload(const RivuHostLaunchIdentity& identity,
                                          const RivuProjectConversationTurnLease& lease) {
  if (identity.hostId() != lease.hostId || identity.sessionId() != lease.sessionId) {
    throw RivuFoundationException("lease-session-mismatch", "project-conversation-turn",
                                  "This conversation turn belongs to another Mac session.");
  }
  const std::string& proof = identity.hostProof();
  Value payload = Value::object();
  payload["organizationId"] = lease.organizationId;
  payload["projectId"] = lease.projectId;
  payload["conversationId"] = lease.conversationId;
  payload["messageId"] = lease.messageId;
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = proof;
  payload["leaseToken"] = lease.leaseToken;
  payload["fence"] = lease.fence;
  payload["conversationScopedLease"] = lease.conversationScopedLease;
  payload["targetTicketId"] = nullableText(lease.targetTicketId);
  return payload;
}

QCoro::Task<RivuProjectConversationMessage> RivuConversationTurns::completeTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnCompletion completion) const {
  Value payload = leasePayload(identity, lease);
  payload["body"] = nullableText(completion.body);
  payload["provider"] = nullableText(completion.provider);
  payload["model"] = nullableText(completion.model);
  payload["reasoningLevel"] = nullableText(completion.reasoningLevel);
  payload["handoffSummary"] = nullableText(completion.handoffSummary);
  payload["assistantMessages"] = encodedMessages(completion.assistantMessages);
  std::function<RivuProjectConversationMessage(const Value&)> decode = [](const Value& answer) {
    return RivuProjectConversationMessage::fromMap(answer);
  };
  QCoro::Task<RivuProjectConversationMessage> completing =
      m_calls->invoke(std::string("completeProjectConversationTurn"), std::move(decode),
                      std::string("complete-project-conversation-turn"), std::move(payload));
  co_return co_await std::move(completing);
}

QCoro::Task<void> RivuConversationTurns::completeQueuedTicketTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationQueuedTicketCompletion completion) const {
  Value payload = leasePayload(identity, lease);
  payload["acceptedTicketId"] =
      RivuFoundationPaths::identifier(completion.acceptedTicketId, "acceptedTicketId");
  payload["provider"] = nullableText(completion.provider);
  payload["model"] = nullableText(completion.model);
  payload["reasoningLevel"] = nullableText(completion.reasoningLevel);
  payload["assistantMessages"] = encodedMessages(completion.assistantMessages);
  QCoro::Task<void> sending =
      m_calls->send("completeProjectConversationTurn", "complete-project-conversation-ticket",
                    std::move(payload));
  co_await std::move(sending);
}

QCoro::Task<void> RivuConversationTurns::completeProposalTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationProposalCompletion completion) const {
  Value payload = leasePayload(identity, lease);
  payload["proposalDraftId"] = nullableText(completion.proposalDraftId);
  payload["provider"] = nullableText(completion.provider);
  payload["model"] = nullableText(completion.model);
  payload["reasoningLevel"] = nullableText(completion.reasoningLevel);
  payload["assistantMessages"] = encodedMessages(completion.assistantMessages);
  QCoro::Task<void> sending =
      m_calls->send("completeProjectConversationTurn", "complete-project-conversation-proposal",
                    std::move(payload));
  co_await std::move(sending);
}

QCoro::Task<void> RivuConversationTurns::failTurn(RivuHostLaunchIdentity identity,
                                                  RivuProjectConversationTurnLease lease,
                                                  RivuConversationTurnFailure failure) const {
  Value payload = leasePayload(identity, lease);
  payload["provider"] = nullableText(failure.provider);
  payload["model"] = nullableText(failure.model);
  payload["handoffSummary"] = nullableText(failure.handoffSummary);
  payload["failureRivu"] = nullableText(failure.failureCode);
  payload["failureMessage"] = nullableText(failure.failureMessage);
  QCoro::Task<void> sending = m_calls->send("failProjectConversationTurn",
                                            "fail-project-conversation-turn", std::move(payload));
  co_await std::move(sending);
}

QCoro::Task<void> RivuConversationTurns::releaseTurn(RivuHostLaunchIdentity identity,
                                                     RivuProjectConversationTurnLease lease,
                                                     RivuConversationTurnRelease release) const {
  Value payload = leasePayload(identity, lease);
  payload["provider"] = nullableText(release.provider);
  payload["model"] = nullableText(release.model);
  payload["handoffSummary"] = nullableText(release.handoffSummary);
  QCoro::Task<void> sending = m_calls->send(
      "releaseProjectConversationTurn", "release-project-conversation-turn", std::move(payload));
  co_await std::move(sending);
}

QCoro::Task<void> RivuConversationTurns::publishAssistantMessages(
    std::string executionId, RivuHostLaunchIdentity identity,
    std::vector<RivuAssistantMessage> messages, std::optional<std::string> provider,
    std::optional<RivuProjectConversationTurnLease> conversationLease,
    std::optional<RivuRunLease> runLease) const {
  if (conversationLease.has_value() == runLease.has_value()) {
    throw Error("invalid_argument", "Assistant history requires one exact execution lease.");
  }
  Value payload;
  std::string callable;
  if (conversationLease) {
    payload = leasePayload(identity, *conversationLease);
    callable = "publishProjectConversationMessages";
  } else {
    // On purpose the run lease's host and session are not compared with the identity here: the
    // backend refuses a lease that is not the run's current one.
    payload = Value::object();
    payload["organizationId"] = runLease->organizationId;
    payload["runId"] = runLease->runId;
    payload["hostId"] = identity.hostId();
    payload["sessionId"] = identity.sessionId();
    payload["hostProof"] = identity.hostProof();
    payload["leaseToken"] = runLease->leaseToken;
    payload["fence"] = runLease->fence;
    callable = "publishRunMessages";
  }
  payload["executionId"] = std::move(executionId);
  payload["provider"] = nullableText(provider);
  payload["assistantMessages"] = encodedMessages(messages);
  QCoro::Task<void> sending =
      m_calls->send(std::move(callable), "publish-assistant-messages", std::move(payload));
  co_await std::move(sending);
}

}  // namespace trevix
