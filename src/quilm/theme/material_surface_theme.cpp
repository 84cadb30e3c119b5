/*
 * Maps the palette's colour roles onto the Material theme's fields; radii and border widths keep
 * the struct's defaults.
 */
#include "quilm/theme/material_surface_theme.h"

namespace trevix {

MaterialSurfaceTheme materialSurfaceTheme(const AppThemeData& p) {
  MaterialSurfaceTheme theme;
  // Taken from the background's luminance, so it can differ from p.mode in mid-tween.
  theme.brightness = brightnessForBackground(p.background);
  theme.primary = p.accent;
  theme.onPrimary = p.onAccent;
  theme.surface = p.surface;
  theme.onSurface = p.text;
  theme.outline = p.outline;
  theme.scaffoldBackground = p.background;
  theme.canvas = p.surface;
  theme.dialogBackground = p.surface;
  theme.inputLabel = p.secondaryText;
  theme.inputHint = p.secondaryText;
  theme.inputFill = p.fill;
  theme.inputBorder = p.outline;
  theme.inputFocusedBorder = p.accent;
  theme.cursor = p.accent;
  theme.selection = p.accent;
  // Replaces the accent's own alpha; selectionColorOf uses 40 instead.
  theme.selection.setAlpha(64);
  theme.selectionHandle = p.accent;
  return theme;
}

}  // namespace trevix
