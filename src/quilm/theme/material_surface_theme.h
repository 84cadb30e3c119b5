#pragma once

// What the Material bridge hands to the toolkit's Material components under a palette.

#include "quilm/theme/app_theme_data.h"

#include <QtGui/QColor>

namespace trevix {

struct MaterialSurfaceTheme {
  Brightness brightness = Brightness::dark;
  // The colour scheme, with the five roles the palette overrides.
  QColor primary;
  QColor onPrimary;
  QColor surface;
  QColor onSurface;
  QColor outline;
  QColor scaffoldBackground;
  QColor canvas;
  // Dialogs: the surface without tint, corners of 24.
  QColor dialogBackground;
  double dialogRadius = 24;
  // Inputs: labels and hints, the fill, the outline border and its focused form.
  QColor inputLabel;
  QColor inputHint;
  QColor inputFill;
  QColor inputBorder;
  double inputBorderRadius = 18;
  double inputBorderWidth = 1;
  QColor inputFocusedBorder;
  double inputFocusedBorderWidth = 1.5;
  // Text selection: the cursor, the selection (accent at alpha 64) and the handles.
  QColor cursor;
  QColor selection;
  QColor selectionHandle;
};

MaterialSurfaceTheme materialSurfaceTheme(const AppThemeData& palette);

}  // namespace trevix
