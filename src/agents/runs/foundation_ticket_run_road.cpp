/*
 * Takes a ticket run from lane preparation to delivery by calling the part that does each stage
 * and checking after the waits whether the run may go on. The stages share the executor's state:
 * prepare() stores the prepared run there, and later stages read it, some together with the latest
 * checkpoint. So prepare() has to finish before work(), beginSourceWork() or integrate(). True
 * from work() and beginSourceWork() means go on, while true from recover() means the run has
 * already been taken over.
 */
#include "agents/runs/foundation_ticket_run_road.h"

#include "agents/runs/foundation_delivery_actions.h"
#include "agents/runs/foundation_remote_lane_handoff.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_delivery.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_publication.h"
#include "agents/runs/foundation_run_reconciliation.h"
#include "agents/runs/foundation_worker_turns.h"
#include "models/rivu_run_checkpoint.h"
#include "base/error.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

// The members are built in the order the header declares them, not in the order written here.
// Delivery takes the publication and the handoff, and reconciliation takes delivery, so declaring
// a part before the ones it uses would hand it a pointer that is not built yet. The parts read
// m_services, not the parameter, which has been moved from by then.
FoundationTicketRunRoad::FoundationTicketRunRoad(Services services)
    : m_services(std::move(services)),
      m_workerTurns(std::make_shared<FoundationWorkerTurns>(FoundationWorkerTurns::Services{
          .checkpoints = m_services.checkpoints, .release = &FoundationTicketRunRoad::release})),
      m_handoff(std::make_shared<FoundationRemoteLaneHandoff>(m_services.orchestrator)),
      m_publication(std::make_shared<FoundationRunPublication>(FoundationRunPublication::Services{
          .orchestrator = m_services.orchestrator, .workerTurns = m_workerTurns})),
      m_delivery(std::make_shared<FoundationRunDelivery>(FoundationRunDelivery::Services{
          .orchestrator = m_services.orchestrator,
          .buildSlot = m_services.buildSlot,
          .sourceValidation = m_services.sourceValidation,
          .publication = m_publication,
          .handoff = m_handoff,
          .clock = m_services.clock,
          .hostAccountId = m_services.hostAccountId,
          .tipGateway =
              m_services.preparation ? m_services.preparation->services().tipGateway : nullptr})),
      m_reconciliation(std::make_shared<FoundationRunReconciliation>(
          FoundationRunReconciliation::Services{.orchestrator = m_services.orchestrator,
                                                .checkpoints = m_services.checkpoints,
                                                .workerTurns = m_workerTurns,
                                                .delivery = m_delivery,
                                                .handoff = m_handoff,
                                                .release = &FoundationTicketRunRoad::release})) {}

// Being static, it can be given to the worker turns and the reconciliation as a plain function, so
// they give the lease back under the same rule as work() does. A run that has already finished
// returns at once, which makes a late call harmless.
QCoro::Task<void> FoundationTicketRunRoad::release(FoundationRunHandle run, std::string reason) {
  const FoundationActiveRunState& state = run.state();
  if (state.isFinished()) co_return;
  // Work checkpointed only on this machine can only be continued here.
  const bool localWork = state.lane.latestCheckpoint && state.lane.preparedRun &&
                         !state.lane.preparedRun->remoteConnected;
  QCoro::Task<void> releasing = run.releaseLease(
      std::move(reason), FoundationRunReleaseOptions{.retainsLocalWork = localWork});
  co_await std::move(releasing);
}

QCoro::Task<void> FoundationTicketRunRoad::checkpoint(
    std::shared_ptr<FoundationActiveRunExecutor> executor, std::string nextAction,
    std::string summary) {
  QCoro::Task<RivuRunCheckpoint> checkpointing = m_services.checkpoints->checkpoint(
      executor, FoundationRunCheckpoints::Request{.nextAction = std::move(nextAction),
                                                  .summary = std::move(summary)});
  co_await std::move(checkpointing);
}

QCoro::Task<void> FoundationTicketRunRoad::rollbackUnrecordedLocalIntegration(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  co_await m_delivery->rollbackUnrecordedLocalIntegration(std::move(executor));
}

QCoro::Task<void> FoundationTicketRunRoad::prepare(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  // The state is written only once preparation has succeeded. If it throws, preparedRun keeps what
  // it held and the catalog is not read.
  QCoro::Task<FoundationPreparedRun> preparing = m_services.preparation->prepare(executor);
  FoundationActiveRunState& state = executor->state();
  // The road records what its parts prepared.
  state.lane.preparedRun = co_await std::move(preparing);
  // Read from the committed default branch, so a catalog that fails validation fails the run
  // before any worker turn starts.
  if (!state.delivery.deliveryActions) {
    // Needs the descriptor stored just above. A catalog already in the state is kept, so preparing
    // again does not replace it.
    QCoro::Task<Value> reading = FoundationDeliveryActions::readCommittedCatalog(
        *m_services.orchestrator, state.lane.preparedRun->descriptor);
    state.delivery.deliveryActions = co_await std::move(reading);
  }
}

