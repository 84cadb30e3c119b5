// Host state reports, the capability record and the reachability of this host: reports are sent
// on events only, one at a time, and a report that has run for 120 s no longer blocks the next.

#include "agents/host/agent_host_coordinator.h"

#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/host_capabilities.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runtimes/agent_exceptions.h"
#include "backend/api/backend.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/host/rivu_host_presence_publisher.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"

#include <cstdlib>
#include <utility>

namespace trevix {

namespace {

// Ordered maps copy by construction: their entries' constant keys leave no copy assignment.
template <typename T>
BackendMap<T> copiedMap(const BackendMap<T>& map) {
  return BackendMap<T>(map.begin(), map.end());
}

// The first value of an organization's or repository list: a stream that never answers fails the
// resolution instead of holding the report for good.
constexpr Duration kFirstListWait = std::chrono::seconds(30);

// Turns a yes or no into the id itself or nothing, so the caller can sift the answers of whenAll
// without matching them back to their repositories. The storage and the id are taken by value
// because the coroutine's frame must own them while the question is open.
QCoro::Task<std::optional<std::string>> confirmMaterializable(
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> storage, std::string repositoryId) {
  const bool confirmed = co_await storage->canMaterializeRepository();
  co_return confirmed ? std::optional<std::string>(std::move(repositoryId)) : std::nullopt;
}

// The predicate accepts the first list that arrives, even an empty one: an organization without
// repositories is an answer, not a reason to wait.
QCoro::Task<std::vector<RivuRepository>> firstRepositories(
    std::shared_ptr<RivuFoundationGatewayImpl> foundation, std::string organizationId,
    Clock& clock) {
  return foundation->observeRepositories(std::move(organizationId))
      .firstWhere([](const std::vector<RivuRepository>&) { return true; }, clock, kFirstListWait);
}

}  // namespace

// A missing start time counts as abandoned, so an in-flight mark without one cannot block reports.
// The limit itself is included: with 120 s, a report started at 0 s still blocks at 119 s and no
// longer does at 120 s.
bool AgentHostCoordinator::reportIsAbandoned() const {
  return !reportStartedAt || services.clock->now() - *reportStartedAt >= kReportAbandonedAfter;
}

// An unset variable is passed on as nullopt, which keeps it distinct from one that is set but
// empty. The environment is read again at each call, so the result is not cached here.
int AgentHostCoordinator::sourceWorkerCapacity() const {
  const char* variable = std::getenv(host_capabilities::kSourceWorkersVariable);
  return host_capabilities::sourceWorkerCapacity(variable ? std::optional<std::string>(variable)
                                                          : std::nullopt);
}

// Both the decision to send capabilities in reportHostState and the check in
// providerCapacityIsPublished compare this value, so the two must go on using the same function.
std::string AgentHostCoordinator::capabilityFingerprint(
    const RivuHostCapabilities& capabilities) const {
  return host_capabilities::fingerprint(capabilities);
}

// Gathers the monitor's present state into a value of its own, which is then merged into
// capabilities. It reads the monitor without a null check, so createProviderUsageMonitor must have
// run.
host_capabilities::HostUsageSnapshot AgentHostCoordinator::currentUsageSnapshot() const {
  const ProviderUsageState& state = providerUsage();
  host_capabilities::HostUsageSnapshot usage;
  usage.remainingUsagePercentByBackend = copiedMap(state.remainingUsagePercentByBackend());
  usage.usageResetsAtIso8601ByBackend = copiedMap(state.usageResetsAtIso8601ByBackend());
  usage.providerUsageByBackend = copiedMap(state.providerUsageByBackend());
  // The snapshot takes just the backend names; the time of each exhaustion mark is dropped.
  for (const auto& [backend, at] : state.providerExhaustedAt()) {
    usage.exhaustedBackends.push_back(backend);
  }
  usage.availableModelsByBackend = copiedMap(state.providerModels());
  usage.modelCatalogUnavailableBackends = unavailableModelCatalogBackends();
  usage.maxConcurrentRuns = sourceWorkerCapacity();
  usage.now = services.clock->now();
  return usage;
}

RivuHostCapabilities AgentHostCoordinator::capabilitiesWithCurrentUsage(
    const RivuHostCapabilities& capabilities) const {
  return host_capabilities::withCurrentUsage(capabilities, currentUsageSnapshot());
}

// A probe that throws becomes an unavailable status, so one broken client cannot fail the whenAll
// that gathers the statuses of the others.
QCoro::Task<AgentBackendStatus> AgentHostCoordinator::probeAgentBackend(
    std::shared_ptr<AgentClient> client) {
  try {
    co_return co_await client->probeStatus();
  } catch (...) {
    co_return AgentBackendStatus::unavailable(client->backend());
  }
}

// Reads the organizations first, then the repositories of each active membership side by side, and
// joins the lists in the order of the organizations. The gateway and the clock are taken from the
// coordinator before the first await, and no member is read after it.
QCoro::Task<std::vector<RivuRepository>> AgentHostCoordinator::accessibleRemoteRepositories() {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = foundationGateway;
  Clock& clock = *services.clock;
  const std::vector<RivuOrganizationAccess> organizations =
      co_await foundation->observeAccessibleOrganizations().firstWhere(
          [](const std::vector<RivuOrganizationAccess>&) { return true; }, clock, kFirstListWait);
  std::vector<QCoro::Task<std::vector<RivuRepository>>> reads;
  for (const auto& access : organizations) {
    if (access.membership.isActive()) {
      reads.push_back(firstRepositories(foundation, access.organization.id, clock));
    }
  }
  const std::vector<std::vector<RivuRepository>> lists = co_await whenAll(std::move(reads));
  std::vector<RivuRepository> repositories;
  for (const auto& list : lists) {
    for (const auto& repository : list) {
      if (host_capabilities::isAccessibleRemoteRepository(repository)) {
        repositories.push_back(repository);
      }
    }
  }
  co_return repositories;
}

// Builds the complete capability record from fresh findings: backend probes, models, settings,
// usage, then repositories. Members are read directly only up to the first await; from there on
// each access goes through owner(), which throws OwnerDisposed once the coordinator is gone. The
// method returns the record and leaves storing and sending it to the caller.
QCoro::Task<RivuHostCapabilities> AgentHostCoordinator::resolveCapabilities(std::string hostId) {
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  // Takes the coordinator back after an await; a coordinator that is gone ends the resolution.
  const auto owner = [&weak] {
    auto self = weak.lock();
    if (!self) throw OwnerDisposed();
    return self;
  };
  host_capabilities::HostCapabilityFindings findings{.hostId = std::move(hostId),
                                                     .accountId = hostAccountId};
  std::vector<QCoro::Task<AgentBackendStatus>> probes;
  for (const auto& client : agentClients) probes.push_back(probeAgentBackend(client));
  findings.statuses = co_await whenAll(std::move(probes));

  // Linked means installed; healthy means installed and signed in. A backend that is installed but
  // signed out therefore has its models refreshed below, but not its usage.
  std::set<std::string> linked;
  std::set<std::string> healthy;
  for (const auto& status : findings.statuses) {
    if (status.installed) linked.insert(status.backend);
    if (status.installed && status.signedIn) healthy.insert(status.backend);
  }
  // The task is made in one statement and awaited in the next, so the strong reference from
  // owner() ends before the wait. In a single expression it would keep the coordinator alive until
  // the refresh ended.
  QCoro::Task<void> modelRefresh = owner()->refreshProviderModelsIfNeeded({linked.begin(), linked.end()});
  co_await std::move(modelRefresh);
  findings.settings = owner()->currentWorkspaceSettings();
  QCoro::Task<void> usageRefresh = owner()->refreshProviderUsageIfNeeded({healthy.begin(), healthy.end()});
  co_await std::move(usageRefresh);

  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments = owner()->repositoryAttachments;
  const std::vector<RivuLocalRepositoryAttachment> attached =
      co_await attachments->listAttachments();
  QCoro::Task<std::vector<RivuRepository>> remoteRead = owner()->accessibleRemoteRepositories();
  const std::vector<RivuRepository> remote = co_await std::move(remoteRead);
  std::vector<host_capabilities::RepositoryPair> attachedPairs;
  for (const auto& attachment : attached) {
    attachedPairs.emplace_back(attachment.organizationId, attachment.repositoryId);
  }
  std::vector<host_capabilities::RepositoryPair> remotePairs;
  for (const auto& repository : remote) {
    remotePairs.emplace_back(repository.organizationId, repository.id);
  }
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> storage = owner()->workspaceStorage;
  std::vector<QCoro::Task<std::optional<std::string>>> confirmations;
  // The pairs joined from local attachments and remote repositories are checked together. Each
  // check gets its own copy of the id, since the loop's list is gone by the time the answers are
  // awaited.
  for (const auto& [organizationId, repositoryId] :
       host_capabilities::repositoryPairs(attachedPairs, remotePairs)) {
    confirmations.push_back(confirmMaterializable(storage, repositoryId));
  }
  // An empty answer means the storage did not confirm the repository, and it is left out of the
  // findings.
  for (auto& confirmed : co_await whenAll(std::move(confirmations))) {
    if (confirmed) findings.materializedRepositoryIds.push_back(std::move(*confirmed));
  }
  // No await follows, so holding the coordinator here does not stretch its life over a suspension.
  // The usage is read last and so includes what the refreshes above brought in.
  const auto self = owner();
  co_return host_capabilities::build(findings, self->currentUsageSnapshot());
}

// Sends one heartbeat for this host, with capabilities only if they differ from what was last
// accepted. It first brings usage and models up to date, and afterwards tells the schedulers about
// the result. Failures end up in hostError rather than reaching the caller.
QCoro::Task<void> AgentHostCoordinator::reportHostState() {
  if (!hostingIsOn() || disposed || !identity) co_return;
  const RivuHostLaunchIdentity launch = *identity;
  // Comes before the in-flight check, so a call that is merely queued still renews the
  // reachability.
  publishReachability(launch);
  // A flag, not a count: three calls during one running report lead to a single follow-up. Such a
  // call returns at once, so its end does not mean that anything was sent.
  if (reportInFlight && !reportIsAbandoned()) {
    reportPending = true;
    co_return;
  }
  // Nothing between the check above and this mark suspends, so a second call cannot slip in
  // between them.
  reportInFlight = true;
  reportStartedAt = services.clock->now();
  // The report keeps its own handle besides the member. If a later report takes over after the
  // time limit and replaces the member, this one can still release those who wait for it. Each way
  // out below must therefore complete it.
  const Completer<> completed;
  reportCompleted = completed;

  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  std::shared_ptr<RivuHostGatewayImpl> hosts = hostGateway;
  std::exception_ptr failure;
  try {
    std::optional<RivuHostCapabilities> current;
    // Without a record there is nothing to refresh, and the heartbeat goes out without
    // capabilities.
    if (capabilities) {
      const std::set<std::string> healthy(capabilities->healthyAgentBackends.begin(),
                                          capabilities->healthyAgentBackends.end());
      const std::set<std::string> linked(capabilities->linkedAgentBackends.begin(),
                                         capabilities->linkedAgentBackends.end());
      QCoro::Task<void> usageRefresh = refreshProviderUsageIfNeeded({healthy.begin(), healthy.end()});
      co_await std::move(usageRefresh);
      std::optional<QCoro::Task<void>> modelRefresh;
      // The reference taken here ends with the if, before the wait. If the coordinator is gone,
      // the optional stays empty and the next lock ends the report.
      if (const auto self = weak.lock())
        modelRefresh.emplace(self->refreshProviderModelsIfNeeded({linked.begin(), linked.end()}));
      if (modelRefresh) co_await std::move(*modelRefresh);
      const auto self = weak.lock();
      if (!self) {
        completed.tryComplete();
        co_return;
      }
      // The record is looked up again, because it may have been replaced or cleared during the two
      // refreshes.
      if (self->capabilities) current = self->capabilitiesWithCurrentUsage(*self->capabilities);
    }
    RivuHostHeartbeat heartbeat;
    std::optional<std::string> fingerprint;
    {
      const auto self = weak.lock();
      if (!self) {
        completed.tryComplete();
        co_return;
      }
      if (current) fingerprint = self->capabilityFingerprint(*current);
      // With "A" published and "A" current, nothing changed and the capabilities are left out;
      // with "B" current, or nothing published yet, they are sent. Clearing the fingerprint makes
      // it the mark, further down, that this heartbeat carried capabilities.
      const bool changed = fingerprint && fingerprint != self->publishedCapabilityFingerprint;
      if (!changed) fingerprint.reset();
      heartbeat = RivuHostHeartbeat{.sessionEligible = self->eligibilitySent(),
                                    .sessionIneligibilityReason = self->ineligibilityReasonSent(),
                                    .capabilities = changed ? current : std::nullopt};
    }
    // The gateway was copied out beforehand, so no strong reference to the coordinator is held
    // during the call.
    co_await hosts->heartbeatHost(launch, std::move(heartbeat));
    const auto self = weak.lock();
    if (!self) {
      completed.tryComplete();
      co_return;
    }
    if (!self->disposed) {
      // Recorded only once the heartbeat has succeeded. Had it thrown, the old fingerprint would
      // stay and the next report would send the capabilities again.
      if (fingerprint) self->publishedCapabilityFingerprint = fingerprint;
      if (self->capabilities) {
        self->capabilities = self->capabilitiesWithCurrentUsage(*self->capabilities);
      }
      // Follows the two updates above because the scheduler's callbacks read the fingerprint and
      // the record from the coordinator.
      self->synchronizeRunUsageAvailability();
      if (fingerprint && self->runScheduler) {
        self->runScheduler->acceptPublishedCapabilities(*fingerprint);
      }
      self->ensureHostFolders();
      // Listeners are told only when an earlier error disappears, so a routine report does not
      // notify them from here.
      if (self->hostError) {
        self->hostError.reset();
        self->notifyListeners();
      }
      self->synchronizeConversationIngress();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled after the catch block, since C++ allows no co_await inside a handler.
  if (failure) {
    std::optional<QCoro::Task<bool>> retiring;
    if (const auto self = weak.lock(); self && !self->disposed) {
      retiring.emplace(self->retireReplacedHostSession(failure));
    }
    // A session that a newer window replaced is retired instead of failed.
    const bool retired = retiring ? co_await std::move(*retiring) : true;
    const auto self = weak.lock();
    if (self && !self->disposed && !retired) {
      self->hostError = agentErrorText(failure);
      self->services.log->couldNot("refresh this Mac host", failure);
      self->notifyListeners();
    }
  }
  completed.tryComplete();
  const auto self = weak.lock();
  if (!self) co_return;
  // A report that took over after the time limit has put its own completer here, and that one must
  // stay. Comparing the futures tells whether the member still belongs to this report.
  if (self->reportCompleted && self->reportCompleted->future() == completed.future()) {
    self->reportCompleted.reset();
  }
  self->reportInFlight = false;
  self->reportStartedAt.reset();
  self->startPendingReport();
}

// Resolves the capabilities anew and sends them in full, without comparing fingerprints. It shares
// the in-flight mark with reportHostState, so each holds the other back, but it sets no completer.
QCoro::Task<void> AgentHostCoordinator::refreshRepositoryCapabilities() {
  if (!hostingIsOn() || disposed || !identity) co_return;
  const RivuHostLaunchIdentity launch = *identity;
  if (reportInFlight && !reportIsAbandoned()) {
    repositoryRefreshPending = true;
    co_return;
  }
  reportInFlight = true;
  reportStartedAt = services.clock->now();

  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  std::shared_ptr<RivuHostGatewayImpl> hosts = hostGateway;
  try {
    QCoro::Task<RivuHostCapabilities> resolving = resolveCapabilities(launch.hostId());
    RivuHostCapabilities resolved = co_await std::move(resolving);
    RivuHostHeartbeat heartbeat;
    {
      const auto self = weak.lock();
      // The flags belong to the coordinator and went with it, so there is nothing to restore.
      if (!self) co_return;
      heartbeat = RivuHostHeartbeat{.sessionEligible = self->eligibilitySent(),
                                    .sessionIneligibilityReason = self->ineligibilityReasonSent(),
                                    .capabilities = resolved};
    }
    co_await hosts->heartbeatHost(launch, std::move(heartbeat));
    const auto self = weak.lock();
    if (!self) co_return;
    // Disposed while the heartbeat was under way: the marks are cleared, but the record and the
    // listeners are left alone and no queued report starts.
    if (self->disposed) {
      self->reportInFlight = false;
      self->reportStartedAt.reset();
      co_return;
    }
    // The published fingerprint stays: the next report sends these again and only then records
    // them as accepted.
    self->capabilities = std::move(resolved);
    self->hostError.reset();
    self->notifyListeners();
  } catch (const OwnerDisposed&) {
    // Thrown by resolveCapabilities when the coordinator has gone, which is an ordinary end and
    // not a host error.
    co_return;
  } catch (...) {
    const auto self = weak.lock();
    if (self && !self->disposed) {
      self->hostError = agentErrorText(std::current_exception());
      self->services.log->couldNot("publish repository capabilities", std::current_exception());
      self->notifyListeners();
    }
  }
  const auto self = weak.lock();
  if (!self) co_return;
  self->reportInFlight = false;
  self->reportStartedAt.reset();
  self->startPendingReport();
}

// Starts at most one waiting job. With both flags set, the repository refresh goes first and the
// report flag stays up; the refresh calls this again when it has run to its end, and the report
// follows. Each flag is lowered before the launch, so a request made during the new job is kept
// for the next round.
void AgentHostCoordinator::startPendingReport() {
  if (disposed) return;
  if (repositoryRefreshPending) {
    repositoryRefreshPending = false;
    launch(refreshRepositoryCapabilities(), "publish repository capabilities");
  } else if (reportPending) {
    reportPending = false;
    launch(reportHostState(), "refresh this Mac host");
  }
}

// Resolves outside the in-flight mark, stores the record and leaves the sending to
// reportHostState, which may merely queue it. Nothing is caught here: if resolving fails, the
// stored record stays as it was and the caller gets the exception.
QCoro::Task<void> AgentHostCoordinator::refreshAccountBackendCapabilities() {
  if (!hostingIsOn() || !identity || disposed) co_return;
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  QCoro::Task<RivuHostCapabilities> resolving = resolveCapabilities(identity->hostId());
  RivuHostCapabilities resolved = co_await std::move(resolving);
  std::optional<QCoro::Task<void>> reporting;
  if (const auto self = weak.lock(); self && !self->disposed) {
    self->capabilities = std::move(resolved);
    reporting.emplace(self->reportHostState());
  }
  if (reporting) co_await std::move(*reporting);
}

// Creates the publisher at the first call and reuses it later, while start runs at each call with
// the current launch identity. The callbacks hold the coordinator weakly, so they do not prolong
// its life and do nothing once it is gone. A throw while starting is logged and treated like a
// lost connection.
void AgentHostCoordinator::publishReachability(RivuHostLaunchIdentity launch) {
  if (!hostingIsOn() || disposed) return;
  try {
    if (!presencePublisher) {
      presencePublisher =
          RivuHostPresencePublisher::create(services.backend->services().realtime, *services.log);
    }
    const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
    presencePublisher->start(
        hostAccountId, std::move(launch),
        [weak] {
          if (const auto self = weak.lock()) self->handleReachabilityConnected();
        },
        [weak](std::exception_ptr) {
          if (const auto self = weak.lock()) self->beginUnreachableFallbackReports();
        });
  } catch (...) {
    services.log->couldNot("begin publishing this Mac as reachable", std::current_exception());
    beginUnreachableFallbackReports();
  }
}

// Writes a log line and sends no report; the state goes out again from
// handleReachabilityConnected.
void AgentHostCoordinator::beginUnreachableFallbackReports() {
  if (!hostingIsOn() || disposed) return;
  services.log->write(
      "Trevix Rivu could not publish this Mac as reachable; waiting for the connection to "
      "recover.");
}

// The first connection only sets the mark. The second and each later one count as reconnections
// and go on to resend. An unset mark is read as false.
void AgentHostCoordinator::handleReachabilityConnected() {
  if (!reachabilityConnectedOnce.value_or(false)) {
    reachabilityConnectedOnce = true;
    return;
  }
  // A reconnection: the backend may have lost what it held of this host, so send it all again.
  publishedCapabilityFingerprint.reset();
  recoverPendingWork();
  // Launched rather than awaited, because this is a plain callback. With the fingerprint cleared,
  // a report that starts now finds its capabilities changed and includes them.
  launch(reportHostState(), "refresh this Mac host");
}

// Any of the schedulers may be absent, and each one present is asked to resume.
void AgentHostCoordinator::recoverPendingWork() {
  if (!hostingIsOn() || disposed) return;
  if (runScheduler) runScheduler->resumePendingWork();
  if (mainChatScheduler) mainChatScheduler->resumePendingWork();
  if (conversationScheduler) conversationScheduler->resumePendingWork();
}

}  // namespace trevix
