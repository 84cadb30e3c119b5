#pragma once

#include "base/value_fwd.h"

namespace trevix {

// The route result of steering a ticket. It carries nothing: decoding checks the shape.
struct RivuTicketSteeringTransition {
  static RivuTicketSteeringTransition fromMap(const Value& map);
};

}  // namespace trevix
