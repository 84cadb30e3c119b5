#pragma once

// The numbers of the choice controls: the segmented control's thumb, the segment under a drag and
// the press that holds the thumb; the stepped slider's shown value, fill, thumb, steps and ticks;
// the selector thumb of controls that paint their own track. Logical pixels.

#include <QtCore/QPointF>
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
// The slider's input leaves half the track's height free at each end.
inline constexpr double kSliderInputInset = kSliderTrackHeight / 2;

SliderGeometry sliderGeometry(double value, double maximum, bool enabled, double width);

// The value at local x of a slider input W wide (a slider's input spans the slider less
// kSliderInputInset at each end), snapped to `divisions` steps when given.
double sliderInputValueAt(double x, double width, double maximum, std::optional<int> divisions);

// The x of each tick (one per step, both ends included) of a slider W wide; none without divisions.
std::vector<double> sliderTickPositions(double width, std::optional<int> divisions);

// A tick left of or under the thumb takes the active colour, one right of it the inactive one.
inline bool sliderTickIsActive(double tickX, double thumbCenterX) {
  return tickX <= thumbCenterX;
}

// A tick's colour at the enable animation's value (0 inactive, 1 active): the inactive tick colour
// (white at 0.45) blended into white. Ticks on both sides of the thumb are white when active.
QColor sliderTickColor(double enableProgress);

// One shadow of a thumb: a blurred copy of its circle, moved by `offset` and grown by `spread`.
struct ThumbShadow {
  QColor color;
  QPointF offset;
  double blur = 0;
  double spread = 0;
};

// The knob of controls that paint their own track, and its shadow when given none: black at 30
// of 255, one down, blurred by 6.
inline constexpr double kSelectorThumbDiameter = 44;
ThumbShadow selectorThumbDefaultShadow();

}  // namespace trevix
