/*
 * Turns backend state into the short texts of the AI mode sheet. Most functions return a localized
 * value built from a string key and its parameters, and an empty optional means there is nothing
 * to show. The provider notice takes its names from the label function, and the reserve warning
 * takes its clock time from the reset function. Nothing is stored between calls.
 */
#include "preferences/ai_mode/settings_sheet_text.h"

#include "agents/runtimes/agent_backend.h"
#include "base/time.h"
#include "shell/texts/user_texts.h"

#include <cmath>
#include <cstdint>

namespace trevix {

std::optional<StringValue> SettingsSheetText::providerNotice(
    const std::optional<std::string>& selected, bool selectedKnownUnavailable,
    const std::optional<std::string>& requested) {
  if (!requested || !selected) return std::nullopt;
  // The mismatch is tested before readiness, so when both apply the notice names the two backends.
  // The ids are compared as given, without normalising.
  if (*requested != *selected) {
    return localized(ModalString::selectedProviderUnavailable,
                     {{"selected", backendLabel(*requested)}, {"active", backendLabel(*selected)}});
  }
  if (selectedKnownUnavailable) {
    return localized(ModalString::selectedProviderNotReady, {{"selected", backendLabel(*selected)}});
  }
  return std::nullopt;
}

StringValue SettingsSheetText::backendLabel(const std::string& backend) {
  return AgentBackend::normalized(std::string_view(backend)) == AgentBackend::kClaude ? localized(ChatString::claude)
                                                                    : localized(ChatString::codex);
}

std::optional<StringValue> SettingsSheetText::reserveWarning(
    const std::optional<AgentBackendUsage>& usage) {
  if (!usage) return std::nullopt;
  const std::optional<double> headroom = usage->headroomPercent();
  if (!headroom) return std::nullopt;
  std::optional<std::string> reset;
  // The first window whose remaining percent equals the headroom exactly supplies the reset time.
  // The search ends there even if that window's time cannot be read, and the warning then goes
  // without one.
  for (const AgentBackendUsageWindow& window : usage->windows) {
    if (window.remainingPercent && *window.remainingPercent == *headroom) {
      reset = resetTime(window.resetsAtIso8601);
      break;
    }
  }
  // Rounds to the nearest whole percent, halves away from zero: 12.5 shows as 13.
  const auto percent = static_cast<std::int64_t>(std::lround(*headroom));
  if (reset) {
    return localized(ModalString::usingReservedCapacityDetails,
                     {{"percent", percent}, {"reset", *reset}});
  }
  return localized(ModalString::usingReservedCapacityWithoutReset,
                   {{"percent", percent}, {"reset", nullptr}});
}

std::optional<std::string> SettingsSheetText::resetTime(const std::optional<std::string>& iso8601) {
  const std::optional<Instant> instant = parseIso8601(iso8601.value_or(std::string()));
  if (!instant) return std::nullopt;
  const LocalDateTime local = toLocal(*instant);
  // Hours 0 and 12 both show as 12, and 13 shows as 1. So 00:05 reads "12:05 AM" and 13:05 reads
  // "1:05 PM".
  const int hour = local.hour % 12 == 0 ? 12 : local.hour % 12;
  const std::string minute = (local.minute < 10 ? "0" : "") + std::to_string(local.minute);
  return std::to_string(hour) + ":" + minute + (local.hour < 12 ? " AM" : " PM");
}

StringValue SettingsSheetText::benefit(int presetIndex) {
  switch (presetIndex) {
    case 0:
      return localized(ModalString::fastestBenefit);
    case 1:
      return localized(ModalString::fasterBenefit);
    case 2:
      return localized(ModalString::balancedBenefit);
    case 3:
      return localized(ModalString::smarterBenefit);
    default:
      return localized(ModalString::smartestBenefit);
  }
}

}  // namespace trevix
