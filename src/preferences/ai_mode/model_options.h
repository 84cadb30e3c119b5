#pragma once

// A backend's model catalog sorted into the model tiers the composer offers: a model's tier is
// named by the family word in its id or display name (the live vocabulary of the agent tools,
// agents/runtimes/agent_vendor_models.h), counted only as a whole word.

#include "models/rivu_model_option.h"

#include <string>
#include <vector>

namespace trevix {

struct ModelOptions {
  // "complex", "normal", "simple" or "" (no tier).
  static std::string modelTier(const RivuModelOption& option);
  // simple 1, normal 2, complex 3, no tier 4.
  static int modelStrength(const RivuModelOption& option);
  // The tier's label ("Simple", "Normal", "Complex"), else the display name (which may be empty).
  static std::string modelLabel(const RivuModelOption& option);
  static bool isComposerModel(const RivuModelOption& option);
  // Stably by strength, then by label in UTF-16 code-unit order.
  static std::vector<RivuModelOption> orderedModels(std::vector<RivuModelOption> options);
  // At most one per tier, simple first: the catalog's last option of each tier.
  static std::vector<RivuModelOption> composerModels(const std::vector<RivuModelOption>& options);
};

}  // namespace trevix
