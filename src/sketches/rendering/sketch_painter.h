#pragma once

// How a whole sketch looks: the canvas colour over the whole size, then the 2200-unit canvas
// scaled into it with its elements in paint order (surfaces first, then the others in list
// order, as hit testing and the editor stack them): markers and shape outlines in the foreground
// colour, texts and icons in their tone's colour, annotations as accent notes and surfaces as
// faint labelled panels. The gallery's previews and the attached image paint with it, and the
// design editor reuses its element painting.

#include "models/rivu_sketch.h"
#include "sketches/geometry/sketch_geometry.h"

#include <QtCore/QSizeF>
#include <QtGui/QColor>

#include <memory>
#include <optional>

class QPainter;

namespace trevix {

struct SketchColors {
  QColor canvas;
  QColor foreground;
  QColor secondary;
  QColor accent;

  static constexpr QRgb kAccent = 0xFFF4BF45;
  static constexpr double kSecondaryOpacity = 0.58;

  // The theme's defaults with any given colour in their place: white on black in the dark
  // theme, black on white in the light one, the secondary colour the foreground at 0.58.
  static SketchColors forTheme(RivuSketchTheme theme, std::optional<QColor> canvas = {},
                               std::optional<QColor> foreground = {},
                               std::optional<QColor> secondary = {},
                               std::optional<QColor> accent = {});
  QColor tone(RivuSketchTone tone) const;
  friend bool operator==(const SketchColors&, const SketchColors&) = default;
};

class SketchPainter {
 public:
  SketchPainter(std::shared_ptr<const RivuSketch> sketch, RivuSketchTheme theme,
                SketchColors colors);
  SketchPainter(std::shared_ptr<const RivuSketch> sketch, RivuSketchTheme theme);

  void paint(QPainter& painter, QSizeF size) const;
  // False only for the identical sketch object in the same theme and colours.
  bool shouldRepaint(const SketchPainter& old) const;
  const SketchColors& colors() const { return m_colors; }

  // One element in sketch units.
  static void paintElement(QPainter& painter, const RivuSketchElement& element,
                           const SketchColors& colors);
  // A rounded rectangle whose radius is fitted to its rectangle (both axes alike).
  static void drawRoundedRect(QPainter& painter, const SketchRect& rect, double radius);

 private:
  std::shared_ptr<const RivuSketch> m_sketch;
  RivuSketchTheme m_theme;
  SketchColors m_colors;
};

// The dotted grid behind the editor's canvas: dots of radius 2.4 every 32 units, strictly inside.
struct SketchGridPainter {
  static constexpr double kSpacing = 32;
  static constexpr double kDotRadius = 2.4;
  static constexpr double kOpacity = 0.11;
  static void paint(QPainter& painter, QSizeF size, const QColor& color);
};

}  // namespace trevix
