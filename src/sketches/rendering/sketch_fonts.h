#pragma once

// The fonts sketches are drawn with: a text font compiled into the program (so that text fits the
// same on every machine) and the design system's icon font, each added to the toolkit's font
// database at first use. Needs a GUI application.

#include <QtCore/QString>

namespace trevix {

struct SketchFonts {
  static QString textFamily();
  static QString iconFamily();
};

}  // namespace trevix
