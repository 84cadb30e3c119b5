/*
 * Checks the palette rules without a scene: the two constant palettes, the blending between them,
 * and the surface colours, text styles and brightness derived from them. Comparing two palette
 * pointers compares addresses, and the tests depend on that: a tween must end on the very
 * constants, while a blend on the way is another object. Colours are written as alpha, red, green,
 * blue.
 */
#include "quilm/theme/app_theme_data.h"
#include "quilm/theme/material_surface_theme.h"
#include "quilm/theme/text_style.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevix {
namespace {

TEST(AppThemeData, TheDarkPaletteIsTheFallbackAndBothPalettesAreConstants) {
  EXPECT_EQ(AppThemeData::fallbackTheme(), AppThemeData::dark());
  // Two calls must give the same pointer, not equal copies.
  EXPECT_EQ(AppThemeData::dark(), AppThemeData::dark());
  EXPECT_EQ(AppThemeData::dark()->mode, Brightness::dark);
  EXPECT_EQ(AppThemeData::light()->mode, Brightness::light);
  EXPECT_EQ(AppThemeData::dark()->accent.rgba(), 0xFFFFFF00u);
  EXPECT_EQ(AppThemeData::light()->accent.rgba(), 0xFFFFBB00u);
  EXPECT_EQ(AppThemeData::dark()->iconTheme, IconThemeData{});
}

TEST(AppThemeData, LerpOfAPaletteWithItselfIsThatSameObject) {
  const AppThemeDataPtr& dark = AppThemeData::dark();
  EXPECT_EQ(AppThemeData::lerp(dark, dark, 0.5), dark);
  // An equal copy is another palette: identity, not content, decides.
  const auto copy = std::make_shared<const AppThemeData>(*dark);
  // Even at 0.0, where the contents would match, the result is not the dark constant. Exact
  // endpoints are the business of tweenPalette, tested below.
  EXPECT_NE(AppThemeData::lerp(dark, copy, 0.0), dark);
}

TEST(AppThemeData, LerpKeepsTheStartModeAndInterpolatesEveryChannel) {
  const auto halfway = AppThemeData::lerp(AppThemeData::dark(), AppThemeData::light(), 0.5);
  EXPECT_EQ(halfway->mode, Brightness::dark);
  // background 0x0F -> 0xEF at 0.5: 15 + 224 * 0.5 = 127.
  EXPECT_EQ(halfway->background.rgba(), 0xFF7F7F7Fu);
  // accent 0xFFFF00 -> 0xFFBB00: green 255 + (187 - 255) * 0.5 = 221.
  EXPECT_EQ(halfway->accent.rgba(), 0xFFFFDD00u);
  // The mode comes from whichever palette is the start, so the reverse direction stays light.
  const auto reversed = AppThemeData::lerp(AppThemeData::light(), AppThemeData::dark(), 0.25);
  EXPECT_EQ(reversed->mode, Brightness::light);
}

TEST(AppThemeData, ColourLerpRoundsAndClampsEachChannel) {
  struct Case {
    QRgb a, b;
    double t;
    QRgb expected;
  };
  // In the first case 0x0F is 15: red and green become 15 + 240 * 0.2 = 63, or 0x3F, and blue 15 -
  // 15 * 0.2 = 12, or 0x0C. In the fourth, 128 - 128 * 2 = -128 is clamped to 0.
  const Case cases[] = {
      {0xFF0F0F0F, 0xFFFFFF00, 0.20, 0xFF3F3F0C},  // the loader's glow in the dark palette
      {0x00000000, 0xFFFFFFFF, 0.5, 0x80808080},   // 127.5 rounds up, alpha too
      {0xFF000000, 0xFFFFFFFF, 1.5, 0xFFFFFFFF},   // beyond the end: clamped
      {0xFF808080, 0xFF000000, 2.0, 0xFF000000},  {0xFF102030, 0xFF405060, 0.0, 0xFF102030},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lerpColor(QColor::fromRgba(c.a), QColor::fromRgba(c.b), c.t).rgba(), c.expected)
        << std::hex << c.a << " -> " << c.b << " at " << c.t;
  }
}

TEST(AppThemeData, TweenWithMissingEndsAndExactEndpoints) {
  const AppThemeDataPtr& dark = AppThemeData::dark();
  const AppThemeDataPtr& light = AppThemeData::light();
  // With one end missing the other is returned at every t, without a blend; with both missing the
  // fallback stands in.
  for (const double t : {0.0, 0.3, 1.0}) {
    EXPECT_EQ(tweenPalette(nullptr, nullptr, t), AppThemeData::fallbackTheme()) << t;
    EXPECT_EQ(tweenPalette(nullptr, light, t), light) << t;
    EXPECT_EQ(tweenPalette(light, nullptr, t), light) << t;
  }
  // At exactly 0 and 1 the given pointers come back, so a finished animation compares equal to the
  // constant.
  EXPECT_EQ(tweenPalette(dark, light, 0.0), dark);
  EXPECT_EQ(tweenPalette(dark, light, 1.0), light);
  const auto between = tweenPalette(dark, light, 0.5);
  EXPECT_NE(between, dark);
  EXPECT_NE(between, light);
}

