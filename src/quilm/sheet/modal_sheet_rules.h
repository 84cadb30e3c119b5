#pragma once

// The numbers of the modal sheet: its height limit, the barrier's fading, the footers' shifts and
// the drag-to-dismiss rules (slop, handle zone, take-over, rubber band, dismissal). Logical pixels
// with y growing downward; velocities in pixels per second, positive downward; a positive
// displacement moves the sheet down.

#include <QtGui/QColor>

#include <optional>

namespace trevix {

// A pointer moves less than this on both axes before it can drag the sheet.
inline constexpr double kModalSheetSlop = 18.0;
// A pointer that goes down this close to the sheet's top (the gap, the handle and the gap below
// it) drags the sheet even over scroll content.
inline constexpr double kModalSheetHandleZone = 26.0;
// A downward pull over scroll content at its top drags the sheet only after this distance.
inline constexpr double kModalSheetTakeOverDistance = 32.0;
inline constexpr double kModalSheetRubberBandCap = 72.0;
inline constexpr double kModalSheetRubberBandScale = 96.0;
inline constexpr double kModalSheetDismissVelocity = 700.0;
inline constexpr double kModalSheetDismissFraction = 0.25;
// Above the handle, the handle, below it.
inline constexpr double kModalSheetHandleGap = 12.0;
inline constexpr double kModalSheetHandleHeight = 6.0;
inline constexpr double kModalSheetHandleWidth = 40.0;
inline constexpr double kModalSheetSurfaceGap = 8.0;
inline constexpr double kModalSheetCornerRadius = 28.0;
inline constexpr double kModalSheetDefaultHeightFraction = 0.75;
// Black at 54 % (alpha 138), the default barrier; most callers pass black at 60 %.
inline constexpr QRgb kModalSheetDefaultBarrierColor = 0x8A000000;
inline constexpr QRgb kModalSheetConventionalBarrierColor = 0x99000000;

struct ModalSheetLayoutUtils {
  // The tallest the surface may be: the fraction of the available height plus the keyboard,
  // within the available height, less the handle's 26; never negative.
  static double maximumBodyHeight(double fraction, double bottomInset, double availableHeight);
};

// The route's visibility factor under a displacement: 1 at rest or pulled up, falling to 0 as
// the sheet goes a screen height down.
double modalSheetVisibilityFactor(double displacement, double screenHeight);

struct ModalSheetBarrierState {
  QColor color;
  bool dismissible = false;
};

// The barrier at the route animation's value (0 hidden, 1 shown) and the visibility factor: the
// colour's opacity scaled by both; tappable only at rest or while dragged, never while a drag
// dismissal is in flight or the sheet is closing.
ModalSheetBarrierState modalSheetBarrier(const QColor& color, double routeAnimation,
                                         double visibilityFactor, bool dragDismissing,
                                         bool closing);

// How far a pinned footer moves down to stay at the bottom of the screen: only while pulled up.
double modalSheetPinnedFooterShift(double displacement);
// A footer inset's height: its content's, or the keyboard's when that is taller.
double modalSheetFooterInsetHeight(double contentHeight, double keyboardInset);

enum class ModalSheetDirectionLock { none, downOnly, upOnly };

// The displacement shown for a raw one: limited to the locked direction, then pulled-up values
// rubber-banded so the sheet never rises more than 72 and resists more the further it goes.
double modalSheetDragDisplacement(double raw, ModalSheetDirectionLock lock);

// Whether a released drag dismisses the sheet: it was dragging, is below its rest, the route may
// be dismissed, and the release was fast (700 px/s) or far (a quarter of the screen height).
bool modalSheetShouldDismiss(bool dragActive, double displacement, bool routeDismissible,
                             double velocity, double screenHeight);

// The displacement as laid out: a pulled-up sheet stops at the bottom of the view's top inset
// (`roomAbove`: the distance from there to the sheet's resting top; none before layout, when a
// pulled-up value counts as 0).
double modalSheetEffectiveDisplacement(double value, std::optional<double> roomAbove);

// A scroll view's extent: where it is and how far it may go.
struct ModalSheetScrollExtent {
  double pixels = 0;
  double minScrollExtent = 0;
  double maxScrollExtent = 0;
};

// An overscroll reported up from a scrollable inside a sheet's scroll view; depth 0 is the view's
// own scrollable.
struct ModalSheetOverscroll {
  int depth = 0;
  bool vertical = true;
  // The nested scrollable grows in the same direction as the outer one.
  bool sameDirection = true;
  double overscroll = 0;
};

// Where the outer scroll view jumps to take a nested vertical scrollable's overscroll; none when
// it does not take it (no outer view, its own scrollable, another axis or direction, or no room
// left), and the overscroll travels on.
std::optional<double> modalSheetScrollHandoff(std::optional<ModalSheetScrollExtent> outer,
                                              const ModalSheetOverscroll& overscroll);

}  // namespace trevix
