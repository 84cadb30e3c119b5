/*
 * Decodes the usage windows of a backend from JSON and condenses them into the tightest remaining
 * percentage and a limited flag.
 */
#include "agents/runtimes/agent_backend_usage.h"

#include "base/error.h"

#include <algorithm>

namespace trevix {

std::string usageValueText(const Value& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

AgentBackendUsageWindow AgentBackendUsageWindow::fromMap(const Value& map) {
  AgentBackendUsageWindow window;
  if (!map.is_object()) throw Error("invalid_record", "expected map at usageWindow");
  // An absent or null id leaves the empty string; a numeric 7 becomes "7".
  if (const auto id = map.find("id"); id != map.end() && !id->is_null()) {
    window.id = usageValueText(*id);
  }
  if (const auto remaining = map.find("remainingPercent"); remaining != map.end()) {
    if (!remaining->is_null()) {
      if (!remaining->is_number()) {
        throw Error("invalid_record", "expected number at usageWindow.remainingPercent");
      }
      window.remainingPercent = remaining->get<double>();
    }
  }
  if (const auto limited = map.find("limited"); limited != map.end()) {
    // Anything but a JSON true reads as not limited, without an error, unlike a mistyped
    // percentage.
    window.limited = limited->is_boolean() && limited->get<bool>();
  }
  if (const auto resets = map.find("resetsAtIso8601"); resets != map.end() && !resets->is_null()) {
    window.resetsAtIso8601 = usageValueText(*resets);
  }
  return window;
}

std::optional<double> AgentBackendUsage::headroomPercent() const {
  std::optional<double> lowest;
  for (const auto& window : windows) {
    // Windows without a percentage are passed over: 80, none, 35 gives 35. If none reports one the
    // result stays empty, which differs from 0 percent left.
    if (window.remainingPercent && (!lowest || *window.remainingPercent < *lowest)) {
      lowest = window.remainingPercent;
    }
  }
  return lowest;
}

bool AgentBackendUsage::anyLimited() const {
  return std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.limited; });
}

}  // namespace trevix
