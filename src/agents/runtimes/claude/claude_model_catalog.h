#pragma once

// The models the installed Claude tool offers, read from its answer to the stream-json
// "initialize" control request, as the model option maps the application publishes.

#include "base/value.h"

#include <vector>

namespace trevix {

class ClaudeModelCatalog {
 public:
  // Throws Error "claude_model_catalog_invalid" for a missing or empty catalog or a member of the
  // wrong kind.
  static std::vector<Value> fromInitialization(const Value& result);
};

}  // namespace trevix
