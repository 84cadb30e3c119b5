/*
 * Forwards calls on a run handle to the executor that the handle shares, and keeps no state of its
 * own beyond that pointer. Reads, phase and lease calls go to the executor itself, live output and
 * worker checks to the parts it owns. The writable accessors at the end are protected;
 * FoundationRunAccess opens each one only to holders whose type names that slice. The executor
 * pointer is dereferenced without a check, so a handle must be made from a non-null one.
 */
#include "agents/runs/foundation_run_access.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_live_output.h"
#include "agents/runs/foundation_run_worker_actions.h"
#include "gateway/foundation/rivu_git_hub_installation_token.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <utility>

namespace trevix {

FoundationRunHandle::FoundationRunHandle(std::shared_ptr<FoundationActiveRunExecutor> executor)
    : m_executor(std::move(executor)) {}

// The reference points into the executor, so it must not be kept beyond the last shared pointer to
// it. It also shows later changes, since it is no snapshot.
const FoundationActiveRunState& FoundationRunHandle::state() const {
  return m_executor->state();
}

const FoundationRunContext& FoundationRunHandle::context() const {
  return m_executor->state().context;
}

const RivuHostLaunchIdentity& FoundationRunHandle::identity() const {
  return m_executor->identity();
}

const FoundationRunServices& FoundationRunHandle::services() const {
  return m_executor->services();
}

// This is no coroutine: it passes on the executor's task and adds no frame that would hold the
// executor. The caller therefore keeps its handle until the task has ended. The other forwarders
// that return a task work the same way.
QCoro::Task<void> FoundationRunHandle::renewPhase(RivuRunPhase phase, std::string step,
                                                  bool allowDuringDrain) const {
  return m_executor->renewPhase(phase, std::move(step), allowDuringDrain);
}

QCoro::Task<void> FoundationRunHandle::renewCurrentLease(bool retryingSourceRefresh) const {
  return m_executor->renewCurrentLease(retryingSourceRefresh);
}

void FoundationRunHandle::assertDeliveryAuthority() const {
  m_executor->assertDeliveryAuthority();
}

void FoundationRunHandle::clearSteeringInstruction(const std::string& acknowledged) const {
  m_executor->clearSteeringInstruction(acknowledged);
}

Future<> FoundationRunHandle::commandCancellation() const {
  return m_executor->commandCancellation();
}

// Takes no argument and returns nothing to await, so a caller cannot tell from it when the
// commands have ended.
void FoundationRunHandle::cancelOwnedCommands() const {
  m_executor->cancelOwnedCommands();
}

// The reason and options are moved into the executor's call, so references into the caller's own
// strings are not needed after it.
QCoro::Task<void> FoundationRunHandle::releaseLease(std::string reason,
                                                    FoundationRunReleaseOptions options) const {
  return m_executor->releaseLease(std::move(reason), std::move(options));
}

QCoro::Task<void> FoundationRunHandle::failRun(std::string code, std::string message,
                                               bool cancelled) const {
  return m_executor->failRun(std::move(code), std::move(message), cancelled);
}

QCoro::Task<bool> FoundationRunHandle::recoverProviderFailure(std::exception_ptr error) const {
  return m_executor->recoverProviderFailure(std::move(error));
}

QCoro::Task<void> FoundationRunHandle::announceProgress(std::string key, std::string text) const {
  return m_executor->liveOutput().announceProgress(std::move(key), std::move(text));
}

// A plain pointer without ownership: it is passed on as the live output gives it, with no null
// check here.
FoundationTicketProgress* FoundationRunHandle::ticketProgress() const {
  return m_executor->liveOutput().ticketProgress();
}

void FoundationRunHandle::queueTicketRuntime(std::string state, std::string fragment) const {
  m_executor->liveOutput().queueTicketRuntime(std::move(state), std::move(fragment));
}

Future<> FoundationRunHandle::clearTicketRuntime() const {
  return m_executor->liveOutput().clearTicketRuntime();
}

std::string FoundationRunHandle::visibleWorkerRuntimeFragment() const {
  return m_executor->liveOutput().visibleWorkerRuntimeFragment();
}

// The hooks are built by the executor's worker actions; the handle adds nothing that would tie
// them to its own lifetime.
FoundationWorkerTools::Hooks FoundationRunHandle::workerToolHooks() const {
  return m_executor->workerActions().workerToolHooks();
}

std::optional<std::string> FoundationRunHandle::projectConfigurationBlocker() const {
  return m_executor->workerActions().projectConfigurationBlocker();
}

QCoro::Task<void> FoundationRunHandle::validatePreviewDeclaration(
    RivuRepositoryLaneDescriptor lane) const {
  return m_executor->workerActions().validatePreviewDeclaration(std::move(lane));
}

RivuRunCheckpoint FoundationRunHandle::completedTicketLaneCheckpointFromRun() const {
  return m_executor->completedTicketLaneCheckpointFromRun();
}

QCoro::Task<RivuGitHubInstallationToken> FoundationRunHandle::freshGitHubInstallationToken() const {
  return m_executor->freshGitHubInstallationToken();
}

QCoro::Task<RivuRepositoryMaterializationDescriptor>
FoundationRunHandle::authenticatedRemoteDescriptor(
    RivuRepositoryMaterializationDescriptor descriptor) const {
  return m_executor->authenticatedRemoteDescriptor(std::move(descriptor));
}

// Const here protects only the handle's pointer, not the run, so a const handle can still give out
// a mutable slice. What limits writing is that this is protected and that lane() requires the
// slice in the access type.
FoundationRunLaneState& FoundationRunHandle::writableLane() const {
  return m_executor->state().lane;
}

FoundationRunWorkerState& FoundationRunHandle::writableWorker() const {
  return m_executor->state().worker;
}

FoundationRunDeliveryState& FoundationRunHandle::writableDelivery() const {
  return m_executor->state().delivery;
}

FoundationRunConfigurationState& FoundationRunHandle::writableConfiguration() const {
  return m_executor->state().configuration;
}

FoundationExecutionEnd& FoundationRunHandle::writableEnd() const {
  return m_executor->state().end;
}

// Unlike the other slices, control is held by the executor beside its state, not inside it.
FoundationRunControlState& FoundationRunHandle::writableControl() const {
  return m_executor->control();
}

// The stop is recorded in the run state, not in the control slice, yet only an access that writes
// FoundationRunControlState can reach it through requestStop().
void FoundationRunHandle::markStopRequested() const {
  m_executor->state().requestStop();
}

}  // namespace trevix
