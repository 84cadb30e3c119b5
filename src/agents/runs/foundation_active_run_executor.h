#pragma once

// Carries one claimed ticket run from its claim on this machine to its end: reports its phases
// under the fenced lease, keeps the lease alive, walks the run's road (preparation, worker turns
// and checkpoints, delivery) and completes, fails or gives up the run.
//
// Lifetime: held by std::shared_ptr by the run scheduler, which drops it when the future of
// start() completes. execute() keeps the executor alive while it runs; the renewal timer holds
// only a weak reference. Runs on the engine's event loop. The services (gateway, client, clock,
// log, road) must outlive it.

#include "agents/runs/foundation_active_run_state.h"
#include "agents/runs/foundation_run_access.h"
#include "agents/runs/foundation_run_control_state.h"
#include "agents/runs/foundation_run_failure.h"
#include "agents/runtimes/agent_image_source_policy.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AgentPreviewAccess;
class FoundationConversationAttachmentStoreImpl;
class FoundationLocalTicketLiveTurns;
class FoundationRunLiveOutput;
class FoundationRunWorkerActions;

class AgentClient;
class DebugLog;
class FoundationActiveRunExecutor;
class RivuFoundationGateway;
class RivuHostGateway;
class RivuPlatformCommandRunner;
class RivuProjectConversationGatewayImpl;
class RivuRepositoryAttachmentsImpl;
class UsageAttributionRegistry;
class RivuRepositoryLaneDescriptor;
class RivuRepositoryMaterializationDescriptor;
struct RivuGitHubInstallationToken;

// Thrown to unwind a run that member control, a drain, a provider hand-off or lease loss took
// over; execute() ends quietly on it.
struct FoundationRunControlHandled {};

// The steps of the road after the claim. Each later part of the road replaces its step; the
// executor reports the phases around them and handles their failures.
class FoundationRunRoad {
 public:
  virtual ~FoundationRunRoad() = default;
  // Prepares the run's source lane.
  virtual QCoro::Task<void> prepare(std::shared_ptr<FoundationActiveRunExecutor> executor) = 0;
  // Runs the source turns; true when they left a checkpoint to deliver.
  virtual QCoro::Task<bool> work(std::shared_ptr<FoundationActiveRunExecutor> executor) = 0;
  // Delivers the latest checkpoint and ends the run (completed, waiting for review, or released).
  virtual QCoro::Task<void> integrate(std::shared_ptr<FoundationActiveRunExecutor> executor) = 0;
  // Takes over a run claimed again whose earlier integration left state behind; true when it
  // did. A road without integration recovery takes nothing over.
  virtual QCoro::Task<bool> recover(std::shared_ptr<FoundationActiveRunExecutor> executor);
  // Checkpoints the run's current source with these hand-off texts (a member's stop, a drain); a
  // road without checkpoints fails with a state error.
  virtual QCoro::Task<void> checkpoint(std::shared_ptr<FoundationActiveRunExecutor> executor,
                                       std::string nextAction, std::string summary);
  // Moves managed main back from a squash the backend did not record (failing while the record's
  // outcome is open); a road without local integration has nothing to undo.
  virtual QCoro::Task<void> rollbackUnrecordedLocalIntegration(
      std::shared_ptr<FoundationActiveRunExecutor> executor);
  // Before the first source turn: the provider thread started or resumed, newer committed main
  // of an attached checkout taken into a resumed run's lane, the first checkpoint, and the
  // attached source reconciled; false when that ended or stopped the run. A road without
  // checkpoints goes straight on.
  virtual QCoro::Task<bool> beginSourceWork(std::shared_ptr<FoundationActiveRunExecutor> executor);
  // Retires the run's remote ticket lane at its pushed checkpoint, so that another machine can
  // continue from it; a road without remote lanes has nothing to retire.
  virtual QCoro::Task<void> retireRemoteLane(std::shared_ptr<FoundationActiveRunExecutor> executor);
};

