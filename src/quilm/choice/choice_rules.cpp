/*
 * Computes positions, sizes and opacities for the segmented control and the slider from the
 * arguments alone, with no state kept between calls. The segmented functions split the area into
 * equal segments and work from segment centres. The slider functions share one travel, the width
 * less the track's height, so that fill, thumb and ticks line up.
 */
#include "quilm/choice/choice_rules.h"

#include <algorithm>
#include <cmath>

namespace trevix {

SegmentedControlGlassAttributes SegmentedControlGlassAttributes::compact() {
  SegmentedControlGlassAttributes attributes;
  attributes.height = 46;
  attributes.inset = 4;
  attributes.cornerRadius = 23;
  attributes.thumbRadius = 19;
  attributes.thumbHeight = 38;
  attributes.thumbWidth = 44;
  return attributes;
}

double segmentedThumbWidth(const SegmentedControlGlassAttributes& attributes, double areaWidth,
                           double areaHeight, int count) {
  // A fixed width wins over the derived one, even when there are no segments.
  if (attributes.thumbWidth) return *attributes.thumbWidth;
  if (count <= 0) return 0;
  const double segment = areaWidth / count;
  // The height left over around the thumb is also taken off the segment's width. An area 300 wide
  // and 52 high with 3 segments and a thumb 42 high gives 100 - 10 = 90.
  return std::max(0.0, segment - std::max(0.0, areaHeight - attributes.thumbHeight));
}

std::optional<double> segmentedDragPosition(double x, double areaWidth, int count) {
  if (count <= 0) return std::nullopt;
  const double segment = areaWidth / count;
  const double span = areaWidth - segment;
  // A single segment leaves no span, and the division below would be by zero.
  if (span <= 0) return std::nullopt;
  // The first segment's centre maps to 0 and the last one's to count - 1. With 300 wide and 3
  // segments, x = 150 gives (150 - 50) / 200 * 2 = 1, and x = 20 gives -0.3, clamped to 0.
  return std::clamp((x - segment / 2) / span * (count - 1), 0.0, double(count - 1));
}

bool segmentedPressHoldsThumb(double x, double areaWidth, int count, int selectedIndex,
                              double thumbWidth) {
  if (selectedIndex < 0 || count <= 0) return false;
  const double centre = areaWidth / count * (selectedIndex + 0.5);
  constexpr double kReach = 4;
  return x >= centre - thumbWidth / 2 - kReach && x <= centre + thumbWidth / 2 + kReach;
}

double segmentedLabelOpacity(const SegmentedControlGlassAttributes& attributes, bool enabled,
                             bool shown) {
  // Disabled takes precedence, so a shown label is dimmed too.
  if (!enabled) return attributes.disabledOpacity;
  return shown ? 1.0 : attributes.unselectedOpacity;
}

SliderGeometry sliderGeometry(double value, double maximum, bool enabled, double width) {
  SliderGeometry geometry;
  // A maximum of zero or less yields an empty, inactive slider; it also keeps std::clamp from
  // getting a lower bound above its upper one.
  geometry.shownValue = maximum > 0 ? std::clamp(value, 0.0, maximum) : 0.0;
  geometry.active = enabled && maximum > 0;
  geometry.fraction = maximum > 0 ? geometry.shownValue / maximum : 0.0;
  const double travel = std::max(0.0, width - kSliderTrackHeight);
  geometry.fillWidth = travel * geometry.fraction + kSliderTrackHeight;
  // The thumb's centre sits half a track height before the fill's end. At width 236 and fraction
  // 0.5 the fill is 100 + 36 = 136 wide, the thumb's left edge is 100 + 18 - 20 = 98 and its
  // centre 118.
  geometry.thumbLeft = travel * geometry.fraction + kSliderInputInset - kSliderThumbDiameter / 2;
  return geometry;
}

double sliderInputValueAt(double x, double width, double maximum, std::optional<int> divisions) {
  if (maximum <= 0 || width <= 0) return 0;
  const double fraction = std::clamp(x / width, 0.0, 1.0);
  if (divisions && *divisions > 0) {
    // Rounds to the nearest step before scaling: x = 60 of 200 with 4 divisions and maximum 10
    // gives 1.2, rounded to 1, so 2.5.
    return std::round(fraction * *divisions) / *divisions * maximum;
  }
  return fraction * maximum;
}

std::vector<double> sliderTickPositions(double width, std::optional<int> divisions) {
  std::vector<double> ticks;
  if (!divisions || *divisions <= 0) return ticks;
  const double travel = std::max(0.0, width - 2 * kSliderInputInset);
  for (int i = 0; i <= *divisions; ++i) {
    ticks.push_back(kSliderInputInset + travel * i / *divisions);
  }
  return ticks;
}

ThumbShadow selectorThumbDefaultShadow() {
  return {QColor(0, 0, 0, 30), QPointF(0, 1), 6, 0};
}

QColor sliderTickColor(double enableProgress) {
  const double t = std::clamp(enableProgress, 0.0, 1.0);
  const double disabledAlpha = 0.45;
  QColor color(Qt::white);
  color.setAlphaF(float(disabledAlpha + (1.0 - disabledAlpha) * t));
  return color;
}

}  // namespace trevix
