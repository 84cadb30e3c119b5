// The workspace document of the client cache in a temporary preferences file: merges, project
// selection, the cached ticket boards, sign-out, and the one write chain that it shares with the
// conversation outboxes.

#include "gateway/workspace/rivu_client_cache.h"

#include "gateway/workspace/client_cache_fixture.h"
#include "gateway/workspace/rivu_cache_values.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Spelled out here so that tests can seed and inspect the raw preference without going through the
// cache.
constexpr const char* kCacheKey = "trevix_rivu_workspace_cache_v1";

// Tests compare two views of the same data: what the cache answers at once from its own state, and
// what a reopened store finds in the file.
class RivuClientCacheTest : public ClientCachePreferencesTest {
 protected:
  // The stored document as it reached the file; null when absent.
  Value storedDocument() const {
    // Opens the file again instead of asking the live store, so a value that never left memory
    // would not be found.
    const auto text = reopen()->getString(kCacheKey);
    return text ? parseJson(*text) : Value();
  }

  static Value board(const std::string& marker) { return Value{{"marker", marker}}; }

  // Returns the project ids in stored order. The board tests depend on this order, because it
  // records which project was saved last.
  static std::vector<std::string> boardProjects(const Value& document) {
    std::vector<std::string> ids;
    for (const auto& [id, board] : document.at("ticketBoards").at("projects").items()) {
      ids.push_back(id);
    }
    return ids;
  }

  // The base class is constructed before this initialiser runs, so its preferences can be handed
  // to the cache.
  std::shared_ptr<RivuClientCache> cache = RivuClientCache::create(preferences);
};

TEST_F(RivuClientCacheTest, NothingIsAvailableBeforeTheFirstRead) {
  seedString(kCacheKey, R"({"selectedProjectId":"p1"})");
  // The file already has content, but the synchronous readers answer only from what an earlier
  // read() has loaded.
  EXPECT_EQ(cache->readAvailable(), std::nullopt);
  EXPECT_EQ(cache->readTicketBoardAvailable("alice", "p1"), std::nullopt);

  EXPECT_THAT(runTask(cache->read()), Optional(Value{{"selectedProjectId", "p1"}}));
  EXPECT_THAT(cache->readAvailable(), Optional(Value{{"selectedProjectId", "p1"}}));
}

TEST_F(RivuClientCacheTest, UnreadableOrForeignContentReadsAsEmptyAndOtherKeysStay) {
  // Covers an empty text, broken JSON, and valid JSON whose top level is not an object. All of
  // them have to count as no document.
  const std::vector<std::string> unreadable = {"", "{not json", "[1,2]", "\"text\"", "42", "null"};
  for (const std::string& content : unreadable) {
    SCOPED_TRACE(content);
    // A new in-memory store for each case, so that no content or cached state carries over from
    // the one before.
    auto store = EmbeddedPreferencesStore::create(":memory:");
    runTask(store->load());
    ASSERT_TRUE(runTask(store->setString(kCacheKey, content)));
    ASSERT_TRUE(runTask(store->setString("composer_other_v1", "kept")));
    auto local = RivuClientCache::create(store);

    // Bad content is reported as absent and not as an error, so a damaged cache does not stop the
    // caller.
    EXPECT_EQ(runTask(local->read()), std::nullopt);
    EXPECT_EQ(local->readAvailable(), std::nullopt);
    EXPECT_EQ(local->readTicketBoardAvailable("alice", "p1"), std::nullopt);

    // The next merge starts from an empty document and touches nothing else.
    runTask(local->merge(Value{{"tickets", Value::array()}}));
    EXPECT_EQ(parseJson(*store->getString(kCacheKey)), (Value{{"tickets", Value::array()}}));
    EXPECT_EQ(store->getString("composer_other_v1"), "kept");
  }
}

