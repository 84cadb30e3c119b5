// Sketches through the workspace gateway on the embedded backend: the ordered saves of one
// sketch, the stored document as the record's map form, deletion and its marker, the live list, and the retirement of deleted sketches'
// outboxes.

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_sketch_document.h"
#include "gateway/workspace/rivu_workspace_conversations.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;

class WorkspaceSketchesTest : public WorkspaceGatewayTest {
 protected:
  void SetUp() override {
    WorkspaceGatewayTest::SetUp();
    workspace->sketches().setClientCache(cache);
  }

  RivuSketch sketch(const std::string& id, const std::string& name) {
    return RivuSketch::create(clock.now().toIso8601(), id, projectId, name);
  }
  std::string sketchPath(const std::string& id) const {
    return "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId + "/sketches/" +
           id;
  }
  std::string markerPath(const std::string& id) const {
    return "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId +
           "/sketchDeletions/" + id;
  }
  std::optional<Value> storedSketch(const std::string& id) {
    const StoredDocument document = server->documents()->readTrusted(sketchPath(id));
    return document.data ? std::optional<Value>(toValue(*document.data)) : std::nullopt;
  }

  void queueOutboxMessage(const std::string& sketchId) {
    runTask(cache->saveConversationOutboxEntry(
        accountId(), "sketch::" + projectId + "::" + sketchId,
        RivuConversationFeedEntry{
            .id = "m-" + sketchId, .author = RivuMessageAuthor::user, .body = "Tighten the header"},
        projectId));
  }
  std::size_t outboxSize(const std::string& sketchId) {
    return runTask(cache->readConversationOutbox(
                       accountId(), "sketch::" + projectId + "::" + sketchId, projectId))
        .size();
  }

  TempDir folder;
  std::shared_ptr<EmbeddedPreferencesStore> preferences =
      EmbeddedPreferencesStore::create((folder / "preferences.sqlite").string());
  std::shared_ptr<RivuClientCache> cache = RivuClientCache::create(preferences);
};

TEST_F(WorkspaceSketchesTest, SavesOfOneSketchReachTheBackendInTheOrderTheyStarted) {
  const RivuSketch base = sketch("sketch-1", "zero");
  runTask(workspace->saveSketch(base));

  // The names the server confirmed, in the order it confirmed them.
  std::vector<std::string> confirmed;
  const DocumentReference document(sketchPath("sketch-1"));
  StreamSubscription watching =
      backend->services()
          .documents->snapshots(document, ListenOptions{.includeMetadataChanges = true})
          .listen([&confirmed](const DocumentSnapshot& snapshot) {
            if (!snapshot.exists() || snapshot.metadata().hasPendingWrites ||
                snapshot.metadata().fromCache) {
              return;
            }
            const std::string name = toValue(snapshot.data()).value("name", std::string());
            if (confirmed.empty() || confirmed.back() != name) confirmed.push_back(name);
          });
  ASSERT_TRUE(spinUntil([&] { return !confirmed.empty(); }));

  QCoro::Task<void> one = workspace->saveSketch(base.copyWith({.name = std::string("one")}));
  QCoro::Task<void> two = workspace->saveSketch(base.copyWith({.name = std::string("two")}));
  QCoro::Task<void> three = workspace->saveSketch(base.copyWith({.name = std::string("three")}));
  EXPECT_TRUE(workspace->sketches().hasPendingSketchSave(projectId, "sketch-1"));
  runTask(std::move(three));
  // The last save finished only after the two before it.
  runTask(std::move(one));
  runTask(std::move(two));
  EXPECT_FALSE(workspace->sketches().hasPendingSketchSave(projectId, "sketch-1"));
  ASSERT_TRUE(spinUntil([&] { return confirmed.back() == "three"; }));
  watching.cancel();

  const std::vector<std::string> order = {"zero", "one", "two", "three"};
  std::vector<std::size_t> positions;
  for (const std::string& name : confirmed) {
    positions.push_back(std::find(order.begin(), order.end(), name) - order.begin());
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()))
      << ::testing::PrintToString(confirmed);
  const std::optional<Value> stored = storedSketch("sketch-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value("updatedByAccountId", std::string()), accountId());
  EXPECT_TRUE(stored->contains("updatedAt"));
}

