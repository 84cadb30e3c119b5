/*
 * Pairs a location with its stored value and gives out views of it: children and relative
 * descendants become snapshots of their own, and value() converts to the reader's form only when
 * asked, so lookups by key keep working on the stored form.
 */
#include "backend/api/realtime_snapshot.h"

#include "backend/api/realtime_value.h"

#include <utility>

namespace trevix {

RealtimeSnapshot::RealtimeSnapshot(RealtimeReference reference, BackendValue stored,
                                   std::vector<std::string> childOrder)
    : m_reference(std::move(reference)),
      m_stored(std::move(stored)),
      m_order(std::move(childOrder)) {
  // Reads m_stored, since `stored` has already been moved from; a leaf has no keys, so its order
  // stays empty.
  if (m_order.empty()) m_order = realtime_value::orderedKeys(m_stored);
}

BackendValue RealtimeSnapshot::value() const {
  return realtime_value::present(m_stored);
}

std::vector<RealtimeSnapshot> RealtimeSnapshot::children() const {
  std::vector<RealtimeSnapshot> children;
  if (m_stored.kind() != BackendValue::Kind::Map) return children;
  const auto& map = m_stored.asMap();
  children.reserve(m_order.size());
  for (const auto& key : m_order) {
    const auto it = map.find(key);
    if (it != map.end()) children.emplace_back(m_reference.child(key), it->second);
  }
  return children;
}

RealtimeSnapshot RealtimeSnapshot::child(std::string_view relativePath) const {
  const auto segments = realtime_path::split(relativePath);
  return RealtimeSnapshot(m_reference.child(relativePath),
                          realtime_value::childAt(m_stored, segments));
}

}  // namespace trevix
