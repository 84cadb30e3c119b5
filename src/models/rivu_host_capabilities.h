#pragma once

#include "base/enum_names.h"
#include "base/value.h"
#include "base/value_path.h"
#include "models/rivu_model_option.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// Maps keyed by backend name keep the order in which the host listed the backends.
template <typename T>
using BackendMap = nlohmann::ordered_map<std::string, T>;

// What a host offers; nested in the host document and sent when the host registers.
struct RivuHostCapabilities {
  std::string hostId{};
  std::string accountId{};
  std::vector<std::string> capabilityKeys{};  // versioned, e.g. "git-worktrees-v1"
  std::vector<std::string> linkedAgentBackends{};
  std::vector<std::string> healthyAgentBackends{};
  // Absent when the key is missing; written as the healthy backends then.
  std::optional<std::vector<std::string>> enabledAgentBackends{};
  std::vector<std::string> materializedRepositoryIds{};
  std::vector<std::string> previewAdapterKeys{};
  BackendMap<double> remainingUsagePercentByBackend{};
  BackendMap<std::string> usageResetsAtIso8601ByBackend{};
  // Free maps; readers use their "exhausted" flag and "windows" list.
  BackendMap<Value> agentBackendUsageByBackend{};
  BackendMap<std::vector<RivuModelOption>> availableModelsByBackend{};
  std::vector<std::string> modelCatalogUnavailableBackends{};
  std::optional<bool> canExecuteRuns{};
  std::optional<bool> canIntegrate{};
  std::optional<bool> canPublish{};
  std::optional<bool> canHostPreviews{};
  std::optional<bool> canDeployPreviews{};
  std::optional<std::int64_t> maxConcurrentRuns{};  // written as at least 1
  std::string updatedAtIso8601{};

  static RivuHostCapabilities fromMap(const Value& map,
                                      const ValuePath& path = ValuePath("hostCapabilities"));
  Value toMap() const;

  bool backendIsHealthy(std::string_view backend) const;
  bool canServeRepository(std::string_view repositoryId) const;
};

}  // namespace trevix