TEST_F(WorkspaceSketchesTest, TheStoredDocumentIsTheRecordsMapFormFieldForField) {
  const RivuSketch base = sketch("sketch-doc", "Doc");
  RivuSketchElement marker{.id = "m", .kind = RivuSketchElementKind::marker, .x = 1.5, .y = -2,
                           .width = 0, .height = 40.25,
                           .points = {{0, 0}, {3.25, -1}, {1e-9, 2200}},
                           .markerStrength = RivuSketchMarkerStrength::bold};
  RivuSketchElement text{.id = "t", .kind = RivuSketchElementKind::text, .x = 10, .y = 20,
                         .width = 160, .height = 56, .text = "Héllo\nthere",
                         .tone = RivuSketchTone::accent};
  RivuSketchElement icon{.id = "i", .kind = RivuSketchElementKind::icon, .x = 3, .y = 4,
                         .width = 48, .height = 48, .tone = RivuSketchTone::secondary,
                         .iconSet = "material", .iconName = "favorite_border_rounded",
                         .iconCodePoint = 0xF030F, .iconFontFamily = "MaterialIcons",
                         .iconFontPackage = "quilm"};
  RivuSketchElement shapes[] = {
      {.id = "r", .kind = RivuSketchElementKind::roundedRectangle, .width = 90, .height = 60},
      {.id = "e", .kind = RivuSketchElementKind::ellipse, .width = 9, .height = 6,
       .markerStrength = RivuSketchMarkerStrength::fine},
      {.id = "a", .kind = RivuSketchElementKind::annotation, .width = 200, .height = 80,
       .text = "Note"},
      {.id = "s", .kind = RivuSketchElementKind::surface, .width = 400, .height = 300}};
  std::vector<RivuSketchElement> all{marker, text, icon};
  all.insert(all.end(), std::begin(shapes), std::end(shapes));
  const RivuSketch creating = base.copyWith({.elements = all,
                                             .creationState = std::string("creating"),
                                             .creationMessageId = std::string("msg-1")});
  const RivuSketch archived =
      base.copyWith({.elements = all, .archivedAtIso8601 = std::string("2027-01-02T00:00:00Z")});
  // Restored: the null clears the archived time the stored document had.
  const RivuSketch restored = base.copyWith({.name = std::string("Back"), .elements = std::vector{marker}});
  for (const RivuSketch& version : {base, creating, archived, restored}) {
    EXPECT_TRUE(RivuSketchDocument::dataOf(version) == documentDataFromValue(version.toMap()))
        << version.toMap().dump();
  }
  // A client never saves a sketch the agent is still creating (the rules refuse it).
  RivuSketch dark = archived;
  dark.theme = RivuSketchTheme::dark;
  for (const RivuSketch& version : {base, dark, restored}) {
    runTask(workspace->saveSketch(version));
    std::optional<Value> stored = storedSketch("sketch-doc");
    ASSERT_TRUE(stored);
    stored->erase("updatedByAccountId");
    stored->erase("updatedAt");
    EXPECT_EQ(toValue(documentDataFromValue(version.toMap())), *stored) << version.name;
  }
}

TEST_F(WorkspaceSketchesTest, MissingIdsFailBeforeAnythingIsWrittenOrCalled) {
  RivuSketch noProject = sketch("sketch-1", "Flow");
  noProject.projectId.clear();
  const RivuSketch noId = sketch("", "Flow");
  for (const RivuSketch& bad : {noProject, noId}) {
    EXPECT_THAT(workspace->saveSketch(bad),
                FailsWithCode("invalid_argument", "Sketch and project IDs are required."));
    EXPECT_THAT(workspace->deleteSketch(bad),
                FailsWithCode("invalid_argument", "Sketch and project IDs are required."));
  }
  EXPECT_FALSE(storedSketch("sketch-1"));
}

