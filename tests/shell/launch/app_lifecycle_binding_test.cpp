#include "shell/launch/app_lifecycle_binding.h"

#include "base/clock.h"
#include "base/log.h"
#include "platform/cache/agent_cache_maintenance.h"
#include "shell/navigation/appearance_provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

class AppLifecycleBindingTest : public ::testing::Test {
 protected:
  std::unique_ptr<AppLifecycleBinding> bind(bool systemDark, std::optional<bool> override,
                                            bool canRunLocalWorker) {
    appearance = std::make_shared<AppearanceProviderImpl>(systemDark, override);
    return std::make_unique<AppLifecycleBinding>(AppLifecycleBinding::Services{
        .appearance = appearance,
        .native = NativeAppearance([this](std::string color, bool dark) {
          backgrounds.push_back(color + (dark ? " dark" : " light"));
        }),
        .maintenance = maintenance,
        .canRunLocalWorker = canRunLocalWorker,
    });
  }

  ManualClock clock;
  DebugLog log{clock, std::make_shared<StderrLogSink>()};
  std::shared_ptr<AgentCacheMaintenance> maintenance =
      std::make_shared<AgentCacheMaintenance>(clock, log, nullptr);
  std::shared_ptr<AppearanceProviderImpl> appearance;
  std::vector<std::string> backgrounds;
};

TEST_F(AppLifecycleBindingTest, TheNativeBackgroundFollowsEveryChangeOfTheEffectiveTheme) {
  // Launched with "trevixTheme=light" on a dark system.
  const auto binding = bind(true, false, false);
  EXPECT_EQ(backgrounds, (std::vector<std::string>{"#EFEFEF light"}));

  appearance->toggle();
  EXPECT_EQ(backgrounds.back(), "#0F0F0F dark");

  // Both paths report a system change; the second report of the same value changes nothing.
  backgrounds.clear();
  binding->updateSystemBrightness(false);
  binding->updateSystemBrightness(false);
  EXPECT_EQ(backgrounds, (std::vector<std::string>{"#EFEFEF light"}));
  // The system change cleared the override: the next one is followed as it is.
  binding->updateSystemBrightness(true);
  EXPECT_TRUE(appearance->isDark());
  EXPECT_EQ(backgrounds.back(), "#0F0F0F dark");
}

TEST_F(AppLifecycleBindingTest, APreviewProcessStartsNoCacheMaintenance) {
  auto binding = bind(false, std::nullopt, false);
  EXPECT_EQ(maintenance->controller(), nullptr);
  binding.reset();
  EXPECT_EQ(maintenance->controller(), nullptr);

  // Gone with the binding: later theme changes reach no background.
  backgrounds.clear();
  appearance->toggle();
  EXPECT_TRUE(backgrounds.empty());
}

}  // namespace
}  // namespace trevix
