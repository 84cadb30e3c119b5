#pragma once

// The palette: ten colour roles, the mode and the icon theme, with the two built-in palettes.
// Palettes are immutable and held by shared pointer; two palettes are the same palette only when
// they are the same object (a newly built palette is always a change, even with equal colours).

#include <QtGui/QColor>

#include <memory>
#include <optional>

namespace trevix {

enum class Brightness { light, dark };

// The icon theme under a palette; empty (the toolkit's defaults) in both built-in palettes.
struct IconThemeData {
  std::optional<QColor> color;
  std::optional<double> size;

  friend bool operator==(const IconThemeData&, const IconThemeData&) = default;

  static IconThemeData lerp(const IconThemeData& a, const IconThemeData& b, double t);
};

struct AppThemeData;
using AppThemeDataPtr = std::shared_ptr<const AppThemeData>;

struct AppThemeData {
  Brightness mode = Brightness::dark;
  QColor surface;
  QColor background;
  QColor accent;
  QColor onAccent;
  QColor text;
  QColor secondaryText;
  QColor icon;
  QColor outline;
  QColor fill;
  QColor strongOutline;
  IconThemeData iconTheme;

  static const AppThemeDataPtr& dark();
  static const AppThemeDataPtr& light();
  // The palette of any view without a theme above it.
  static const AppThemeDataPtr& fallbackTheme() { return dark(); }

  // `a` itself when both are the same object; else a new palette with `a`'s mode and every
  // colour interpolated per channel. The mode stays the start palette's for the whole way.
  static AppThemeDataPtr lerp(const AppThemeDataPtr& a, const AppThemeDataPtr& b, double t);
};

// Linear per-channel interpolation (alpha, red, green, blue), rounded and clamped to 0..255.
QColor lerpColor(const QColor& a, const QColor& b, double t);

// The WCAG 2 relative luminance of an sRGB colour (alpha ignored).
double relativeLuminance(const QColor& color);

// Dark when the background's relative luminance is below 0.25.
Brightness brightnessForBackground(const QColor& background);

// The palette tween: with both ends missing the fallback palette, with one missing the other,
// at exactly 0 and 1 the end objects themselves, else the lerp.
AppThemeDataPtr tweenPalette(const AppThemeDataPtr& begin, const AppThemeDataPtr& end, double t);

// The theme mode that the application frame is given.
enum class AppThemeMode { system, light, dark };

// The dark palette for dark, and for system while the platform appearance is dark; else light.
const AppThemeDataPtr& resolveAppTheme(AppThemeMode mode, Brightness platformAppearance);

// The selection colour under a palette: the accent at alpha 40 of 255.
QColor selectionColorOf(const AppThemeData& palette);

// Navigation-bar icons are light over a dark background (luminance below 0.25).
bool navigationBarIconsLight(const AppThemeData& palette);

}  // namespace trevix
