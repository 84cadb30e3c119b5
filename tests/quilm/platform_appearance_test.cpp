/*
 * Checks how light or dark is chosen from three optional sources, and how a live object follows
 * them. The pure functions are tested with plain inputs first; then PlatformAppearance is driven
 * by portalChanged and setSetting while a counter on brightnessChanged records its signals.
 */
#include "quilm/theme/platform_appearance.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

TEST(PlatformAppearance, TheEnvironmentThenTheSettingThenThePortalDecide) {
  const auto dark = std::optional<Brightness>(Brightness::dark);
  const auto light = std::optional<Brightness>(Brightness::light);
  const std::optional<Brightness> none;
  // The first source that holds a value wins, and light is the fallback. In {none, dark, light}
  // the setting's dark beats the portal's light.
  const struct {
    std::optional<Brightness> environment, setting, portal;
    Brightness expected;
  } cases[] = {
      {none, none, none, Brightness::light},  {none, none, dark, Brightness::dark},
      {none, light, dark, Brightness::light}, {none, dark, light, Brightness::dark},
      {light, dark, dark, Brightness::light}, {dark, light, light, Brightness::dark},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decidePlatformAppearance(c.environment, c.setting, c.portal), c.expected);
  }
}

TEST(PlatformAppearance, OverrideTextsAndPortalValues) {
  EXPECT_EQ(parseColorSchemeOverride("dark"), Brightness::dark);
  // Surrounding white space and letter case don't matter.
  EXPECT_EQ(parseColorSchemeOverride(" Light\n"), Brightness::light);
  EXPECT_EQ(parseColorSchemeOverride("DARK"), Brightness::dark);
  EXPECT_EQ(parseColorSchemeOverride(""), std::nullopt);
  EXPECT_EQ(parseColorSchemeOverride("system"), std::nullopt);
  EXPECT_EQ(portalColorScheme(0), std::nullopt);
  EXPECT_EQ(portalColorScheme(1), Brightness::dark);
  EXPECT_EQ(portalColorScheme(2), Brightness::light);
  // A portal number outside the known ones counts as no preference, just like 0.
  EXPECT_EQ(portalColorScheme(7), std::nullopt);
}

TEST(PlatformAppearance, FollowsThePortalUnlessOverriddenAndSignalsOnlyChanges) {
  PlatformAppearance appearance(
      {.environmentOverride = std::nullopt, .setting = std::nullopt, .watchPortal = false});
  int changes = 0;
  QObject::connect(&appearance, &PlatformAppearance::brightnessChanged, [&] { ++changes; });
  appearance.portalChanged(Brightness::dark);
  EXPECT_EQ(appearance.brightness(), Brightness::dark);
  appearance.portalChanged(Brightness::dark);
  appearance.setSetting(Brightness::light);
  EXPECT_EQ(appearance.brightness(), Brightness::light);
  appearance.setSetting(std::nullopt);
  // Four calls give three signals: light to dark, dark to light by the setting, then back to dark
  // once the setting is cleared, because the portal's last value was kept. The repeated dark
  // report adds none.
  EXPECT_EQ(changes, 3);

  PlatformAppearance overridden({.environmentOverride = Brightness::light,
                                 .setting = Brightness::dark,
                                 .watchPortal = false});
  overridden.portalChanged(Brightness::dark);
  EXPECT_EQ(overridden.brightness(), Brightness::light);
}

}  // namespace
}  // namespace trevix
