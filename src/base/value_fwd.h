#pragma once

// Headers name Value without pulling in the whole JSON library; the sources that build or read
// values include base/value.h.
#include <nlohmann/json_fwd.hpp>

namespace trevix {

using Value = nlohmann::ordered_json;

}  // namespace trevix
