#pragma once

// Stored paths of the backend's documents and realtime entries, below the one root that every
// path of this system has.

#include <initializer_list>
#include <string>
#include <string_view>

namespace trevix {

inline constexpr std::string_view kStoredRoot = "ostrel/v2/";

// "ostrel/v2/<part>/<part>/…".
inline std::string storedPath(std::initializer_list<std::string_view> parts) {
  std::string path(kStoredRoot);
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) path += '/';
    path += part;
    first = false;
  }
  return path;
}

}  // namespace trevix