// Why a run moves to another provider, and which one takes it.
struct FoundationProviderChange {
  std::optional<std::string> nextAgentBackend = std::nullopt;
  std::optional<std::string> providerUnavailableReason = std::nullopt;
  // Confirms the next provider once the capacity report is published.
  std::function<QCoro::Task<std::optional<std::string>>()> successorAfterCapacityReport = nullptr;
};

// The services a ticket run uses, shared by its executor and the parts of its road.
struct FoundationRunServices {
  std::shared_ptr<RivuHostGateway> hostGateway;
  std::shared_ptr<RivuFoundationGateway> foundationGateway;
  std::shared_ptr<AgentClient> client;
  std::shared_ptr<FoundationRunRoad> road;
  std::shared_ptr<DebugLog> log;
  Clock* clock = nullptr;
  // For the worker's conversation tools; without it they are not wired.
  std::shared_ptr<RivuProjectConversationGatewayImpl> conversationGateway = nullptr;
  // For a project configuration change the run owns.
  std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments = nullptr;
  std::shared_ptr<RivuPlatformCommandRunner> runner = nullptr;
  // The engine's table of whom each provider thread's usage belongs to.
  std::shared_ptr<UsageAttributionRegistry> usage = nullptr;
  // The organization's work profile; the catalog's defaults serve without it.
  std::function<RivuTicketWorkProfile()> ticketWorkProfile = nullptr;
  // Where request images and instruction attachments are stored for the worker, and which of
  // them a turn may send as images; without a store none is prepared or sent.
  std::shared_ptr<FoundationConversationAttachmentStoreImpl> attachmentStore = nullptr;
  AgentImageSourcePolicy imagePolicy{};
  // Takes a run whose provider account ran out of allowance (records it and hands the run to
  // another provider).
  std::function<QCoro::Task<void>(std::shared_ptr<FoundationActiveRunExecutor>)>
      providerExhaustionRecovery = nullptr;
  // May take a run whose provider sign-in was lost; true when it did.
  std::function<QCoro::Task<std::optional<bool>>(std::shared_ptr<FoundationActiveRunExecutor>)>
      providerAuthenticationRecovery = nullptr;
  // Reads the preview surfaces a lane's project folder declares; without it (a host without
  // a preview host) no folder declares one.
  std::shared_ptr<AgentPreviewAccess> preview = nullptr;
  // Hands a prepared update of the host to the coordinated self-update with its job file; a
  // successful hand-off relaunches the application and never returns. Without it a delivery
  // action that prepares one fails.
  std::function<QCoro::Task<void>(std::string jobPath, std::string revision)> hostUpdateHandler =
      nullptr;
  // Where this machine's chat reads the run's live state at once; none publishes nothing locally.
  std::shared_ptr<FoundationLocalTicketLiveTurns> localLiveTurns = nullptr;
};

