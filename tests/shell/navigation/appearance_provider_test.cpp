/*
 * Checks how the shown brightness follows from the system's brightness, an optional override and
 * the user's toggles, and which launch addresses name a brightness. Each provider case builds a
 * fresh provider, replays its steps in order and compares the final brightness and the number of
 * listener calls. The address reading is a static function, so its cases need no provider.
 */
#include "shell/navigation/appearance_provider.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

TEST(AppearanceProviderTest, TheOverrideHoldsUntilTheSystemChanges) {
  enum class Step { toggle, systemDark, systemLight };
  const struct {
    std::string name;
    bool systemDark;
    std::optional<bool> override;
    std::vector<Step> steps;
    bool dark;
    int notifications;
  } cases[] = {
      {"system dark", true, std::nullopt, {}, true, 0},
      {"override light", true, false, {}, false, 0},
      {"toggled once", false, std::nullopt, {Step::toggle}, true, 1},
      {"toggled twice", false, std::nullopt, {Step::toggle, Step::toggle}, false, 2},
      {"system change drops the override",
       false,
       std::nullopt,
       {Step::toggle, Step::systemDark},
       true,
       2},
      {"system change back to what it was",
       true,
       std::nullopt,
       {Step::toggle, Step::systemLight, Step::toggle},
       true,
       3},
      {"the same brightness again changes nothing", false, true, {Step::systemLight}, true, 0},
  };
  for (const auto& c : cases) {
    AppearanceProviderImpl provider(c.systemDark, c.override);
    int notifications = 0;
    provider.addListener([&notifications] { ++notifications; });
    // Starting light, a toggle overrides to dark (1 call); the system turning dark then drops the
    // override and notifies again (2) though dark stays shown.
    for (const Step step : c.steps) {
      if (step == Step::toggle) {
        provider.toggle();
      } else {
        // Anything but toggle lands here as a system change, so a new Step needs a branch of its
        // own.
        provider.updateSystemBrightness(step == Step::systemDark);
      }
    }
    EXPECT_EQ(provider.isDark(), c.dark) << c.name;
    EXPECT_EQ(notifications, c.notifications) << c.name;
  }
}

TEST(AppearanceProviderTest, TheLaunchAddressMayChooseTheTheme) {
  const struct {
    std::string address;
    std::optional<bool> dark;
  } cases[] = {
      {"http://localhost:8080/?trevixTheme=dark", true},
      {"http://localhost:8080/?a=1&trevixTheme=light#top", false},
      {"http://localhost:8080/#/workspace?trevixTheme=dark", std::nullopt},
      {"http://localhost:8080/?trevixTheme=Dark", std::nullopt},
      {"http://localhost:8080/?trevixtheme=dark", std::nullopt},
      {"http://localhost:8080/?trevixTheme=", std::nullopt},
      {"http://localhost:8080/?trevixTheme=%64ark", true},
      {"http://localhost:8080/", std::nullopt},
      {"", std::nullopt},
  };
  // Name and value are compared with their case, the value after percent-decoding: %64ark reads as
  // dark. A parameter behind the # is not part of the query and gives nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(AppearanceTheme::preferenceForUri(c.address), c.dark) << c.address;
  }
}

}  // namespace
}  // namespace trevix
