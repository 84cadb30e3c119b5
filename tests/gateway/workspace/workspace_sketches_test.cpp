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
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;

// Adds a client cache, kept in a preferences file of its own, to the workspace gateway fixture.
// The cache holds the outboxes that deletion and the live list retire, while the helpers below
// read and write around the gateway to see the effects.
class WorkspaceSketchesTest : public WorkspaceGatewayTest {
 protected:
  // The base set-up has to run first, as it provides the workspace the cache is handed to.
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
  // The deletion marker lies in a collection beside the sketches under the same id, so it can stay
  // after the sketch document is gone.
  std::string markerPath(const std::string& id) const {
    return "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId +
           "/sketchDeletions/" + id;
  }
  // Reads the server's copy directly instead of through the signed-in client, so neither the
  // client's cache nor its access rights affect the answer. A missing document gives nullopt.
  std::optional<Value> storedSketch(const std::string& id) {
    const StoredDocument document = server->documents()->readTrusted(sketchPath(id));
    return document.data ? std::optional<Value>(toValue(*document.data)) : std::nullopt;
  }

  // Puts an entry straight into the cache without sending it. The key has the form
  // sketch::project::sketch, which outboxSize must build in the same way or it would count another
  // outbox.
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

  // The order of these members matters: they are initialised from top to bottom, and the
  // preferences file needs the folder just as the cache needs the preferences.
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
  // Metadata changes are included so that the step from a pending to a confirmed write arrives
  // even if the data stays the same. Snapshots that are pending or from the cache are dropped in
  // the callback, because they show local state rather than what the server accepted.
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
  // Makes sure the watch is live before the saves start, and that confirmed.back() below has an
  // element to read.
  ASSERT_TRUE(spinUntil([&] { return !confirmed.empty(); }));

  // All three are started before one is awaited and are copied from the same base, so nothing but
  // their queueing decides which name is stored last.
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

