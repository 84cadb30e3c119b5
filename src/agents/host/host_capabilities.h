#pragma once

// The capability record a host publishes with "registerHost" and "heartbeatHost": how it is built
// from what the host found out, how it is refreshed with the current usage, and the fingerprint
// that tells whether the backend already holds it. Pure functions; the coordinator gathers the
// inputs.

#include "agents/runtimes/agent_backend.h"
#include "base/time.h"
#include "base/value.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_workspace_settings.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

struct RivuRepository;

namespace host_capabilities {

// The versioned features every host of this build offers, in the order they are published.
inline constexpr std::array<std::string_view, 13> kCapabilityKeys = {
    "fenced-run-leases-v1",
    "predictable-delivery-v3",
    "checkpoint-handoffs-v1",
    "git-worktrees-v1",
    "candidate-validation-lane-v1",
    "github-verified-squash-merge-v1",
    "managed-main-lane-v1",
    "user-owned-live-preview-v1",
    "host-folder-access-v1",
    "source-readiness-conversations-v1",
    "ticket-owned-cloud-functions-deployment-v1",
    "ticket-owned-testflight-release-v1",
    "ticket-owned-project-configuration-v1",
};
inline constexpr std::array<std::string_view, 3> kPreviewAdapterKeys = {"flutter", "flutterWeb",
                                                                        "web"};

// Runs and source workers offered: the variable as an integer, 10 when missing or not one,
// clamped to 1..16.
inline constexpr const char* kSourceWorkersVariable = "TREVIX_RIVU_SOURCE_WORKERS";
inline constexpr int kDefaultSourceWorkers = 10;
inline constexpr int kMinSourceWorkers = 1;
inline constexpr int kMaxSourceWorkers = 16;
int sourceWorkerCapacity(const std::optional<std::string>& variable);

// The usage, models and capacity the coordinator holds at one moment.
struct HostUsageSnapshot {
  BackendMap<double> remainingUsagePercentByBackend{};
  BackendMap<std::string> usageResetsAtIso8601ByBackend{};
  BackendMap<Value> providerUsageByBackend{};
  // Backends whose allowance ran out on this host, in the order of their marks.
  std::vector<std::string> exhaustedBackends{};
  BackendMap<std::vector<RivuModelOption>> availableModelsByBackend{};
  std::vector<std::string> modelCatalogUnavailableBackends{};
  int maxConcurrentRuns = kDefaultSourceWorkers;
  Instant now{};
};

// What a resolution found out; the statuses in the order of the agent clients.
struct HostCapabilityFindings {
  std::string hostId{};
  std::string accountId{};
  std::vector<AgentBackendStatus> statuses{};
  RivuWorkspaceSettings settings{};
  std::vector<std::string> materializedRepositoryIds{};
};

RivuHostCapabilities build(const HostCapabilityFindings& findings, const HostUsageSnapshot& usage);

// The given record's identity, backends, repositories and flags with fresh usage, models,
// capacity and time; missing fixed keys are added after the given ones.
RivuHostCapabilities withCurrentUsage(const RivuHostCapabilities& capabilities,
                                      const HostUsageSnapshot& usage);

// The published map without its time of update and without the usage maps' times of
// observation: equal exactly when the backend would learn nothing new.
std::string fingerprint(const RivuHostCapabilities& capabilities);

// (organization id, repository id) pairs, one per repository id: a later pair replaces an
// earlier one in place.
using RepositoryPair = std::pair<std::string, std::string>;
std::vector<RepositoryPair> repositoryPairs(const std::vector<RepositoryPair>& attached,
                                            const std::vector<RepositoryPair>& remote);
// Sorted ascending, without duplicates.
std::vector<std::string> sortedRepositoryIds(std::vector<std::string> ids);

// A repository another host could hand over: a live GitHub repository with its remote and its
// installation.
bool isAccessibleRemoteRepository(const RivuRepository& repository);

}  // namespace host_capabilities
}  // namespace trevix
