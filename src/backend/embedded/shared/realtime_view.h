#pragma once

#include "backend/api/backend_value.h"

#include <string>
#include <vector>

namespace trevix {

// What a realtime query reads, as the server sends it to a client: the stored value (the
// location's whole value, or the query's children as a map) and the keys of its children in
// the query's order.
struct RealtimeView {
  BackendValue stored;
  std::vector<std::string> order;
  bool operator==(const RealtimeView&) const = default;
};

}  // namespace trevix