  // Snapshots may skip a state, so the test asks for ascending positions rather than all four
  // names. zero, two, three gives 0, 2, 3 and passes; zero, two, one, three gives 0, 2, 1, 3 and
  // fails. An unknown name gets 4, which cannot stand before the final three.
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

// Compares in two steps: first the direct encoder against the converted map form, in memory, then
// the document the server holds after a save.
TEST_F(WorkspaceSketchesTest, TheStoredDocumentIsTheRecordsMapFormFieldForField) {
  const RivuSketch base = sketch("sketch-doc", "Doc");
  // Fractions, negative values and a tiny 1e-9 are included because a conversion that rounds or
  // drops them would go unnoticed with whole numbers.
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
  // These leave fields such as the position unset, so default values go through the conversion as
  // well.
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
  // The order is part of the test: restored is saved right after the archived version, so a save
  // that merged into the old document would leave the archived time behind and fail the
  // comparison.
  for (const RivuSketch& version : {base, dark, restored}) {
    runTask(workspace->saveSketch(version));
    std::optional<Value> stored = storedSketch("sketch-doc");
    ASSERT_TRUE(stored);
    // Apart from the two fields the save itself adds, the document must match exactly, so an extra
    // or a missing field fails.
    stored->erase("updatedByAccountId");
    stored->erase("updatedAt");
    EXPECT_EQ(toValue(documentDataFromValue(version.toMap())), *stored) << version.name;
  }
}

// The live list reads stored documents straight from backend values; it must read every document
// as the record's own decode of the converted map does, failures included.
TEST(StoredSketchDecodeTest, ReadsEveryDocumentAsTheRecordDecodeOfItsConvertedMap) {
  using Map = BackendValue::Map;
  using List = BackendValue::List;
  // The valid starting point of the cases. Its coordinates include -0.0 and 1e300, since a lost
  // sign or a narrower number type would change them.
  const RivuSketch full{
      .creationState = "ready",
      .creationMessageId = "msg-1",
      .id = "sketch-doc",
      .projectId = "p",
      .name = "Doc",
      .theme = RivuSketchTheme::dark,
      .elements =
          {{.id = "m", .kind = RivuSketchElementKind::marker, .x = -0.0, .y = -2, .width = 0,
            .height = 40.25, .points = {{0, 0}, {-0.0, -1}, {1e-9, 1e300}},
            .markerStrength = RivuSketchMarkerStrength::bold},
           {.id = "t", .kind = RivuSketchElementKind::text, .x = 10, .y = 20, .text = "Héllo",
            .tone = RivuSketchTone::accent},
           {.id = "i", .kind = RivuSketchElementKind::icon, .tone = RivuSketchTone::secondary,
            .iconSet = "material", .iconName = "favorite", .iconCodePoint = 0xF030F,
            .iconFontFamily = "MaterialIcons", .iconFontPackage = "quilm"},
           {.id = "r", .kind = RivuSketchElementKind::roundedRectangle, .width = 90},
           {.id = "e", .kind = RivuSketchElementKind::ellipse,
            .markerStrength = RivuSketchMarkerStrength::fine},
           {.id = "a", .kind = RivuSketchElementKind::annotation, .text = "Note"},
           {.id = "s", .kind = RivuSketchElementKind::surface, .width = 400, .height = 300}},
      .createdAtIso8601 = "2027-01-01T00:00:00Z",
      .updatedAtIso8601 = "2027-01-02T00:00:00Z",
      .archivedAtIso8601 = "2027-01-03T00:00:00Z",
  };
  const DocumentData stored = RivuSketchDocument::dataOf(full);
  // Copies the valid document and replaces or adds one field, so a case differs from it only where
  // it says so.
  const auto with = [&stored](std::string_view key, BackendValue value) {
    DocumentData data = stored;
    data.insert_or_assign(std::string(key), std::move(value));
    return data;
  };
  const auto withElement = [&with](Map element) {
    return with("elements", List{BackendValue(Map{{"id", "first"}}), BackendValue(std::move(element))});
  };
  const auto withPoint = [&withElement](BackendValue point) {
    return withElement(Map{{"id", "m"}, {"points", List{std::move(point)}}});
  };
  const Instant time = Instant::fromMillisecondsSinceEpoch(1'800'000'000'000);
  const double infinity = std::numeric_limits<double>::infinity();
  // The largest 64-bit integer, 9223372036854775807, has no exact double form and rounds to
  // 9223372036854775808, so both decoders must convert it alike.
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // The cases give inputs without expected results: the reference decode below supplies them, so a
  // case may well be one that fails to decode.
  const std::vector<std::pair<std::string, DocumentData>> cases{
      {"every element kind and optional field", stored},
      {"nothing at all", DocumentData{}},
      {"optional fields null or empty",
       [&] {
         DocumentData d = with("archivedAtIso8601", BackendValue());
         d.insert_or_assign("creationState", BackendValue(""));
         d.insert_or_assign("creationMessageId", BackendValue::serverTimestamp());
         d.erase("theme");
         return d;
       }()},
      {"a number for a text", with("id", 5)},
      {"a list for a text", with("name", List{"a"})},
      {"bytes, a time and a place for texts",
       [&] {
         // Bytes, times and places are kinds of backend value that the reference path first
         // converts with toValue, while the direct path reads them as they are.
         DocumentData d = with("name", Bytes{"abc"});
         d.insert_or_assign("createdAtIso8601", BackendValue(time));
         d.insert_or_assign("updatedAtIso8601", BackendValue(GeoPoint{1, 2}));
         return d;
       }()},
      {"unknown and wrong-typed names", [&] {
         DocumentData d = with("theme", 3);
         d.insert_or_assign("elements", List{BackendValue(Map{{"id", "x"}, {"kind", "comet"},
                                                              {"tone", true},
                                                              {"markerStrength", Bytes{"x"}}})});
         return d;
       }()},
      {"elements not a list", with("elements", "strokes")},
      {"elements a map", with("elements", Map{{"id", "m"}})},
      {"elements a place", with("elements", GeoPoint{1, 2})},
      {"elements of other kinds, places and no id",
       with("elements", List{BackendValue(5), BackendValue("s"), BackendValue(List{}),
                             BackendValue(GeoPoint{1, 2}), BackendValue(Map{{"x", 4}}),
                             BackendValue(Map{{"id", ""}}), BackendValue()})},
      {"an element's id of the wrong kind", withElement(Map{{"id", 7}})},
      {"numbers as text, integers, booleans and times",
       withElement(Map{{"id", "m"}, {"x", "12.5"}, {"y", "abc"}, {"width", true},
                       {"height", largest}})},
      {"non-finite and huge numbers",
       withElement(Map{{"id", "m"}, {"x", infinity}, {"y", -infinity},
                       {"width", std::nan("")}, {"height", 1e308}})},
      {"negative zero", withElement(Map{{"id", "m"}, {"x", -0.0}, {"y", "-0.0"}})},
      {"a time and bytes as numbers",
       withElement(Map{{"id", "m"}, {"x", BackendValue(time)}, {"y", Bytes{std::string("\xd7\x6d\xf8")}}})},
      {"points not a list", withElement(Map{{"id", "m"}, {"points", 3}})},
      {"points of every kind",
       withElement(Map{{"id", "m"},
                       {"points", List{BackendValue(Map{{"x", "1"}, {"y", -0.0}}), BackendValue(3),
                                       BackendValue(GeoPoint{5, 6}), BackendValue(Map{}),
                                       BackendValue(Map{{"x", List{}}, {"y", largest}})}}})},
      {"a point's text of the wrong kind", withPoint(Map{{"x", Map{}}})},
      {"code points of every kind", with("elements", List{
           BackendValue(Map{{"id", "a"}, {"iconRivuPoint", 1e30}}),
           BackendValue(Map{{"id", "b"}, {"iconRivuPoint", -3.9}}),
           BackendValue(Map{{"id", "c"}, {"iconRivuPoint", "0x10"}}),
           BackendValue(Map{{"id", "d"}, {"iconRivuPoint", "abc"}}),
           BackendValue(Map{{"id", "e"}, {"iconRivuPoint", true}}),
           BackendValue(Map{{"id", "f"}, {"iconRivuPoint", "99999999999999999999"}})})},
      {"a non-finite code point", withElement(Map{{"id", "m"}, {"iconRivuPoint", infinity}})},
      {"an empty font family", withElement(Map{{"id", "m"}, {"iconFontFamily", ""},
                                               {"iconFontPackage", 4}})},
  };
  struct Outcome {
    std::optional<RivuSketch> sketch;
    // The map form tells -0.0 from 0.0, which equality does not; or the failure.
    std::string form;
  };
  // Turns a decode into something comparable. A thrown Error becomes its code and message, so two
  // decoders that both refuse a document must refuse it for the same reason; an exception of
  // another type is not caught here and fails the test.
  const auto outcome = [](const std::function<RivuSketch()>& decode) {
    try {
      RivuSketch sketch = decode();
      // Taken before the sketch is moved into the outcome, as the moved-from record could not be
      // relied on.
      std::string form = sketch.toMap().dump();
      return Outcome{std::move(sketch), std::move(form)};
    } catch (const Error& error) {
      return Outcome{std::nullopt, "failed " + error.code() + ": " + error.message()};
    }
  };
  for (const auto& [name, data] : cases) {
    // The reference goes through the converted map, the direct decode through sketchOf. When both
    // fail, the two sketches are nullopt and equal, and the forms decide.
    const Outcome expected = outcome([&data] { return RivuSketch::fromMap(toValue(data)); });
    const Outcome direct = outcome([&data] { return RivuSketchDocument::sketchOf(data); });
    EXPECT_EQ(direct.form, expected.form) << name;
    EXPECT_TRUE(direct.sketch == expected.sketch) << name;
  }
}

// An empty id counts as missing. Both operations must refuse it, and the lookup at the end shows
// that the sketch whose project id was cleared did not land in the fixture's project either.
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

// The deletion is started between two saves that are not awaited, so a save may finish before or
// after the marker is written. The test accepts both results for a save but only one final state:
// no sketch document, a marker and an emptied outbox.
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
    // The task becomes a future so its failure can be looked at: hasError() tells a refused save
    // from one that landed, and result() throws the stored error for the matcher.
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
  // The refused save must also leave the queue; otherwise the sketch would go on counting as
  // having a save pending.
  EXPECT_FALSE(workspace->sketches().hasPendingSketchSave(projectId, "sketch-flow"));
  runTask(workspace->saveSketch(sketch("sketch-next", "Next")));
  EXPECT_TRUE(storedSketch("sketch-next"));
}

