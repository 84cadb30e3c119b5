// The run scheduler's operations over all its active runs when the host stops: pausing them
// through the backend, checkpointing and releasing them for a drain, waiting for them to end,
// clearing the waiting state when claiming resumes, and its own disposal.

#include "agents/runs/foundation_run_scheduler.h"

#include "base/async/timeout.h"
#include "base/log.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

namespace trevix {

namespace {

// Tells whether a refused pause may be treated as done. A pause or cancel that is only requested
// counts as much as a phase already reached.
bool endedOrHeldBack(const RivuRun& run) {
  return run.phase == RivuRunPhase::completed || run.phase == RivuRunPhase::failed ||
         run.phase == RivuRunPhase::cancelled || run.phase == RivuRunPhase::paused ||
         run.controlRequest == RivuRunControlAction::pause ||
         run.controlRequest == RivuRunControlAction::cancel;
}

}  // namespace

// The inputs are the session, the run and the lease fence. Pausing again under the same lease
// passes the same three values, while a claim with another fence passes different ones.
std::string FoundationRunScheduler::hostModePauseKey(const FoundationActiveRunExecutor& executor) {
  return RivuIdempotencyKeys::hostModePause(executor.identity().sessionId(),
                                            executor.state().context.run.id,
                                            executor.state().claim.lease.fence);
}

// Works on a snapshot, so an executor that becomes active later is not paused by this call. A
// QCoro task starts when it is called, so the pauses overlap instead of running in turn.
QCoro::Task<void> FoundationRunScheduler::pauseActiveRuns() {
  std::vector<QCoro::Task<void>> pauses;
  for (const auto& executor : m_runs.activeSnapshot()) pauses.push_back(pauseActiveRun(executor));
  co_await whenAll(std::move(pauses));
}

// The executor is taken by value so that the coroutine frame shares its ownership; the references
// to its state and run stay valid across the waits below.
QCoro::Task<void> FoundationRunScheduler::pauseActiveRun(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  const FoundationActiveRunState& state = executor->state();
  if (state.isFinished()) co_return;
  const RivuRun& run = state.context.run;
  const std::shared_ptr<RivuFoundationGateway> foundation = m_inputs.foundationGateway;
  // A control action the executor already knows of makes the request needless; what remains is to
  // read the run and wait for its end.
  if (!executor->control().controlAction) {
    // C++ allows no co_await inside a catch block, so the refusal is kept here and judged after
    // it.
    std::exception_ptr refused;
    try {
      QCoro::Task<RivuTicketRunControlTransition> pausing = foundation->controlTicketRun(
          RivuTicketRunControl{.action = RivuRunControlAction::pause,
                               .idempotencyKey = hostModePauseKey(*executor),
                               .organizationId = run.organizationId,
                               .projectId = run.projectId,
                               .runId = run.id,
                               .ticketId = run.ticketId});
      co_await std::move(pausing);
    } catch (...) {
      refused = std::current_exception();
    }
    // The state is asked again because the run may have finished during the request; the refusal
    // then no longer matters and is dropped.
    if (refused && !state.isFinished()) {
      // A pause the backend refused still counts when the run shows it ended, paused or asked.
      QCoro::Task<std::optional<RivuRun>> reading = foundation->readRun(run.organizationId, run.id);
      const std::optional<RivuRun> current = co_await std::move(reading);
      // A run that cannot be found proves nothing, so the refusal goes on to the caller. A run
      // still active but with a cancel requested passes, and the executor learns of it from the
      // same reading.
      if (!current || !endedOrHeldBack(*current)) std::rethrow_exception(refused);
      executor->synchronizeControl(*current);
    }
  }
  if (!state.isFinished()) {
    // Accepted at once, without waiting for the observation of the run.
    QCoro::Task<std::optional<RivuRun>> reading = foundation->readRun(run.organizationId, run.id);
    if (const std::optional<RivuRun> current = co_await std::move(reading)) {
      executor->synchronizeControl(*current);
    }
  }
  // The pause is complete only when the execution has ended, so its future is awaited here too.
  const Future<> execution = executor->start();
  co_await execution;
}

QCoro::Task<void> FoundationRunScheduler::checkpointActiveRuns() {
  std::vector<QCoro::Task<void>> drains;
  for (const auto& executor : m_runs.activeSnapshot())
    drains.push_back(executor->checkpointForDrain(true));
  co_await whenAll(std::move(drains));
}

// Differs from the release in disposeExecutors: the runs are released side by side, with the
// host's stopping as the reason, and failures are not logged here.
QCoro::Task<void> FoundationRunScheduler::releaseRecoverableRunLeases() {
  std::vector<QCoro::Task<void>> releases;
  for (const auto& executor : m_runs.activeSnapshot()) {
    releases.push_back(executor->releaseRecoverable(kHostStoppingReason));
  }
  co_await whenAll(std::move(releases));
}

// Asks no run to stop and sets no time limit of its own; it only waits for the executions in the
// snapshot.
QCoro::Task<void> FoundationRunScheduler::waitForActiveRunsToSettle() {
  std::vector<Future<>> executions;
  for (const auto& executor : m_runs.activeSnapshot()) executions.push_back(executor->start());
  co_await whenAll(std::move(executions));
}

// Forgets the waits, retry counts and signatures of each held run first, so that prune and
// schedule already see the cleared slots.
void FoundationRunScheduler::resumePendingWork() {
  for (auto& [runId, held] : m_runs) {
    held.blockedSignal.reset();
    held.claimRetryAt.reset();
    held.retainedLeaseSignature.reset();
    held.retainedLeaseRetryAt.reset();
    held.retainedLeaseFailures = 0;
    held.loggedLeaseFailures.clear();
    held.settledRetiredControl.reset();
    held.reconciledReviewKeys.clear();
    held.integrationRetryAttempts = 0;
    held.integrationRetrySignal.reset();
    // settlePendingLocalIntegrations skips a record whose signature was handed over before.
    // Without this reset an unchanged record would not be reconciled again.
    held.pendingIntegrationSignature.reset();
  }
  m_availability.cancelRetainedLeaseRetry();
  m_runs.prune();
  schedule();
}

Future<> FoundationRunScheduler::dispose() {
  // Repeated calls share the first disposal's future, so the executors are drained once.
  if (m_disposing) return *m_disposing;
  // Set before the drain begins: a settlement still waiting on its reconciliation checks this flag
  // afterwards and gives no runs to claim.
  m_disposed = true;
  m_disposal.tryComplete();
  m_leaseExpiryTimer.reset();
  m_claimRetryTimer.reset();
  m_availability.dispose();
  m_disposing = toFuture(disposeExecutors(m_runs.activeSnapshot()));
  for (auto& [runId, held] : m_runs) {
    // The subscription is cancelled before the control that holds it is dropped.
    if (held.control) held.control->subscription.cancel();
    held.control.reset();
  }
  return *m_disposing;
}

QCoro::Task<void> FoundationRunScheduler::disposeExecutors(
    std::vector<std::shared_ptr<FoundationActiveRunExecutor>> executors) {
  const auto self = shared_from_this();  // the catalog ends after the executors
  // Policy: one executor after the other, on purpose (the host drains them in order); each
  // one's failure is logged and the next follows.
  for (const auto& executor : executors) {
    // Checkpoint and release share one try, in that order: when the checkpoint throws, this
    // executor's release is skipped and the loop goes on to the next one.
    std::exception_ptr failure;
    try {
      co_await executor->checkpointForDrain(true);
      co_await executor->releaseRecoverable(kSessionClosingReason);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && m_inputs.log) {
      m_inputs.log->failure("Trevix Rivu could not release a V2 run while closing", failure);
    }
  }
  // Reached even when executors failed, since their errors do not leave the loop.
  m_catalog->dispose();
  if (m_inputs.scheduleMainChatChanges) m_inputs.scheduleMainChatChanges();
}

}  // namespace trevix
