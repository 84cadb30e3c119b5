#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Turns what a user chose (an AI mode stop, a work tier, a stored model and effort) into what a
// provider is asked for, and back. Pure functions; comparisons on trimmed, lower-cased text.
class BackendResolution {
 public:
  static std::string normalized(std::optional<std::string_view> value);
  // "low", "medium", "high" or "max", else absent.
  static std::optional<std::string> levelOf(std::string_view value);
  // "simple", "normal", "complex", "best" or "utility", else absent.
  static std::optional<std::string> tierOf(std::string_view value);
  static std::optional<std::string> tierForVendorModel(std::string_view model);
  // The backend's model for a tier or a known vendor model; an unknown name passes trimmed.
  static std::string vendorModel(std::string_view tierOrModel, std::string_view backend);
  static std::string conversationReasoningEffort(std::string_view effort, std::string_view backend);
  static std::string levelForStoredEffort(std::string_view effort);
  // The index (0 to 4) of the nearest AI mode stop.
  static int nearestPerformancePreset(std::string_view storedEffort, std::string_view tierOrModel);

  static int tierRank(std::string_view tier);
  static int modelStrength(std::optional<std::string_view> tier);
};

}  // namespace trevix
