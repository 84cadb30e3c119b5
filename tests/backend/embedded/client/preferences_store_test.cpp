/*
 * Checks a store of typed preferences that is read from memory and kept in a database file.
 * Setters and remove return tasks that tell whether the write was saved, while getters answer at
 * once. What reached the disk is shown by dropping one store and loading a second from the same
 * path.
 */
#include "backend/embedded/client/embedded_preferences_store.h"

#include "backend/api/backend_error.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::runTask;

TEST(PreferencesStoreTest, LoadsOnceThenReadsFromMemory) {
  test::TempDir dir;
  // The test does not create the two folders in between, so a successful load also shows that the
  // store makes them.
  const std::string file = (dir / "profiles" / "default" / "preferences.sqlite").string();
  {
    auto store = EmbeddedPreferencesStore::create(file);
    EXPECT_FALSE(store->isLoaded());
    EXPECT_FALSE(store->containsKey("a"));
    runTask(store->load());
    EXPECT_TRUE(store->isLoaded());
    EXPECT_TRUE(runTask(store->setString("launch_account_v1", "u1")));
    EXPECT_TRUE(runTask(store->setBool("host_mode_v1", false)));
    EXPECT_TRUE(runTask(store->setStringList("drafts_v1:p1", {"one", "", "thr\"ee"})));
    // An empty list is a stored value: it reads back as an empty list, not as absent, and counts
    // among the four keys at the end.
    EXPECT_TRUE(runTask(store->setStringList("drafts_v1:p2", {})));
    EXPECT_TRUE(runTask(store->setString("other", "x")));
    EXPECT_TRUE(runTask(store->remove("other")));
    // Removing a key that was never set still reports success.
    EXPECT_TRUE(runTask(store->remove("never-set")));
  }
  auto reopened = EmbeddedPreferencesStore::create(file);
  runTask(reopened->load());
  runTask(reopened->load());  // once is enough; again is harmless
  EXPECT_EQ(reopened->getString("launch_account_v1"), "u1");
  EXPECT_EQ(reopened->getBool("host_mode_v1"), false);
  EXPECT_EQ(reopened->getStringList("drafts_v1:p1"),
            (std::vector<std::string>{"one", "", "thr\"ee"}));
  EXPECT_EQ(reopened->getStringList("drafts_v1:p2"), std::vector<std::string>{});
  EXPECT_FALSE(reopened->containsKey("other"));
  // Another kind reads as absent.
  EXPECT_FALSE(reopened->getBool("launch_account_v1"));
  EXPECT_FALSE(reopened->getString("host_mode_v1"));
  EXPECT_EQ(reopened->keys("drafts_v1:"),
            (std::vector<std::string>{"drafts_v1:p1", "drafts_v1:p2"}));
  EXPECT_EQ(reopened->keys().size(), 4u);
}

TEST(PreferencesStoreTest, WritesReachTheFileInTheOrderTheyWereMade) {
  test::TempDir dir;
  const std::string file = (dir / "preferences.sqlite").string();
  {
    auto store = EmbeddedPreferencesStore::create(file);
    runTask(store->load());
    // All four writes are started before any is awaited, and the last one is awaited first. The
    // final value must follow the order of the calls, so "4" survives the removal before it.
    auto first = store->setString("k", "1");
    auto second = store->setString("k", "2");
    auto third = store->remove("k");
    auto fourth = store->setString("k", "4");
    EXPECT_TRUE(runTask(std::move(fourth)));
    EXPECT_TRUE(runTask(std::move(first)));
    EXPECT_TRUE(runTask(std::move(second)));
    EXPECT_TRUE(runTask(std::move(third)));
    EXPECT_EQ(store->getString("k"), "4");
  }
  auto reopened = EmbeddedPreferencesStore::create(file);
  runTask(reopened->load());
  EXPECT_EQ(reopened->getString("k"), "4");
}

TEST(PreferencesStoreTest, ReportsWhenNothingCouldBeSaved) {
  test::TempDir dir;
  test::writeFile(dir / "blocker", "a file where a folder should be");
  // The path leads through a regular file, so its folder cannot be made. Loading throws, whereas a
  // later write reports false instead of throwing.
  auto store = EmbeddedPreferencesStore::create((dir / "blocker" / "preferences.sqlite").string());
  EXPECT_THROW(runTask(store->load()), BackendError);
  EXPECT_FALSE(store->isLoaded());
  EXPECT_FALSE(runTask(store->setString("k", "v")));

  // Here the file exists and can be read but holds no database, which also has to fail the load.
  test::writeFile(dir / "garbage.sqlite", std::string(4096, 'x'));
  auto corrupt = EmbeddedPreferencesStore::create((dir / "garbage.sqlite").string());
  EXPECT_THROW(runTask(corrupt->load()), BackendError);
}

}  // namespace
}  // namespace trevix
