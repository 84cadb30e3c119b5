/*
 * Exposes the action sheet rules to QML by forwarding to the plain functions, converting only the
 * optional scrollability values to and from QVariant.
 */
#include "quilm/action/action_sheet_rules_object.h"

#include "quilm/action/action_sheet_rules.h"

namespace trevix {

QColor ActionSheetRulesObject::destructiveColor(bool dark) const {
  return actionSheetDestructiveColor(dark);
}

double ActionSheetRulesObject::rowStart(bool leadingIcons) const {
  return actionSheetRowStart(leadingIcons);
}

double ActionSheetRulesObject::stretchExtra(bool scrollable, double displacement) const {
  return actionSheetStretchExtra(scrollable, displacement);
}

QVariant ActionSheetRulesObject::scrollabilityToApply(bool applied, const QVariant& pending,
                                                      bool pulledUp) const {
  std::optional<bool> reported;
  // Both undefined and null from QML count as no report.
  if (pending.isValid() && !pending.isNull()) reported = pending.toBool();
  const std::optional<bool> next = actionSheetScrollabilityToApply(applied, reported, pulledUp);
  // An invalid QVariant reaches QML as undefined, which keeps "no change" distinct from a real
  // `false`.
  return next ? QVariant(*next) : QVariant();
}

}  // namespace trevix
