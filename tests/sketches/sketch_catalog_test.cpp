// The sketch catalog over a scripted gateway: predictions of saves and deletions until the
// observed lists confirm them, sketches that vanish, binding, the client cache and the visible
// sketch's context and save.

#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/value.h"
#include "fake_sketches_gateway.h"
#include "sketches/catalog/sketch_cache.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/catalog/sketch_local_state.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;
using sketches_test::FakeSketchesGateway;

// Runs a sketch catalog against an in-memory gateway and checks which sketches it shows while
// saves and deletes are still predictions. A test binds a project, pushes sketch lists through the
// gateway and flushes events before it reads the result, since a list reaches the catalog through
// a stream. Held saves and deletes stay open until finishNext ends the oldest one, so a test can
// look at the state between the call and its answer. The other tests cover rebinding, the client
// cache and the sketch that is visible in the editor.
RivuSketch sketchAt(const std::string& id, const std::string& updatedAt,
                    const std::string& projectId = "p") {
  return RivuSketch::create("2026-01-01T00:00:00Z", id, projectId)
      .copyWith({.updatedAtIso8601 = updatedAt});
}

// Turns a Future into a task, the form in which runTask and FailsWithCode are given their work
// here.
QCoro::Task<void> awaited(Future<void> future) {
  co_await future;
}

class SketchCatalogTest : public ManualClockTest {
 protected:
  void SetUp() override { runTask(preferences->load()); }
  // Disposal comes first and the flush second, so that events still queued run while the fixture's
  // members exist.
  void TearDown() override {
    catalog->dispose();
    flushEvents();
  }

  std::vector<std::string> listed(const std::string& projectId = "p") const {
    std::vector<std::string> ids;
    // Characters 8 and 9 of the timestamp are the day, so "b" changed at 2026-01-07T00:00:00Z
    // reads "b@07". A listed sketch with fewer than 8 characters there would make substr throw.
    for (const RivuSketch& s : catalog->sketchesFor(projectId)) ids.push_back(s.id + "@" + s.updatedAtIso8601.substr(8, 2));
    return ids;
  }
  // Must come before a push: the gateway creates a project's stream in observeSketches, and push
  // looks it up with at(), which throws for a project never observed.
  void bind(const std::string& projectId = "p") {
    runTask(catalog->bindProject(projectId));
    flushEvents();
  }

  // Members are built in this order and destroyed in reverse, so the folder exists before the
  // database is opened in it and goes last. Each later member takes the ones above it.
  TempDir folder;
  std::shared_ptr<EmbeddedPreferencesStore> preferences =
      EmbeddedPreferencesStore::create((folder / "preferences.sqlite").string());
  std::shared_ptr<FakeSketchesGateway> gateway = std::make_shared<FakeSketchesGateway>();
  std::shared_ptr<SketchLocalState> localState = SketchLocalState::create(preferences);
  std::shared_ptr<SketchCatalogProviderImpl> catalog = SketchCatalogProviderImpl::create(
      {.cacheEnabled = true, .gateway = gateway, .localState = localState});
};

TEST_F(SketchCatalogTest, ASaveShowsAtOnceAndStaysUntilAListConfirmsItsRevision) {
  bind();
  gateway->push("p", {sketchAt("a", "2026-01-05T00:00:00Z")});
  flushEvents();
  gateway->holdSaves = true;
  // The gateway holds this save, so what shows next can only be the catalog's own prediction.
  Future<void> saved = catalog->saveSketch(sketchAt("b", "2026-01-07T00:00:00Z"));
  // Newest change first, before the backend answered.
  EXPECT_THAT(listed(), ElementsAre("b@07", "a@05"));
  gateway->finishNext();
  runTask(awaited(saved));
  // Lists without it, or with an older version, keep the prediction; it never counts as gone.
  gateway->push("p", {sketchAt("a", "2026-01-05T00:00:00Z")});
  flushEvents();
  EXPECT_THAT(listed(), ElementsAre("b@07", "a@05"));
  gateway->push("p", {sketchAt("b", "2026-01-06T00:00:00Z"), sketchAt("a", "2026-01-05T00:00:00Z")});
  flushEvents();
  EXPECT_THAT(listed(), ElementsAre("b@07", "a@05"));
  EXPECT_FALSE(catalog->isDeleted(sketchAt("b", "")));
  // This list has "b" at the very revision that was saved. That confirms the prediction, so
  // nothing stays pending, and the visible order does not change.
  gateway->push("p", {sketchAt("b", "2026-01-07T00:00:00Z"), sketchAt("a", "2026-01-05T00:00:00Z")});
  flushEvents();
  EXPECT_EQ(catalog->collectionFor("p").pendingCount(), 0u);
  EXPECT_THAT(listed(), ElementsAre("b@07", "a@05"));
}