// Both calls use the client's document store, where access rules apply even to the account that
// saved the sketch. Markers and removals therefore have to come from the server side, as the
// trusted helpers do elsewhere in these tests.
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

// The order for each list is that outboxes of sketches that left are retired first and the list is
// emitted afterwards. That is why the outbox sizes are read without another wait once a list has
// arrived.
TEST_F(WorkspaceSketchesTest, TheListFollowsTheServerAndRetiresTheOutboxesOfSketchesThatLeft) {
  // Outboxes of a sketch deleted while the app was away, and of two live ones.
  queueOutboxMessage("sketch-gone");
  // A marker without a sketch document, stored past the access rules: the state a deletion made
  // elsewhere leaves behind.
  storeTrusted(markerPath("sketch-gone"), Value{{"sketchId", "sketch-gone"}});
  runTask(workspace->saveSketch(sketch("sketch-old", "Old")));
  // Gives the two sketches different times, so that the expected order, newest first, does not
  // hang on a tie.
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
  // A list may be emitted more than once, so the wait is for the shrunken list, not simply for the
  // next one.
  ASSERT_TRUE(spinUntil([&] { return lists.back().size() == 1; }));
  EXPECT_THAT(lists.back(), ElementsAre("sketch-new"));
  EXPECT_EQ(outboxSize("sketch-old"), 0U);
  EXPECT_EQ(outboxSize("sketch-new"), 1U);
  // Retired for good: a message queued again is not kept.
  queueOutboxMessage("sketch-old");
  EXPECT_EQ(outboxSize("sketch-old"), 0U);
  listening.cancel();
}