QCoro::Task<bool> FoundationTicketRunRoad::work(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  FoundationActiveRunState& state = executor->state();
  // prepare() must have stored the prepared run before this, because it is dereferenced here
  // directly.
  QCoro::Task<std::optional<RivuRunCheckpoint>> turning =
      m_workerTurns->implementSourceTurns(executor, true, *state.lane.preparedRun);
  const std::optional<RivuRunCheckpoint> checkpoint = co_await std::move(turning);
  // A run the turns failed, handed on or stopped has nothing to deliver here.
  if (!checkpoint || state.isFinishedOrStopping()) co_return false;
  // A checkpoint alone is not enough to deliver. A limitation becomes the reason of the release,
  // and false then tells the caller not to go on, since the lease has been given back.
  if (const std::optional<std::string> limitation =
          FoundationRunCheckpoints::limitationAfterCheckpoint(state, *checkpoint,
                                                              *state.lane.preparedRun)) {
    co_await release(executor, *limitation);
    co_return false;
  }
  co_return true;
}

QCoro::Task<void> FoundationTicketRunRoad::integrate(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  FoundationActiveRunState& state = executor->state();
  // Both values are dereferenced below, so a call that comes too early ends in a state error.
  // retireRemoteLane() treats the same gap as nothing to do.
  if (!state.lane.latestCheckpoint || !state.lane.preparedRun) {
    throw PlatformStateError("The run has no checkpoint to deliver.");
  }
  QCoro::Task<void> delivering = m_reconciliation->reconcileAndIntegrate(
      executor, *state.lane.latestCheckpoint, *state.lane.preparedRun);
  co_await std::move(delivering);
}

QCoro::Task<bool> FoundationTicketRunRoad::beginSourceWork(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  FoundationActiveRunState& state = executor->state();
  if (!state.lane.preparedRun) throw PlatformStateError("Source work is not prepared.");
  // A copy, so the steps below all work with the same prepared run even if the state's own one is
  // replaced during a wait.
  const FoundationPreparedRun prepared = *state.lane.preparedRun;
  // The provider thread first: the first checkpoint hands it on.
  QCoro::Task<void> threading = m_workerTurns->ensureAgentThread(executor, prepared);
  co_await std::move(threading);
  // A resumed run of an attached checkout takes in what was committed on its main meanwhile,
  // before the worker sees the lane.
  if (prepared.descriptor.usesLocalDefaultBranch() && !state.context.run.checkpoints.empty()) {
    QCoro::Task<RivuTicketBranchReconciliation> inspecting =
        m_services.orchestrator->reconcileAttachedDefault(
            FoundationRunReconciliation::attachedMainImport(state.context, prepared));
    const RivuTicketBranchReconciliation inspected = co_await std::move(inspecting);
    // Four outcomes follow. No failure and nothing to resolve goes on to the checkpoint. A
    // conflict for the worker, or a lane that needs a checkpoint first, is reconciled now. A dirty
    // lane is tolerated, because the checkpoint and another reconciliation still follow. Any other
    // failure throws.
    const std::optional<std::string> failure = inspected.failureCode();
    if (inspected.requiresWorkerResolution() ||
        failure == lane_failure::kTicketReconciliationCheckpointRequired) {
      QCoro::Task<std::optional<RivuRunCheckpoint>> resolving =
          m_reconciliation->reconcileAttachedSource(executor, prepared);
      co_await std::move(resolving);
      if (state.isFinishedOrStopping()) co_return false;
    } else if (failure && *failure != lane_failure::kTicketReconciliationLaneDirty) {
      throw PlatformStateError(inspected.failureMessage().value_or(
          "Trevix Rivu could not inspect the resumed source lane."));
    }
  }
  // The summary speaks of the thread as existing, which holds only after ensureAgentThread()
  // above.
  co_await checkpoint(executor, kResumeNextAction,
                      state.worker.threadResumed
                          ? "The existing provider thread was resumed with its source context."
                          : "The provider thread was created before source work began.");
  // A stop may have been requested during the waits above. The end is awaited before false is
  // returned, so the caller does not carry on while the run is still being ended.
  if (state.stopRequested()) {
    co_await state.end.settled();
    co_return false;
  }
  // Unlike the inspection above, this call is made for first runs too. The checkpoint it may
  // return is not used: the state alone decides whether source work can start.
  QCoro::Task<std::optional<RivuRunCheckpoint>> reconciling =
      m_reconciliation->reconcileAttachedSource(executor, prepared);
  co_await std::move(reconciling);
  co_return !state.isFinishedOrStopping();
}

QCoro::Task<void> FoundationTicketRunRoad::retireRemoteLane(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  const FoundationActiveRunState& state = executor->state();
  if (!state.lane.latestCheckpoint || !state.lane.preparedRun) co_return;
  QCoro::Task<void> retiring = m_handoff->retireRemoteTicketLaneForCrossHostHandoff(
      executor, *state.lane.latestCheckpoint, *state.lane.preparedRun);
  co_await std::move(retiring);
}

QCoro::Task<bool> FoundationTicketRunRoad::recover(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  // Policy: in this order, the first that takes the run over ends the execution.
  QCoro::Task<bool> reconciling =
      m_delivery->reconcilePendingAuthorizedLocalControlIfNeeded(executor, m_services.preparation);
  // A QCoro task starts running when it is created, not when it is awaited. Each recovery is
  // therefore created only after the one before it has answered false; creating them together
  // would run them side by side on the same run.
  if (co_await std::move(reconciling)) co_return true;
  QCoro::Task<bool> finishing =
      m_delivery->resumeVerifiedMergeIfNeeded(executor, m_services.preparation);
  if (co_await std::move(finishing)) co_return true;
  QCoro::Task<bool> resuming =
      m_delivery->resumeAuthorizedLocalIntegrationIfNeeded(executor, m_services.preparation);
  co_return co_await std::move(resuming);
}

}  // namespace trevix
