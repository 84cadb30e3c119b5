#pragma once

// The host side's queue of ticket runs: watches the claimable runs through the run catalog,
// picks the next run this machine may execute, claims it under a fenced lease and hands it to
// its own executor, at most `maxConcurrentRuns` at a time and one claim in flight. Passes asked
// for within one turn of the event loop lead to one claim.
//
// Lifetime: held by std::shared_ptr by the host coordinator, which starts and disposes it. It
// owns its catalog, timers and executors (until each ends); its queued passes and claims hold a
// weak reference and end quietly once it is gone or disposed. Runs on the engine's event loop.
// The gateways, clients, road, ledger, log and clock are shared and must outlive it.

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_catalog.h"
#include "base/clock.h"
#include "gateway/core/rivu_run_lease.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_workspace_settings.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class AgentClient;
class AgentPreviewAccess;
class DebugLog;
class FoundationSourceWorkCoordinator;
class RivuFoundationGateway;
class RivuHostGateway;
class RivuPlatformCommandRunner;
class RivuProjectConversationGatewayImpl;
class RivuGitRepositoryOrchestrator;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;
class UsageAttributionRegistry;

class FoundationRunScheduler : public std::enable_shared_from_this<FoundationRunScheduler> {
 public:
  static constexpr std::size_t kDefaultConcurrentRuns = 10;
  static constexpr std::size_t kClaimKeyLimit = 160;
  static constexpr Duration kClaimBackOff = std::chrono::seconds(30);

  struct Inputs {
    std::vector<std::shared_ptr<AgentClient>> agentClients;
    std::function<bool()> canClaimRuns;
    std::function<bool()> canDispatchTickets;
    std::function<std::optional<RivuHostCapabilities>()> currentCapabilities;
    std::shared_ptr<RivuFoundationGateway> foundationGateway;
    std::shared_ptr<RivuHostGateway> hostGateway;
    std::function<std::optional<RivuHostLaunchIdentity>()> currentIdentity;
    std::function<void()> scheduleMainChatChanges;
    std::function<RivuWorkspaceSettings()> currentSettings;
    std::shared_ptr<FoundationSourceWorkCoordinator> sourceWorkCoordinator;
    // The road each executor walks after its claim.
    std::shared_ptr<FoundationRunRoad> road;
    // Where the catalog's streams come from; the foundation gateway's when left empty.
    std::optional<FoundationRunCatalog::Sources> catalogSources;
    std::shared_ptr<DebugLog> log;
    Clock* clock = nullptr;
    // For the workers' conversation tools, project configuration changes and usage.
    std::shared_ptr<RivuProjectConversationGatewayImpl> conversationGateway = nullptr;
    std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments = nullptr;
    std::shared_ptr<RivuPlatformCommandRunner> runner = nullptr;
    std::shared_ptr<UsageAttributionRegistry> usage = nullptr;
    // Where the workers' request images and attachments are stored, and the images they may send.
    std::shared_ptr<FoundationConversationAttachmentStoreImpl> attachmentStore = nullptr;
    AgentImageSourcePolicy imagePolicy{};
    // The host's preview access for the workers' preview declaration check; none without one.
    std::shared_ptr<AgentPreviewAccess> preview = nullptr;
    // The coordinated self-update a delivery action of run `runId` may prepare; each executor gets
    // it bound to its run.
    std::function<QCoro::Task<void>(std::string jobPath, std::string runId, std::string revision)>
        hostUpdateHandler = nullptr;
    // The coordinator's provider capacity: waits until the backend has the capacity it published;
    // whether these capabilities' capacity is published (taken as published without it); records
    // a provider whose allowance ran out; refreshes the account's backends. Optional.
    std::function<QCoro::Task<void>()> ensureProviderCapacityPublished = nullptr;
    std::function<bool(const RivuHostCapabilities&)> providerCapacityIsPublished = nullptr;
    std::function<void(const std::string&)> recordProviderExhaustion = nullptr;
    std::function<QCoro::Task<void>()> refreshAccountBackendCapabilities = nullptr;
    // With both, this Mac's pending local integration records are settled with the backend
    // before each claim, and only their runs are claimed while any still needs this Mac.
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator = nullptr;
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage = nullptr;
  };

  // Stores the inputs and builds the catalog; starts nothing.
  explicit FoundationRunScheduler(Inputs inputs);
  ~FoundationRunScheduler();

  static constexpr const char* kHostStoppingReason =
      "The Mac host checkpointed this run before stopping.";
  static constexpr const char* kSessionClosingReason = "The Mac host session is closing.";

