#pragma once

// Which claimable run this machine takes next and with which provider: pure rules over the
// catalog's run contexts, the host's capabilities, its launch identity, the time and the account's
// settings. No state and no side effects.

#include "agents/runs/foundation_run_context.h"
#include "base/time.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class RivuHostLaunchIdentity;
struct RivuHostCapabilities;
struct RivuWorkspaceSettings;

class FoundationRunSelection {
 public:
  // The phases in which a host may take up a run: every phase but the finished ones, paused and
  // awaiting merge authorization.
  static bool claimablePhase(RivuRunPhase phase);
  // The run to claim: the eligible ones that the one-active-ticket rule admits, first by `compare`.
  static std::optional<FoundationRunContext> next(const RivuHostCapabilities& capabilities,
                                                  const std::vector<FoundationRunContext>& contexts,
                                                  const RivuHostLaunchIdentity& identity,
                                                  Instant now,
                                                  const std::set<std::string>& recoveryRunIds,
                                                  const RivuWorkspaceSettings& settings);
  // Negative when `a` goes first: higher priority, then earlier creation, then smaller run id.
  static int compare(const FoundationRunContext& a, const FoundationRunContext& b);
  // A queued ticket waits while its project has another non-archived active ticket.
  static bool canClaimForProject(const FoundationRunContext& context,
                                 const std::vector<FoundationRunContext>& contexts);
  static bool isEligible(const RivuHostCapabilities& capabilities,
                         const FoundationRunContext& context,
                         const RivuHostLaunchIdentity& identity, Instant now,
                         const std::set<std::string>& recoveryRunIds,
                         const RivuWorkspaceSettings& settings);
  // The provider to ask for: the run's or the ticket's when it has capacity, then Claude while its
  // five-hour window is open, then the settings' provider, then whichever has the most left.
  static std::optional<std::string> backendFor(
      const RivuHostCapabilities& capabilities, const FoundationRunContext& context,
      const RivuWorkspaceSettings& settings,
      const std::optional<std::string>& excludedBackend = std::nullopt);
  // Enabled, listed, linked and healthy, not exhausted, with usage windows of which none is
  // limited, and more left than the reserve.
  static bool backendHasCapacity(const std::string& backend,
                                 const RivuHostCapabilities& capabilities,
                                 const RivuWorkspaceSettings& settings);
  static bool fiveHourAllowanceAvailable(const RivuHostCapabilities& capabilities,
                                         const RivuWorkspaceSettings& settings);
};

}  // namespace trevix