class FoundationActiveRunExecutor
    : public std::enable_shared_from_this<FoundationActiveRunExecutor> {
 public:
  static constexpr Duration kRenewalInterval = std::chrono::seconds(120);
  static constexpr const char* kPlanningStep = "Preparing an isolated source worktree.";
  static constexpr const char* kWorkingStep =
      "The selected coding provider is implementing the ticket.";

  using Services = FoundationRunServices;

  // Makes no backend call; start() is the only way in.
  FoundationActiveRunExecutor(Services services, RivuHostLaunchIdentity identity,
                              FoundationRunContext context, RivuRunLease claimedLease);
  ~FoundationActiveRunExecutor();

  // The one run of execute(): started on the first call, the same future after.
  Future<> start();

  FoundationActiveRunState& state() { return m_state; }
  const FoundationActiveRunState& state() const { return m_state; }
  const RivuHostLaunchIdentity& identity() const { return m_identity; }
  const Services& services() const { return m_services; }

  // The families: the run's live runtime and progress, and what the worker's tools do on it.
  FoundationRunLiveOutput& liveOutput() { return *m_liveOutput; }
  FoundationRunWorkerActions& workerActions() { return *m_workerActions; }

  // Records and reports a phase and its step. While a stop was asked and no control handling
  // runs, waits for the run to settle and throws FoundationRunControlHandled (not for a drain's
  // own report, `allowDuringDrain`).
  QCoro::Task<void> renewPhase(RivuRunPhase phase, std::string step, bool allowDuringDrain = false);
  // Renews the lease with the current phase and step; one renewal at a time. A failure is lease
  // loss (handled here) and propagates; with `retryingSourceRefresh` a transient one only
  // propagates, so the refresh may try again.
  QCoro::Task<void> renewCurrentLease(bool retryingSourceRefresh = false);
  // The backend was briefly out of reach (its deadline, capacity or availability, or a time-out)
  // while the current lease is still valid.
  bool transientSourceRefreshFailure(const std::exception_ptr& error) const;
  void acceptRenewedLease(RivuRunLease renewed);
  // Gives the run up on this machine: nothing more is sent for it.
  void handleLeaseLoss(std::exception_ptr error);
  // Reports the run failed (or cancelled) with its code and bounded message, once.
  QCoro::Task<void> failRun(std::string code, std::string message, bool cancelled = false);
  // True when the provider failure was taken over (the run was handed on or awaits its sign-in);
  // a failed recovery of a stopping run waits for it to settle and counts as taken over.
  QCoro::Task<bool> recoverProviderFailure(std::exception_ptr error);
  // Throws the state error "The fenced run lease is no longer valid." once the run may no
  // longer deliver: it ended or is stopping, or its lease is no longer valid now.
  void assertDeliveryAuthority() const;
  // The checkpoint acknowledged this steering instruction: the lease no longer carries it.
  void clearSteeringInstruction(const std::string& acknowledged);
  // A credential minted for this one use (none is kept) for the run's repository; one that has
  // already expired fails with a state error.
  QCoro::Task<RivuGitHubInstallationToken> freshGitHubInstallationToken();
  // The descriptor with a fresh credential as the remote's authorization header, for the lane's
  // next fetch or push; a descriptor of a local default branch unchanged. The header goes to git
  // through the lane's environment only: the descriptor's map form never carries it.
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticatedRemoteDescriptor(
      RivuRepositoryMaterializationDescriptor descriptor);

  // Member control. A run document observed by the scheduler: ownership, freshness, source
  // scope and control.
  void synchronizeControl(const RivuRun& run);
  // Accepts pause, cancel or a removal from the queue (handled as a pause) and starts its
  // handling; a cancel is never replaced by another action, and nothing once the run ended.
  void acceptMemberControl(RivuRunControlAction action, std::optional<std::string> requestedAt);
  FoundationRunControlState& control() { return m_control; }
  const FoundationRunControlState& control() const { return m_control; }
  // Interrupts the provider's running turn, at most once per run.
  QCoro::Task<void> interruptMemberProvider();
  void cancelOwnedCommands();
  // Completes when owned commands must stop.
  Future<> commandCancellation();
  // Best effort: interrupts the turn (waiting at most 10 s for it), then checkpoints the source;
  // failures are logged.
  QCoro::Task<void> checkpointForMemberControl(std::optional<std::string> nextAction = std::nullopt,
                                               std::optional<std::string> summary = std::nullopt);

  // The checkpoint from which a claimed run's integration restarts without a new worker turn.
  std::optional<RivuRunCheckpoint> recoverableIntegrationCheckpoint() const;
  // The run's last checkpoint as its candidate (carrying the candidate checkpoint id); the state
  // error "The recoverable integration does not identify its exact latest ticket checkpoint."
  // unless its commit is the candidate revision.
  RivuRunCheckpoint completedTicketLaneCheckpointFromRun() const;

  // After a failure past the candidate: renews the lease and, when it carries a pending
  // steering instruction for a prepared, checkpointed run, reconciles and integrates again;
  // true then. A failed renewal is false (the lease is lost).
  QCoro::Task<bool> resumeAfterConcurrentSteering();

  // Integration retry. Whether an error after integration started is retried later (the
  // attached default branch's recovery, a transient backend or network failure, or integration
  // state that failing the run would abandon).
  bool shouldRetryIntegration(const std::exception_ptr& error) const;
  // Decides between retry, blocker and exhausted retries, announces it, checkpoints best-effort
  // and settles (three attempts, 1 s apart); never fails: an unsettled recovery is logged and
  // left to the scheduler.
  QCoro::Task<void> recoverIntegration(std::exception_ptr error);
  // Releases or fails the run as the recorded recovery says; nothing before recoverIntegration.
  QCoro::Task<void> settleIntegrationRecovery();
  // The backend holds both the merge and the main tip record of the run's local integration.
  bool hasRecordedLocalIntegration() const;
  // A local integration the backend has not recorded yet: failing the run would orphan it.
  bool hasUnsettledLocalIntegration() const;

  // Releases.
  using ReleaseOptions = FoundationRunReleaseOptions;
  // Gives the lease back (the reason bounded to 900 characters), once: a call while one is in
  // flight joins it; after a failure a later call sends again.
  QCoro::Task<void> releaseLease(std::string reason, ReleaseOptions options = {});
  // Stops the run and checkpoints it for a drain, once; with `bestEffort` a failure is logged.
  QCoro::Task<void> checkpointForDrain(bool bestEffort);
  // Checkpoints for a drain and releases; `settled` completes however it ends.
  QCoro::Task<void> releaseRecoverable(std::string reason);
  using ProviderChange = FoundationProviderChange;
  // Hands the run to another provider (or a later resume): stops, checkpoints and releases with
  // local work retained; nothing once a member control was accepted.
  QCoro::Task<void> releaseForProviderChange(std::string message, ProviderChange change = {});

 private:
  QCoro::Task<void> execute();
  QCoro::Task<void> walkRoad();
  QCoro::Task<void> handleFailure(std::exception_ptr error);
  // A stop caused by a backend that could not be reached fails nothing: the run keeps its lease
  // for the scheduler to hand back once the backend answers. False (nothing done) for any other
  // error, or while a local integration is unsettled.
  bool stopForUnreachableBackend(const std::exception_ptr& error);
  // Fails the run with `chosen`; when the backend could not be reached the failure is kept for
  // the scheduler to report, and the error still propagates.
  QCoro::Task<void> failRunOrKeep(FoundationRunFailure chosen);
  QCoro::Task<void> renewAndAccept();
  void renewLeaseFromTimer();
  void cancelRenewalTimer();
  QCoro::Task<void> handleMemberControlRequest();
  // Before a run stops on this Mac: awaits a local integration in flight (ignoring its failure)
  // and undoes a squash the backend did not record; fails while the record's outcome is open.
  QCoro::Task<void> settleLocalIntegrationBeforeStop();
  QCoro::Task<void> acknowledgeMemberControl();
  QCoro::Task<void> publishMemberControlAcknowledgement(RivuRunControlAction action,
                                                        std::string key,
                                                        std::optional<std::string> requestedAt);
  void retryMemberControl();
  // Waits at most `limit` for the running turn to end; its result is the worker's.
  QCoro::Task<void> awaitTurnEnd(Duration limit);
  QCoro::Task<void> performReleaseLease(std::string reason, ReleaseOptions options);
  QCoro::Task<void> performDrainCheckpoint();

  Services m_services;
  RivuHostLaunchIdentity m_identity;
  FoundationActiveRunState m_state;
  std::unique_ptr<Timer> m_renewalTimer;
  std::optional<Future<>> m_execution;
  std::optional<Future<>> m_renewalInFlight;
  FoundationRunControlState m_control;
  std::unique_ptr<FoundationRunLiveOutput> m_liveOutput;
  std::unique_ptr<FoundationRunWorkerActions> m_workerActions;
};

}  // namespace trevix