// The sketch is saved as a member first; then the client signs in as another account, and the same
// backend object acts for that one.
TEST_F(WorkspaceSketchesTest, OutsideTheProjectNobodyReadsOrDeletesItsSketches) {
  runTask(workspace->saveSketch(sketch("sketch-1", "Flow")));
  signInByCode("mallory@example.com", "outsider");
  Value payload{
      {"organizationId", organizationId}, {"projectId", projectId}, {"sketchId", "sketch-1"}};
  EXPECT_THAT(backend->services().functions->call("deleteProjectSketch", payload),
              FailsWithCode("permission-denied"));
  // Asks the server explicitly, because a copy in the client's cache could otherwise answer
  // without the access rules being applied.
  EXPECT_THAT(
      backend->services().documents->get(DocumentReference(sketchPath("sketch-1")), Source::Server),
      FailsWithCode("permission-denied"));
  // Trusted reads still work after the change of account and show that the refused deletion
  // neither removed the sketch nor left a marker.
  EXPECT_TRUE(storedSketch("sketch-1"));
  EXPECT_FALSE(server->documents()->readTrusted(markerPath("sketch-1")).data);
}

}  // namespace
// An unopened sketch still gets its conversation id and aliases, as they follow from the project
// and sketch ids, but no conversation record. Once one has been opened and its document is in the
// client's cache, the record is returned as well.
TEST_F(WorkspaceSketchesTest, ASketchsConversationIsFoundWithoutOpeningIt) {
  const auto unopened = runTask(workspace->resolveSketchConversation(projectId, "s2"));
  EXPECT_EQ(unopened.conversationId, "sketch::" + projectId + "::s2");
  EXPECT_EQ(unopened.aliases, RivuSketchConversationIdentity::aliases("s2"));
  EXPECT_EQ(unopened.conversation, std::nullopt);

  // Opened under the id sketch-s1, while the lookup later returns the record as
  // sketch::project::s1, so the two forms must lead to the same conversation.
  runTask(workspace->conversations().openWorkspaceConversation({.conversationId = "sketch-s1",
                                                                .organizationId = organizationId,
                                                                .projectId = projectId,
                                                                .sketchId = "s1"}));
  // As a screen that has shown the conversation: its document is in the client's cache.
  const auto lower = std::make_shared<RivuProjectConversationGatewayImpl>(
      backend, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry));
  Stream<std::optional<RivuProjectConversation>> records =
      lower->observeProjectConversation("sketch-s1", organizationId, projectId);
  // The stream may emit an empty record before the document arrives, and only a present one shows
  // that it has been loaded.
  std::function<bool(const std::optional<RivuProjectConversation>&)> present =
      [](const std::optional<RivuProjectConversation>& record) { return record.has_value(); };
  runTask(records.firstWhere(std::move(present)));
  const auto opened = runTask(workspace->resolveSketchConversation(projectId, "s1"));
  ASSERT_TRUE(opened.conversation);
  EXPECT_EQ(opened.conversation->id, "sketch::" + projectId + "::s1");
  // The task is run inside the lambda so that the error is thrown where ThrowsCode can catch it.
  // An empty sketch id is refused instead of giving a conversation id without a sketch part.
  EXPECT_THAT([&] { runTask(workspace->resolveSketchConversation(projectId, "")); },
              ThrowsCode("invalid_argument", "Sketch and project IDs are required."));
}

}  // namespace trevix::test
