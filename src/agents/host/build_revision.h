#pragma once

#include <string_view>

namespace trevix {

// The 40-hexadecimal-digit git commit the application was built from, fixed when the build is
// configured; empty when the source was not a git checkout.
std::string_view buildRevision();

}  // namespace trevix
