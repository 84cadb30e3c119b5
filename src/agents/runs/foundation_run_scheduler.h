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
#include "agents/runs/foundation_run_availability.h"
#include "agents/runs/foundation_run_catalog.h"
#include "agents/runs/foundation_run_slots.h"
#include "base/clock.h"
#include "gateway/core/rivu_run_lease.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_workspace_settings.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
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
class FoundationLocalTicketLiveTurns;
class FoundationSourceWorkCoordinator;
class RivuFoundationGateway;
class RivuHostGateway;
class RivuPlatformCommandRunner;
class RivuProjectConversationGatewayImpl;
class RivuGitRepositoryOrchestrator;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;
class UsageAttributionRegistry;

// What the run scheduler is made of and asks the host.
struct FoundationRunSchedulerInputs {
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
  // Where the runs publish their live state for this machine's chat; none publishes nothing.
  std::shared_ptr<FoundationLocalTicketLiveTurns> localLiveTurns = nullptr;
};

class FoundationRunScheduler : public std::enable_shared_from_this<FoundationRunScheduler> {
 public:
  static constexpr std::size_t kDefaultConcurrentRuns = 10;
  static constexpr std::size_t kClaimKeyLimit = 160;
  static constexpr Duration kClaimBackOff = std::chrono::seconds(30);

  using Inputs = FoundationRunSchedulerInputs;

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

  // The executors of the runs this launch runs now, by run.
  std::map<std::string, std::shared_ptr<FoundationActiveRunExecutor>> activeExecutors() const {
    return m_runs.activeExecutors();
  }
  bool claimInFlight() const { return m_claimInFlight; }
  const std::optional<FoundationRunContext>& claimingContext() const { return m_claimingContext; }
  bool admissionPaused = false;
  bool isDisposed() const { return m_disposed; }

  // Claimed leases whose run never started, by run.
  std::map<std::string, RivuRunLease> retainedLeases() const { return m_runs.retainedLeases(); }
  // Leases no running executor looks after, and hand-offs to another provider.
  FoundationRunAvailability& availability() { return m_availability; }

 private:
  friend class FoundationRunAvailability;
  struct Claim;

  QCoro::Task<void> scheduleNext();
  // The claim's steps; `claim` records what its closing steps must undo.
  QCoro::Task<void> claimNext(std::shared_ptr<Claim> claim, RivuHostLaunchIdentity identity);
  // Reserves the source work of the run a member asked to start, if any; false when another
  // owner holds it.
  bool reserveRequestedStart(Claim& claim, const RivuHostCapabilities& capabilities,
                             const std::vector<FoundationRunContext>& candidates,
                             const RivuHostLaunchIdentity& identity, Instant now,
                             const RivuWorkspaceSettings& settings);
  // Claims the selected run, confirms it against fresh reads and starts its executor.
  QCoro::Task<void> claimAndStart(std::shared_ptr<Claim> claim, RivuHostLaunchIdentity identity,
                                  FoundationRunContext selected, std::optional<std::string> chosen,
                                  bool recovering);
  void handleClaimFailure(const Claim& claim, std::exception_ptr error);
  QCoro::Task<void> disposeExecutors(
      std::vector<std::shared_ptr<FoundationActiveRunExecutor>> executors);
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
  // The source is held by other work (a preview opening, a Main Chat change): nothing else may
  // come to wake a pass, so one runs when that work releases it.
  void scheduleOnSourceRelease();
  void handleCatalogError(std::exception_ptr error);
  // The runs of this Mac's pending local integration records that still need it, once the
  // changed ones were handed to the recovery service; nullopt when admission paused meanwhile.
  QCoro::Task<std::optional<std::set<std::string>>> settlePendingLocalIntegrations(
      RivuHostLaunchIdentity identity);

  Inputs m_inputs;
  std::unique_ptr<FoundationRunCatalog> m_catalog;
  FoundationRunSlots m_runs;
  std::optional<FoundationRunContext> m_claimingContext;
  std::unique_ptr<Timer> m_leaseExpiryTimer;
  std::optional<Instant> m_leaseExpiryDueAt;
  bool m_claimInFlight = false;
  bool m_scheduleRequested = false;
  bool m_disposed = false;
  // Broken record files already logged, each once.
  std::set<std::string> m_brokenPendingRecordsLogged;
  std::unique_ptr<Timer> m_claimRetryTimer;
  std::optional<Instant> m_claimRetryDueAt;
  std::optional<std::string> m_acceptedCapabilityFingerprint;
  // Completed by dispose(): waits of the scheduler's own end with it.
  Completer<> m_disposal;
  std::optional<Future<>> m_disposing;
  bool m_reviewReconciliationRunning = false;
  FoundationRunAvailability m_availability{*this};
};

}  // namespace trevix
