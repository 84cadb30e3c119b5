// What a conversation turn does with the agent's route decision: a ticket proposal saved or
// revised, a route through the backend, and the hand-off of the turn to a proposal or a ticket.

#include "agents/host/conversation/foundation_active_conversation_turn.h"

#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_live_output.h"
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_organization_work_policy.h"
#include "models/rivu_ticket_draft.h"

#include <utility>

namespace trevix {

namespace {

using Turn = FoundationActiveConversationTurn;
using Disposition = RivuProjectConversationTurnDisposition;

// Counted in UTF-16 units, not bytes. The ellipsis comes on top, so a cut excerpt can reach 241
// units.
constexpr std::size_t kRequestExcerptLimit = 240;

// Keeps an absent field as JSON null, so a decision without a title and one with an empty title
// get different keys.
Value decisionTextOrNull(const std::optional<std::string>& value) {
  return value ? Value(*value) : Value(nullptr);
}

}  // namespace

// Hashes the message id with the same decision fields that applyDecision sends in its route
// request. Repeating a decision for a message gives the same key, and changing one of these fields
// gives another. A field added to the request must be added here too, or two different requests
// could share a key.
std::string Turn::routeIdempotencyKey(const std::string& messageId,
                                      const FoundationConversationRouteDecision& decision) {
  Value keyed = Value::object();
  keyed["messageId"] = messageId;
  keyed["disposition"] = std::string(enumName(decision.disposition));
  keyed["ticketTitle"] = decisionTextOrNull(decision.ticketTitle);
  keyed["ticketDescription"] = decisionTextOrNull(decision.ticketDescription);
  keyed["workTier"] = decisionTextOrNull(decision.workTier);
  // The list is hashed in its given order, so the same capabilities in another order make a
  // different key.
  keyed["ticketHostCapabilities"] = decision.ticketHostCapabilities
                                        ? Value(*decision.ticketHostCapabilities)
                                        : Value(nullptr);
  keyed["ticketId"] = decisionTextOrNull(decision.ticketId);
  keyed["instruction"] = decisionTextOrNull(decision.instruction);
  keyed["previewRequired"] = decision.previewRequired;
  keyed["mergeWhenReady"] = decision.mergeWhenReady;
  return "action:" + sha256Hex(toJson(keyed));
}

// Gives none for a blank request and the trimmed text when it fits. A longer text is cut at 240
// units and then back to the last space: a cut in the middle of "scheduler" drops the partial word
// and ends after the word before it. A word that ends exactly at the cut is dropped too, since
// only the prefix is searched.
std::optional<std::string> Turn::conciseRequestExcerpt(std::string_view request) {
  const std::string trimmed = text::trim(request);
  if (trimmed.empty()) return std::nullopt;
  if (text::utf16Length(trimmed) <= kRequestExcerptLimit) return trimmed;
  std::string cut = text::utf16Prefix(trimmed, kRequestExcerptLimit);
  const std::size_t blank = cut.find_last_of(' ');
  // Without a space the full prefix stays. Cutting at a space byte cannot split a UTF-8 character.
  if (blank != std::string::npos && blank != 0) cut.resize(blank);
  return cut + "\u2026";
}

Future<void> Turn::trackedDecision(FoundationConversationRouteDecision decision) {
  const Future<void> applied = toFuture(applyDecision(std::move(decision)));
  // Observed here, so a failure never goes unnoticed; the caller gets the same result.
  applied.whenDone([] {});
  return applied;
}

// Runs before the first backend write of applyDecision, so a refused decision leaves neither a
// draft nor a route behind.
void Turn::validateDecision(const FoundationConversationRouteDecision& decision) const {
  if (decision.disposition == Disposition::mainChatMerge ||
      decision.disposition == Disposition::mainChatDiscard) {
    throw AgentStateError("Source changes and delivery belong to visible tickets.");
  }
  // The disposition alone is not enough here, because a conversationOnly decision can still ask
  // for a planned ticket.
  if (isSketchTurn() && (decision.disposition != Disposition::conversationOnly ||
                         decision.createsPlannedTicket())) {
    throw AgentStateError("Sketch chat edits its own canvas; use Main Chat for source work.");
  }
}

// Waits for the authoritative lease, validates, saves a proposal if one is asked for, then routes
// whatever is not conversationOnly. Each refusal reaches the caller as an exception.
QCoro::Task<void> Turn::applyDecision(FoundationConversationRouteDecision decision) {
  const std::shared_ptr<Turn> self = shared_from_this();
  // Raced against the lease's end, so a decision of a lease without token does not wait forever.
  const std::optional<RivuProjectConversationTurnLease> authoritative =
      co_await untilLeaseLost(m_authoritativeLease.future());
  // Checked after the wait, because the turn can end or be cancelled while the lease is pending.
  // An empty result means that the lease ended first.
  if (!authoritative || isEnded() || m_cancelled) {
    throw AgentStateError("The action was cancelled before acceptance.");
  }
  validateDecision(decision);
  // Must stay ahead of the conversationOnly return, or a proposal made in a plain conversation
  // would be dropped.
  if (decision.createsPlannedTicket()) co_await createTicketProposal(decision);
  if (decision.disposition == Disposition::conversationOnly) co_return;

  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_setup.conversations;
  // The key uses the constant m_lease, so it stays stable even when m_currentLease, which is
  // passed to the gateway, is replaced.
  RivuConversationTurnRouteRequest request{
      .idempotencyKey = routeIdempotencyKey(m_lease.messageId, decision),
      .disposition = decision.disposition,
      .instruction = decision.instruction,
      .mergeWhenReady = decision.mergeWhenReady,
      .previewRequired = decision.previewRequired,
      .requestedHostCapabilities = decision.ticketHostCapabilities,
      .ticketDescription = decision.ticketDescription,
      .ticketId = decision.ticketId,
      .ticketTitle = decision.ticketTitle,
      .workTier = decision.workTier};
  // Assigned only when the gateway call succeeds. canSteer reads it and refuses new input once the
  // route is ticketSteering.
  m_route = co_await conversations->routeTurn(m_setup.identity, m_currentLease, std::move(request));

  if (decision.disposition == Disposition::directChange ||
      decision.disposition == Disposition::ticketSteering) {
    // Both dispositions must come back as ticketSteering with a ticket id. A directChange answered
    // with ticketSteering and " T1 " is accepted as "T1"; answered with directChange it throws,
    // even if an id is present.
    const std::string ticketId = text::trim(m_route->ticketId.value_or(std::string()));
    if (ticketId.empty() || m_route->disposition != Disposition::ticketSteering) {
      throw AgentStateError("The implementation request was not accepted as a visible ticket.");
    }
    // Stored before the hand-off signal, so that code woken by it already finds the ticket id.
    m_acceptedTicketId = ticketId;
    finishTicketHandoff();
  }
}

QCoro::Task<void> Turn::createTicketProposal(FoundationConversationRouteDecision decision) {
  m_creatingTicket = true;
  queueRuntime("creatingTicket", m_streamedText);
  try {
    co_await persistTicketProposal(std::move(decision));
  } catch (...) {
    // Only a failure puts the monitor's activity back. After a success finishTicketHandoff has
    // already queued "completed", which must not be overwritten.
    m_creatingTicket = false;
    queueRuntime(monitorActivity(), m_streamedText);
    throw;
  }
  m_creatingTicket = false;
}

// Creates a draft when the decision names no proposal, and otherwise revises the named one. Both
// paths reach the hand-off only after the gateway call succeeded.
QCoro::Task<void> Turn::persistTicketProposal(FoundationConversationRouteDecision decision) {
  const std::shared_ptr<Turn> self = shared_from_this();
  const std::string title = text::trim(decision.ticketTitle.value_or(std::string()));
  const std::string description = text::trim(decision.ticketDescription.value_or(std::string()));
  std::vector<RivuAttachment> images;
  for (const RivuAttachment& attachment : m_lease.attachments) {
    if (attachment.kind == RivuAttachmentKind::image) images.push_back(attachment);
  }
  const std::optional<std::string> excerpt = conciseRequestExcerpt(m_lease.messageBody);
  std::optional<std::string> author;
  for (const auto& message : m_currentLease.history) {
    // Entries without a display name are skipped. The first matching entry with one ends the
    // search, even if the name is blank, and then the author stays empty.
    if (message.id != m_lease.messageId || !message.createdByDisplayName) continue;
    const std::string name = text::trim(*message.createdByDisplayName);
    if (!name.empty()) author = name;
    break;
  }
  const std::shared_ptr<RivuFoundationGateway> foundation = m_setup.foundation;

  if (!decision.proposalId) {
    std::optional<RivuOrganizationWorkPolicy> policy;
    if (m_lease.workPolicy) {
      policy = *m_lease.workPolicy;
    } else {
      const std::shared_ptr<FoundationConversationContextCache> cache = m_setup.contextCache;
      policy = co_await cache->policy(m_lease.organizationId);
    }
    // The consent rule wins over the ticket policy: with consent required, a policy of automatic
    // still gives review. Without it the set policy applies, and an unset one gives automatic.
    const RivuMergePolicy mergePolicy = policy->requiresAutomaticMergeConsent()
                                            ? RivuMergePolicy::review
                                            : policy->ticketMergePolicy.value_or(
                                                  RivuMergePolicy::automatic);
    // The idempotency key depends on the message alone, so a second attempt for the same message
    // sends the same key even with another title.
    RivuTicketDraftRequest request{
        .title = title,
        .description = description,
        .organizationId = m_lease.organizationId,
        .projectId = m_lease.projectId,
        .mergePolicy = mergePolicy,
        .idempotencyKey = "conversation-ticket:" + m_lease.messageId,
        .requestedHostCapabilities =
            decision.ticketHostCapabilities.value_or(std::vector<std::string>{}),
        .requestImages = images,
        .requestExcerpt = excerpt,
        .requestExcerptAuthor = author,
        .sourceConversationId = m_lease.conversationId,
        .sourceMessageId = m_lease.messageId,
        .workTier = decision.workTier};
    const RivuTicketDraft draft = co_await foundation->createTicketDraft(std::move(request));
    m_proposalDraftId = draft.id;
    finishTicketHandoff();
    co_return;
  }

  const std::string proposalId = *decision.proposalId;
  const std::optional<Value> document = co_await foundation->readOrganizationDatabaseDocument(
      m_lease.organizationId, "projects/" + m_lease.projectId + "/ticketDrafts/" + proposalId);
  const Value* data = nullptr;
  if (document && document->is_object()) {
    if (const auto found = document->find("data"); found != document->end()) data = &*found;
  }
  // A missing document, a missing "data" member and one that is not an object all end here.
  if (!data || !data->is_object()) throw AgentStateError("The proposal no longer exists.");
  RivuTicketDraft draft = RivuTicketDraft::fromMap(*data);
  // The id comes from the agent's decision, so the stored draft must prove that it is pending and
  // belongs to this project and conversation.
  if (!draft.isPending() || draft.id != proposalId || draft.projectId != m_lease.projectId ||
      draft.sourceConversationId != m_lease.conversationId) {
    throw AgentStateError("Only a pending proposal from this conversation can be revised.");
  }
  // A draft without a revision counts as 0 and a decision without an expected one as -1, so
  // leaving it out does not match an unnumbered draft. Stored 3 against expected 2 throws as well.
  if (draft.revision.value_or(0) != decision.expectedProposalRevision.value_or(-1)) {
    throw AgentStateError("The proposal changed. Read it again before revising it.");
  }
  draft.sourceMessageId = m_lease.messageId;
  draft.title = title;
  draft.description = description;
  draft.workTier = decision.workTier;
  // An omitted capability list keeps the draft's own, while the work tier above is replaced even
  // by an absent value.
  draft.requestedHostCapabilities =
      decision.ticketHostCapabilities
          ? *decision.ticketHostCapabilities
          : draft.requestedHostCapabilities.value_or(std::vector<std::string>{});
  draft.needsPreview = false;
  co_await foundation->updateTicketDraft(std::move(draft));
  m_proposalDraftId = proposalId;
  finishTicketHandoff();
}

// Takes the message snapshot first, then publishes the end, starts the interruption without
// waiting for it, and signals acceptance last. A decision that both saves a proposal and is routed
// to a ticket passes through here twice.
void Turn::finishTicketHandoff() {
  std::vector<RivuAssistantMessage> frozen;
  if (m_monitor) {
    // Iterates over copies, so marking them completed leaves the monitor's own messages untouched.
    for (RivuAssistantMessage message : m_monitor->conversationStream().orderedMessages()) {
      message.completed = true;
      frozen.push_back(std::move(message));
    }
  }
  m_frozenMessages = std::move(frozen);
  queueRuntime("completed", m_streamedText);
  m_handoffInterruption = toFuture(interruptAfterProposal());
  // The result is unused, but the call must come first because the next line dereferences
  // m_proposalAccepted.
  proposalAcceptedSignal();
  m_proposalAccepted->tryComplete();
}

// Works on local copies and does not hold the turn, so it may outlive it; the clock is required to
// live longer. Without a provider thread there is nothing to interrupt.
QCoro::Task<void> Turn::interruptAfterProposal() {
  if (!m_providerThreadId) co_return;
  const std::shared_ptr<AgentClient> client = m_setup.client;
  const std::string threadId = *m_providerThreadId;
  Clock& clock = m_clock;
  try {
    co_await withTimeout(clock, kHandoffInterruptWait, client->interruptTurn(threadId));
  } catch (...) {
    // A provider that does not stop in time is left to end on its own.
  }
}

}  // namespace trevix
