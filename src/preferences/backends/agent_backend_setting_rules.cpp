/*
 * Turns settings and backend states into what the agent section displays, and packs two reserve
 * percentages into one stored number. The functions keep no state between calls. For the reserve,
 * stopPercentage turns a stop into the percentage that updateReserve merges into the stored value;
 * on the way back reserveForBackend takes out one backend's share and nearestReserveStop maps it
 * to a stop. Separately, row joins a backend's name, status label, install notice and action.
 */
#include "preferences/backends/agent_backend_setting_rules.h"

#include "base/text.h"
#include "models/rivu_workspace_settings.h"
#include "shell/texts/user_texts.h"

#include <charconv>
#include <cstdlib>

namespace trevix {

namespace {

// The base sets packed values apart from a plain percentage, and the shift leaves the lower share
// three digits: Codex 10 with Claude Rivu 20 is stored as 1,010,020.
constexpr std::int64_t kPackedReserveBase = 1'000'000;
constexpr std::int64_t kPackedReserveShift = 1000;

}  // namespace

const std::array<const char*, 2>& AgentBackendSettingRules::backends() {
  static constexpr std::array<const char*, 2> kBackends{AgentBackend::kCodex,
                                                        AgentBackend::kClaude};
  return kBackends;
}

const std::array<std::string_view, 7>& AgentBackendSettingRules::reserveStops() {
  // The percentages must stay in ascending order: nearestReserveStop keeps the first of two
  // equally near stops, which is the lower one just because of this order.
  static constexpr std::array<std::string_view, 7> kStops{"off", "2", "5", "10", "20", "30", "50"};
  return kStops;
}

std::vector<std::string> AgentBackendSettingRules::reserveStopList() {
  return {reserveStops().begin(), reserveStops().end()};
}

std::optional<std::int64_t> AgentBackendSettingRules::stopPercentage(std::string_view stop) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(stop.data(), stop.data() + stop.size(), value);
  // The whole text must be a number: 5x stops the parser at the x, short of the end, and gives
  // none, as do "off" and an empty stop.
  if (error != std::errc() || end != stop.data() + stop.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> AgentBackendSettingRules::reserveForBackend(
    const std::optional<std::int64_t>& packed, std::string_view backend) {
  const std::optional<std::int64_t> reserve =
      RivuWorkspaceSettings::reservePercentForValue(packed, backend);
  // A packed component of 0 is the other backend's "off", not a stop of its own.
  if (reserve == 0) return std::nullopt;
  return reserve;
}

std::string AgentBackendSettingRules::nearestReserveStop(
    const std::optional<std::int64_t>& percentage) {
  if (!percentage) return "off";
  std::string_view best;
  std::int64_t bestDistance = 0;
  for (const std::string_view stop : reserveStops()) {
    const std::optional<std::int64_t> value = stopPercentage(stop);
    if (!value) continue;
    const std::int64_t distance = std::abs(*value - *percentage);
    // For 15, the stops 10 and 20 are both at distance 5, and the strict comparison keeps 10. For
    // 3, the stop 2 at distance 1 beats 5 at distance 2.
    if (best.empty() || distance < bestDistance) {
      best = stop;
      bestDistance = distance;
    }
  }
  return std::string(best);
}

std::optional<std::int64_t> AgentBackendSettingRules::updateReserve(
    const std::optional<std::int64_t>& packed, std::string_view backend,
    const std::optional<std::int64_t>& value) {
  const std::string changed = AgentBackend::normalized(backend);
  // The changed backend takes the new value and the other one is read back out of the stored
  // value, so changing one reserve carries the other over.
  const std::optional<std::int64_t> codex =
      changed == AgentBackend::kCodex ? value : reserveForBackend(packed, AgentBackend::kCodex);
  const std::optional<std::int64_t> claude =
      changed == AgentBackend::kClaude ? value : reserveForBackend(packed, AgentBackend::kClaude);
  // Two absent reserves also compare equal, so none is stored; 10 for both is stored as plain 10.
  // Codex 5 without a Claude Rivu reserve becomes 1,005,000.
  if (codex == claude) return codex;
  return kPackedReserveBase + codex.value_or(0) * kPackedReserveShift + claude.value_or(0);
}

std::string AgentBackendSettingRules::displayName(std::string_view backend) {
  return backend == AgentBackend::kClaude ? "Claude Rivu" : "Codex";
}

AgentBackendStatusLabel AgentBackendSettingRules::statusLabel(
    const std::optional<AgentBackendStatus>& status, bool isChecking) {
  if (!status) {
    return {.text = localized(isChecking ? SettingsString::agentBackendChecking
                                         : SettingsString::agentBackendUnavailable)};
  }
  // Installation is tested first, so a backend that is not installed reads as unavailable whatever
  // its sign-in state.
  const SettingsString text = !status->installed  ? SettingsString::agentBackendUnavailable
                              : !status->signedIn ? SettingsString::agentBackendSignedOut
                                                  : SettingsString::agentBackendReady;
  return {.hasDot = true, .ready = status->isReady(), .text = localized(text), .maxLines = 2};
}

StringValue AgentBackendSettingRules::installNotice(AgentBackendInstallFailure failure) {
  switch (failure) {
    case AgentBackendInstallFailure::downloadFailed:
      return localized(SettingsString::agentBackendInstallDownloadFailed);
    case AgentBackendInstallFailure::timedOut:
      return localized(SettingsString::agentBackendInstallTimedOut);
    case AgentBackendInstallFailure::verificationFailed:
      return localized(SettingsString::agentBackendInstallVerificationFailed);
    case AgentBackendInstallFailure::installationFailed:
      break;
  }
  return localized(SettingsString::agentBackendInstallFailed);
}

AgentBackendRowContent AgentBackendSettingRules::row(const AgentBackendRowInputs& inputs) {
  AgentBackendRowContent content{.displayName = displayName(inputs.backend),
                                 .status = statusLabel(inputs.status, inputs.isCheckingStatus)};
  if (inputs.installFailure) content.installNotice = installNotice(*inputs.installFailure);
  const bool ready = inputs.status && inputs.status->isReady();
  // An action needs a manageable backend that is either installing or has a known status that is
  // not ready. A missing status alone therefore offers nothing, while a running install keeps its
  // action even before a status arrives.
  if (!inputs.isManageable || !(inputs.isInstalling || (inputs.status && !ready))) return content;
  // Past the return above, a missing status implies a running install. That leaves the connect
  // branch to a backend that is installed but not ready, such as one that is signed out.
  if (inputs.isInstalling || !inputs.status || !inputs.status->installed) {
    content.action = AgentBackendAction::install;
    content.actionLabel = localized(inputs.isInstalling ? SettingsString::agentBackendInstalling
                                                        : SettingsString::agentBackendInstall);
    content.actionEnabled = !inputs.isBusy;
  } else {
    // The sheet's container ignores the press while that sign-in runs.
    content.action = AgentBackendAction::connect;
    content.actionLabel = localized(inputs.signInAttempted ? SettingsString::agentBackendRetry
                                                           : SettingsString::agentBackendConnect);
    content.actionEnabled = true;
  }
  return content;
}

std::string AgentBackendSettingRules::formatLabel(std::string_view option) {
  if (!option.empty() && stopPercentage(option)) return std::string(option) + "%";
  if (option == "off") return "None";
  // Caught before the general rule, which would turn xhigh into Xhigh.
  if (option == "xhigh" || option == "extra_high" || option == "extra-high") return "Extra High";
  if (option.empty()) return "";
  std::string label(option);
  if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

int AgentBackendSettingRules::selectorIndex(const std::vector<std::string>& options,
                                            const std::optional<std::string>& selected) {
  if (options.empty()) return -1;
  const std::string& chosen = selected ? *selected : options.front();
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == chosen) return static_cast<int>(i);
  }
  return 0;
}

std::string AgentBackendSettingRules::toggleValue(const std::optional<std::string>& selected,
                                                  bool allowsAuto) {
  const std::string value = selected ? text::toLower(text::trim(*selected)) : std::string();
  // The value is trimmed and lower-cased first, so " Claude " gives claude. Anything else, a saved
  // auto included, becomes codex where the automatic choice is not offered.
  if (value == AgentBackend::kCodex || value == AgentBackend::kClaude) return value;
  return allowsAuto ? "auto" : AgentBackend::kCodex;
}

}  // namespace trevix
