#pragma once

// The choice controls' rules for their views, as the QML singleton `ChoiceRules`.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtGui/QColor>

namespace trevix {

class ChoiceRulesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ChoiceRules)
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The fractional segment under x, or undefined.
  Q_INVOKABLE QVariant segmentedDragPosition(double x, double areaWidth, int count) const;
  Q_INVOKABLE double segmentedThumbWidth(double areaWidth, double areaHeight, int count,
                                         double thumbHeight, double fixedWidth) const;
  Q_INVOKABLE bool segmentedPressHoldsThumb(double x, double areaWidth, int count,
                                            int selectedIndex, double thumbWidth) const;
  // { shownValue, active, fraction, fillWidth, thumbLeft }
  Q_INVOKABLE QVariantMap sliderGeometry(double value, double maximum, bool enabled,
                                         double width) const;
  // `divisions` 0 means continuous.
  Q_INVOKABLE double sliderValueAt(double x, double width, double maximum, int divisions) const;
  Q_INVOKABLE QVariantList sliderTickPositions(double width, int divisions) const;
  Q_INVOKABLE QColor sliderTickColor(double enableProgress) const;
};

}  // namespace trevix
