/*
 * Builds the two built-in palettes, blends palettes and judges how light a background is. Each
 * built-in palette is created once on first use and then shared, so code that compares palettes by
 * object sees the same one each time. A tween goes through tweenPalette, which settles missing and
 * finished ends before AppThemeData::lerp mixes the colours into a new object. Navigation-bar
 * icons follow the background's luminance, not the palette's mode.
 */
#include "quilm/theme/app_theme_data.h"

#include <algorithm>
#include <cmath>

namespace trevix {

namespace {

AppThemeDataPtr makeDark() {
  AppThemeData p;
  p.mode = Brightness::dark;
  p.surface = QColor::fromRgba(0xFF1A1A1A);
  p.background = QColor::fromRgba(0xFF0F0F0F);
  p.accent = QColor::fromRgba(0xFFFFFF00);
  p.onAccent = QColor::fromRgba(0xFF111111);
  p.text = QColor::fromRgba(0xFFC8C8C8);
  p.secondaryText = QColor::fromRgba(0xFF858585);
  p.icon = QColor::fromRgba(0xFFC8C8C8);
  p.outline = QColor::fromRgba(0xFF383838);
  p.fill = QColor::fromRgba(0xFF242424);
  p.strongOutline = QColor::fromRgba(0xFF888888);
  return std::make_shared<const AppThemeData>(p);
}

AppThemeDataPtr makeLight() {
  AppThemeData p;
  p.mode = Brightness::light;
  p.surface = QColor::fromRgba(0xFFFAFAFA);
  p.background = QColor::fromRgba(0xFFEFEFEF);
  p.accent = QColor::fromRgba(0xFFFFBB00);
  p.onAccent = QColor::fromRgba(0xFFFAFAFA);
  p.text = QColor::fromRgba(0xFF3C3C3C);
  p.secondaryText = QColor::fromRgba(0xFF9E9E9E);
  p.icon = QColor::fromRgba(0xFF3C3C3C);
  p.outline = QColor::fromRgba(0xFFE4E4E4);
  p.fill = QColor::fromRgba(0xFFF4F4F4);
  p.strongOutline = QColor::fromRgba(0xFFAAAAAA);
  return std::make_shared<const AppThemeData>(p);
}

// Rounds to the nearest integer and then clamps, so a t outside 0..1 still gives a valid channel.
// From 26 to 250 at t 0.5 this is 26 + 112 = 138; from 200 to 250 at t 2 it is 300, clamped to
// 255.
int lerpChannel(int a, int b, double t) {
  return std::clamp(static_cast<int>(std::lround(a + (b - a) * t)), 0, 255);
}

// Undoes the sRGB transfer curve: a straight line near black, a power curve above it. Channel 10
// is 0.0392 and takes the line, 11 is 0.0431 and takes the curve.
double linearChannel(int channel) {
  const double c = channel / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

IconThemeData IconThemeData::lerp(const IconThemeData& a, const IconThemeData& b, double t) {
  IconThemeData result;
  // A value can be blended only when both ends set it; otherwise it switches halfway. Size 24
  // towards unset stays 24 below t 0.5 and is unset from 0.5 on.
  if (a.color && b.color) {
    result.color = lerpColor(*a.color, *b.color, t);
  } else {
    result.color = t < 0.5 ? a.color : b.color;
  }
  if (a.size && b.size) {
    result.size = *a.size + (*b.size - *a.size) * t;
  } else {
    result.size = t < 0.5 ? a.size : b.size;
  }
  return result;
}

const AppThemeDataPtr& AppThemeData::dark() {
  static const AppThemeDataPtr palette = makeDark();
  return palette;
}

const AppThemeDataPtr& AppThemeData::light() {
  static const AppThemeDataPtr palette = makeLight();
  return palette;
}

AppThemeDataPtr AppThemeData::lerp(const AppThemeDataPtr& a, const AppThemeDataPtr& b, double t) {
  if (a == b) return a;
  AppThemeData p;
  // tweenPalette returns the end object at t 1, so the mode changes only in that last step.
  p.mode = a->mode;
  p.surface = lerpColor(a->surface, b->surface, t);
  p.background = lerpColor(a->background, b->background, t);
  p.accent = lerpColor(a->accent, b->accent, t);
  p.onAccent = lerpColor(a->onAccent, b->onAccent, t);
  p.text = lerpColor(a->text, b->text, t);
  p.secondaryText = lerpColor(a->secondaryText, b->secondaryText, t);
  p.icon = lerpColor(a->icon, b->icon, t);
  p.outline = lerpColor(a->outline, b->outline, t);
  p.fill = lerpColor(a->fill, b->fill, t);
  p.strongOutline = lerpColor(a->strongOutline, b->strongOutline, t);
  p.iconTheme = IconThemeData::lerp(a->iconTheme, b->iconTheme, t);
  return std::make_shared<const AppThemeData>(p);
}

QColor lerpColor(const QColor& a, const QColor& b, double t) {
  return QColor(lerpChannel(a.red(), b.red(), t), lerpChannel(a.green(), b.green(), t),
                lerpChannel(a.blue(), b.blue(), t), lerpChannel(a.alpha(), b.alpha(), t));
}

double relativeLuminance(const QColor& color) {
  return 0.2126 * linearChannel(color.red()) + 0.7152 * linearChannel(color.green()) +
         0.0722 * linearChannel(color.blue());
}

// Greys show the scale: channel 128 has a luminance of about 0.216 and counts as dark, 137 just
// passes 0.25 and counts as light.
Brightness brightnessForBackground(const QColor& background) {
  return relativeLuminance(background) < 0.25 ? Brightness::dark : Brightness::light;
}

AppThemeDataPtr tweenPalette(const AppThemeDataPtr& begin, const AppThemeDataPtr& end, double t) {
  if (!begin && !end) return AppThemeData::fallbackTheme();
  if (!begin) return end;
  if (!end) return begin;
  if (t <= 0.0) return begin;
  if (t >= 1.0) return end;
  return AppThemeData::lerp(begin, end, t);
}

const AppThemeDataPtr& resolveAppTheme(AppThemeMode mode, Brightness platformAppearance) {
  const bool dark = mode == AppThemeMode::dark ||
                    (mode == AppThemeMode::system && platformAppearance == Brightness::dark);
  return dark ? AppThemeData::dark() : AppThemeData::light();
}

QColor selectionColorOf(const AppThemeData& palette) {
  QColor color = palette.accent;
  color.setAlpha(40);
  return color;
}

// Reads the background, so in a tween from dark() to light() the icons turn at about t 0.54, while
// the mode is still dark.
bool navigationBarIconsLight(const AppThemeData& palette) {
  return brightnessForBackground(palette.background) == Brightness::dark;
}

}  // namespace trevix
