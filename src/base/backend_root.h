#pragma once

// The root of every document and realtime path the backend keeps. It sits in base because the
// platform's cache policy reads a backend document and may not include the backend's contract;
// the contract's `kBackendRoot` is this constant, and the contract's path builders start here.

#include <string_view>

namespace trevix {

inline constexpr std::string_view kBackendRoot = "ostrel/v2";

}  // namespace trevix