TEST_F(RivuClientCacheTest, MergePutsKeysOverTheDocumentOnlyForTheSelectedProject) {
  runTask(cache->merge(Value{{"selectedProjectId", "p1"}, {"composerDrafts", {{"a", 1}}}}));
  // The null is stored as a value and does not remove the key. The third argument-free key,
  // selectedProjectId, is not in the patch and so stays as it was.
  runTask(cache->merge(Value{{"composerDrafts", nullptr}, {"tickets", {1, 2}}}, "p1"));
  EXPECT_EQ(storedDocument(),
            (Value{{"selectedProjectId", "p1"}, {"composerDrafts", nullptr}, {"tickets", {1, 2}}}));

  // Written for a project that is no longer selected: nothing changes.
  runTask(cache->merge(Value{{"tickets", Value::array()}}, "p2"));
  EXPECT_EQ(storedDocument().at("tickets"), (Value{1, 2}));

  // The patch has to be an object; a list has no keys to merge and is refused.
  EXPECT_THAT(cache->merge(Value::array()), FailsWithCode("invalid_argument"));
}

TEST_F(RivuClientCacheTest, SelectingAProjectResetsItsScopedKeysAndKeepsTheOthers) {
  // Seeds project-scoped keys with values that differ from their reset state, next to two keys
  // that have to survive the switch.
  runTask(cache->merge(Value{{"selectedProjectId", "p1"},
                             {"project", {{"id", "p1"}}},
                             {"tickets", {1}},
                             {"ticketBoardHasSnapshot", true},
                             {"selectedSurface", "preview"},
                             {"composerDrafts", {{"draft", "text"}}},
                             {"projects", {{{"id", "p1"}}}}}));
  runTask(cache->selectProject("p2"));

  const Value document = storedDocument();
  EXPECT_EQ(document.at("selectedProjectId"), "p2");
  EXPECT_EQ(document.at("composerDrafts"), (Value{{"draft", "text"}}));
  EXPECT_EQ(document.at("projects"), (Value{{{"id", "p1"}}}));
  // The reset writes null and does not drop the key; at() would fail on a missing one. activeJob
  // and selectedConversation were not seeded, so the switch adds them.
  for (const char* key : {"project", "activeJob", "selectedConversation"}) {
    EXPECT_TRUE(document.at(key).is_null()) << key;
  }
  // Only tickets had content before. The others have to be created as empty lists, so readers find
  // the same shape for any newly selected project.
  for (const char* key : {"epics", "tickets", "messages", "conversationFeedEntries",
                          "pendingConversationInputs", "jobs", "reviewItems", "sketches"}) {
    EXPECT_EQ(document.at(key), Value::array()) << key;
  }
  EXPECT_EQ(document.at("ticketBoardEntries"), Value::object());
  EXPECT_EQ(document.at("ticketBoardHasSnapshot"), false);
  EXPECT_EQ(document.at("selectedSurface"), "rivu");
  EXPECT_EQ(document.at("selectedConversationId"), "");
}

TEST_F(RivuClientCacheTest, BoardsKeepTheTwelveMostRecentlySavedProjects) {
  runTask(cache->merge(Value{{"selectedProjectId", "p1"}}));
  // Thirteen saves against a limit of twelve: p1 is the oldest and is dropped when p13 arrives.
  for (int project = 1; project <= 13; ++project) {
    const std::string id = "p" + std::to_string(project);
    runTask(cache->saveTicketBoard("alice", id, board(id)));
  }
  std::vector<std::string> expected;
  for (int project = 2; project <= 13; ++project) expected.push_back("p" + std::to_string(project));
  // The order is that of saving, not of the names; sorted as text, p10 would come before p2.
  EXPECT_EQ(boardProjects(storedDocument()), expected);
  EXPECT_EQ(cache->readTicketBoardAvailable("alice", "p1"), std::nullopt);
  EXPECT_THAT(cache->readTicketBoardAvailable("alice", "p13"), Optional(board("p13")));
  // The board exists, but it belongs to alice, so another account gets nothing.
  EXPECT_EQ(cache->readTicketBoardAvailable("bob", "p13"), std::nullopt);

  // Saving the oldest again makes it the newest, with its new content.
  runTask(cache->saveTicketBoard("alice", "p2", board("again")));
  // The list was p2 to p13. Saving p2 again moves it from the front to the end, which gives p3 to
  // p13 and then p2, still twelve entries.
  expected.erase(expected.begin());
  expected.push_back("p2");
  EXPECT_EQ(boardProjects(storedDocument()), expected);
  EXPECT_THAT(cache->readTicketBoardAvailable("alice", "p2"), Optional(board("again")));
  EXPECT_EQ(storedDocument().at("selectedProjectId"), "p1");
}

