#pragma once

#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One rate-limit window of a provider account.
struct AgentBackendUsageWindow {
  std::string id;
  std::optional<double> remainingPercent;
  bool limited = false;
  std::optional<std::string> resetsAtIso8601;

  // Throws Error "invalid_record" when "remainingPercent" is present and not a number.
  static AgentBackendUsageWindow fromMap(const Value& map);
  friend bool operator==(const AgentBackendUsageWindow&, const AgentBackendUsageWindow&) = default;
};

// The usage of one backend, possibly pooled over several accounts.
struct AgentBackendUsage {
  std::vector<AgentBackendUsageWindow> windows;
  std::optional<std::int64_t> accountCount;

  // The smallest remaining percentage of the windows that report one.
  std::optional<double> headroomPercent() const;
  bool anyLimited() const;
};

// The text form of a value as the records read it: a text as it is, anything else as JSON.
std::string usageValueText(const Value& value);

}  // namespace trevix
