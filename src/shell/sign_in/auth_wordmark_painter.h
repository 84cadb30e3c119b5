#pragma once

// The product wordmark: two filled outlines in one design space (y grows downwards), the product
// word and the word "Rivu", and the geometry that moves "Rivu" under the product word as the
// stack amount goes from 0 (one line) to 1 (stacked).
//
// The letter outlines are stand-ins of the design data: glyph outlines fitted exactly into the
// design bounds below, so the layout arithmetic holds for any outlines with those bounds.

#include <QtGui/QColor>
#include <QtGui/QPainterPath>
#include <QtCore/QRectF>

#include <optional>

class QPainter;

namespace trevix {

class AuthWordmarkPainter {
 public:
  static constexpr double kInlineWidth = 549.232;
  static constexpr double kInlineHeight = 92.627;
  static constexpr double kProductWordRight = 284.1;
  static constexpr double kRivuLeft = 298.2;
  static constexpr double kRivuBottom = 72.803;
  // Where "Rivu" starts when stacked, and how far it moves down.
  static constexpr double kStackedRivuLeft = 114;
  static constexpr double kStackedDrop = 82;
  static constexpr QRgb kProductWordColor = 0xFFFFDC00;

  static QRectF rivuBounds() {
    return {kRivuLeft, 0, kInlineWidth - kRivuLeft, kRivuBottom};
  }

  // Built on first use and kept by this painter.
  const QPainterPath& trevixPath();
  const QPainterPath& spacedRivuPath();

 private:
  std::optional<QPainterPath> m_trevix;
  std::optional<QPainterPath> m_rivu;
};

// The painter for one stack amount.
class AuthResponsiveWordmarkPainter {
 public:
  explicit AuthResponsiveWordmarkPainter(double stackAmount) : m_stack(stackAmount) {}

  double stackAmount() const { return m_stack; }
  // Negative: "Rivu" moves left when stacked (it then starts at x = 114).
  double rivuOffsetX() const;
  double rivuOffsetY() const;
  double width() const;
  double height() const;
  bool shouldRepaint(const AuthResponsiveWordmarkPainter& old) const {
    return old.m_stack != m_stack;
  }
  // The box the wordmark is drawn in: `height` high and as wide as the painter's ratio says,
  // scaled down (never up) to fit `maxWidth`.
  QRectF box(double height, double maxWidth) const;

  void paint(QPainter& painter, const QSizeF& size, AuthWordmarkPainter& outlines) const;

 private:
  double m_stack;
};

}  // namespace trevix
