// The ways a run this machine holds goes back to the backend without finishing: the lease
// release itself, the drain checkpoint before the host stops, the recoverable release after it,
// and the hand-off of the run to another provider.

#include "agents/runs/foundation_active_run_executor.h"

#include "agents/runs/foundation_run_live_output.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runtimes/agent_client.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/host/rivu_host_gateway.h"
#include "platform/rivu_platform_foundation_exception.h"

namespace trevix {

namespace {

// Limit passed to the text helper for the release reason, which may contain a long provider
// message.
constexpr std::size_t kReleaseReasonLimit = 900;
// Bounds the wait for an interrupted turn, so a provider that never answers cannot hold up host
// shutdown.
constexpr Duration kDrainInterruptionWait = std::chrono::seconds(10);
constexpr const char* kDrainRetryReason =
    "The drain retry failed. Resume from the last known pushed checkpoint; later local provider "
    "work may need to be repeated.";

}  // namespace

// Default for a road with nothing to recover: false tells the caller that the run was not handled
// and normal work should go on.
QCoro::Task<bool> FoundationRunRoad::recover(std::shared_ptr<FoundationActiveRunExecutor>) {
  co_return false;
}

// Throws because silently succeeding would let a drain or release believe that work had been
// saved. The unreachable co_return makes this a coroutine, so the error arrives through the
// returned task and not at the call itself.
QCoro::Task<void> FoundationRunRoad::checkpoint(std::shared_ptr<FoundationActiveRunExecutor>,
                                                std::string, std::string) {
  throw PlatformStateError("This run keeps no checkpoints.");
  co_return;
}

QCoro::Task<void> FoundationRunRoad::rollbackUnrecordedLocalIntegration(
    std::shared_ptr<FoundationActiveRunExecutor>) {
  co_return;
}

QCoro::Task<bool> FoundationRunRoad::beginSourceWork(std::shared_ptr<FoundationActiveRunExecutor>) {
  co_return true;
}

QCoro::Task<void> FoundationRunRoad::retireRemoteLane(std::shared_ptr<FoundationActiveRunExecutor>) {
  co_return;
}

// Lets concurrent callers share one release. If A is sending and B calls, B waits for A's result,
// failure included, and B's own reason and options are dropped. After a failure the slot is
// cleared, so a later call C sends a new request with its own arguments.
QCoro::Task<void> FoundationActiveRunExecutor::releaseLease(std::string reason,
                                                            ReleaseOptions options) {
  if (m_state.isFinished()) co_return;
  const auto self = shared_from_this();
  if (m_control.releaseInFlight) {
    const Future<> earlier = *m_control.releaseInFlight;
    co_await earlier;  // its failure propagates
    co_return;
  }
  const Future<> release = toFuture(performReleaseLease(std::move(reason), std::move(options)));
  m_control.releaseInFlight = release;
  std::exception_ptr failure;
  try {
    co_await release;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed release leaves the run claimed: a later call sends again.
  if (m_control.releaseInFlight == release && !m_state.end.released()) {
    m_control.releaseInFlight.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> FoundationActiveRunExecutor::performReleaseLease(std::string reason,
                                                                   ReleaseOptions options) {
  const auto self = shared_from_this();
  // Policy: refuse before anything reaches the backend; each refusal leaves the run claimed, and
  // a later execution resolves what is pending.
  const bool intentHeld = m_state.delivery.pendingLocalIntegration.has_value();
  // Applies to paused releases too. An intent without a recorded integration means that the
  // managed branch may have moved, and giving the run away would leave that unresolved.
  if (intentHeld && !m_state.hasRecordedLocalIntegration()) {
    throw PlatformStateError("Trevix Rivu will not release an unresolved local integration intent.");
  }
  // Retiring the remote lane is considered only for a plain release. A pause or retained local
  // work means that this machine may continue from the lane, so it must survive.
  if (!options.paused && !options.retainsLocalWork && m_state.lane.preparedRun &&
      m_state.lane.preparedRun->remoteConnected) {
    if (m_state.lane.remoteLaneRetirementPending && !m_state.lane.latestCheckpointPushed) {
      throw PlatformStateError(
          "Trevix Rivu will not release while remote ticket-lane retirement is unresolved.");
    }
    // Another machine continues from the pushed checkpoint, not from a lane kept here.
    if (m_state.lane.latestCheckpoint && m_state.lane.latestCheckpointPushed && m_services.road) {
      co_await m_services.road->retireRemoteLane(self);
    }
  }
  RivuRunLeaseRelease release{.pauseRequested = options.paused,
                              .reason = FoundationRunText::bounded(reason, kReleaseReasonLimit),
                              // An integration intent held here is local work this machine keeps.
                              .retainsLocalWork = options.retainsLocalWork || intentHeld,
                              .providerUnavailableReason = options.providerUnavailableReason,
                              .nextAgentBackend = options.nextAgentBackend,
                              .deliveryBlockedReason = options.deliveryBlockedReason};
  if (!m_services.hostGateway) throw PlatformStateError("The host gateway is unavailable.");
  QCoro::Task<RivuRunRelease> releasing =
      m_services.hostGateway->releaseRunLease(m_identity, m_state.claim.lease, std::move(release));
  co_await std::move(releasing);
  // Marked right after the backend accepted, before the runtime is cleared, so a failure in that
  // later step cannot make the run look as if it were still claimed.
  m_state.end.markReleased();
  cancelRenewalTimer();
  co_await m_liveOutput->clearTicketRuntime();
  m_state.end.settle();
}

// Callers share one drain checkpoint in the same way as a release. A failed attempt is forgotten
// so that a retry can start afresh; with `bestEffort` the failure is only logged, otherwise it is
// thrown. Stopping comes first, so no new work changes the sources being saved.
QCoro::Task<void> FoundationActiveRunExecutor::checkpointForDrain(bool bestEffort) {
  const auto self = shared_from_this();
  m_state.requestStop();
  cancelOwnedCommands();
  if (!m_control.drainCheckpointInFlight) {
    m_control.drainCheckpointInFlight = toFuture(performDrainCheckpoint());
  }
  const Future<> drain = *m_control.drainCheckpointInFlight;
  std::exception_ptr failure;
  try {
    co_await drain;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (m_control.drainCheckpointInFlight == drain) m_control.drainCheckpointInFlight.reset();
  if (!bestEffort) std::rethrow_exception(failure);
  if (m_services.log) {
    m_services.log->failure(
        "Trevix Rivu could not checkpoint " + m_state.context.run.id + " during drain", failure);
  }
}

QCoro::Task<void> FoundationActiveRunExecutor::performDrainCheckpoint() {
  const auto self = shared_from_this();
  // Interrupts only a turn that is really running. If a result has already arrived there is
  // nothing to wait for, and its text serves as the summary below.
  if (m_state.worker.threadId && m_services.client && m_state.worker.turnActive &&
      !m_state.worker.lastTurnResult) {
    QCoro::Task<void> interrupting = m_services.client->interruptTurn(*m_state.worker.threadId);
    co_await std::move(interrupting);
    bool timedOut = false;
    try {
      co_await awaitTurnEnd(kDrainInterruptionWait);
    } catch (const TimedOut&) {
      timedOut = true;
    }
    if (timedOut) {
      // Checkpointing now could capture files while the provider is still writing them, so the
      // drain fails and leaves the decision to its caller.
      throw PlatformStateError("The coding provider did not acknowledge interruption in time.");
    }
  }
  if (!m_state.lane.preparedRun) {
    throw PlatformStateError("Repository preparation had not reached a checkpointable revision.");
  }
  std::string summary =
      m_state.worker.lastTurnResult ? text::trim(m_state.worker.lastTurnResult->text) : "";
  // Also covers a result whose text is only whitespace, since it was trimmed first.
  if (summary.empty()) summary = "The host interrupted this run for an application update.";
  co_await m_services.road->checkpoint(
      self, "Resume from this checkpoint after the Mac host reconnects.", summary);
  // Stop was already requested by the drain, so this renewal needs the explicit permission to go
  // through.
  co_await renewPhase(RivuRunPhase::checkpointing, "Checkpointed for host shutdown or update.",
                      /*allowDuringDrain=*/true);
}

QCoro::Task<void> FoundationActiveRunExecutor::releaseRecoverable(std::string reason) {
  const auto self = shared_from_this();
  m_state.requestStop();
  cancelOwnedCommands();
  // Policy: a failed drain checkpoint is tolerated only with a pushed checkpoint to resume from;
  // `settled` completes however this ends, so no drain waits for the run.
  std::exception_ptr failure;
  try {
    co_await checkpointForDrain(false);
  } catch (...) {
    // Without a pushed checkpoint, releasing would give the run away with nothing to continue
    // from, so the failure is kept and the release below is skipped. With one, the reason is
    // replaced to warn that later work may be repeated.
    if (!m_state.lane.latestCheckpointPushed) {
      failure = std::current_exception();
    } else {
      if (m_services.log) {
        m_services.log->failure("Trevix Rivu is releasing " + m_state.context.run.id +
                                    " from its last known pushed checkpoint after a drain retry "
                                    "failed",
                                std::current_exception());
      }
      reason = kDrainRetryReason;
    }
  }
  if (!failure) {
    try {
      co_await releaseLease(std::move(reason));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Reached on success and on both kinds of failure, because the errors above are stored and
  // rethrown only after settling.
  m_state.end.settle();
  if (failure) std::rethrow_exception(failure);
}

// Saves the work, then releases the run with the provider's reason and perhaps a successor. A
// member's control has priority throughout, so it is checked at the start and again after the long
// waits.
QCoro::Task<void> FoundationActiveRunExecutor::releaseForProviderChange(std::string message,
                                                                        ProviderChange change) {
  if (m_state.isFinished() || m_control.controlAction) co_return;
  const auto self = shared_from_this();
  m_state.requestStop();
  cancelOwnedCommands();
  m_liveOutput->disposeRuntimePublisher();
  co_await interruptMemberProvider();
  // Checkpoints already queued must finish before the final one is taken, or an older one could be
  // written after it.
  const Future<> chain = m_state.lane.checkpointChain;
  co_await chain;
  const std::string nextAction =
      change.nextAgentBackend ? "Continue from this source with " + *change.nextAgentBackend +
                                    " after the provider notice."
                              : "Resume this ticket when provider capacity becomes available.";
  co_await checkpointForMemberControl(nextAction, message);
  // Has to come before the release, which refuses while a local integration intent is unresolved.
  co_await settleLocalIntegrationBeforeStop();
  // A member control accepted meanwhile ends the run through its own handling.
  if (m_control.controlAction) co_return;
  std::optional<std::string> next = change.nextAgentBackend;
  if (change.successorAfterCapacityReport) {
    QCoro::Task<std::optional<std::string>> confirming = change.successorAfterCapacityReport();
    // The callback's answer replaces the proposed successor entirely. If "b" was proposed and the
    // callback returns nothing, the release names no next backend.
    next = co_await std::move(confirming);
  }
  if (m_control.controlAction || m_state.isFinished()) co_return;
  // Retaining local work also keeps performReleaseLease from retiring the remote lane, so the next
  // provider can continue from the same source.
  co_await releaseLease(
      std::move(message),
      ReleaseOptions{.nextAgentBackend = std::move(next),
                     .providerUnavailableReason = std::move(change.providerUnavailableReason),
                     .retainsLocalWork = true});
}

}  // namespace trevix