TEST_F(WorkspaceSketchesTest, DeletionWinsOverSavesRacingItAndNothingComesBack) {
  const RivuSketch flow = sketch("sketch-flow", "Flow");
  runTask(workspace->saveSketch(flow));
  queueOutboxMessage("sketch-flow");
  ASSERT_EQ(outboxSize("sketch-flow"), 1U);

  QCoro::Task<void> before = workspace->saveSketch(flow.copyWith({.name = std::string("A")}));
  QCoro::Task<void> deleting = workspace->deleteSketch(flow);
  QCoro::Task<void> after = workspace->saveSketch(flow.copyWith({.name = std::string("B")}));
  runTask(std::move(deleting));
  // A save either landed before the marker (and went with the sketch) or was refused.
  for (QCoro::Task<void>* save : {&before, &after}) {
    const Future<void> saved = toFuture(std::move(*save));
    ASSERT_TRUE(spinUntil([&saved] { return saved.isDone(); }));
    if (saved.hasError()) {
      EXPECT_THAT([&saved] { saved.result(); },
                  ThrowsCode("invalid_state", "This sketch was deleted."));
    }
  }

  EXPECT_FALSE(storedSketch("sketch-flow"));
  EXPECT_TRUE(server->documents()->readTrusted(markerPath("sketch-flow")).data);
  EXPECT_TRUE(runTask(workspace->isSketchDeleted(projectId, "sketch-flow")));
  EXPECT_FALSE(runTask(workspace->isSketchDeleted(projectId, "sketch-other")));
  // The deleting account's outbox of the sketch is retired.
  EXPECT_EQ(outboxSize("sketch-flow"), 0U);

  // A later save is refused and writes nothing; the chain does not stay blocked by it.
  EXPECT_THAT(workspace->saveSketch(flow),
              FailsWithCode("invalid_state", "This sketch was deleted."));
  EXPECT_FALSE(storedSketch("sketch-flow"));
  EXPECT_FALSE(workspace->sketches().hasPendingSketchSave(projectId, "sketch-flow"));
  runTask(workspace->saveSketch(sketch("sketch-next", "Next")));
  EXPECT_TRUE(storedSketch("sketch-next"));
}

TEST_F(WorkspaceSketchesTest, ClientsNeitherWriteMarkersNorRemoveSketches) {
  runTask(workspace->saveSketch(sketch("sketch-1", "Flow")));
  DocumentStore& documents = *backend->services().documents;
  DocumentData marker{{"sketchId", BackendValue("sketch-1")}};
  EXPECT_THAT(documents.set(DocumentReference(markerPath("sketch-1")), marker),
              FailsWithCode("permission-denied"));
  EXPECT_THAT(documents.remove(DocumentReference(sketchPath("sketch-1"))),
              FailsWithCode("permission-denied"));
  EXPECT_TRUE(storedSketch("sketch-1"));
}

