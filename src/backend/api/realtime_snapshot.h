#pragma once

#include "backend/api/backend_value.h"
#include "backend/api/realtime_reference.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// The value of one location (or of a query's children) as read at one moment. It keeps the
// stored form (lists as keyed children, see realtime_value.h) and the order of its children.
class RealtimeSnapshot {
 public:
  // `childOrder` lists the stored children's keys in the query's order; empty means key order.
  RealtimeSnapshot(RealtimeReference reference, BackendValue stored,
                   std::vector<std::string> childOrder = {});

  const RealtimeReference& reference() const { return m_reference; }
  std::optional<std::string> key() const { return m_reference.key(); }
  bool exists() const { return !m_stored.isNull(); }
  // The value as a reader sees it (dense index keys as lists); null when absent.
  BackendValue value() const;
  const BackendValue& stored() const { return m_stored; }
  // The children in the query's order (key order for a plain location).
  std::vector<RealtimeSnapshot> children() const;
  const std::vector<std::string>& childKeys() const { return m_order; }
  RealtimeSnapshot child(std::string_view relativePath) const;

 private:
  RealtimeReference m_reference;
  BackendValue m_stored;
  std::vector<std::string> m_order;
};

enum class RealtimeChildEventType { Added, Changed, Moved, Removed };

// One change among a query's children. `previousKey` is the key of the child before this one in
// the query's order after the change (absent when it is first, and for removals).
struct RealtimeChildEvent {
  RealtimeChildEventType type;
  RealtimeSnapshot snapshot;
  std::optional<std::string> previousKey;
};

}  // namespace trevix
