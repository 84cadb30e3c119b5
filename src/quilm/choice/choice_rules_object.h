#pragma once

// The choice controls' rules for their views, as the QML singleton `ChoiceRules`.

#include "quilm/choice/choice_rules.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtGui/QColor>

namespace trevix {

class ChoiceRulesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ChoiceRules)
  QML_SINGLETON
  Q_PROPERTY(double sliderHeight READ sliderHeight CONSTANT)
  Q_PROPERTY(double sliderTrackHeight READ sliderTrackHeight CONSTANT)
  Q_PROPERTY(double sliderThumbDiameter READ sliderThumbDiameter CONSTANT)
  Q_PROPERTY(double sliderThumbTop READ sliderThumbTop CONSTANT)
  Q_PROPERTY(double sliderInputInset READ sliderInputInset CONSTANT)
  Q_PROPERTY(double selectorThumbDiameter READ selectorThumbDiameter CONSTANT)
  // [{ color, offset (a point), blur, spread }]: the selector thumb's shadows when given none.
  Q_PROPERTY(QVariantList selectorThumbShadows READ selectorThumbShadows CONSTANT)
  // The segmented control's two presets: { height, inset, cornerRadius, thumbRadius, thumbHeight,
  // thumbWidth (0: derived), trackAlpha, slideMs, labelFadeMs, heldGrowthHeight, heldGrowthWidth,
  // holdMs, releaseMs }.
  Q_PROPERTY(QVariantMap segmentedStandard READ segmentedStandard CONSTANT)
  Q_PROPERTY(QVariantMap segmentedCompact READ segmentedCompact CONSTANT)

 public:
  using QObject::QObject;

  static double sliderHeight() { return kSliderHeight; }
  static double sliderTrackHeight() { return kSliderTrackHeight; }
  static double sliderThumbDiameter() { return kSliderThumbDiameter; }
  static double sliderThumbTop() { return kSliderThumbTop; }
  static double sliderInputInset() { return kSliderInputInset; }
  static double selectorThumbDiameter() { return kSelectorThumbDiameter; }
  static QVariantList selectorThumbShadows();
  static QVariantMap segmentedStandard();
  static QVariantMap segmentedCompact();

  // The fractional segment under x, or undefined.
  Q_INVOKABLE QVariant segmentedDragPosition(double x, double areaWidth, int count) const;
  Q_INVOKABLE double segmentedThumbWidth(double areaWidth, double areaHeight, int count,
                                         double thumbHeight, double fixedWidth) const;
  Q_INVOKABLE bool segmentedPressHoldsThumb(double x, double areaWidth, int count,
                                            int selectedIndex, double thumbWidth) const;
  Q_INVOKABLE double segmentedLabelOpacity(bool compact, bool enabled, bool shown) const;
  // { shownValue, active, fraction, fillWidth, thumbLeft }
  Q_INVOKABLE QVariantMap sliderGeometry(double value, double maximum, bool enabled,
                                         double width) const;
  // `divisions` 0 means continuous.
  Q_INVOKABLE double sliderInputValueAt(double x, double width, double maximum,
                                        int divisions) const;
  Q_INVOKABLE QVariantList sliderTickPositions(double width, int divisions) const;
  Q_INVOKABLE QColor sliderTickColor(double enableProgress) const;
};

}  // namespace trevix
