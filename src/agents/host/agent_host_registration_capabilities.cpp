// The capability record a registration or report publishes: the agent backends' statuses, the
// provider usage and models, and the repositories this Mac can materialize.

#include "agents/host/agent_host_registration.h"

#include "agents/host/agent_host_coordinator.h"
#include "agents/host/agent_host_reports.h"
#include "agents/host/host_capabilities.h"
#include "agents/runtimes/agent_client.h"
#include "agents/usage/provider_usage_state.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"

#include <cstdlib>
#include <set>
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

QCoro::Task<std::optional<std::string>> confirmMaterializable(
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> storage, std::string repositoryId) {
  // The result carries the repository id itself, so the caller can collect confirmed ids without
  // matching answers to positions. Exceptions are not caught here.
  const bool confirmed = co_await storage->canMaterializeRepository();
  co_return confirmed ? std::optional<std::string>(std::move(repositoryId)) : std::nullopt;
}

QCoro::Task<std::vector<RivuRepository>> firstRepositories(
    std::shared_ptr<RivuFoundationGatewayImpl> foundation, std::string organizationId,
    Clock& clock) {
  // The predicate accepts whatever comes first, so an empty list is a valid answer and ends the
  // wait.
  return foundation->observeRepositories(std::move(organizationId))
      .firstWhere([](const std::vector<RivuRepository>&) { return true; }, clock, kFirstListWait);
}

}  // namespace

int AgentHostRegistration::sourceWorkerCapacity() const {
  const char* variable = std::getenv(host_capabilities::kSourceWorkersVariable);
  // The null check is required, since building a string from a null pointer is undefined. An unset
  // variable is passed on as no value, while one that is set but empty arrives as an empty string.
  return host_capabilities::sourceWorkerCapacity(variable ? std::optional<std::string>(variable)
                                                          : std::nullopt);
}

// Fills the snapshot without suspending, so its fields describe one moment. The maps are copies,
// which later changes to the live usage state do not reach.
host_capabilities::HostUsageSnapshot AgentHostRegistration::currentUsageSnapshot() const {
  const ProviderUsageState& state = m_host.reports().providerUsage();
  host_capabilities::HostUsageSnapshot usage;
  usage.remainingUsagePercentByBackend = copiedMap(state.remainingUsagePercentByBackend());
  usage.usageResetsAtIso8601ByBackend = copiedMap(state.usageResetsAtIso8601ByBackend());
  usage.providerUsageByBackend = copiedMap(state.providerUsageByBackend());
  for (const auto& [backend, at] : state.providerExhaustedAt()) {
    // Just the backend name is kept; the time of exhaustion stays in the usage state.
    usage.exhaustedBackends.push_back(backend);
  }
  usage.availableModelsByBackend = copiedMap(state.providerModels());
  usage.modelCatalogUnavailableBackends = m_host.reports().unavailableModelCatalogBackends();
  usage.maxConcurrentRuns = sourceWorkerCapacity();
  usage.now = m_host.context().services.clock->now();
  return usage;
}

RivuHostCapabilities AgentHostRegistration::capabilitiesWithCurrentUsage(
    const RivuHostCapabilities& capabilities) const {
  // Brings the usage part of an existing record up to date without probing the clients again or
  // awaiting anything.
  return host_capabilities::withCurrentUsage(capabilities, currentUsageSnapshot());
}

QCoro::Task<AgentBackendStatus> AgentHostRegistration::probeAgentBackend(
    std::shared_ptr<AgentClient> client) {
  try {
    co_return co_await client->probeStatus();
  } catch (...) {
    // A client whose probe throws is reported as unavailable under its own name, so one broken
    // backend does not fail the probes of the others or the whole resolution.
    co_return AgentBackendStatus::unavailable(client->backend());
  }
}

