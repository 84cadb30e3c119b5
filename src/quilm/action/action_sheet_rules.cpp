/*
 * Pure functions of their arguments that compute the action sheet's colour, spacing, scrollability
 * and stretch.
 */
#include "quilm/action/action_sheet_rules.h"

#include <algorithm>

namespace trevix {

QColor actionSheetDestructiveColor(bool dark) {
  return QColor::fromRgba(dark ? 0xFFFF453A : 0xFFFF3B30);
}

double actionSheetRowStart(bool leadingIcons) {
  return leadingIcons ? 20 : 25;
}

double actionSheetStretchExtra(bool scrollable, double displacement) {
  // Pulled up means a negative displacement: -12 on a scrolling body gives 12, while 12 gives 0.
  return scrollable && displacement < 0 ? -displacement : 0;
}

std::optional<bool> actionSheetScrollabilityToApply(bool applied, std::optional<bool> pending,
                                                    bool pulledUp) {
  const bool next = pending.value_or(false);
  // A missing report counts as false, so it is ignored here too.
  if (applied && pulledUp && !next) return std::nullopt;
  if (next == applied) return std::nullopt;
  return next;
}

ActionSheetStretchSize actionSheetStretch(double naturalHeight, double extra, double minHeight,
                                          double maxHeight) {
  const auto constrain = [&](double h) { return std::clamp(h, minHeight, maxHeight); };
  if (extra <= 0) {
    const double h = constrain(naturalHeight);
    return {h, h};
  }
  // The child may exceed `maxHeight`: natural 300, extra 40 and limits 100 to 320 give child 340,
  // box 300.
  return {std::max(naturalHeight + extra, minHeight), constrain(naturalHeight)};
}

}  // namespace trevix
