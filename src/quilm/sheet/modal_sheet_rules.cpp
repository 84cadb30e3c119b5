/*
 * Computes the sheet's sizes, barrier, displacement and scroll hand-off as pure functions: results
 * depend on the arguments and constants alone. For a drag, the raw distance is first locked and
 * rubber-banded, then limited to the room above. The same displacement convention, positive
 * downward, runs through the fading, footer and dismissal rules.
 */
#include "quilm/sheet/modal_sheet_rules.h"

#include <algorithm>
#include <cmath>

namespace trevix {

double ModalSheetLayoutUtils::maximumBodyHeight(double fraction, double bottomInset,
                                                double availableHeight) {
  // At 800 available and a fraction of 0.75 the limit is 600, and the body gets 574. A keyboard of
  // 300 would make it 900, which is cut to 800, leaving 774. The inner max keeps the clamp's
  // bounds in order when the available height is negative.
  const double limit =
      std::clamp(availableHeight * fraction + bottomInset, 0.0, std::max(0.0, availableHeight));
  const double handle = kModalSheetHandleGap + kModalSheetHandleHeight + kModalSheetSurfaceGap;
  return std::max(0.0, limit - handle);
}

double modalSheetVisibilityFactor(double displacement, double screenHeight) {
  if (displacement <= 0.0 || screenHeight <= 0.0) return 1.0;
  // 200 down on a screen of 800 gives 0.75.
  return std::clamp(1.0 - displacement / screenHeight, 0.0, 1.0);
}

ModalSheetBarrierState modalSheetBarrier(const QColor& color, double routeAnimation,
                                         double visibilityFactor, bool dragDismissing,
                                         bool closing) {
  const double visibility = routeAnimation * visibilityFactor;
  QColor shown = color;
  // An opacity of 0.6 with the transition at 1 and a factor of 0.75 shows as 0.45.
  shown.setAlphaF(static_cast<float>(std::clamp(color.alphaF() * visibility, 0.0, 1.0)));
  return {shown, !dragDismissing && visibility > 0.0 && !closing};
}

double modalSheetPinnedFooterShift(double displacement) {
  return displacement < 0.0 ? -displacement : 0.0;
}

double modalSheetFooterInsetHeight(double contentHeight, double keyboardInset) {
  return std::max(contentHeight, keyboardInset);
}

double modalSheetDragDisplacement(double raw, ModalSheetDirectionLock lock) {
  double d = raw;
  if (lock == ModalSheetDirectionLock::downOnly) d = std::max(0.0, d);
  if (lock == ModalSheetDirectionLock::upOnly) d = std::min(0.0, d);
  if (d < 0.0) {
    // The pull starts at 72/96, or 0.75, of the pointer's movement and flattens towards 72: a raw
    // -96 shows as about -45.5. The lock comes first, so a downOnly drag never gets here with a
    // negative value.
    d = -kModalSheetRubberBandCap * (1.0 - std::exp(d / kModalSheetRubberBandScale));
  }
  return d;
}

bool modalSheetShouldDismiss(bool dragActive, double displacement, bool routeDismissible,
                             double velocity, double screenHeight) {
  // On a screen of 800, a release 200 down is enough by distance; one only 10 down needs the
  // speed.
  return dragActive && displacement > 0.0 && routeDismissible &&
         (velocity >= kModalSheetDismissVelocity ||
          displacement >= kModalSheetDismissFraction * screenHeight);
}

double modalSheetEffectiveDisplacement(double value, std::optional<double> roomAbove) {
  if (value >= 0.0) return value;
  if (!roomAbove) return 0.0;
  // A value of -60 with 40 of room becomes -40. Negative room counts as none, so the sheet is not
  // pushed below its rest.
  return std::max(value, -std::max(0.0, *roomAbove));
}

std::optional<double> modalSheetScrollHandoff(std::optional<ModalSheetScrollExtent> outer,
                                              const ModalSheetOverscroll& overscroll) {
  if (!outer || overscroll.depth == 0) return std::nullopt;
  if (!overscroll.vertical || !overscroll.sameDirection) return std::nullopt;
  // At 90 of 100, an overscroll of 30 gives 100; at 100 already, the target equals the position
  // and nothing is taken. The inner max keeps the bounds valid when the maximum is below the
  // minimum.
  const double target = std::clamp(outer->pixels + overscroll.overscroll, outer->minScrollExtent,
                                   std::max(outer->minScrollExtent, outer->maxScrollExtent));
  if (target == outer->pixels) return std::nullopt;
  return target;
}

}  // namespace trevix
