// The sketches feature over the real workspace gateway on the embedded backend: a sketch created,
// retitled, archived, restored and deleted through the Sketches area, and a sketch deleted by
// another client leaving the list with its editor state.

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "fake_sketches_gateway.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/catalog/sketch_local_state.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"
#include "sketches/workspace_sketches_gateway.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace trevix::test {
namespace {

using namespace std::chrono_literals;

// Wraps a Future in a task, the form in which these tests hand work to runTask() and
// FailsWithCode(). A failed future throws at the co_await, so the error passes on to the caller.
QCoro::Task<void> awaitedSave(Future<void> future) {
  co_await future;
}

// Joins the catalog and the area to the real gateway, so a change travels from the area through
// the catalog to the embedded backend and returns as a confirmed list. Tests can check either end.
class SketchesEndToEndTest : public WorkspaceGatewayTest {
 protected:
  void SetUp() override {
    WorkspaceGatewayTest::SetUp();
    // The preferences are loaded first because the client cache is built on them and selects its
    // project next.
    runTask(preferences->load());
    runTask(cache->selectProject(projectId));
    // The cache and the local editor state share one preferences store, so a test can look there
    // directly for what the catalog keeps or removes.
    catalog = SketchCatalogProviderImpl::create(
        {.cacheEnabled = true,
         .gateway = std::make_shared<WorkspaceSketchesGateway>(workspace, cache),
         .localState = SketchLocalState::create(preferences)});
    area = SketchWorkspaceProviderImpl::create(catalog, std::make_shared<sketches_test::QuietConversations>(),
                                               clock);
    runTask(catalog->bindProject(projectId));
  }
  void TearDown() override {
    // The area goes before the catalog it uses, and both go before the base fixture tears down.
    area->dispose();
    catalog->dispose();
    WorkspaceGatewayTest::TearDown();
  }

  // Reads the document straight from the server, past the catalog and its cache, and gives nothing
  // when the document does not exist.
  std::optional<Value> stored(const std::string& id) {
    const StoredDocument document = server->documents()->readTrusted(
        "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId + "/sketches/" + id);
    return document.data ? std::optional<Value>(toValue(*document.data)) : std::nullopt;
  }
  std::optional<RivuSketch> listed(const std::string& id) { return catalog->latestSketch(id); }
  // Looks at the confirmed list afresh on each try, leaving out changes that still wait for the
  // backend. The id and the test have to match on the same sketch.
  bool confirmed(const std::string& id, const std::function<bool(const RivuSketch&)>& test) {
    return spinUntil([&] {
      const auto& sketches = catalog->collectionFor(projectId).confirmedValue().sketches;
      return std::any_of(sketches.begin(), sketches.end(), [&](const RivuSketch& s) {
        return s.id == id && test(s);
      });
    });
  }

  // Declared before the stores so that the folder is removed after they have been destroyed.
  TempDir folder;
  std::shared_ptr<EmbeddedPreferencesStore> preferences =
      EmbeddedPreferencesStore::create((folder / "preferences.sqlite").string());
  std::shared_ptr<RivuClientCache> cache = RivuClientCache::create(preferences);
  std::shared_ptr<SketchCatalogProviderImpl> catalog;
  std::shared_ptr<SketchWorkspaceProviderImpl> area;
};

TEST_F(SketchesEndToEndTest, ASketchIsCreatedRetitledArchivedRestoredAndDeleted) {
  area->toggle();
  area->create();
  // The id is copied because the area no longer holds the sketch once it is deleted below.
  const std::string id = area->sketch()->id;
  // Moves the clock so that the edit carries a later time than the creation. The steps below do
  // the same before each change.
  clock.advance(1s);
  area->setDraftTitle("Checkout");
  runTask(area->saveTitle());
  ASSERT_TRUE(confirmed(id, [](const RivuSketch& s) { return s.name == "Checkout"; }));
  EXPECT_EQ(stored(id)->value("name", std::string()), "Checkout");
  EXPECT_EQ(area->saveStatus(), SketchSaveStatus::saved);

  // The client cache carries the confirmed sketch for the next start.
  ASSERT_TRUE(spinUntil([&] {
    const auto document = cache->readAvailable();
    return document && document->contains("sketches") && (*document)["sketches"].size() == 1;
  }));

  clock.advance(1s);
  runTask(area->archive(*listed(id)));
  ASSERT_TRUE(confirmed(id, [](const RivuSketch& s) { return s.archivedAtIso8601.has_value(); }));
  EXPECT_TRUE(stored(id)->contains("archivedAtIso8601"));
  clock.advance(1s);
  runTask(area->restore(*listed(id)));
  ASSERT_TRUE(confirmed(id, [](const RivuSketch& s) { return !s.archivedAtIso8601; }));

  runTask(area->deleteSketch(*listed(id)));
  EXPECT_EQ(area->mode(), SketchWorkspaceMode::gallery);
  EXPECT_FALSE(stored(id).has_value());
  // The document is gone, yet the gateway still knows that this id was deleted, which is how a
  // later save can be refused.
  EXPECT_TRUE(runTask(workspace->isSketchDeleted(projectId, id)));
  // Waits until no change is pending, so that the sketch is missing from the settled list and not
  // merely hidden by a deletion under way.
  ASSERT_TRUE(spinUntil([&] { return catalog->collectionFor(projectId).pendingCount() == 0; }));
  EXPECT_FALSE(listed(id));
}

TEST_F(SketchesEndToEndTest, ASketchDeletedElsewhereLeavesTheListAndItsEditorState) {
  EXPECT_THAT(catalog->ensureVisibleSketchSaved(),
              FailsWithCode("invalid_state", "The sketch editor is closed."));
  const RivuSketch sketch = RivuSketch::create(clock.now().toIso8601(), "sketch-9", projectId, "Map");
  runTask(awaitedSave(catalog->saveSketch(sketch)));
  ASSERT_TRUE(confirmed("sketch-9", [](const RivuSketch&) { return true; }));
  // Puts an editor history in the local state, so there is something to clear when the sketch
  // disappears.
  runTask(awaitedSave(catalog->localState()->write(SketchLocalState::historyKey(projectId, "sketch-9"),
                                               projectId, "sketch-9", std::string("{}"))));
  area->open(*listed("sketch-9"));

  // Another client deletes it.
  runTask(workspace->deleteSketch(sketch));
  ASSERT_TRUE(spinUntil([&] { return !listed("sketch-9").has_value(); }));
  EXPECT_EQ(area->mode(), SketchWorkspaceMode::gallery);
  // The local state may be cleared after the list has changed, so this is waited for separately.
  ASSERT_TRUE(spinUntil([&] {
    return !preferences->containsKey(SketchLocalState::historyKey(projectId, "sketch-9"));
  }));
  // With a later time the save cannot count as outdated, so the refusal comes from the deletion
  // alone.
  clock.advance(1s);
  EXPECT_THAT(awaitedSave(catalog->saveSketch(sketch.copyWith({.updatedAtIso8601 = clock.now().toIso8601()}))),
              FailsWithCode("invalid_state", "This sketch was deleted."));
}

}  // namespace
}  // namespace trevix::test