// The document holds one account id for all boards together. A save for bob therefore cannot keep
// alice's p1 and p2 beside p3.
TEST_F(RivuClientCacheTest, ABoardOfAnotherAccountReplacesEveryBoard) {
  runTask(cache->saveTicketBoard("alice", "p1", board("a1")));
  runTask(cache->saveTicketBoard("alice", "p2", board("a2")));
  runTask(cache->saveTicketBoard("bob", "p3", board("b3")));

  EXPECT_EQ(storedDocument().at("ticketBoards"),
            (Value{{"accountId", "bob"}, {"projects", {{"p3", board("b3")}}}}));
  EXPECT_EQ(cache->readTicketBoardAvailable("alice", "p1"), std::nullopt);
  EXPECT_THAT(cache->readTicketBoardAvailable("bob", "p3"), Optional(board("b3")));
}

TEST_F(RivuClientCacheTest, ClearDropsBoardSavesQueuedBeforeIt) {
  runTask(cache->merge(Value{{"selectedProjectId", "p1"}}));
  // Neither is awaited before the other starts: the save is still queued when clear() comes.
  QCoro::Task<void> saving = cache->saveTicketBoard("alice", "p1", board("late"));
  QCoro::Task<void> clearing = cache->clear();
  // The dropped save still completes normally, so its caller sees no error from the sign-out.
  runTask(std::move(saving));
  runTask(std::move(clearing));

  // A late save would have written the key again after the clear, leaving a signed-out account's
  // board on disk.
  EXPECT_FALSE(reopen()->containsKey(kCacheKey));
  EXPECT_EQ(cache->readAvailable(), std::nullopt);

  // A save made after the sign-out lands again.
  runTask(cache->saveTicketBoard("bob", "p9", board("new")));
  EXPECT_THAT(cache->readTicketBoardAvailable("bob", "p9"), Optional(board("new")));
}

TEST_F(RivuClientCacheTest, ClearRunsAfterTheWritesQueuedBeforeIt) {
  // The three tasks start as they are created, so their order in the chain is fixed before the
  // first runTask. Awaiting them one at a time at creation would not test the queue.
  QCoro::Task<void> merging = cache->merge(Value{{"selectedProjectId", "p1"}});
  QCoro::Task<void> selecting = cache->selectProject("p2");
  QCoro::Task<void> clearing = cache->clear();
  runTask(std::move(merging));
  runTask(std::move(selecting));
  runTask(std::move(clearing));
  EXPECT_FALSE(reopen()->containsKey(kCacheKey));
}

