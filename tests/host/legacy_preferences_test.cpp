// The copy of a legacy preferences store's service entries, over two real stores, and the
// composition's native services as the program makes them on a development build.

#include "app/legacy_preferences.h"
#include "program_composition.h"
#include "updates/trevix_rivu_update_service.h"

#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/clock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix::test {
namespace legacy_preferences_test {

// Entries are chosen by the shape of their key and copied only where the target has none, which
// also makes the copy repeatable on every start.
TEST(LegacyPreferences, OnlyMissingServiceEntriesAreCopiedAndTheProgramsValuesWin) {
  const auto legacy = EmbeddedPreferencesStore::create(":memory:");
  const auto standard = EmbeddedPreferencesStore::create(":memory:");
  // Both stores are loaded before the first read or write.
  runTask(legacy->load());
  runTask(standard->load());
  // One entry each of text, boolean and string list, so the checks below also show that a copied
  // value keeps its type.
  runTask(legacy->setString("a.(service).(key)", "legacy text"));
  runTask(legacy->setBool("b.(service).(key)", true));
  runTask(legacy->setStringList("c.(service).(key)", {"x", "y"}));
  runTask(legacy->setString("kept.(service).(key)", "legacy"));
  // This key ends after the service part and has no key part, so it is not a service entry and
  // must stay behind.
  runTask(legacy->setString("other.(service)", "never"));
  // The same key exists in both stores with different values; the target's "mine" has to survive
  // the copy.
  runTask(standard->setString("kept.(service).(key)", "mine"));

  runTask(migrateLegacyPreferences(legacy, standard));
  EXPECT_EQ(standard->getString("a.(service).(key)"), "legacy text");
  EXPECT_EQ(standard->getBool("b.(service).(key)"), true);
  EXPECT_EQ(standard->getStringList("c.(service).(key)"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(standard->getString("kept.(service).(key)"), "mine");
  EXPECT_FALSE(standard->containsKey("other.(service)"));
  // A second start copies nothing more, and the legacy store is never changed.
  runTask(standard->setString("a.(service).(key)", "changed since"));
  // The key now exists in the target, so its newer value is kept although the legacy store still
  // holds "legacy text".
  runTask(migrateLegacyPreferences(legacy, standard));
  EXPECT_EQ(standard->getString("a.(service).(key)"), "changed since");
  // Five entries were written: a, b, c, kept and other. Copying removes none of them, not even
  // those it has copied.
  EXPECT_EQ(legacy->keys().size(), 5u);
  // Legacy data that is not a map yields an empty object, so there is nothing to copy and no
  // error.
  EXPECT_EQ(legacyPreferencesToCopy(Value("not a map"), Value::object()), Value::object());
}

// Missing update support is reported as an ordinary status map, so a caller of configure reads the
// reason from the result and needs no error handling for it.
TEST(ProgramNativeServices, ADevelopmentBuildAnswersConfigureWithUpdatesUnavailableAndWhy) {
  SystemClock clock;
  const auto channels = std::make_shared<ChannelHub>();
  const ProgramComposition composition({.clock = &clock, .channels = channels});
  const AppDelegate::Services services = composition.nativeServices();
  ASSERT_NE(services.updateService, nullptr);
  ASSERT_NE(services.hostKeychainService, nullptr);
  // Registering puts the service's handler on the hub; the configure call below goes through that
  // hub and would find no handler without it.
  services.updateService->registerOn(channels);
  const Value status = runTask(
      MethodChannel(*channels, TrevixRivuUpdateService::kMethodChannel)
          .invokeMethod("configure", Value{{"channel", "stable"}, {"coordinationEnabled", true}}));
  EXPECT_EQ(status["supported"], false);
  EXPECT_EQ(status["phase"], "unavailable");
  EXPECT_EQ(status["failure"], "The Mac update Ed25519 public key is not configured.");
  // The running version is reported even though updates are unavailable.
  EXPECT_FALSE(status["currentVersion"].get<std::string>().empty());
  // The service is shut down while the hub it registered on is still alive.
  services.updateService->shutdown();
}

}  // namespace legacy_preferences_test
}  // namespace trevix::test
