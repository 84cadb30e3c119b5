#pragma once

// The project mark until the project marks, icons and colours bring theirs (with the projects'
// appearance settings): every project shows the default colour with the default glyph.

#include <QtGui/QColor>

namespace trevix {

struct ProjectMarkLook {
  static QColor color();
  // The glyph of the default icon in the icon font.
  static int glyph();
};

}  // namespace trevix