TEST_F(SketchCatalogTest, ASketchThatVanishesIsDeletedForGoodWithItsEditorState) {
  runTask(preferences->setString(SketchLocalState::historyKey("p", "a"), "{}"));
  bind();
  gateway->push("p", {sketchAt("a", "2026-01-05T00:00:00Z"), sketchAt("b", "2026-01-04T00:00:00Z")});
  flushEvents();
  // No delete was called: "a" was in the last list and is missing from this one, which counts as a
  // deletion. In the test above, "b" had not yet been in any list when one came without it.
  gateway->push("p", {sketchAt("b", "2026-01-04T00:00:00Z")});
  flushEvents();
  // The stored history is removed asynchronously, so the test spins the event loop until the key
  // is gone.
  ASSERT_TRUE(spinUntil([&] { return !preferences->containsKey(SketchLocalState::historyKey("p", "a")); }));
  EXPECT_THAT(listed(), ElementsAre("b@04"));
  // Even a newer revision, day 09 against 05, does not bring the sketch back. The save is refused
  // before it reaches the gateway.
  EXPECT_THAT(awaited(catalog->saveSketch(sketchAt("a", "2026-01-09T00:00:00Z"))),
              FailsWithCode("invalid_state", "This sketch was deleted."));
  EXPECT_EQ(gateway->saved.size(), 0u);
}

TEST_F(SketchCatalogTest, AFailedDeleteBringsTheSketchBackAndASuccessfulOneWaitsForANewList) {
  bind();
  gateway->push("p", {sketchAt("a", "2026-01-05T00:00:00Z")});
  flushEvents();
  gateway->holdDeletes = true;
  // QCoro tasks start running when called, so the held delete is already in the gateway's queue
  // when finishNext takes its front, although nothing has awaited the task yet.
  QCoro::Task<void> failing = catalog->deleteSketch(sketchAt("a", "2026-01-05T00:00:00Z"));
  EXPECT_THAT(listed(), ElementsAre());
  EXPECT_TRUE(catalog->isDeleted(sketchAt("a", "")));
  gateway->finishNext(false);
  EXPECT_THAT(std::move(failing), FailsWithCode("unavailable", "The backend is away."));
  EXPECT_THAT(listed(), ElementsAre("a@05"));
  EXPECT_FALSE(catalog->isDeleted(sketchAt("a", "")));

  gateway->holdDeletes = false;
  runTask(catalog->deleteSketch(sketchAt("a", "2026-01-05T00:00:00Z")));
  // The backend has accepted the deletion, but the last list still has "a". The prediction stays
  // pending to hide it until a list without it arrives.
  EXPECT_EQ(catalog->collectionFor("p").pendingCount(), 1u);
  gateway->push("p", {});
  flushEvents();
  EXPECT_EQ(catalog->collectionFor("p").pendingCount(), 0u);
  EXPECT_THAT(listed(), ElementsAre());
}