  void start();
  // One scheduling pass; synchronous, never fails.
  void schedule();
  // Once: stops claiming, then checkpoints and releases the active runs one after the other;
  // a later call gives the same future.
  Future<> dispose();
  // Over the runs active when called, concurrently; each fails with the first failure after all
  // have finished. Pauses through the backend and waits for each run's end.
  QCoro::Task<void> pauseActiveRuns();
  QCoro::Task<void> pauseActiveRun(std::shared_ptr<FoundationActiveRunExecutor> executor);
  QCoro::Task<void> checkpointActiveRuns();
  QCoro::Task<void> releaseRecoverableRunLeases();
  QCoro::Task<void> waitForActiveRunsToSettle();
  // Every blocked, delayed or refused run is a candidate again and every retained lease is
  // tried again at once.
  void resumePendingWork();
  // "host-mode-pause:<session id>:<run id>:<lease fence>".
  static std::string hostModePauseKey(const FoundationActiveRunExecutor& executor);

  // Runs not claimed right now. The signal of everything whose change may unblock a run.
  std::string runDependencySignal(const FoundationRunContext& context) const;
  // The integration retries already made for the run under its current signal.
  int integrationRetryAttempt(const FoundationRunContext& context);
  // After 2, 10 and 30 s; at most three, without limit for an attached default branch's recovery.
  void scheduleIntegrationRetry(const FoundationRunContext& context,
                                const FoundationActiveRunExecutor& executor);
  std::optional<Instant> claimRetryAt(const std::string& runId) const;
  // Asks once per candidate and main revision whether a review was merged outside.
  QCoro::Task<void> reconcileReviewMerges();
  void refreshReviewStatus();
  // Settles the member controls of runs no executor of this launch holds.
  void recoverRetiredControls(const std::optional<RivuHostLaunchIdentity>& identity);
  // Feeds the run's observed documents to its executor, one observation per executor.
  void observeActiveRunControl(const std::shared_ptr<FoundationActiveRunExecutor>& executor);
  void stopObservingActiveRunControl(const std::shared_ptr<FoundationActiveRunExecutor>& executor);
  // Called with the fingerprint of the capabilities just registered or reported: a new one gives
  // claims refused for a failed precondition another chance (the first lifts every block).
  void acceptPublishedCapabilities(const std::string& fingerprint);

  // "claim:<session id>:<run id>", cut to its first 160 characters.
  static std::string claimKey(const FoundationRunContext& context,
                              const RivuHostLaunchIdentity& identity);
  // The owner name of a run in the source-work ledger.
  static std::string sourceWorkOwner(const FoundationRunContext& context);
  // The first client of `backend`; a state error "The selected coding provider is unavailable."
  // when there is none.
  std::shared_ptr<AgentClient> clientForBackend(const std::string& backend) const;

  const std::map<std::string, std::shared_ptr<FoundationActiveRunExecutor>>& activeExecutors()
      const {
    return m_activeExecutors;
  }
  bool claimInFlight() const { return m_claimInFlight; }
  const std::optional<FoundationRunContext>& claimingContext() const { return m_claimingContext; }
  bool admissionPaused = false;
  bool isDisposed() const { return m_disposed; }

  // Leases no running executor looks after: one release pass at a time, a request meanwhile
  // folded into one further pass; transient failures are tried again after 1 s twice, then after
  // 15, 30 and 60 s.
  Future<> releaseUnstartedLeases();
  void forgetRetainedLease(const std::string& runId);
  const std::map<std::string, RivuRunLease>& retainedLeases() const { return m_retainedLeases; }
  // Stops a run whose provider cannot go on and releases it for another provider (or a later
  // resume); one hand-off per run, a failed one retried after 30 s with the same reason.
  QCoro::Task<void> releaseUnavailableProvider(
      std::shared_ptr<FoundationActiveRunExecutor> executor,
      std::optional<std::string> reasonOverride = std::nullopt);
  // After every change of provider usage or capabilities: runs whose provider lost its capacity
  // are handed on.
  void synchronizeUsageAvailability();
  QCoro::Task<std::optional<std::string>> successorAfterCapacityReport(
      std::shared_ptr<FoundationActiveRunExecutor> executor);
  QCoro::Task<void> recoverProviderExhaustion(
      std::shared_ptr<FoundationActiveRunExecutor> executor);
  // Whether the run was handed on after its provider's sign-in was lost.
  QCoro::Task<std::optional<bool>> recoverProviderAuthentication(
      std::shared_ptr<FoundationActiveRunExecutor> executor);

 private:
  struct Claim;

