/*
 * Checks that the host mode store and the connected host store are thin views, one per account,
 * over a shared PreferencesStore. The first test drives four stores for two accounts against an
 * in-memory embedded store and reads their choices back. The second swaps in a fake that refuses
 * writes, which is the way it reaches the error path. Both tests build the stores from the same
 * two parts, the shared preferences and an account id that ends the key.
 */
#include "gateway/host/rivu_host_connection_store.h"
#include "gateway/host/rivu_host_mode_store.h"

#include "backend/api/preferences_store.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

TEST(RivuHostStoresTest, EachAccountKeepsItsOwnChoices) {
  auto preferences = EmbeddedPreferencesStore::create(":memory:");
  // The load runs to its end first, so the empty reads below speak of keys never written, not of a
  // store that has not loaded.
  runTask(preferences->load());
  const RivuHostModeStore aliceMode(preferences, "alice");
  const RivuHostModeStore bobMode(preferences, "bob");
  const RivuHostConnectionStore aliceHost(preferences, "alice");
  const RivuHostConnectionStore bobHost(preferences, "bob");
  EXPECT_EQ(aliceMode.key(), "trevix.rivu.host-mode.alice");
  EXPECT_EQ(aliceHost.key(), "trevix.rivu.connected-host.alice");

  // Never chosen reads as nothing, not as false.
  EXPECT_EQ(aliceMode.read(), std::nullopt);
  EXPECT_EQ(aliceHost.read(), std::nullopt);

  // Alice saves false on purpose: after the nullopt above, this shows that a saved false is told
  // apart from no choice. Bob writes the opposite value through the same preferences, so if the
  // two accounts shared a key his write would replace hers.
  runTask(aliceMode.write(false));
  runTask(bobMode.write(true));
  runTask(aliceHost.write("host-a"));
  runTask(bobHost.write("host-b"));
  EXPECT_EQ(aliceMode.read(), false);
  EXPECT_EQ(bobMode.read(), true);
  EXPECT_EQ(aliceHost.read(), "host-a");
  EXPECT_EQ(bobHost.read(), "host-b");
  // The stores hold nothing themselves: a new one reads what was saved.
  EXPECT_EQ(RivuHostModeStore(preferences, "alice").read(), false);
}

// A preferences store whose every write reports that nothing was saved.
class UnsavingPreferences final : public PreferencesStore {
 public:
  QCoro::Task<void> load() override { co_return; }
  bool isLoaded() const override { return true; }
  std::optional<std::string> getString(std::string_view) const override { return std::nullopt; }
  std::optional<bool> getBool(std::string_view) const override { return std::nullopt; }
  std::optional<std::vector<std::string>> getStringList(std::string_view) const override {
    return std::nullopt;
  }
  bool containsKey(std::string_view) const override { return false; }
  std::vector<std::string> keys(std::string_view) const override { return {}; }
  // A refused write is reported by returning false, not by throwing, so the host stores have to
  // look at the result.
  QCoro::Task<bool> setString(std::string, std::string) override { co_return false; }
  QCoro::Task<bool> setBool(std::string, bool) override { co_return false; }
  QCoro::Task<bool> setStringList(std::string, std::vector<std::string>) override {
    co_return false;
  }
  QCoro::Task<bool> remove(std::string) override { co_return false; }
};

TEST(RivuHostStoresTest, AnUnsavedChoiceIsAnError) {
  auto preferences = std::make_shared<UnsavingPreferences>();
  // The task goes to the matcher without runTask, which would let the exception escape the
  // assertion.
  EXPECT_THAT(RivuHostModeStore(preferences, "alice").write(true),
              FailsWithCode<PlatformStateError>("invalid_state",
                                                "The local host preference could not be saved."));
  EXPECT_THAT(
      RivuHostConnectionStore(preferences, "alice").write("host-a"),
      FailsWithCode<PlatformStateError>("invalid_state", "The connected host could not be saved."));
}

}  // namespace
}  // namespace trevix
