#pragma once

// A text style as the views hand it down: each attribute may be unset, and an unset attribute is
// inherited from the style it is merged over. Also the QML value type `textStyle`.

#include "quilm/theme/app_theme_data.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtGui/QColor>

#include <optional>

namespace trevix {

class TextStyle {
  Q_GADGET
  QML_VALUE_TYPE(textStyle)
  // An invalid colour, a size of 0 and a weight of 0 mean "inherited".
  Q_PROPERTY(QColor color READ color CONSTANT)
  Q_PROPERTY(double fontSize READ fontSize CONSTANT)
  Q_PROPERTY(int fontWeight READ fontWeight CONSTANT)

 public:
  TextStyle() = default;
  TextStyle(QColor color, double fontSize, int fontWeight)
      : m_color(color), m_fontSize(fontSize), m_fontWeight(fontWeight) {}

  QColor color() const { return m_color; }
  double fontSize() const { return m_fontSize; }
  int fontWeight() const { return m_fontWeight; }

  // This style with every attribute that `over` sets replaced.
  Q_INVOKABLE trevix::TextStyle merge(const trevix::TextStyle& over) const;

  friend bool operator==(const TextStyle&, const TextStyle&) = default;

 private:
  QColor m_color;
  double m_fontSize = 0;
  int m_fontWeight = 0;
};

// Size 16 in `color`, or the palette's text colour; nothing else set.
TextStyle bodyTextStyle(const AppThemeData& palette, std::optional<QColor> color = std::nullopt);
// Size 22, weight 500, the same colour rule.
TextStyle titleTextStyle(const AppThemeData& palette, std::optional<QColor> color = std::nullopt);

}  // namespace trevix
