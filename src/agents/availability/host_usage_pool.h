#pragma once

// A backend's usage pooled over the provider accounts of the account's hosts: several hosts may
// share one provider account, and each account counts once, with its freshest report. Pure.

#include "agents/runtimes/agent_backend_usage.h"
#include "models/rivu_host_identity.h"

#include <optional>
#include <string_view>
#include <vector>

namespace trevix {

class HostUsagePool {
 public:
  // Per window id: the average remaining percentage, limited only when every account is, the
  // earliest reset. None unless every account reports every window with a percentage; reports
  // without an account key are left out.
  static std::optional<AgentBackendUsage> combine(std::string_view backend,
                                                  const std::vector<RivuHostIdentity>& hosts);
};

}  // namespace trevix
