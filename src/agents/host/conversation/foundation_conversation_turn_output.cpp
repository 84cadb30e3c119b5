/*
 * Publishes what a conversation turn is showing, both locally and through the conversation
 * gateway. Text and activity from the turn are queued into a live output object, which asks about
 * the turn's state through hooks and calls back to publish; publishLocalState skips that queue and
 * publishes at once. m_streamedText is shared by these paths, so an activity change resends the
 * latest text. createLiveOutput has to run first: queued updates are dropped without it, and
 * publishLocalState takes its sequence number from it.
 */
#include "agents/host/conversation/foundation_conversation_turn_output.h"

#include "agents/host/conversation/foundation_active_conversation_turn.h"
#include "agents/host/conversation/foundation_conversation_live_output.h"
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"
#include "agents/runtimes/agent_client.h"
#include "agents/turns/foundation_assistant_history.h"
#include "agents/turns/foundation_conversation_prompt.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"

#include <utility>

namespace trevix {

using Turn = FoundationActiveConversationTurn;

FoundationConversationTurnOutput::FoundationConversationTurnOutput(Turn& turn) : m_turn(turn) {}

// The live output is held by shared_ptr and may outlive this object, so it is disposed explicitly.
FoundationConversationTurnOutput::~FoundationConversationTurnOutput() {
  if (m_liveOutput) m_liveOutput->dispose();
}

// The hooks hold the turn weakly because the turn owns this output, which owns the live output;
// strong references would form a cycle. Once the turn is gone the state hooks answer false and the
// publishing hooks do nothing.
void FoundationConversationTurnOutput::createLiveOutput(Clock& clock, DebugLog& log) {
  const std::weak_ptr<Turn> weak = m_turn.weak_from_this();
  FoundationConversationLiveOutput::Hooks hooks;
  hooks.isEnded = [weak] {
    const auto self = weak.lock();
    return self && self->m_end.ended();
  };
  hooks.isStopping = [weak] {
    const auto self = weak.lock();
    return self && (self->m_cancelled || self->m_releaseRequested);
  };
  // Either a saved proposal draft or an accepted ticket counts as a hand-off; queueProse uses the
  // same test.
  hooks.isHandedOff = [weak] {
    const auto self = weak.lock();
    return self && (self->m_proposalDraftId || self->m_acceptedTicketId);
  };
  hooks.isCreatingTicket = [weak] {
    const auto self = weak.lock();
    return self && self->m_actions.isCreatingTicket();
  };
  hooks.isSketchToolRunning = [weak] {
    const auto self = weak.lock();
    return self && self->m_runningSketchWrites > 0;
  };
  hooks.steeringPublicationHeld = [weak] {
    const auto self = weak.lock();
    return self && self->m_steering.steeringPublicationHeld();
  };
  hooks.assistantMessages = [weak] {
    const auto self = weak.lock();
    return self ? self->m_output.assistantMessages() : std::vector<RivuAssistantMessage>{};
  };
  hooks.publishLocal = [weak](const FoundationConversationLiveOutput::LiveValue& value,
                              const std::vector<RivuAssistantMessage>& messages) {
    const auto self = weak.lock();
    if (!self || !self->m_setup.liveTurn) return;
    self->m_setup.liveTurn(self->m_output.localLiveTurn(value.state, value.fragment, messages));
  };
  hooks.writeRemote =
      [weak](FoundationConversationLiveOutput::RemoteWrite write) -> QCoro::Task<void> {
    // Everything the write needs is copied out while the turn is locked, and the lock ends with
    // the inner scope. A slow gateway call therefore doesn't keep the turn alive.
    std::shared_ptr<const RivuProjectConversationGateway> conversations;
    RivuConversationTurnPublication publication;
    RivuProjectConversationTurnLease lease;
    std::optional<RivuHostLaunchIdentity> identity;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      conversations = self->m_setup.conversations;
      // Read at the time of each write, so a lease replaced during the turn is picked up by the
      // next write. The execution id follows it: message "m1" with fence 3 gives "m1:3".
      lease = self->m_currentLease;
      identity = self->m_setup.identity;
      publication = RivuConversationTurnPublication{
          .assistantMessages = std::move(write.assistantMessages),
          .executionId = lease.messageId + ":" + std::to_string(lease.fence),
          .fragment =
              write.value.fragment.empty() ? std::nullopt : std::optional(write.value.fragment),
          .messageId = lease.messageId,
          .provider = self->m_setup.client->backend(),
          .sequence = write.sequence,
          .state = write.value.state};
    }
    co_await conversations->streamTurn(*identity, std::move(lease), std::move(publication));
  };
  m_liveOutput = FoundationConversationLiveOutput::create(clock, log, std::move(hooks));
}

