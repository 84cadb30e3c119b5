/*
 * Turns a chain of path steps into text, parents first, by recursion.
 */
#include "base/value_path.h"

namespace trevix {

std::string ValuePath::toString() const {
  std::string prefix = m_parent != nullptr ? m_parent->toString() : std::string();
  if (m_index != kNoIndex) return prefix + '[' + std::to_string(m_index) + ']';
  // No dot leads the text when nothing precedes the name.
  if (prefix.empty()) return std::string(m_name);
  return prefix + '.' + std::string(m_name);
}

}  // namespace trevix
