#pragma once

// Which claimable run this machine takes next and with which provider. The least form: a run
// waiting in the queue that no live lease holds, taken by priority (highest first), then
// creation time, then id; its provider is the run's, else the ticket's, else the settings'.

#include "agents/runs/foundation_run_context.h"
#include "base/time.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

struct RivuWorkspaceSettings;

class FoundationRunSelection {
 public:
  // Waiting for a host or queued: a run a host may claim.
  static bool claimablePhase(const RivuRun& run);
  // No lease holds the run now: none was taken, or an expiring one has expired.
  static bool unleased(const RivuRun& run, Instant now);
  // The first of `candidates` to claim; with recovery runs, only those.
  static std::optional<FoundationRunContext> next(const std::vector<FoundationRunContext>& candidates,
                                                  Instant now,
                                                  const std::set<std::string>& recoveryRuns);
  static std::optional<std::string> backendFor(const FoundationRunContext& context,
                                               const RivuWorkspaceSettings& settings);
};

}  // namespace trevix
