// The conversation scheduler's watches of conversation documents: owner, generation, stop and
// steering changes of the turns they serve, dropped once their conversation is idle.

#include "agents/host/conversation/foundation_conversation_scheduler_watches.h"

#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/conversation/foundation_conversation_scheduler_sketches.h"
#include "agents/host/conversation/foundation_conversation_scheduler_steering.h"
#include "base/async/launch.h"
#include "base/value.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"

#include <utility>

namespace trevix {

namespace {

using Scheduler = FoundationConversationScheduler;
using Signals = FoundationConversationWorkSignals;
using Watches = FoundationConversationSchedulerWatches;

// The conversation key of a scope: the scope without its last ("/"-separated) part.
std::optional<std::string> schedulerConversationOfScope(const std::optional<std::string>& scope) {
  // Nothing in gives nothing out, so calls can be chained: "o/p/c/t/7" becomes "o/p/c/t", then
  // "o/p/c". A scope without "/" has no conversation.
  if (!scope) return std::nullopt;
  const std::size_t cut = scope->rfind('/');
  if (cut == std::string::npos) return std::nullopt;
  return scope->substr(0, cut);
}

// Gives the controls as JSON text, so that two documents can be compared with a plain string
// comparison. A document without controls gives an empty string.
std::string schedulerControlsText(const RivuProjectConversation& conversation) {
  const Value map = conversation.toMap();
  const auto found = map.find("executionControls");
  return found == map.end() ? std::string() : toJson(*found);
}

std::string schedulerTicketTurnsText(const RivuProjectConversation& conversation) {
  return conversation.ticketTurns ? toJson(Value(*conversation.ticketTurns)) : std::string();
}

}  // namespace

Watches::FoundationConversationSchedulerWatches(Scheduler& scheduler) : m_scheduler(scheduler) {}

// The pointer refers into the map. It is valid only until the next document for the key arrives,
// the idle watch is released or the watches are disposed, so it must not be kept across a wait.
const RivuProjectConversation* Watches::observedConversation(const std::string& key) const {
  const auto found = m_observedConversations.find(key);
  return found == m_observedConversations.end() ? nullptr : &found->second;
}

void Watches::dispose() {
  for (auto& [key, watch] : m_watches) watch.cancel();
  m_watches.clear();
  m_observedConversations.clear();
}

// The fence has to match as well as the message: a stop meant for fence 2 leaves a turn alone that
// holds the message under fence 3. The cancellation is launched, not awaited, and its result is
// dropped.
void Watches::stopIfTargeted(const TurnPointer& turn, const RivuConversationControl& control) {
  const RivuProjectConversationTurnLease& lease = turn->currentLease();
  if (control.state != "stopping" || control.targetMessageId != lease.messageId ||
      control.targetFence != lease.fence) {
    return;
  }
  launch(turn->requestCancel().then([](bool) {}), "stop a project conversation turn");
}

void Watches::observeControls(const RivuProjectConversationTurnLease& lease) {
  observeConversationControls(lease.conversationId, lease.organizationId, lease.projectId);
}

// May be called repeatedly for a conversation: while a watch is stored for the key, further calls
// do nothing. The callbacks hold the scheduler weakly, so a late delivery after its end has no
// effect.
void Watches::observeConversationControls(const std::string& conversationId,
                                          const std::string& organizationId,
                                          const std::string& projectId) {
  const std::string key = Scheduler::conversationKey(organizationId, projectId, conversationId);
  if (m_scheduler.m_disposed || m_watches.contains(key)) return;
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  // A document delivered while listening may reschedule, and so drop idle watches: the
  // subscription is stored only once listen() has returned.
  StreamSubscription watch =
      m_scheduler.m_setup.conversations
          ->observeProjectConversation(conversationId, organizationId, projectId)
          .listen(
              [weak, key, conversationId, organizationId,
               projectId](const std::optional<RivuProjectConversation>& conversation) {
                if (const auto self = weak.lock()) {
                  self->watches().handleConversationValue(key, conversationId, organizationId,
                                                          projectId, conversation);
                }
              },
              [weak, key](std::exception_ptr error) {
                if (const auto self = weak.lock()) {
                  self->watches().handleConversationError(key, std::move(error));
                }
              });
  // A document delivered inside listen() may have led to a watch for the same key already; that
  // one then stays.
  if (!m_watches.contains(key)) m_watches.emplace(key, std::move(watch));
}

// Stores the new document, lets the running turns of the conversation react to it, and then wakes
// the queue if something changed that can decide whether work may start.
void Watches::handleConversationValue(const std::string& key, const std::string& conversationId,
                                      const std::string& organizationId,
                                      const std::string& projectId,
                                      const std::optional<RivuProjectConversation>& conversation) {
  if (m_scheduler.m_disposed) return;
  if (!conversation) {
    // Only a missing sketch conversation is cleaned up. For others a missing document changes
    // nothing, and the last one observed stays stored.
    if (conversationId.starts_with("sketch-")) {
      launch(m_scheduler.sketches().retireDeletedSketchConversation(conversationId, organizationId,
                                                                    projectId),
             "retire a deleted sketch conversation");
    }
    return;
  }
  // Conversations are copied, never assigned: their keyed maps cannot be assigned.
  const auto found = m_observedConversations.find(key);
  // Copied out before the erase, which destroys the stored document that is still needed for the
  // comparison below.
  const std::optional<RivuProjectConversation> previous =
      found == m_observedConversations.end() ? std::nullopt : std::optional(found->second);
  if (found != m_observedConversations.end()) m_observedConversations.erase(found);
  m_observedConversations.emplace(key, *conversation);

  for (const TurnPointer& turn : m_scheduler.runningTurns()) {
    const RivuProjectConversationTurnLease& lease = turn->currentLease();
    if (lease.organizationId != organizationId || lease.projectId != projectId ||
        lease.conversationId != conversationId) {
      continue;
    }
    handleRunningTurnControls(turn, *conversation);
  }

  // The first document is compared with an empty one that has only the ids. If it has no controls,
  // no active message and no ticket turns, it wakes nothing; if it names an active message, it
  // does.
  const RivuProjectConversation before =
      previous ? *previous
               : RivuProjectConversation{.id = conversation->id,
                                         .organizationId = conversation->organizationId,
                                         .projectId = conversation->projectId};
  // Other changes to the document do not resume work. When the active message goes from "m1" to
  // none, for example, the texts may be equal but the ids differ, and the queue is resumed.
  if (schedulerControlsText(before) == schedulerControlsText(*conversation) &&
      before.activeMessageId == conversation->activeMessageId &&
      schedulerTicketTurnsText(before) == schedulerTicketTurnsText(*conversation)) {
    return;
  }
  m_scheduler.resumePendingWork(false);
}

// Ownership is checked before controls, so a turn that has lost its lease is ended and no longer
// steered or stopped through the document.
void Watches::handleRunningTurnControls(const TurnPointer& turn,
                                        const RivuProjectConversation& conversation) {
  const RivuProjectConversationTurnLease& lease = turn->currentLease();
  const RivuProjectConversation view = conversation.forTicket(lease.targetTicketId);
  if (lease.sessionBoundLease) {
    // A document without a generation counts as 0, so a lease of generation 2 is then outdated. A
    // lease without a generation skips this test.
    const bool generationChanged =
        lease.conversationGeneration &&
        *lease.conversationGeneration != conversation.conversationGeneration.value_or(0);
    // The sequence guards against documents older than the lease, which still name the previous
    // owner. With a lease at sequence 5, a document at 4 is ignored, while one at 5 that names
    // another message, host or session ends the turn. If both lack a sequence, 0 >= 1 is false and
    // the owner is not judged.
    const bool ownerChanged =
        view.lastExecutionSequence.value_or(0) >= lease.executionSequence.value_or(1) &&
        (view.activeMessageId != lease.messageId || view.activeHostId != lease.hostId ||
         view.activeHostSessionId != lease.sessionId);
    if (generationChanged || ownerChanged) {
      launch(turn->loseLease(std::string(kOwnerChanged)), "end a project conversation turn");
      return;
    }
  }
  if (!conversation.executionControls) return;
  const auto& controls = *conversation.executionControls;
  // Controls are keyed by ticket id, or by "project" for a turn without a target ticket, so each
  // turn sees only the control of its own target.
  const auto control = controls.find(lease.targetTicketId.value_or("project"));
  if (control == controls.end()) return;
  // Both get the same control and pick by its fields: the first acts on a pending "steer", the
  // second on the state "stopping".
  m_scheduler.steering().applySteeringControl(turn, control->second);
  stopIfTargeted(turn, control->second);
}

// Without the document, a change of owner would go unnoticed, so turns with a session-bound lease
// in this conversation are ended. Turns with other leases go on.
void Watches::handleConversationError(const std::string& key, std::exception_ptr error) {
  m_scheduler.handleWorkSignalError(error);
  for (const TurnPointer& turn : m_scheduler.runningTurns()) {
    const RivuProjectConversationTurnLease& lease = turn->currentLease();
    if (!lease.sessionBoundLease ||
        Scheduler::conversationKey(lease.organizationId, lease.projectId, lease.conversationId) !=
            key) {
      continue;
    }
    launch(turn->loseLease(std::string(kAccessLost)), "end a project conversation turn");
  }
}

// Collects the conversations whose watch is still needed: those with an active turn, pending or
// deferred signals, a claim under way, a steering pass or a control in flight. New kinds of work
// that rely on a watch have to be added here, or releaseIdleWatches drops it under them.
std::set<std::string> Watches::busyConversations() const {
  std::set<std::string> busy;
  for (const auto& [scope, turn] : m_scheduler.m_activeTurns) {
    if (const auto key = schedulerConversationOfScope(scope)) busy.insert(*key);
  }
  for (std::size_t i = 0; i < m_scheduler.m_queue.pendingWorkSignals().size(); ++i) {
    if (const auto key = schedulerConversationOfScope(m_scheduler.m_queue.pendingScopeAt(i))) {
      busy.insert(*key);
    }
  }
  for (const std::string& signal : m_scheduler.m_queue.deferredWorkSignals()) {
    if (const auto key = schedulerConversationOfScope(Signals::scopeForSignal(signal))) {
      busy.insert(*key);
    }
  }
  // Inserted uncut, as it is compared as a conversation key already, not as a scope.
  if (m_scheduler.m_claimingConversation) busy.insert(*m_scheduler.m_claimingConversation);
  for (const auto& entry : m_scheduler.steering().passes()) {
    if (const auto key = schedulerConversationOfScope(entry.first)) busy.insert(*key);
  }
  for (const std::string& control : m_scheduler.steering().controlsInFlight()) {
    // A control key is the turn's scope, "/" and the control's sequence.
    const auto scope = schedulerConversationOfScope(control);
    // The second cut turns the scope into the conversation key; with only one, the entry would
    // match no watch.
    if (const auto key = schedulerConversationOfScope(scope)) busy.insert(*key);
  }
  return busy;
}

// The observed document goes together with its watch, so a later watch of the same conversation
// compares its first document with an empty one instead of an outdated one.
void Watches::releaseIdleWatches() {
  if (m_watches.empty()) return;
  const std::set<std::string> busy = busyConversations();
  for (auto watch = m_watches.begin(); watch != m_watches.end();) {
    if (busy.contains(watch->first)) {
      ++watch;
      continue;
    }
    // Has to come before the watch is erased, since the key is read from the watch's own entry.
    m_observedConversations.erase(watch->first);
    watch = m_watches.erase(watch);
  }
}

}  // namespace trevix