TEST_F(WorkspaceSketchesTest, TheListFollowsTheServerAndRetiresTheOutboxesOfSketchesThatLeft) {
  // Outboxes of a sketch deleted while the app was away, and of two live ones.
  queueOutboxMessage("sketch-gone");
  storeTrusted(markerPath("sketch-gone"), Value{{"sketchId", "sketch-gone"}});
  runTask(workspace->saveSketch(sketch("sketch-old", "Old")));
  advance(std::chrono::seconds(1));
  runTask(workspace->saveSketch(sketch("sketch-new", "New")));
  queueOutboxMessage("sketch-old");
  queueOutboxMessage("sketch-new");

  std::vector<std::vector<std::string>> lists;
  StreamSubscription listening = workspace->observeSketches(projectId).listen(
      [&lists](const std::vector<RivuSketch>& list) {
        std::vector<std::string> ids;
        for (const RivuSketch& each : list) ids.push_back(each.id);
        lists.push_back(ids);
      },
      [](std::exception_ptr error) { ADD_FAILURE() << describeException(error); });
  ASSERT_TRUE(spinUntil([&] { return !lists.empty(); }));
  EXPECT_THAT(lists.back(), ElementsAre("sketch-new", "sketch-old"));
  EXPECT_EQ(outboxSize("sketch-gone"), 0U);
  EXPECT_EQ(outboxSize("sketch-old"), 1U);

  // The backend removes one: the next list goes without it, after its outbox was retired.
  removeTrusted(sketchPath("sketch-old"));
  ASSERT_TRUE(spinUntil([&] { return lists.back().size() == 1; }));
  EXPECT_THAT(lists.back(), ElementsAre("sketch-new"));
  EXPECT_EQ(outboxSize("sketch-old"), 0U);
  EXPECT_EQ(outboxSize("sketch-new"), 1U);
  // Retired for good: a message queued again is not kept.
  queueOutboxMessage("sketch-old");
  EXPECT_EQ(outboxSize("sketch-old"), 0U);
  listening.cancel();
}

TEST_F(WorkspaceSketchesTest, OutsideTheProjectNobodyReadsOrDeletesItsSketches) {
  runTask(workspace->saveSketch(sketch("sketch-1", "Flow")));
  signInByCode("mallory@example.com", "outsider");
  Value payload{
      {"organizationId", organizationId}, {"projectId", projectId}, {"sketchId", "sketch-1"}};
  EXPECT_THAT(backend->services().functions->call("deleteProjectSketch", payload),
              FailsWithCode("permission-denied"));
  EXPECT_THAT(
      backend->services().documents->get(DocumentReference(sketchPath("sketch-1")), Source::Server),
      FailsWithCode("permission-denied"));
  EXPECT_TRUE(storedSketch("sketch-1"));
  EXPECT_FALSE(server->documents()->readTrusted(markerPath("sketch-1")).data);
}

}  // namespace
TEST_F(WorkspaceSketchesTest, ASketchsConversationIsFoundWithoutOpeningIt) {
  const auto unopened = runTask(workspace->resolveSketchConversation(projectId, "s2"));
  EXPECT_EQ(unopened.conversationId, "sketch::" + projectId + "::s2");
  EXPECT_EQ(unopened.aliases, RivuSketchConversationIdentity::aliases("s2"));
  EXPECT_EQ(unopened.conversation, std::nullopt);

  runTask(workspace->conversations().openWorkspaceConversation({.conversationId = "sketch-s1",
                                                                .organizationId = organizationId,
                                                                .projectId = projectId,
                                                                .sketchId = "s1"}));
  // As a screen that has shown the conversation: its document is in the client's cache.
  const auto lower = std::make_shared<RivuProjectConversationGatewayImpl>(
      backend, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry));
  Stream<std::optional<RivuProjectConversation>> records =
      lower->observeProjectConversation("sketch-s1", organizationId, projectId);
  std::function<bool(const std::optional<RivuProjectConversation>&)> present =
      [](const std::optional<RivuProjectConversation>& record) { return record.has_value(); };
  runTask(records.firstWhere(std::move(present)));
  const auto opened = runTask(workspace->resolveSketchConversation(projectId, "s1"));
  ASSERT_TRUE(opened.conversation);
  EXPECT_EQ(opened.conversation->id, "sketch::" + projectId + "::s1");
  EXPECT_THAT([&] { runTask(workspace->resolveSketchConversation(projectId, "")); },
              ThrowsCode("invalid_argument", "Sketch and project IDs are required."));
}

}  // namespace trevix::test
