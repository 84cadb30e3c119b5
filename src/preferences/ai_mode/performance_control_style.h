#pragma once

// The stop labels under the AI mode and complexity slider and its knob's halo: the text of each
// stop, the highlight of the selected label, and the ring of coloured glows that turns around the
// knob near the centre stop and fades out over one stop.

#include "quilm/text/string_value.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace trevix {

// One glow under the knob: a blurred copy of it, moved and grown.
struct PerformanceKnobShadow {
  std::uint32_t argb = 0;
  double dx = 0;
  double dy = 0;
  double blur = 0;
  double spread = 0;
};

enum class PerformanceHighlight { beforeCentre, centre, afterCentre };

struct PerformanceControlStyle {
  static constexpr double kLabelSize = 11;
  // The labels' row is inset like the slider's track.
  static constexpr double kLabelInset = 20;
  static constexpr double kThumbSize = 44;
  static constexpr std::uint32_t kBeforeCentreRgb = 0x29A8FF;
  static constexpr std::uint32_t kAfterCentreRgb = 0x786BFF;
  static constexpr double kLightRadius = 4.5;
  static constexpr double kDarkRadius = 3;
  static constexpr double kLightOpacity = 0.75;
  static constexpr double kDarkOpacity = 0.85;
  static constexpr double kShadowBlur = 20;
  static constexpr double kShadowSpread = 0.5;
  // The control: its height, the slider input's inset (the thumb's centre lies on the stop's
  // mark), the thumb's distance from the top, and the fast mode button with its bolt.
  static constexpr double kControlHeight = 60;
  static constexpr double kInputInset = 20;
  static constexpr double kThumbTop = 8;
  static constexpr double kFastModeButtonSize = 46;
  static constexpr double kFastModeIconSize = 26;
  static constexpr std::uint32_t kFastModeActiveArgb = 0xFFFFD60A;
  static constexpr double kNoticeIconSize = 15;
  static constexpr double kNoticeTextSize = 12;
  // The sheet's scrolling column takes at most this share of the screen's height.
  static constexpr double kSheetHeightFraction = 0.72;

  // The left edge of the thumb for a (fractional) stop position on a control of this width.
  static double thumbLeft(double width, double position, int count);

  // The text of a stop of either ladder: the five AI mode stops and the three ticket tiers.
  // Another key is a programming error (an argument error on "key").
  static StringValue labelReference(std::string_view key);
  static PerformanceHighlight highlightOf(int selectedIndex, int centreIndex);
  // 1 at the centre stop, falling to 0 one stop away.
  static double haloStrength(double position, double centreIndex);
  // `phase` turns the ring once from 0 to 1; no glow at strength 0.
  static std::vector<PerformanceKnobShadow> balancedKnobShadows(bool isLight, double phase,
                                                                double strength);
};

}  // namespace trevix
