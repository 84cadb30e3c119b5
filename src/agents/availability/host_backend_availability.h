#pragma once

// A backend's availability judged from the capabilities that the account's hosts publish, for a
// machine that does not run agents itself. Hosts without capabilities are skipped. Pure
// functions.

#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/agent_backend_usage.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_host_identity.h"

#include <optional>
#include <string_view>
#include <vector>

namespace trevix {

class HostBackendAvailability {
 public:
  // Healthy on the host, and enabled there when the host reports its enabled backends.
  static bool serves(const RivuHostCapabilities& capabilities, std::string_view backend);
  // Ready when some host serves the backend, else unavailable.
  static AgentBackendStatus status(std::string_view backend,
                                   const std::vector<RivuHostIdentity>& hosts);
  // The usage of the best serving host: one without a limited window before one with, then the
  // larger headroom (a missing one counts as 100), the earlier host on a tie. None when no host
  // serves the backend, and as soon as one serving host reports no window list or an empty one.
  static std::optional<AgentBackendUsage> usage(std::string_view backend,
                                                const std::vector<RivuHostIdentity>& hosts);
};

}  // namespace trevix
