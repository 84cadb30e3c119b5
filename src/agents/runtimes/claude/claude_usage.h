#pragma once

// Claude usage windows: read from the tool's "/usage" screen and from the rate-limit events of
// every turn, kept in one map per client.

#include "base/time.h"
#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class ClaudeUsage {
 public:
  // "five_hour" then "weekly", each when its line is on the screen.
  static std::vector<Value> parseUsageWindows(std::string_view screen, Instant now);
  // A reset such as "Mar 4 at 2:30pm" in local time, as ISO-8601 UTC; none when unreadable.
  static std::optional<std::string> parseUsageReset(std::string_view text, Instant now);

  // Folds one rate-limit event into the windows; false when it changed nothing. Throws when
  // "resetsAt" is present but not a number.
  bool recordRateLimitInfo(const Value& info);
  void replaceWindows(const std::vector<Value>& windows);
  Value windows() const;

 private:
  std::vector<std::pair<std::string, Value>> m_windows;  // in insertion order
};

}  // namespace trevix
