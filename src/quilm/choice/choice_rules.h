#pragma once

// The numbers of the choice controls: the segmented control's thumb, the segment under a drag and
// the press that holds the thumb; the stepped slider's shown value, fill, thumb, steps and ticks.
// Logical pixels.

#include <QtGui/QColor>

#include <optional>
#include <vector>

namespace trevix {

struct SegmentedControlGlassAttributes {
  double height = 52;
  double inset = 5;
  double cornerRadius = 26;
  double thumbRadius = 21;
  double thumbHeight = 42;
  std::optional<double> thumbWidth;
  double blurSigma = 0;
  double trackAlpha = 0.56;
  double unselectedOpacity = 0.82;
  double disabledOpacity = 0.3;
  int slideMs = 280;
  int labelFadeMs = 180;
  double heldGrowthHeight = 16;
  double heldGrowthWidth = 12;
  int holdMs = 180;
  int releaseMs = 220;

  static SegmentedControlGlassAttributes standard() { return {}; }
  // For the agent backend choice.
  static SegmentedControlGlassAttributes compact();
};

// The thumb's width in a segment area W wide and H high with n segments: the given width, or the
// segment's less the same inset sideways as vertically, never negative.
double segmentedThumbWidth(const SegmentedControlGlassAttributes& attributes, double areaWidth,
                           double areaHeight, int count);

// The fractional segment under a drag at local x, clamped to the segments; none with one segment.
std::optional<double> segmentedDragPosition(double x, double areaWidth, int count);

// Whether a press at local x holds the thumb of the selected segment (its extent widened by 4 on
// each side); never without a selection.
bool segmentedPressHoldsThumb(double x, double areaWidth, int count, int selectedIndex,
                              double thumbWidth);

// A segment label's opacity: disabled, shown, or another enabled one.
double segmentedLabelOpacity(const SegmentedControlGlassAttributes& attributes, bool enabled,
                             bool shown);

struct SliderGeometry {
  double shownValue = 0;
  bool active = false;
  double fraction = 0;
  // The filled part's width and the thumb's left edge.
  double fillWidth = 0;
  double thumbLeft = 0;
};

inline constexpr double kSliderHeight = 56;
inline constexpr double kSliderTrackHeight = 36;
inline constexpr double kSliderThumbDiameter = 40;
inline constexpr double kSliderThumbTop = 8;

SliderGeometry sliderGeometry(double value, double maximum, bool enabled, double width);

// The value at local x of a slider W wide (its input spans W less 18 at each end), snapped to
// `divisions` steps when given.
double sliderValueAt(double x, double width, double maximum, std::optional<int> divisions);

// The x of each tick (one per step, both ends included) of a slider W wide; none without divisions.
std::vector<double> sliderTickPositions(double width, std::optional<int> divisions);

// A tick left of or under the thumb takes the active colour, one right of it the inactive one.
inline bool sliderTickIsActive(double tickX, double thumbCenterX) {
  return tickX <= thumbCenterX;
}

// A tick's colour at the enable animation's value (0 inactive, 1 active): the inactive tick colour
// (white at 0.45) blended into white. Ticks on both sides of the thumb are white when active.
QColor sliderTickColor(double enableProgress);

}  // namespace trevix
