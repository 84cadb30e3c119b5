#pragma once

// Fits what our catalog asks a tool for (a tier's model, an AI mode stop's, a fallback's, and
// their efforts) to the models the tool lists: the tool's own vocabulary holds where our fixed
// names are not in it, and our names are kept where it lists them. Pure functions.

#include "models/rivu_model_option.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class AgentModelCatalog {
 public:
  // The listed model that `model` names, tried in this order: the option with that id, the
  // option with that alias, one of its family (a newer snapshot of the same model first, then
  // the first listed), one of the nearest tier, the tool's default. Null when `model` is blank
  // or nothing is listed.
  static const RivuModelOption* resolve(std::string_view model,
                                        const std::vector<RivuModelOption>& options);
  // The name to send for `model`: itself, trimmed, when the tool lists it as an id or an alias;
  // else the id of the model it resolves to; unchanged when nothing is listed.
  static std::string requestedModel(std::string_view model,
                                    const std::vector<RivuModelOption>& options);
  // The effort to send with a model: `effort` when the model lists it or lists none; else the
  // strongest listed effort below it (the weakest listed when none is below); else the model's
  // default. A blank effort stays blank.
  static std::string fittedEffort(std::string_view effort, const RivuModelOption* option);
  // The vendor family a model name belongs to ("fable", "sol", "astra", ...), or none.
  static std::optional<std::string> familyOf(std::string_view model);
};

}  // namespace trevix
