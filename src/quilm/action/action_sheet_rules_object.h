#pragma once

// The action sheet's rules for its views, as the QML singleton `ActionSheetRules`.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtGui/QColor>

namespace trevix {

class ActionSheetRulesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ActionSheetRules)
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE QColor destructiveColor(bool dark) const;
  Q_INVOKABLE double rowStart(bool leadingIcons) const;
  Q_INVOKABLE double stretchExtra(bool scrollable, double displacement) const;
  // The scrollability to apply after a frame, or undefined when nothing changes; `pending`
  // undefined counts as false.
  Q_INVOKABLE QVariant scrollabilityToApply(bool applied, const QVariant& pending,
                                            bool pulledUp) const;
};

}  // namespace trevix
