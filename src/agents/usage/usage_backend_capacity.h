#pragma once

#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/agent_backend_usage.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// What one agent backend has left, as the usage button and the weekly usage dialog show it.
struct UsageBackendCapacity {
  std::string backend;  // "codex" or "claude"
  bool enabled = false;
  bool ready = false;  // installed and signed in on the host
  std::optional<AgentBackendUsage> usage;

  // Codex, then Claude Rivu: enabled by the test, ready by the first status of the backend,
  // usage by the lookup.
  static std::vector<UsageBackendCapacity> list(
      const std::function<bool(std::string_view backend)>& enabled,
      const std::vector<AgentBackendStatus>& statuses,
      const std::function<std::optional<AgentBackendUsage>(const std::string& backend)>& usage);

  bool canTakeWork() const;
  // The window that resets first among those whose reset time reads (the earlier in the list on
  // equal times).
  std::optional<AgentBackendUsageWindow> nextResetWindow() const;
  // The five-hour window, else the next to reset.
  std::optional<AgentBackendUsageWindow> nearestWindow() const;
  // The weekly window's remaining share, else the nearest window's; without a window 100 when
  // the backend can take work and 0 otherwise.
  double periodAvailablePercent() const;
  std::optional<std::string> bindingResetIso8601() const;
  std::optional<double> bindingRemainingPercent() const;

  // The mean available share of the enabled and ready backends that report usage, each weighted
  // by the hosts pooled into its usage.
  static std::optional<double> combinedAvailablePercent(
      const std::vector<UsageBackendCapacity>& capacities);
};

}  // namespace trevix
