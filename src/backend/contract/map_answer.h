#pragma once

// The answer of a callable that the client reads by its own record's rule (a ticket acceptance,
// a run transition, a project): the map as the backend wrote it, passed on unread.

#include "base/value.h"

namespace trevix::contract {

struct MapAnswer {
  Value map;

  Value toMap() const { return map; }
  static MapAnswer fromMap(const Value& given) { return MapAnswer{given}; }
};

}  // namespace trevix::contract
