// The device's editor state of sketches in real preferences: writes of one sketch in call order,
// removal of exactly a sketch's own keys, and the recovery of keys of sketches deleted elsewhere.

#include "backend/embedded/client/embedded_preferences_store.h"
#include "sketches/catalog/sketch_local_state.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Checks how the editor state of sketches is written to, removed from and recovered in a real
// preferences database in a temporary folder. Writes and removals return futures and run later in
// a queue, so tests start several, wait for all of them and then compare the stored keys. Some
// keys are put straight into the preferences, past that queue, to stand for state that was there
// before. Recovery finds sketch ids from the stored keys and asks a callback which of them are
// deleted.
class SketchLocalStateTest : public ::testing::Test {
 protected:
  void SetUp() override { runTask(preferences->load()); }

  // A failed ASSERT_TRUE in a helper returns from the helper only; the test itself goes on.
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(runTask(preferences->setString(key, value)));
  }
  std::vector<std::string> keys() const { return preferences->keys("trevix_rivu.design."); }
  void awaitAll(std::vector<Future<void>> operations) {
    for (Future<void>& operation : operations) {
      // The future is passed as a parameter, which the coroutine keeps in its own frame. A capture
      // would live only as long as the lambda object.
      runTask([](Future<void> f) -> QCoro::Task<void> { co_await f; }(operation));
    }
  }

  // Declared before the store, so the folder exists when the database is opened and is removed
  // after the store is released.
  TempDir folder;
  std::shared_ptr<EmbeddedPreferencesStore> preferences =
      EmbeddedPreferencesStore::create((folder / "preferences.sqlite").string());
  std::shared_ptr<SketchLocalState> state = SketchLocalState::create(preferences);
};

TEST_F(SketchLocalStateTest, WritesOfOneSketchLandInCallOrder) {
  const std::string key = SketchLocalState::historyKey("p", "s");
  Future<void> first = state->write(key, "p", "s", std::string("one"));
  Future<void> second = state->write(key, "p", "s", std::string("two"));
  // Queued, not run inside the call.
  EXPECT_FALSE(first.isDone());
  // Pending work is tracked per sketch identity, not per key, and ends once both writes are done.
  EXPECT_TRUE(state->hasPending(SketchLocalState::identity("p", "s")));
  awaitAll({first, second});
  EXPECT_EQ(preferences->getString(key), "two");
  EXPECT_FALSE(state->hasPending(SketchLocalState::identity("p", "s")));

  // An empty string is a value like any other and keeps the key, while nullopt below removes it.
  awaitAll({state->write(key, "p", "s", std::string())});
  EXPECT_EQ(preferences->getString(key), "");
  awaitAll({state->write(key, "p", "s", std::nullopt)});
  EXPECT_FALSE(preferences->containsKey(key));
}

TEST_F(SketchLocalStateTest, ARemovedSketchGetsNoWritesAnyMoreQueuedBeforeOrAfter) {
  const std::string history = SketchLocalState::historyKey("p", "s");
  put(SketchLocalState::viewportKey("p", "s"), "{}");
  put(SketchLocalState::zoomKey("p", "s"), "1.5");
  Future<void> before = state->write(history, "p", "s", std::string("{}"));
  Future<void> removal = state->remove("p", "s");
  // Queued behind the removal. It must still complete, or awaitAll would not return, but it may
  // not leave a key behind.
  Future<void> after = state->write(history, "p", "s", std::string("{}"));
  awaitAll({before, removal, after});
  EXPECT_THAT(keys(), ElementsAre());
  EXPECT_TRUE(state->isDeleted(SketchLocalState::identity("p", "s")));
}

TEST_F(SketchLocalStateTest, RemovalTakesExactlyTheSketchsOwnKeys) {
  // Keys that end like the removed sketches' keys: of "a.b" in project "q.p", of "b" in "x.p".
  const std::vector<std::pair<std::string, std::string>> sketches = {
      {"p", "a.b"}, {"p", "b"}, {"q.p", "a.b"}, {"x.p", "b"}, {"p", "sketch-1"}};
  // Five sketches with two keys each make ten keys. Removing two sketches takes four of them and
  // must leave the six listed below.
  for (const auto& [project, id] : sketches) {
    put(SketchLocalState::historyKey(project, id), "{}");
    put(SketchLocalState::viewportKey(project, id), "{}");
  }
  // Both ids belong to project "p". Matching keys by their ending alone would also take those of
  // "a.b" in "q.p" and of "b" in "x.p".
  awaitAll({state->remove("p", "a.b"), state->remove("p", "b")});
  EXPECT_THAT(keys(), UnorderedElementsAre(SketchLocalState::historyKey("q.p", "a.b"),
                                           SketchLocalState::viewportKey("q.p", "a.b"),
                                           SketchLocalState::historyKey("x.p", "b"),
                                           SketchLocalState::viewportKey("x.p", "b"),
                                           SketchLocalState::historyKey("p", "sketch-1"),
                                           SketchLocalState::viewportKey("p", "sketch-1")));
}

TEST_F(SketchLocalStateTest, RecoveryAsksAboutEachSketchOnceAndRemovesTheDeletedOnes) {
  put(SketchLocalState::historyKey("p", "gone"), "{}");
  put(SketchLocalState::viewportKey("p", "gone"), "{}");
  put(SketchLocalState::zoomKey("p", "gone"), "2");
  put(SketchLocalState::historyKey("p", "kept"), "{}");
  // This sketch id is also a part of the keys themselves, so finding ids by searching for that
  // part would go wrong.
  put(SketchLocalState::viewportKey("p", "v1"), "{}");
  // Not sketch ids of the project: another project's keys, and a tail with a dot.
  put(SketchLocalState::historyKey("p.q", "x"), "{}");
  put(SketchLocalState::historyKey("p", "a.b"), "{}");
  std::vector<std::string> asked;
  // The callback answers true for a deleted sketch. It adds to a local vector by reference, which
  // is fine because runTask finishes the recovery before going on.
  runTask(state->recover(
      [&asked](std::string sketchId) -> QCoro::Task<bool> {
        asked.push_back(sketchId);
        co_return sketchId != "kept";
      },
      "p"));
  // "gone" has three keys but is asked about once. ElementsAre also fixes the order of the
  // questions.
  EXPECT_THAT(asked, ElementsAre("gone", "kept", "v1"));
  // "v1" was answered as deleted too, so its viewport key is gone with those of "gone".
  EXPECT_THAT(keys(), UnorderedElementsAre(SketchLocalState::historyKey("p", "kept"),
                                           SketchLocalState::historyKey("p.q", "x"),
                                           SketchLocalState::historyKey("p", "a.b")));
  EXPECT_TRUE(state->isDeleted(SketchLocalState::identity("p", "gone")));
  EXPECT_FALSE(state->isDeleted(SketchLocalState::identity("p", "kept")));

  // Projects named like parts of the keys find none of project p's keys.
  for (const char* project : {"v1", "history", "design"}) {
    // These callbacks answer true, so a key wrongly taken for one of these projects would be asked
    // about and then removed. The count staying at three shows that none was.
    runTask(state->recover(
        [&asked](std::string sketchId) -> QCoro::Task<bool> {
          asked.push_back(sketchId);
          co_return true;
        },
        project));
  }
  EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace trevix::test
