#pragma once

// Stored paths of the backend's documents and realtime entries, below the one root that every
// path of this system has.

#include "backend/contract/backend_paths.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace trevix {

// "<root>/<part>/<part>/…".
inline std::string storedPath(std::initializer_list<std::string_view> parts) {
  return contract::backendPath(parts);
}

}  // namespace trevix
