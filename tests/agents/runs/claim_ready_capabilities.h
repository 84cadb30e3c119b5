#pragma once

#include "models/rivu_host_capabilities.h"

#include <string>

namespace trevix::test {

// A host that may claim the runs of one repository with either provider: both linked, healthy
// and reporting an open usage window, Codex with more left.
inline RivuHostCapabilities claimReadyCapabilities(const std::string& repositoryId = "repo-1") {
  RivuHostCapabilities capabilities;
  capabilities.canExecuteRuns = true;
  capabilities.materializedRepositoryIds = {repositoryId};
  capabilities.linkedAgentBackends = {"codex", "claude"};
  capabilities.healthyAgentBackends = {"codex", "claude"};
  for (const char* backend : {"codex", "claude"}) {
    capabilities.agentBackendUsageByBackend[backend] =
        Value{{"windows", Value::array({Value{{"id", "weekly"}, {"limited", false}}})}};
  }
  capabilities.remainingUsagePercentByBackend["codex"] = 80;
  capabilities.remainingUsagePercentByBackend["claude"] = 60;
  return capabilities;
}

}  // namespace trevix::test
