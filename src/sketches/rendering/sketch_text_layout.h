#pragma once

// How text sits in a sketch. `SketchTextMeasure` lays lines out in the sketch's text font at any
// size (lines break only at line breaks; each line takes 1.1 times the font size, the extra split
// evenly above and below the glyphs) and paints them. `SketchTextLayout` fits a text element's
// text into its box: the size from the box's height (24 for 56 units, 10 to 240), shrunk once so
// that the text fits the width and height, never grown, drawn left-aligned and centred
// vertically. `SketchTextUtils` holds the default texts of text and annotation elements.

#include "models/rivu_sketch_element.h"
#include "sketches/geometry/sketch_geometry.h"

#include <QtCore/QStringList>
#include <QtGui/QFont>

#include <string>
#include <vector>

class QColor;
class QPainter;

namespace trevix {

struct SketchTextBlock {
  QStringList lines;
  double fontSize = 0;
  double lineHeight = 0;
  double width = 0;
  double height = 0;
};

struct SketchTextMeasure {
  static constexpr double kLineHeight = 1.1;
  static constexpr int kWeight = 600;

  // Text is shaped at this pixel size and scaled to its size, so that sizes between whole pixels
  // measure exactly.
  static constexpr double kReferencePixelSize = 100;
  // The text font at the reference size.
  static QFont font(int weight = kWeight);
  static SketchTextBlock measure(const QString& text, double fontSize,
                                 double lineHeight = kLineHeight, int weight = kWeight);
  // Paints the block with its first line box's top-left corner at `topLeft`.
  static void paint(QPainter& painter, const SketchTextBlock& block, SketchPointF topLeft,
                    const QColor& color, int weight = kWeight);
};

struct SketchTextLayout {
  static constexpr double kMinimumFontSize = 10;
  static constexpr double kMaximumFontSize = 240;
  // The text box's height beyond the text's.
  static constexpr double kTextBoxPadding = 8;

  QString text;
  double fontSize = 0;
  // From the element's top-left corner.
  SketchPointF offset;
  // The part of the element the editor highlights, from its top-left corner.
  SketchRect textBox;
  SketchTextBlock block;

  static SketchTextLayout forElement(const RivuSketchElement& element);
};

struct SketchTextUtils {
  static std::string defaultText(RivuSketchElementKind kind);
  // An empty text is stored as its kind's default text.
  static std::string storedValueFor(const std::string& text, RivuSketchElementKind kind);
  // The editor's field starts empty when the element shows its default text.
  static std::string editableValueFor(const RivuSketchElement& element);
};

}  // namespace trevix
