#pragma once

// Readers of the usage report map that agent clients answer and hosts publish per backend:
// listed windows ("windows"), and the provider's rate limits ("rateLimits", or the "codex" entry
// of "rateLimitsByLimitId") turned into windows. Pure functions.

#include "agents/runtimes/agent_backend_usage.h"
#include "base/value.h"

#include <optional>
#include <vector>

namespace trevix {

// The "primary" then the "secondary" entry, each when it is a map with a numeric "usedPercent":
// "weekly" when its "windowDurationMins" (else "windowDurationMinutes") is absent or above 360
// minutes, else "five_hour"; 100 − used remains, clamped to 0..100; limited from 100 used on;
// "resetsAt" in Unix seconds as an ISO-8601 UTC time.
std::vector<AgentBackendUsageWindow> rateLimitUsageWindows(const Value& rateLimits);

// The map entries of the report's "windows" list, decoded in order; none when it is not a list.
// Throws Error "invalid_record" for a window whose "remainingPercent" is not a number.
std::optional<std::vector<AgentBackendUsageWindow>> listedUsageWindows(const Value& report);

// The listed windows, then those of the report's rate limits; none without any window.
std::optional<AgentBackendUsage> decodeAgentBackendUsage(const Value& report);

}  // namespace trevix
