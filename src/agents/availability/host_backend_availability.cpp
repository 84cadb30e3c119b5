/*
 * Judges a backend by filtering hosts through one shared test, serves(), and keeps no state
 * between calls. status() needs a single host that passes. usage() turns the report of each
 * passing host into a candidate and keeps the better one by isBetterHostUsage, but gives up
 * altogether on a host whose report cannot be used.
 */
#include "agents/availability/host_backend_availability.h"

#include "agents/availability/agent_backend_usage_report.h"

#include <algorithm>
#include <string>
#include <utility>

namespace trevix {

namespace {

bool hostListsBackend(const std::vector<std::string>& backends, std::string_view backend) {
  return std::find(backends.begin(), backends.end(), backend) != backends.end();
}

// Whether `candidate` is a better single-host usage than `best`.
bool isBetterHostUsage(const AgentBackendUsage& candidate, const AgentBackendUsage& best) {
  // The limit outweighs the percentage: an unlimited candidate at 5 beats a limited best at 80.
  // The strict comparison below keeps the earlier host when both are equal.
  const bool candidateLimited = candidate.anyLimited();
  if (candidateLimited != best.anyLimited()) return !candidateLimited;
  return candidate.headroomPercent().value_or(100) > best.headroomPercent().value_or(100);
}

}  // namespace

bool HostBackendAvailability::serves(const RivuHostCapabilities& capabilities,
                                     std::string_view backend) {
  if (!hostListsBackend(capabilities.healthyAgentBackends, backend)) return false;
  // An absent enabled list leaves the decision to health alone, while a present but empty list
  // rules out every backend.
  return !capabilities.enabledAgentBackends ||
         hostListsBackend(*capabilities.enabledAgentBackends, backend);
}

AgentBackendStatus HostBackendAvailability::status(std::string_view backend,
                                                   const std::vector<RivuHostIdentity>& hosts) {
  const bool served = std::any_of(hosts.begin(), hosts.end(), [&](const RivuHostIdentity& host) {
    return host.capabilities && serves(*host.capabilities, backend);
  });
  return served ? AgentBackendStatus::ready(std::string(backend))
                : AgentBackendStatus::unavailable(std::string(backend));
}

std::optional<AgentBackendUsage> HostBackendAvailability::usage(
    std::string_view backend, const std::vector<RivuHostIdentity>& hosts) {
  std::optional<AgentBackendUsage> best;
  for (const RivuHostIdentity& host : hosts) {
    if (!host.capabilities || !serves(*host.capabilities, backend)) continue;
    const auto& reports = host.capabilities->agentBackendUsageByBackend;
    const auto report = reports.find(std::string(backend));
    // This ends the whole search, not just this host: with 60 percent from one host and no report
    // from the next, the answer is none.
    if (report == reports.end()) return std::nullopt;
    const Value listed =
        report->second.is_object() ? report->second.value("windows", Value()) : Value();
    // A list of nothing but non-maps still gives a usage, one without windows.
    if (!listed.is_array() || listed.empty()) return std::nullopt;
    // The dereference relies on the array check above. The account count stays unset because this
    // usage is one host's, not a pool over accounts.
    AgentBackendUsage candidate{.windows = *listedUsageWindows(report->second),
                                .accountCount = std::nullopt};
    if (!best || isBetterHostUsage(candidate, *best)) best = std::move(candidate);
  }
  return best;
}

}  // namespace trevix
