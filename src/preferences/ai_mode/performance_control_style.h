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
