#pragma once

// The action sheet's rules for its views, as the QML singleton `ActionSheetRules`.

#include "quilm/action/action_sheet_rules.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtGui/QColor>

namespace trevix {

class ActionSheetRulesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ActionSheetRules)
  QML_SINGLETON
  Q_PROPERTY(double rowHeight READ rowHeight CONSTANT)
  Q_PROPERTY(double iconSlot READ iconSlot CONSTANT)
  Q_PROPERTY(double rowEnd READ rowEnd CONSTANT)
  Q_PROPERTY(double dropoffHeight READ dropoffHeight CONSTANT)
  Q_PROPERTY(double dropoffOpaqueStop READ dropoffOpaqueStop CONSTANT)

 public:
  using QObject::QObject;

  static double rowHeight() { return kActionSheetRowHeight; }
  static double iconSlot() { return kActionSheetIconSlot; }
  static double rowEnd() { return kActionSheetRowEnd; }
  static double dropoffHeight() { return kActionSheetDropoffHeight; }
  static double dropoffOpaqueStop() { return kActionSheetDropoffOpaqueStop; }

  Q_INVOKABLE QColor destructiveColor(bool dark) const;
  Q_INVOKABLE double rowStart(bool leadingIcons) const;
  Q_INVOKABLE double stretchExtra(bool scrollable, double displacement) const;
  // The scrollability to apply after a frame, or undefined when nothing changes; `pending`
  // undefined counts as false.
  Q_INVOKABLE QVariant scrollabilityToApply(bool applied, const QVariant& pending,
                                            bool pulledUp) const;
};

}  // namespace trevix
