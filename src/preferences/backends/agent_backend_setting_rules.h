#pragma once

// The rules of the agent section of the global settings sheet and its building blocks: the usage
// reserve's stops and their packing into the one stored value, what each backend's row shows (its
// status label, its install or sign-in action, its install notice), the stepped selector's labels
// and position, and the segmented backend choice. Backends are listed Codex, then Claude Rivu.

#include "agents/runtimes/agent_backend.h"
#include "quilm/text/string_value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

enum class AgentBackendAction { none, install, connect };

// What one backend's row is built from.
struct AgentBackendRowInputs {
  std::string backend;
  std::optional<AgentBackendStatus> status;
  bool isCheckingStatus = false;
  bool isManageable = false;
  bool isBusy = false;
  bool isInstalling = false;
  std::optional<AgentBackendInstallFailure> installFailure;
  bool signInAttempted = false;
};

struct AgentBackendStatusLabel {
  // No dot without a status; the dot is the accent colour when ready, else red.
  bool hasDot = false;
  bool ready = false;
  StringValue text;
  int maxLines = 1;
};

struct AgentBackendRowContent {
  std::string displayName;
  AgentBackendStatusLabel status;
  AgentBackendAction action = AgentBackendAction::none;
  StringValue actionLabel;
  bool actionEnabled = false;
  std::optional<StringValue> installNotice;
};

struct AgentBackendSettingRules {
  static constexpr double kMarkSize = 32;
  static constexpr double kActionMaximumHeight = 32;
  static constexpr double kCaptionSize = 12;
  static constexpr double kStatusTextSize = 11;
  static constexpr double kDotSize = 7;
  static constexpr double kNoticeTextSize = 12;
  static constexpr double kDescriptionSize = 11;
  static constexpr int kDescriptionMaximumLines = 3;
  static constexpr double kOffSelectorOpacity = 0.42;
  static constexpr double kSelectorLabelSize = 11;
  // The selector's labels are inset like its track.
  static constexpr double kSelectorLabelInset = 18;
  static constexpr std::uint32_t kNotReadyRgb = 0xE05B57;
  static constexpr double kToggleWidthWithAuto = 150;
  static constexpr double kToggleWidth = 104;
  static constexpr double kToggleMarkSize = 30;

  static const std::array<const char*, 2>& backends();
  // "off" (no reserve), then percentages.
  static const std::array<std::string_view, 7>& reserveStops();
  static std::vector<std::string> reserveStopList();
  // "off" is none, any other stop its percentage.
  static std::optional<std::int64_t> stopPercentage(std::string_view stop);
  // The stored reserve of one backend; none for no reserve, which a packed 0 also means.
  static std::optional<std::int64_t> reserveForBackend(const std::optional<std::int64_t>& packed,
                                                       std::string_view backend);
  // The nearest stop to a percentage; a tie goes to the lower stop, none is "off".
  static std::string nearestReserveStop(const std::optional<std::int64_t>& percentage);
  // The stored value after `backend`'s reserve became `value`: one percentage when both agree
  // (none for no reserve at all), else 1,000,000 + Codex × 1000 + Claude Rivu, 0 for none.
  static std::optional<std::int64_t> updateReserve(const std::optional<std::int64_t>& packed,
                                                   std::string_view backend,
                                                   const std::optional<std::int64_t>& value);

  static std::string displayName(std::string_view backend);
  static AgentBackendStatusLabel statusLabel(const std::optional<AgentBackendStatus>& status,
                                             bool isChecking);
  static StringValue installNotice(AgentBackendInstallFailure failure);
  static AgentBackendRowContent row(const AgentBackendRowInputs& inputs);

  // "5" reads "5%", "off" "None", the extra-high spellings "Extra High", else the option with its
  // first letter in upper case.
  static std::string formatLabel(std::string_view option);
  // The position of `selected` among the options, else 0 (-1 without options).
  static int selectorIndex(const std::vector<std::string>& options,
                           const std::optional<std::string>& selected);
  // The segment shown selected: "codex", "claude", or "auto" where the automatic choice is one.
  static std::string toggleValue(const std::optional<std::string>& selected, bool allowsAuto);
};

}  // namespace trevix
