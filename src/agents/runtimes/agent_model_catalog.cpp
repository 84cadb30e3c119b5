/*
 * Matches the model and effort names we ask for against the list a tool reports. Names are
 * normalized on both sides before they are compared, while results keep the spelling of the caller
 * or of the list. A model is looked up from the most exact match to the loosest, and the first
 * step that finds something ends the search. An effort is placed on a fixed scale of depth, so
 * that a missing one can be replaced by a near one.
 */
#include "agents/runtimes/agent_model_catalog.h"

#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/backend_resolution.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace trevix {

namespace {

// Effort names from the lightest to the deepest, as the tools spell them.
constexpr std::array<std::string_view, 7> kEffortDepth{"minimal", "low", "medium", "high",
                                                       "xhigh",   "max", "ultra"};

// The depth is the position in the list, so "low" is 1 and "high" is 3; a name off the scale has
// no depth.
std::optional<std::size_t> effortDepth(std::string_view effort) {
  const std::string n = BackendResolution::normalized(effort);
  for (std::size_t i = 0; i < kEffortDepth.size(); ++i) {
    if (kEffortDepth[i] == n) return i;
  }
  return std::nullopt;
}

// The caller passes the model already normalized; only the option's side is normalized here and in
// the two helpers like it.
bool namesOption(const RivuModelOption& option, std::string_view normalizedModel) {
  return BackendResolution::normalized(option.id) == normalizedModel;
}

bool aliasOf(const RivuModelOption& option, std::string_view normalizedModel) {
  if (!option.aliases) return false;
  return std::any_of(option.aliases->begin(), option.aliases->end(), [&](const std::string& a) {
    return BackendResolution::normalized(a) == normalizedModel;
  });
}

// An alias can place an option in a family that its id does not show.
bool inFamily(const RivuModelOption& option, const std::string& family) {
  if (AgentModelCatalog::familyOf(option.id) == family) return true;
  if (!option.aliases) return false;
  return std::any_of(option.aliases->begin(), option.aliases->end(), [&](const std::string& a) {
    return AgentModelCatalog::familyOf(a) == family;
  });
}

// A later snapshot of the same model: "claude-fable-5-2" of "claude-fable-5".
bool snapshotOf(const RivuModelOption& option, std::string_view normalizedModel) {
  const std::string id = BackendResolution::normalized(option.id);
  if (id.size() <= normalizedModel.size() || id.rfind(normalizedModel, 0) != 0) return false;
  // The id is longer than the model here, so this index exists. The separator keeps
  // "claude-fable-50" from passing as a snapshot of "claude-fable-5".
  const char next = id[normalizedModel.size()];
  return next == '-' || next == '.' || next == '@' || next == '_';
}

}  // namespace

std::optional<std::string> AgentModelCatalog::familyOf(std::string_view model) {
  const std::string n = BackendResolution::normalized(model);
  if (n.empty()) return std::nullopt;
  // The first needle found wins, so the table's order decides for a name that contains several.
  for (const auto& [needle, tier] : agent_vendor::kTierSubstrings) {
    if (n.find(needle) != std::string::npos) return std::string(needle);
  }
  return std::nullopt;
}

// The result points into options and is valid only as long as that vector is unchanged.
const RivuModelOption* AgentModelCatalog::resolve(std::string_view model,
                                                  const std::vector<RivuModelOption>& options) {
  const std::string n = BackendResolution::normalized(model);
  if (n.empty() || options.empty()) return nullptr;
  // All ids are tried before any alias, so an earlier option's alias cannot hide a later option's
  // id.
  for (const auto& option : options) {
    if (namesOption(option, n)) return &option;
  }
  for (const auto& option : options) {
    if (aliasOf(option, n)) return &option;
  }
  if (const auto family = familyOf(n)) {
    const RivuModelOption* first = nullptr;
    for (const auto& option : options) {
      if (!inFamily(option, *family)) continue;
      // A snapshot ends the search even when another family member was met earlier; that one is
      // only kept in first as a fallback.
      if (snapshotOf(option, n)) return &option;
      if (!first) first = &option;
    }
    if (first) return first;
  }
  if (const auto tier = BackendResolution::tierForVendorModel(n)) {
    const int rank = BackendResolution::tierRank(*tier);
    const RivuModelOption* nearest = nullptr;
    int nearestDistance = std::numeric_limits<int>::max();
    for (const auto& option : options) {
      const auto optionTier = BackendResolution::tierForVendorModel(option.id);
      if (!optionTier) continue;
      const int distance = std::abs(BackendResolution::tierRank(*optionTier) - rank);
      // Strictly less, so the first listed wins a tie: for a wanted rank of 2, options of rank 1
      // and 3 are both at distance 1.
      if (distance < nearestDistance) {
        nearest = &option;
        nearestDistance = distance;
      }
    }
    if (nearest) return nearest;
  }
  for (const auto& option : options) {
    if (option.isDefault) return &option;
  }
  return nullptr;
}

std::string AgentModelCatalog::requestedModel(std::string_view model,
                                              const std::vector<RivuModelOption>& options) {
  const std::string n = BackendResolution::normalized(model);
  const bool listed = std::any_of(options.begin(), options.end(), [&](const RivuModelOption& o) {
    return namesOption(o, n) || aliasOf(o, n);
  });
  // A listed alias is sent as the alias, not replaced by the option's id.
  if (listed) return text::trim(model);
  const RivuModelOption* resolved = resolve(model, options);
  return resolved ? resolved->id : std::string(model);
}

std::string AgentModelCatalog::fittedEffort(std::string_view effort,
                                            const RivuModelOption* option) {
  if (text::isBlank(effort) || !option || option->supportedReasoningEfforts.empty()) {
    return std::string(effort);
  }
  const auto& listed = option->supportedReasoningEfforts;
  const std::string n = BackendResolution::normalized(effort);
  if (std::any_of(listed.begin(), listed.end(),
                  [&](const std::string& e) { return BackendResolution::normalized(e) == n; })) {
    // The comparison was normalized, but the caller's spelling is what goes back.
    return std::string(effort);
  }
  const auto wanted = effortDepth(n);
  if (wanted) {
    const std::string* below = nullptr;
    std::size_t belowDepth = 0;
    const std::string* weakest = nullptr;
    // One past the deepest position, so the first candidate on the scale always replaces it.
    std::size_t weakestDepth = kEffortDepth.size();
    for (const auto& candidate : listed) {
      const auto depth = effortDepth(candidate);
      if (!depth) continue;
      // Keeps the deepest effort under the wanted one. With "low", "medium" and "max" listed,
      // "xhigh" (4) gives "medium" (2); "minimal" (0) has nothing below it and gives the weakest,
      // "low".
      if (*depth < *wanted && (!below || *depth > belowDepth)) {
        below = &candidate;
        belowDepth = *depth;
      }
      if (*depth < weakestDepth) {
        weakest = &candidate;
        weakestDepth = *depth;
      }
    }
    if (below) return *below;
    if (weakest) return *weakest;
  }
  // Reached when the wanted effort, or every listed one, is off the scale. The default counts only
  // if listed in exactly that spelling; front() is valid because an empty list returned at the
  // top.
  const std::string& fallback = option->defaultReasoningEffort;
  const bool defaultListed = std::find(listed.begin(), listed.end(), fallback) != listed.end();
  return defaultListed ? fallback : listed.front();
}

}  // namespace trevix
