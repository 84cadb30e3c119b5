/*
 * Keeps attributions under trimmed thread ids; trimming in both methods lets a padded id find its
 * entry.
 */
#include "agents/usage/usage_attribution_registry.h"

#include "base/text.h"

#include <utility>

namespace trevix {

void UsageAttributionRegistry::registerAttribution(UsageAttribution attribution,
                                                   std::string_view threadId) {
  std::string key = text::trim(threadId);
  if (key.empty()) return;
  m_values.insert_or_assign(std::move(key), std::move(attribution));
}

std::optional<UsageAttribution> UsageAttributionRegistry::resolve(std::string_view threadId) const {
  const auto found = m_values.find(text::trim(threadId));
  if (found == m_values.end()) return std::nullopt;
  // A copy, so later registrations under the id leave the caller's value unchanged.
  return found->second;
}

}  // namespace trevix
