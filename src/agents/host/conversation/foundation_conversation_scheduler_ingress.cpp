// The conversation scheduler's intake and lifecycle: the account's realtime ingress, messages
// dispatched by this Mac's own interface, cancelling and clearing from the workspace, and the
// scheduler's disposal.

#include "agents/host/conversation/foundation_conversation_scheduler.h"

#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"

#include <utility>

namespace trevix {

namespace {

using Scheduler = FoundationConversationScheduler;
using Signals = FoundationConversationWorkSignals;

constexpr std::string_view kWorkspaceIdSeparator = "::";
constexpr std::string_view kProjectConversationPrefix = "project-";

// The parts of a workspace conversation id split at "::".
std::vector<std::string> workspaceConversationParts(const std::string& conversationId) {
  return text::split(conversationId, kWorkspaceIdSeparator);
}

// The ticket or sketch a workspace conversation id targets: the last of exactly three parts
// whose first is `kind`.
std::optional<std::string> workspaceConversationTarget(const std::vector<std::string>& parts,
                                                       std::string_view kind) {
  if (parts.size() != 3 || parts[0] != kind) return std::nullopt;
  return parts[2];
}

}  // namespace

void Scheduler::start() {
  if (m_disposed) return;
  if (m_workSignalSubscription && m_workSignalListenerVersion == kWorkSignalListenerVersion) {
    return;
  }
  if (auto previous = std::exchange(m_workSignalSubscription, std::nullopt)) previous->cancel();
  m_sketches.startSketchRecovery(true);
  m_workSignalListenerVersion = kWorkSignalListenerVersion;
  // Each start takes in every current ingress child again.
  m_seenWorkSignals.clear();
  m_recoveryClaimPending = true;
  const std::weak_ptr<Scheduler> weak = weak_from_this();
  m_workSignalSubscription = m_setup.conversations->observeConversationWorkSignal().listen(
      [weak](const std::string& signal) {
        if (const auto self = weak.lock()) self->handleWorkSignal(signal);
      },
      [weak](std::exception_ptr error) {
        if (const auto self = weak.lock()) self->handleWorkSignalError(error);
      });
  schedule();
}

void Scheduler::handleWorkSignal(std::string signal) {
  const std::string trimmed = text::trim(signal);
  // Every snapshot of the ingress repeats its unchanged children: each is taken in once.
  if (!trimmed.empty() && m_seenWorkSignals.insert(trimmed).second) {
    requeueDeferredWorkSignals();
    const std::optional<std::string> messageId = Signals::messageIdFromWorkSignal(trimmed);
    if (!messageId || !m_locallyDispatchedMessageIds.contains(*messageId)) {
      enqueueWorkSignal(trimmed);
    }
  }
  schedule();
}

void Scheduler::dispatchLocal(FoundationLocalConversationDispatch dispatch) {
  if (m_disposed) return;
  // Remembered before queueing, so the same message arriving through the ingress is not queued
  // again once this signal has been claimed and left the queue.
  if (!m_locallyDispatchedMessageIds.insert(dispatch.message.id).second) return;
  enqueueWorkSignal(dispatch.workSignal());
  schedule();
}

std::string Scheduler::projectIdForWorkspaceConversation(const std::string& conversationId) {
  const std::vector<std::string> parts = workspaceConversationParts(conversationId);
  if (parts.size() == 3 && (parts[0] == "ticket" || parts[0] == "sketch")) return parts[1];
  if (conversationId.starts_with(kProjectConversationPrefix)) {
    return conversationId.substr(kProjectConversationPrefix.size());
  }
  return conversationId;
}

QCoro::Task<bool> Scheduler::cancelConversationTurn(std::string conversationId) {
  const std::string projectId = projectIdForWorkspaceConversation(conversationId);
  const std::vector<std::string> parts = workspaceConversationParts(conversationId);
  const std::optional<std::string> ticketId = workspaceConversationTarget(parts, "ticket");
  const std::optional<std::string> sketchId = workspaceConversationTarget(parts, "sketch");
  TurnPointer target;
  for (const TurnPointer& turn : runningTurns()) {
    const RivuProjectConversationTurnLease& lease = turn->currentLease();
    if (lease.projectId == projectId && lease.targetTicketId == ticketId &&
        lease.targetSketchId == sketchId) {
      target = turn;
      break;
    }
  }
  if (!target) co_return false;
  co_return co_await target->requestCancel();
}

void Scheduler::handleConversationCleared(const std::string& conversationId) {
  const std::string projectId = projectIdForWorkspaceConversation(conversationId);
  // On purpose the whole project: a cleared conversation's project starts every thread afresh.
  std::erase_if(m_threadBindings, [&projectId](const auto& entry) {
    const std::vector<std::string> parts = text::split(entry.first, '/');
    return parts.size() >= 3 && parts[1] == projectId;
  });
}

QCoro::Task<void> Scheduler::dispose() {
  if (m_disposed) co_return;
  m_disposed = true;
  m_queue.dispose();
  const std::weak_ptr<Scheduler> weak = weak_from_this();
  if (auto subscription = std::exchange(m_workSignalSubscription, std::nullopt)) {
    subscription->cancel();
  }
  m_watches.dispose();
  std::exception_ptr failure;
  try {
    co_await releaseActiveTurn();
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = weak.lock();
  if (!self) co_return;
  if (failure) m_log.couldNot("release project chat while closing", failure);
  m_threadBindings.clear();
}

}  // namespace trevix
