#pragma once

// The composer's AI mode button: its label, the width its full form needs (measured from the
// label's width in the button's font), and when it collapses into its compact round form.

#include "quilm/text/string_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

enum class AiModeCompactIcon { warning, mark, tune };

struct AiModeButtonLayout {
  static constexpr double kHeight = 36;
  static constexpr double kLabelSize = 14;
  static constexpr int kLabelWeight = 600;
  static constexpr double kWarningSize = 15;
  static constexpr double kWarningGap = 3;
  static constexpr double kMarkSize = 28;
  static constexpr double kMarkGap = 2;
  static constexpr double kBoltSize = 16;
  static constexpr double kBoltGap = 1;
  static constexpr double kChevronGap = 2;
  static constexpr double kChevronSize = 17;
  static constexpr double kCompactIconSize = 22;
  static constexpr std::uint32_t kWarningRgb = 0xD8912E;

  // The one-line label's width plus the chevron, and the mark, bolt and warning sign shown.
  static double expandedWidth(double labelWidth, bool fast, bool showsBackend, bool showsWarning);
  static bool showsCompact(double availableWidth, double neededWidth) {
    return availableWidth < neededWidth;
  }
  static AiModeCompactIcon compactIcon(bool showsWarning, bool hasBackend);
  // The given label, else the text of the stop (an unexpected key reads as balanced).
  static StringValue label(std::string_view stopKey, const std::optional<std::string>& label);
};

struct AiModeSelection {
  // The key when it is one of the five AI mode stops exactly, else "balanced".
  static std::string performanceKey(std::string_view key);
};

}  // namespace trevix
