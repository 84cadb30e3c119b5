#pragma once

#include "base/value_fwd.h"

namespace trevix {

// The route result of merging all ready tickets. It carries nothing: decoding checks the shape.
struct RivuTicketMergeBatchAuthorization {
  static RivuTicketMergeBatchAuthorization fromMap(const Value& map);
};

}  // namespace trevix