TEST_F(SketchCatalogTest, BindingFollowsTheNewestProjectAndAnEmptyOneObservesNothing) {
  bind("p");
  // No flush between "q" and "r", so the second bind comes while the first may still have events
  // queued. Only "r" may end up with a listener.
  runTask(catalog->bindProject("q"));
  runTask(catalog->bindProject("r"));
  flushEvents();
  EXPECT_FALSE(gateway->listening("p"));
  EXPECT_FALSE(gateway->listening("q"));
  EXPECT_TRUE(gateway->listening("r"));
  gateway->push("r", {sketchAt("a", "2026-01-05T00:00:00Z", "r")});
  flushEvents();
  catalog->setVisibleSketchEditor(sketchAt("a", "2026-01-05T00:00:00Z", "r"));
  ASSERT_TRUE(catalog->visibleSketchContext().has_value());
  bind("");
  EXPECT_FALSE(catalog->visibleSketchContext().has_value());
  EXPECT_FALSE(gateway->listening("r"));
  // Three entries for four binds: the empty project id ended the listening to "r" without asking
  // the gateway for a list.
  EXPECT_THAT(gateway->observed, ElementsAre("p", "q", "r"));
}

TEST_F(SketchCatalogTest, TheCacheTakesOnlyConfirmedSketchesOfTheBoundProject) {
  Value cache = SketchCache::encode({sketchAt("a", "2026-01-05T00:00:00Z"),
                                     sketchAt("x", "2026-01-05T00:00:00Z", "other")});
  catalog->warmFromCache(cache, "p");
  EXPECT_THAT(listed(), ElementsAre("a@05"));
  bind();
  // Drops what binding has merged, so that the checks below see only merges made after the save
  // began.
  gateway->merges.clear();
  gateway->holdSaves = true;
  Future<void> saved = catalog->saveSketch(sketchAt("b", "2026-01-07T00:00:00Z"));
  flushEvents();
  ASSERT_FALSE(gateway->merges.empty());
  EXPECT_EQ(gateway->merges.back().projectId, "p");
  // The catalog holds "a" and the unanswered "b", yet the merged keys decode to one sketch.
  EXPECT_EQ(SketchCache::decode(gateway->merges.back().keys, "p").size(), 1u);
  gateway->finishNext();
  runTask(awaited(saved));

  auto quiet = std::make_shared<FakeSketchesGateway>();
  auto uncached = SketchCatalogProviderImpl::create({.cacheEnabled = false, .gateway = quiet});
  runTask(uncached->bindProject("p"));
  runTask(awaited(uncached->saveSketch(sketchAt("b", "2026-01-07T00:00:00Z"))));
  flushEvents();
  EXPECT_TRUE(quiet->merges.empty());
  // TearDown disposes only the fixture's own catalog, so this second one is disposed here.
  uncached->dispose();
}

TEST_F(SketchCatalogTest, TheVisibleSketchIsSavedAtItsRevisionBeforeAMessage) {
  EXPECT_THAT(catalog->ensureVisibleSketchSaved(),
              FailsWithCode("invalid_state", "The sketch editor is closed."));
  bind();
  gateway->push("p", {sketchAt("a", "2026-01-05T00:00:00Z")});
  flushEvents();
  catalog->setVisibleSketchEditor(sketchAt("a", "2026-01-05T00:00:00Z"));
  // The editor and the list both have day 05, so there is nothing to save.
  runTask(catalog->ensureVisibleSketchSaved());
  EXPECT_TRUE(gateway->saved.empty());

  // A newer version on screen than the list has: it is saved first.
  catalog->setVisibleSketchEditor(sketchAt("a", "2026-01-06T00:00:00Z"));
  gateway->holdSaves = true;
  Future<void> pending = catalog->saveSketch(sketchAt("a", "2026-01-06T00:00:00Z"));
  // A save of day 06 is already on its way. The call waits for that one instead of sending
  // another, so the gateway has one save both before and after it ends.
  QCoro::Task<void> ensure = catalog->ensureVisibleSketchSaved();
  EXPECT_EQ(gateway->saved.size(), 1u);
  gateway->finishNext();
  runTask(std::move(ensure));
  EXPECT_EQ(gateway->saved.size(), 1u);
  // The context follows the listed version, and none shows for another project.
  EXPECT_EQ(catalog->visibleSketchContext()->revision, "2026-01-06T00:00:00Z");
  EXPECT_EQ(catalog->visibleSketchContext()->jsonPath,
            "trevix-code-managed://projects/p/sketches/a.json");
  runTask(awaited(pending));
}

}  // namespace
}  // namespace trevix::test
