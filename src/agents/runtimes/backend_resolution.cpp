/*
 * Translates between tiers, effort levels and the names each backend uses. Input is first matched
 * as a tier or level of our own and then as a vendor's name, and what matches neither is passed
 * through or given a middle default. nearestPerformancePreset combines both scales to find the
 * closest stop in TicketWorkCatalog.
 */
#include "agents/runtimes/backend_resolution.h"

#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "base/text.h"

#include <array>
#include <cstdlib>
#include <limits>

namespace trevix {

namespace {
// The order is the scale: levelIndex returns the position, so "low" is 0 and "max" is 3, and
// reordering would change the preset distances.
constexpr std::array<std::string_view, 4> kLevels{"low", "medium", "high", "max"};
constexpr std::array<std::string_view, 5> kTiers{"simple", "normal", "complex", "best", "utility"};

int levelIndex(std::string_view level) {
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    if (kLevels[i] == level) return static_cast<int>(i);
  }
  // Unknown levels count as "medium".
  return 1;
}
}  // namespace

std::string BackendResolution::normalized(std::optional<std::string_view> value) {
  return value ? text::toLower(text::trim(*value)) : std::string();
}

std::optional<std::string> BackendResolution::levelOf(std::string_view value) {
  const std::string n = normalized(value);
  for (const auto level : kLevels) {
    if (level == n) return n;
  }
  return std::nullopt;
}

std::optional<std::string> BackendResolution::tierOf(std::string_view value) {
  const std::string n = normalized(value);
  for (const auto tier : kTiers) {
    if (tier == n) return n;
  }
  return std::nullopt;
}

// The first matching substring decides, so the table's order matters: "claude-fable-5" gives
// "best" and "gpt-5.4-mini" gives "utility".
std::optional<std::string> BackendResolution::tierForVendorModel(std::string_view model) {
  const std::string n = normalized(model);
  if (n.empty()) return std::nullopt;
  for (const auto& [needle, tier] : agent_vendor::kTierSubstrings) {
    if (n.find(needle) != std::string::npos) return std::string(tier);
  }
  return std::nullopt;
}

// Also carries a model over to the other backend: "gpt-5.6-luna" means "simple", which for
// "claude" becomes "haiku". Any backend other than "claude" gets the Codex models.
std::string BackendResolution::vendorModel(std::string_view tierOrModel, std::string_view backend) {
  auto tier = tierOf(tierOrModel);
  if (!tier) tier = tierForVendorModel(tierOrModel);
  if (!tier) return text::trim(tierOrModel);
  const auto& models =
      backend == "claude" ? agent_vendor::kClaudeModels : agent_vendor::kCodexModels;
  if (*tier == "best") return std::string(models.best);
  if (*tier == "complex") return std::string(models.complex);
  if (*tier == "normal") return std::string(models.normal);
  if (*tier == "simple") return std::string(models.simple);
  return std::string(models.utility);
}

std::string BackendResolution::conversationReasoningEffort(std::string_view effort,
                                                           std::string_view backend) {
  auto level = levelOf(effort);
  if (!level) {
    const std::string n = normalized(effort);
    if (n == "minimal") {
      level = "low";
    } else if (n == "xhigh" || n == "extra_high" || n == "extra-high") {
      level = "high";
    } else if (n == "ultra") {
      level = "max";
    }
  }
  if (!level) return text::trim(effort);
  // The top level has a different name on each backend, so a stored "ultra" becomes "max" on
  // Claude and "max" becomes "ultra" elsewhere.
  if (*level == "max") return backend == "claude" ? "max" : "ultra";
  return *level;
}

// Unlike conversationReasoningEffort, the result is one of the four levels whatever the input,
// which levelIndex relies on.
std::string BackendResolution::levelForStoredEffort(std::string_view effort) {
  if (auto level = levelOf(effort)) return *level;
  const std::string n = normalized(effort);
  if (n == "minimal") return "low";
  if (n == "xhigh") return "high";
  if (n == "ultra") return "max";
  return "medium";
}

// "utility" and unknown tiers rank as "normal".
int BackendResolution::tierRank(std::string_view tier) {
  if (tier == "simple") return 0;
  if (tier == "normal") return 1;
  if (tier == "complex") return 2;
  if (tier == "best") return 3;
  return 1;
}

// Differs from tierRank in its fallback: an absent tier, "utility" or an unknown name gives 4,
// above "best".
int BackendResolution::modelStrength(std::optional<std::string_view> tier) {
  if (!tier) return 4;
  if (*tier == "simple") return 0;
  if (*tier == "normal") return 1;
  if (*tier == "complex") return 2;
  if (*tier == "best") return 3;
  return 4;
}

int BackendResolution::nearestPerformancePreset(std::string_view storedEffort,
                                                std::string_view tierOrModel) {
  auto tier = tierOf(tierOrModel);
  if (!tier) tier = tierForVendorModel(tierOrModel);
  const int t = tierRank(tier.value_or("normal"));
  const int l = levelIndex(levelForStoredEffort(storedEffort));
  int best = 0;
  int bestDistance = std::numeric_limits<int>::max();
  const auto& stops = TicketWorkCatalog::stops();
  for (std::size_t i = 0; i < stops.size(); ++i) {
    // A tier step costs 4 and levels differ by at most 3, so the nearer tier wins. For
    // normal/high, a normal/low stop costs 2 and a complex/high stop costs 4.
    const int distance =
        4 * std::abs(tierRank(stops[i].tier) - t) + std::abs(levelIndex(stops[i].level) - l);
    // The strict comparison keeps the earlier stop on a tie; an empty list would give 0.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = static_cast<int>(i);
    }
  }
  return best;
}

}  // namespace trevix
