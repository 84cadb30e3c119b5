#pragma once

#include "agents/usage/usage_backend_capacity.h"
#include "agents/usage/usage_text.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One backend's capacity as a line of text: "--" while it cannot say, else its share left (or
// OK) and the countdown to its next reset; red while a window is at its limit.
struct UsageCapacityText {
  bool placeholder = false;
  std::optional<UsageText> value;
  bool limited = false;
  // The countdown view's reset time, after " · " when `separator`.
  std::optional<std::string> resetIso8601;
  bool separator = false;
};

// One usage window of a backend: "{window}: {state}" and the countdown to its reset.
struct UsageWindowLine {
  UsageText text;
  bool limited = false;
  std::optional<std::string> resetIso8601;
};

struct UsageBackendLines {
  // No usage or no windows: "No usage data yet".
  bool noUsage = false;
  std::vector<UsageWindowLine> lines;
};

struct UsageButtonRow {
  std::string backend;
  UsageCapacityText texts;
  // The compact window lines (for the detailed stack of the dialog's capacity section).
  UsageBackendLines compactLines;
};

enum class UsageButtonContent { noHost, summary, stacked };

// What the usage button at the bottom of the left panel shows.
struct UsageButtonState {
  std::optional<double> meterPercent;
  bool showUnknown = false;
  UsageButtonContent content = UsageButtonContent::noHost;
  // Of the enabled backends, Codex then Claude Rivu.
  std::vector<UsageButtonRow> rows;
};

class UsageButtonRules {
 public:
  // The card and its meter ring.
  static constexpr double kMinimumHeight = 54;
  static constexpr double kMeterSize = 36;
  static constexpr double kMeterStroke = 5;
  static constexpr double kMeterInner = 26;
  static constexpr double kMeterGap = 11;
  static constexpr double kMeterTextSize = 10;
  static constexpr int kMeterTrackAlpha = 48;
  static constexpr double kUnknownTrackOpacity = 0.16;
  // The summary line's marks and texts, and the stacked rows'.
  static constexpr double kSummaryMarkSize = 18;
  static constexpr double kSummaryTextSize = 11;
  static constexpr double kSummaryRowGap = 1;
  static constexpr double kStackedMarkSize = 21;
  static constexpr double kStackedTextSize = 13;
  static constexpr double kStackedRowGap = 2;
  static constexpr unsigned kLimitedRgb = 0xE05B57;
  static constexpr unsigned kClaudeRgb = 0xD97757;

  // The left panel's capacities: none while no host is connected.
  static UsageButtonState build(const std::vector<UsageBackendCapacity>& capacities,
                                bool hasConnectedHost);
  static UsageCapacityText capacityTexts(const UsageBackendCapacity& capacity);
  // Compact: the weekly windows, then the five-hour ones (others left out); else every window.
  static UsageBackendLines backendLines(const std::optional<AgentBackendUsage>& usage,
                                        bool compact);
};

}  // namespace trevix
