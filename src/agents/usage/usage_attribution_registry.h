#pragma once

// The table through which the code that starts an agent turn says whom the turn's usage belongs
// to, keyed by the provider's thread id. One per engine (the process's engines do not share it);
// entries are never removed, and a later registration under a thread id replaces the earlier one.
// Runs on the engine's event loop.

#include "agents/usage/usage_attribution.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class UsageAttributionRegistry {
 public:
  // Under the trimmed thread id; a blank id stores nothing.
  void registerAttribution(UsageAttribution attribution, std::string_view threadId);
  std::optional<UsageAttribution> resolve(std::string_view threadId) const;
  const std::map<std::string, UsageAttribution, std::less<>>& values() const { return m_values; }

 private:
  std::map<std::string, UsageAttribution, std::less<>> m_values;
};

}  // namespace trevix