// Frozen messages take precedence, so later monitor events can't change a list that has been
// fixed. Before a monitor exists the list is empty.
std::vector<RivuAssistantMessage> FoundationConversationTurnOutput::assistantMessages() const {
  if (m_frozenMessages) return *m_frozenMessages;
  if (m_turn.m_monitor) return m_turn.m_monitor->assistantMessages();
  return {};
}

std::string FoundationConversationTurnOutput::monitorActivity() const {
  if (!m_turn.m_monitor) return "thinking";
  return m_turn.m_monitor->conversationStream().activity();
}

// The final reply is used once there is one; until then the summary is built from the text
// streamed so far.
std::string FoundationConversationTurnOutput::handoffSummary() const {
  return FoundationConversationPrompt::handoff(m_finalReply ? m_finalReply
                                                            : std::optional(m_streamedText));
}

// Updates that come before createLiveOutput are dropped, not kept for later.
void FoundationConversationTurnOutput::queueRuntime(std::string activity, std::string fragment) {
  if (m_liveOutput) m_liveOutput->queueRuntime(std::move(activity), std::move(fragment));
}

void FoundationConversationTurnOutput::publishActivity(std::string activity) {
  queueRuntime(std::move(activity), m_streamedText);
}

// After a cancel or a hand-off, late prose is ignored and m_streamedText keeps its value from that
// moment, which handoffSummary may still read.
void FoundationConversationTurnOutput::queueProse(std::string prose) {
  if (m_turn.m_cancelled || m_turn.m_proposalDraftId || m_turn.m_acceptedTicketId) return;
  m_streamedText = std::move(prose);
  queueRuntime(monitorActivity(), m_streamedText);
}

// The text is sent along unchanged, so thinking in the middle of a reply doesn't clear what is
// already shown.
void FoundationConversationTurnOutput::queueThinking() {
  queueRuntime("thinking", m_streamedText);
}

// A turn aimed at a ticket is published under the ticket's conversation: target "42" gives
// "ticket-42", otherwise the lease's own conversation id is used. An empty fragment becomes none,
// and the sequence is left unset for the caller to fill in.
RivuProjectConversationLiveTurn FoundationConversationTurnOutput::localLiveTurn(
    std::string activity, std::string fragment, std::vector<RivuAssistantMessage> messages) {
  return RivuProjectConversationLiveTurn{
      .organizationId = m_turn.m_lease.organizationId,
      .projectId = m_turn.m_lease.projectId,
      .conversationId = m_turn.m_lease.targetTicketId ? "ticket-" + *m_turn.m_lease.targetTicketId
                                                      : m_turn.m_lease.conversationId,
      .messageId = m_turn.m_lease.messageId,
      .activity = std::move(activity),
      .updatedAt = m_turn.m_clock.now(),
      .hostId = m_turn.m_setup.identity.hostId(),
      .provider = m_turn.m_setup.client->backend(),
      .fragment = fragment.empty() ? std::nullopt : std::optional(std::move(fragment)),
      .assistantMessages = std::move(messages),
      .executionId = m_turn.m_lease.messageId + ":" + std::to_string(m_turn.m_lease.fence),
      .sequence = std::nullopt,
      .streamKind = "conversation"};
}

void FoundationConversationTurnOutput::publishLocalState(std::string activity) {
  // Checked first so that no sequence number is used up when nobody receives the state.
  if (!m_turn.m_setup.liveTurn) return;
  RivuProjectConversationLiveTurn state =
      localLiveTurn(std::move(activity), m_streamedText, assistantMessages());
  // It carries the lease's host, and continues the live sequence.
  state.hostId = m_turn.m_lease.hostId;
  // Set again because localLiveTurn turns empty text into none; here an empty string is sent as
  // such.
  state.fragment = m_streamedText;
  // Needs the live output to exist, unlike queueRuntime, which tolerates its absence.
  state.sequence = m_liveOutput->nextLocalLiveSequence();
  m_turn.m_setup.liveTurn(std::move(state));
}

}  // namespace trevix