  QCoro::Task<void> scheduleNext();
  // The claim's steps; `claim` records what its closing steps must undo.
  QCoro::Task<void> claimNext(std::shared_ptr<Claim> claim, RivuHostLaunchIdentity identity);
  void handleClaimFailure(const Claim& claim, std::exception_ptr error);
  std::vector<std::shared_ptr<FoundationActiveRunExecutor>> activeSnapshot() const;
  QCoro::Task<void> disposeExecutors(
      std::vector<std::shared_ptr<FoundationActiveRunExecutor>> executors);
  QCoro::Task<void> performUnstartedLeaseReleases();
  QCoro::Task<void> settleRetainedLease(RivuHostLaunchIdentity identity, std::string runId,
                                        RivuRunLease lease);
  std::string retainedLeaseSignature(const std::string& runId, const RivuRunLease& lease) const;
  void armRetainedLeaseRetry();
  // The catalog's run of that id, or null.
  const RivuRun* catalogRun(const std::string& runId) const;
  std::vector<FoundationRunContext> claimCandidates(Instant now);
  // Review merges, retired controls and run observations of a scheduling pass.
  void observeRuns(const std::optional<RivuHostLaunchIdentity>& identity);
  void startRun(const FoundationRunContext& selected, FoundationRunContext context,
                RivuHostLaunchIdentity identity, RivuRunLease lease,
                std::shared_ptr<AgentClient> client);
  // The self-update hand-off bound to one run; none without the input.
  std::function<QCoro::Task<void>(std::string jobPath, std::string revision)> hostUpdateHandlerFor(
      std::string runId) const;
  void executorEnded(const FoundationRunContext& selected,
                     std::shared_ptr<FoundationActiveRunExecutor> executor);
  void scheduleForNextLeaseExpiry(const std::vector<FoundationRunContext>& contexts, Instant now);
  void armLeaseExpiry(Instant expiresAt);
  void armClaimRetry();
  void handleCatalogError(std::exception_ptr error);
  // The runs of this Mac's pending local integration records that still need it, once the
  // changed ones were handed to the recovery service; nullopt when admission paused meanwhile.
  QCoro::Task<std::optional<std::set<std::string>>> settlePendingLocalIntegrations(
      RivuHostLaunchIdentity identity);

  Inputs m_inputs;
  std::unique_ptr<FoundationRunCatalog> m_catalog;
  std::map<std::string, Instant> m_claimRetryAt;
  std::map<std::string, std::shared_ptr<FoundationActiveRunExecutor>> m_activeExecutors;
  std::optional<FoundationRunContext> m_claimingContext;
  std::unique_ptr<Timer> m_leaseExpiryTimer;
  std::optional<Instant> m_leaseExpiryDueAt;
  bool m_claimInFlight = false;
  bool m_scheduleRequested = false;
  bool m_disposed = false;
  std::map<std::string, std::string> m_blockedRunSignals;
  // The pending local integration last handed to the recovery service, by run.
  std::map<std::string, std::string> m_pendingIntegrationSignatures;
  // Runs held back by a broken pending record: the run itself and every run with a record in
  // its repository; none of them is claimed until the file is mended or removed.
  std::set<std::string> m_heldBackRecoveryRuns;
  // Broken record files already logged, each once.
  std::set<std::string> m_brokenPendingRecordsLogged;
  std::set<std::string> m_preconditionRefusedRuns;
  std::unique_ptr<Timer> m_claimRetryTimer;
  std::optional<Instant> m_claimRetryDueAt;
  std::optional<std::string> m_acceptedCapabilityFingerprint;
  std::map<std::string, RivuRunLease> m_retainedLeases;
  std::map<std::string, std::shared_ptr<FoundationActiveRunExecutor>> m_retainedExecutors;
  std::optional<Future<>> m_leaseReleasePass;
  bool m_leaseReleaseRequested = false;
  std::unique_ptr<Timer> m_retainedLeaseRetryTimer;
  std::map<std::string, std::string> m_retainedLeaseSignatures;
  std::map<std::string, Instant> m_retainedLeaseRetryAt;
  std::map<std::string, int> m_retainedLeaseFailures;
  // Leases whose lasting release failure was logged ("<run id>:<fence>"): each is logged once.
  std::set<std::string> m_retainedLeaseFailuresLogged;
  std::map<std::string, Future<>> m_providerHandoffs;
  std::unique_ptr<Timer> m_providerHandoffRetryTimer;
  std::map<std::string, std::string> m_providerUnavailableReasons;
  // Completed by dispose(): waits of the scheduler's own end with it.
  Completer<> m_disposal;
  std::optional<Future<>> m_disposing;
  std::map<std::string, int> m_integrationRetryAttempts;
  std::map<std::string, std::string> m_integrationRetrySignals;
  bool m_reviewReconciliationRunning = false;
  std::set<std::string> m_reconciledReviewKeys;
  std::map<std::string, std::string> m_settledRetiredControls;
  struct ControlSubscription {
    std::weak_ptr<FoundationActiveRunExecutor> executor;
    StreamSubscription subscription;
  };
  std::map<std::string, ControlSubscription> m_controlSubscriptions;
};

}  // namespace trevix