QCoro::Task<std::vector<RivuRepository>> AgentHostRegistration::accessibleRemoteRepositories() {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_host.context().foundationGateway;
  Clock& clock = *m_host.context().services.clock;
  const std::vector<RivuOrganizationAccess> organizations =
      co_await foundation->observeAccessibleOrganizations().firstWhere(
          [](const std::vector<RivuOrganizationAccess>&) { return true; }, clock, kFirstListWait);
  std::vector<QCoro::Task<std::vector<RivuRepository>>> reads;
  for (const auto& access : organizations) {
    // Organizations where the membership is not active are skipped before their repositories are
    // requested.
    if (access.membership.isActive()) {
      reads.push_back(firstRepositories(foundation, access.organization.id, clock));
    }
  }
  // The reads are awaited together, not one after another. A list that fails or times out is not
  // replaced by an empty one here, so the failure reaches the caller and no partial list is
  // returned.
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

QCoro::Task<RivuHostCapabilities> AgentHostRegistration::resolveCapabilities(std::string hostId) {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  // Takes the coordinator back after an await; a coordinator that is gone ends the resolution.
  const auto owner = [&weak] {
    auto self = weak.lock();
    // During a registration this exception ends in registerHost, where stopped() finds the
    // coordinator gone and returns without recording a failure. It covers destruction alone: a
    // disposed coordinator that still exists passes.
    if (!self) throw OwnerDisposed();
    return self;
  };
  host_capabilities::HostCapabilityFindings findings{.hostId = std::move(hostId),
                                                     .accountId = m_host.accountId()};
  std::vector<QCoro::Task<AgentBackendStatus>> probes;
  for (const auto& client : m_host.clients()) probes.push_back(probeAgentBackend(client));
  findings.statuses = co_await whenAll(std::move(probes));

  std::set<std::string> linked;
  std::set<std::string> healthy;
  for (const auto& status : findings.statuses) {
    // Signed-out backends count as linked but not healthy. With a signed in and b installed but
    // signed out, linked is {a, b} and healthy is {a}: models are refreshed for both, usage for a
    // alone.
    if (status.installed) linked.insert(status.backend);
    if (status.installed && status.signedIn) healthy.insert(status.backend);
  }
  QCoro::Task<void> modelRefresh =
      owner()->reports().refreshProviderModelsIfNeeded({linked.begin(), linked.end()});
  // Awaited through a local so that the strong reference from owner() is released before the
  // suspension; the usage and repository reads below do the same.
  co_await std::move(modelRefresh);
  // Read after the model refresh, so settings accepted during that wait are the ones used.
  findings.settings = owner()->state().currentWorkspaceSettings();
  QCoro::Task<void> usageRefresh =
      owner()->reports().refreshProviderUsageIfNeeded({healthy.begin(), healthy.end()});
  co_await std::move(usageRefresh);

  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      owner()->context().repositoryAttachments;
  const std::vector<RivuLocalRepositoryAttachment> attached =
      co_await attachments->listAttachments();
  QCoro::Task<std::vector<RivuRepository>> remoteRead =
      owner()->registration().accessibleRemoteRepositories();
  const std::vector<RivuRepository> remote = co_await std::move(remoteRead);
  std::vector<host_capabilities::RepositoryPair> attachedPairs;
  for (const auto& attachment : attached) {
    attachedPairs.emplace_back(attachment.organizationId, attachment.repositoryId);
  }
  std::vector<host_capabilities::RepositoryPair> remotePairs;
  for (const auto& repository : remote) {
    remotePairs.emplace_back(repository.organizationId, repository.id);
  }
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> storage = owner()->context().workspaceStorage;
  std::vector<QCoro::Task<std::optional<std::string>>> confirmations;
  // Pairs from local attachments and from the account's remote lists are combined, so a repository
  // can be a candidate without being attached on this machine.
  for (const auto& [organizationId, repositoryId] :
       host_capabilities::repositoryPairs(attachedPairs, remotePairs)) {
    confirmations.push_back(confirmMaterializable(storage, repositoryId));
  }
  for (auto& confirmed : co_await whenAll(std::move(confirmations))) {
    // Repositories that were not confirmed come back without a value and are left out of the
    // record.
    if (confirmed) findings.materializedRepositoryIds.push_back(std::move(*confirmed));
  }
  const auto self = owner();
  // The usage snapshot is taken last, after the refreshes and the repository checks, so the record
  // holds their results and a current time.
  co_return host_capabilities::build(findings, self->registration().currentUsageSnapshot());
}

}  // namespace trevix