TEST(AppThemeData, RelativeLuminanceDecidesTheBrightness) {
  EXPECT_DOUBLE_EQ(relativeLuminance(Qt::white), 1.0);
  EXPECT_DOUBLE_EQ(relativeLuminance(Qt::black), 0.0);
  // For a grey the channel weights add up to one, leaving the linearised channel: 15 / 255 =
  // 0.0588, and ((0.0588 + 0.055) / 1.055) ^ 2.4 is about 0.0048.
  EXPECT_NEAR(relativeLuminance(QColor::fromRgba(0xFF0F0F0F)), 0.0048, 0.0001);
  EXPECT_NEAR(relativeLuminance(QColor::fromRgba(0xFFEFEFEF)), 0.8632, 0.0001);
  // 0x89 is the first grey at or above a quarter of the luminance.
  EXPECT_EQ(brightnessForBackground(QColor(0x88, 0x88, 0x88)), Brightness::dark);
  EXPECT_EQ(brightnessForBackground(QColor(0x89, 0x89, 0x89)), Brightness::light);
}

TEST(AppThemeData, ThemeModeAndPlatformAppearanceChooseThePalette) {
  struct Case {
    AppThemeMode mode;
    Brightness platform;
    // Points at the constant's own shared pointer, which works because dark() and light() return
    // references.
    const AppThemeDataPtr* expected;
  };
  const Case cases[] = {
      {AppThemeMode::light, Brightness::dark, &AppThemeData::light()},
      {AppThemeMode::light, Brightness::light, &AppThemeData::light()},
      {AppThemeMode::dark, Brightness::light, &AppThemeData::dark()},
      {AppThemeMode::dark, Brightness::dark, &AppThemeData::dark()},
      {AppThemeMode::system, Brightness::dark, &AppThemeData::dark()},
      {AppThemeMode::system, Brightness::light, &AppThemeData::light()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveAppTheme(c.mode, c.platform), *c.expected)
        << static_cast<int>(c.mode) << "/" << static_cast<int>(c.platform);
  }
}

TEST(AppThemeData, BuiltInPalettesChooseBrightnessAndNavigationIcons) {
  const MaterialSurfaceTheme dark = materialSurfaceTheme(*AppThemeData::dark());
  const MaterialSurfaceTheme light = materialSurfaceTheme(*AppThemeData::light());
  EXPECT_EQ(dark.brightness, Brightness::dark);
  EXPECT_EQ(light.brightness, Brightness::light);
  // The icons contrast with the palette: light ones on dark, dark ones on light.
  EXPECT_TRUE(navigationBarIconsLight(*AppThemeData::dark()));
  EXPECT_FALSE(navigationBarIconsLight(*AppThemeData::light()));
}

TEST(AppThemeData, MaterialSurfaceOverridesTheFiveRolesFromThePalette) {
  const AppThemeData& p = *AppThemeData::light();
  const MaterialSurfaceTheme theme = materialSurfaceTheme(p);
  EXPECT_EQ(theme.primary, p.accent);
  EXPECT_EQ(theme.onPrimary, p.onAccent);
  EXPECT_EQ(theme.surface, p.surface);
  EXPECT_EQ(theme.onSurface, p.text);
  EXPECT_EQ(theme.outline, p.outline);
  EXPECT_EQ(theme.scaffoldBackground, p.background);
  EXPECT_EQ(theme.selection.alpha(), 64);
  // rgb() leaves the alpha out, so this compares the colour alone: the selection is the accent
  // made translucent.
  EXPECT_EQ(theme.selection.rgb(), p.accent.rgb());
  EXPECT_EQ(selectionColorOf(p).alpha(), 40);
}

TEST(TextStyles, BodyAndTitleTakeThePaletteTextUnlessGivenAColour) {
  const AppThemeData& dark = *AppThemeData::dark();
  EXPECT_EQ(bodyTextStyle(dark), TextStyle(dark.text, 16, 0));
  EXPECT_EQ(titleTextStyle(dark), TextStyle(dark.text, 22, 500));
  EXPECT_EQ(bodyTextStyle(dark, QColor(Qt::red)), TextStyle(QColor(Qt::red), 16, 0));
  // An invalid colour counts as not given, so the merge keeps the palette's text colour while 18
  // and 600 replace 16 and 0.
  const TextStyle merged = bodyTextStyle(dark).merge(TextStyle(QColor(), 18, 600));
  EXPECT_EQ(merged, TextStyle(dark.text, 18, 600));
}

}  // namespace
}  // namespace trevix