TEST_F(RivuClientCacheTest, CacheAndOutboxWritesNeverInterleave) {
  // Wraps the real store and logs the start and the end of each write, which makes overlapping
  // writes visible.
  auto recording = std::make_shared<RecordingPreferences>(preferences);
  auto chained = RivuClientCache::create(recording);
  const std::string outbox = RivuClientCache::conversationOutboxKey("alice", "project-p1", "p1");
  RivuConversationFeedEntry entry{.id = "m1", .author = RivuMessageAuthor::user, .body = "Hi"};

  // Started together, in this order; each write takes several turns of the loop.
  std::vector<QCoro::Task<void>> writes;
  writes.push_back(chained->merge(Value{{"selectedProjectId", "p1"}}));
  writes.push_back(chained->saveConversationOutboxEntry("alice", "project-p1", entry, "p1"));
  writes.push_back(chained->saveTicketBoard("alice", "p1", board("b")));
  writes.push_back(chained->removeConversationOutboxEntries("alice", "project-p1", {"m1"}, "p1"));
  writes.push_back(chained->retireSketchOutbox("alice", "p1", "s1"));
  writes.push_back(chained->selectProject("p2"));
  for (auto& write : writes) runTask(std::move(write));

  const std::string sketch =
      RivuClientCache::conversationOutboxKey("alice", "sketch::p1::s1", "p1");
  // Each start is followed directly by its own end, so no two writes overlap. Six calls give seven
  // pairs, because retiring a sketch outbox writes twice: first the retired mark, then the outbox
  // itself.
  EXPECT_THAT(recording->log,
              ElementsAre("start " + std::string(kCacheKey), "end " + std::string(kCacheKey),
                          "start " + outbox, "end " + outbox, "start " + std::string(kCacheKey),
                          "end " + std::string(kCacheKey), "start " + outbox, "end " + outbox,
                          "start " + sketch + ":retired", "end " + sketch + ":retired",
                          "start " + sketch, "end " + sketch, "start " + std::string(kCacheKey),
                          "end " + std::string(kCacheKey)));
  // Removing m1, the only entry, removes the whole key and does not leave an empty list behind.
  EXPECT_FALSE(reopen()->containsKey(outbox));
  EXPECT_EQ(storedDocument().at("selectedProjectId"), "p2");
  // Selecting p2 resets the project-scoped keys but keeps the cached boards, so p1's board can
  // still be shown.
  EXPECT_THAT(chained->readTicketBoardAvailable("alice", "p1"), Optional(board("b")));
}

TEST_F(RivuClientCacheTest, AFailedWriteFailsOnlyItselfAndTheChainGoesOn) {
  auto recording = std::make_shared<RecordingPreferences>(preferences);
  // Makes writes to the workspace key fail while the outbox keys still work, so the two queued
  // operations end differently.
  recording->refused.insert(kCacheKey);
  auto chained = RivuClientCache::create(recording);
  RivuConversationFeedEntry entry{.id = "m1", .author = RivuMessageAuthor::user, .body = "Hi"};

  QCoro::Task<void> merging = chained->merge(Value{{"selectedProjectId", "p1"}});
  // Queued before the failing merge has been awaited, so it has to get through a chain whose
  // previous step failed.
  QCoro::Task<void> saving = chained->saveConversationOutboxEntry("alice", "c1", entry, "p1");
  EXPECT_THAT(std::move(merging), FailsWithCode("preferences_write_failed",
                                                "Trevix Rivu could not save the workspace cache."));
  runTask(std::move(saving));
  // The entry is there although the write before it was refused: the error goes to merge's caller
  // and not to the next in line.
  EXPECT_EQ(runTask(chained->readConversationOutbox("alice", "c1", "p1")).size(), 1U);
}

// Decoders the providers pass: a map's "id".
std::string idOf(const Value& map) {
  // A map without an id decodes to an empty text.
  return map.value("id", "");
}

TEST(RivuCacheValuesTest, MapListDecodesOnlyTheMapsOfAList) {
  EXPECT_TRUE(RivuCacheValues::mapList(Value(), idOf).empty());
  // Of the four elements, the text and the number are skipped and the two maps are decoded in
  // their order, giving a and b.
  EXPECT_EQ(RivuCacheValues::mapList(Value{{{"id", "a"}}, "text", 3, {{"id", "b"}}}, idOf),
            (std::vector<std::string>{"a", "b"}));
  // Null counts as an empty list, but any other value that is not a list is refused, as this text
  // and the map below show.
  EXPECT_THAT([] { RivuCacheValues::mapList(Value("text"), idOf); },
              ThrowsCode("invalid_record", "expected list at cache"));
  EXPECT_THAT(
      [] {
        RivuCacheValues::mapList(Value{{"id", "a"}}, idOf);
      },
      ThrowsCode("invalid_record"));

  EXPECT_EQ(RivuCacheValues::mapValue(Value{{"id", "a"}}, idOf), "a");
  // mapValue is more lenient than mapList: a value of the wrong kind gives no result and no
  // exception.
  EXPECT_EQ(RivuCacheValues::mapValue(Value::array({"a"}), idOf), std::nullopt);
  EXPECT_EQ(RivuCacheValues::mapValue(Value(), idOf), std::nullopt);
}

}  // namespace
}  // namespace trevix::test
