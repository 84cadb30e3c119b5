/*
 * Turns a backend plus a stop or tier into a model and a reasoning effort, and supplies the
 * models, efforts and labels to choose from. Both resolving methods take the same path: a complete
 * assignment saved in the profile wins over the default built by BackendResolution, and the winner
 * is then fitted to the listed models. savedAiModeStop goes the other way, from a model and effort
 * back to a stop. Nothing is kept between calls; the constant stop table is what the two
 * directions share.
 */
#include "agents/runtimes/ticket_work_catalog.h"

#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/agent_model_catalog.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/backend_resolution.h"
#include "base/text.h"
#include "models/rivu_model_option.h"
#include "models/rivu_ticket.h"

#include <algorithm>
#include <set>

namespace trevix {

namespace {

// The saved assignment is taken whole or not at all: a saved model is never combined with the
// fallback's effort.
RivuWorkTierAssignment completeOr(const std::optional<RivuWorkTierAssignment>& saved,
                                  RivuWorkTierAssignment fallback) {
  if (saved && saved->isComplete()) return *saved;
  return fallback;
}

RivuWorkTierAssignment fittedTo(RivuWorkTierAssignment assignment,
                                const std::vector<RivuModelOption>& models) {
  // Without a list there is nothing to fit to, so the assignment passes unchanged.
  if (models.empty()) return assignment;
  // Looked up by the name as given, before the last step replaces that name; the effort is fitted
  // to this model.
  const RivuModelOption* model = AgentModelCatalog::resolve(assignment.model, models);
  assignment.reasoning = AgentModelCatalog::fittedEffort(assignment.reasoning, model);
  assignment.model = AgentModelCatalog::requestedModel(assignment.model, models);
  return assignment;
}

}  // namespace

// The order matters: the first stop is the default for an unknown key, and savedAiModeStop returns
// the earliest match. The levels do not rise with the stops: "faster" pairs "high" with the
// "simple" tier, while "balanced" pairs "medium" with "normal".
const std::array<TicketWorkCatalog::Stop, 5>& TicketWorkCatalog::stops() {
  static constexpr std::array<Stop, 5> kStops{{
      {"fastest", "low", "simple"},
      {"faster", "high", "simple"},
      {"balanced", "medium", "normal"},
      {"smarter", "medium", "complex"},
      {"smartest", "max", "best"},
  }};
  return kStops;
}

std::vector<std::string> TicketWorkCatalog::aiModeStops() {
  std::vector<std::string> keys;
  for (const auto& stop : stops()) keys.emplace_back(stop.key);
  return keys;
}

RivuWorkTierAssignment TicketWorkCatalog::resolveAiModeStop(
    std::string_view backend, const RivuTicketWorkProfile& profile, std::string_view stopKey,
    const std::vector<RivuModelOption>& models) {
  const std::string b = AgentBackend::normalized(backend);
  // An unknown key falls back to the level and tier of "fastest", but the profile is still asked
  // for the key as given. For "smarter" without a complete saved assignment, the default is the
  // backend's "complex" model at the effort for "medium".
  const Stop* chosen = &stops().front();
  for (const auto& stop : stops()) {
    if (stop.key == stopKey) {
      chosen = &stop;
      break;
    }
  }
  return fittedTo(
      completeOr(profile.assignmentFor(b, stopKey),
                 RivuWorkTierAssignment{
                     .model = BackendResolution::vendorModel(chosen->tier, b),
                     .reasoning = BackendResolution::conversationReasoningEffort(chosen->level, b),
                 }),
      models);
}

std::optional<std::string> TicketWorkCatalog::savedAiModeStop(
    std::string_view backend, std::string_view model, std::string_view reasoning,
    const RivuTicketWorkProfile& profile) {
  // The given backend is searched first, then the profile's other backends, each once, so a match
  // under the given backend wins over the same pair saved elsewhere.
  std::vector<std::string> keys{BackendResolution::normalized(backend)};
  for (const auto& entry : profile.backends) {
    if (std::find(keys.begin(), keys.end(), entry.first) == keys.end()) keys.push_back(entry.first);
  }
  for (const auto& key : keys) {
    for (const auto& stop : stops()) {
      const auto saved = profile.assignmentFor(key, stop.key);
      // A half-filled assignment never matches, not even when the model or reasoning asked for is
      // blank too.
      if (!saved || text::isBlank(saved->model) || text::isBlank(saved->reasoning)) continue;
      // The comparison is exact. When two stops hold the same pair, the one earlier in the table
      // is returned.
      if (saved->model == model && saved->reasoning == reasoning) return std::string(stop.key);
    }
  }
  return std::nullopt;
}

// The text is read as a tier first and as a vendor's model name only when that fails. Whatever
// does not end in one of the three tiers is handed to resolveWorkerModel as it was given.
std::string TicketWorkCatalog::normalizedTier(std::string_view tierOrModel) {
  auto tier = BackendResolution::tierOf(tierOrModel);
  if (!tier) tier = BackendResolution::tierForVendorModel(tierOrModel);
  if (tier && (*tier == "simple" || *tier == "normal" || *tier == "complex")) return *tier;
  return resolveWorkerModel(std::string(tierOrModel));
}

RivuWorkTierAssignment TicketWorkCatalog::resolve(std::string_view backend,
                                                  const RivuTicketWorkProfile& profile,
                                                  std::string_view tierOrModel,
                                                  const std::vector<RivuModelOption>& models) {
  const std::string b = AgentBackend::normalized(backend);
  const std::string tier = normalizedTier(tierOrModel);
  // These levels differ from those of the stops: "complex" gets "high" here, but "medium" at the
  // stop "smarter".
  const std::string level = tier == "simple" ? "low" : tier == "complex" ? "high" : "medium";
  return fittedTo(
      completeOr(profile.assignmentFor(b, tier),
                 RivuWorkTierAssignment{
                     .model = BackendResolution::vendorModel(tier, b),
                     .reasoning = BackendResolution::conversationReasoningEffort(level, b),
                 }),
      models);
}

std::vector<std::string> TicketWorkCatalog::reasoningEffortsFor(std::string_view backend) {
  std::vector<std::string> efforts;
  // Every backend other than "claude" gets the Codex list, unknown names included.
  if (BackendResolution::normalized(backend) == "claude") {
    for (const auto effort : agent_vendor::kClaudeEfforts) efforts.emplace_back(effort);
  } else {
    for (const auto effort : agent_vendor::kCodexEfforts) efforts.emplace_back(effort);
  }
  return efforts;
}

std::vector<std::string> TicketWorkCatalog::reasoningEffortsFor(
    std::string_view backend, std::string_view model, const std::vector<RivuModelOption>& options) {
  for (const auto& option : options) {
    // A matching option without efforts does not end the search; a later match may still supply
    // them.
    if (option.matches(model) && !option.supportedReasoningEfforts.empty()) {
      return option.supportedReasoningEfforts;
    }
  }
  return reasoningEffortsFor(backend);
}

std::string TicketWorkCatalog::reasoningLabel(std::string_view effort) {
  const std::string n = BackendResolution::normalized(effort);
  if (n == "low") return "Low";
  if (n == "medium") return "Medium";
  if (n == "high") return "High";
  if (n == "xhigh") return "Extra high";
  if (n == "ultra") return "Ultra";
  if (n == "max") return "Max";
  // An unknown effort is shown as given, without the blanks around it.
  return text::trim(effort);
}

std::string TicketWorkCatalog::modelLabel(std::string_view model,
                                          const std::vector<RivuModelOption>& catalog) {
  const std::string trimmed = text::trim(model);
  for (const auto& option : catalog) {
    if (!option.matches(trimmed)) continue;
    // A match with a blank name is passed over, so a later match can still name the model; failing
    // that, the trimmed input is the label.
    const std::string name = text::trim(option.displayName);
    if (!name.empty()) return name;
  }
  return trimmed;
}

std::vector<std::string> TicketWorkCatalog::modelsFor(const std::vector<RivuModelOption>& options) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& option : options) {
    std::string id = text::trim(option.id);
    // Identifiers are compared after trimming, so " a" and "a" count as one; the first occurrence
    // keeps its place.
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(std::move(id));
  }
  // Holds the sort keys of an identifier, so that strength and label are looked up once per model
  // and not at each comparison.
  struct Keyed {
    int strength;
    std::string label;
    std::string id;
  };
  std::vector<Keyed> keyed;
  for (auto& id : ids) {
    const auto tier = BackendResolution::tierForVendorModel(id);
    keyed.push_back({BackendResolution::modelStrength(tier), modelLabel(id, options), id});
  }
  // Lower strength comes first, then the label's UTF-16 order. The stable sort leaves models that
  // tie on both in the order they were listed.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.strength != b.strength) return a.strength < b.strength;
    return text::compareUtf16(a.label, b.label) < 0;
  });
  std::vector<std::string> sorted;
  for (auto& k : keyed) sorted.push_back(std::move(k.id));
  return sorted;
}

bool TicketWorkCatalog::offersAssignment(const RivuWorkTierAssignment& assignment,
                                         std::string_view backend,
                                         const std::vector<RivuModelOption>& options) {
  // An empty list rules out no model; the effort alone then decides.
  if (!options.empty() &&
      std::none_of(options.begin(), options.end(),
                   [&](const RivuModelOption& o) { return o.matches(assignment.model); })) {
    return false;
  }
  // The effort must equal an offered one exactly, including its case.
  const auto efforts = reasoningEffortsFor(backend, assignment.model, options);
  return std::find(efforts.begin(), efforts.end(), assignment.reasoning) != efforts.end();
}

std::string TicketWorkCatalog::catalogModelId(std::string_view model,
                                              const std::vector<RivuModelOption>& options) {
  // The first match decides and its identifier is returned untrimmed; a model that matches nothing
  // comes back as given.
  for (const auto& option : options) {
    if (option.matches(model)) return option.id;
  }
  return std::string(model);
}

}  // namespace trevix
