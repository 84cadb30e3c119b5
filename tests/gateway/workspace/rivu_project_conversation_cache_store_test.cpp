// The warm conversation cache in a temporary preferences file: entries and the per-account
// index, transcripts never kept, records that do not belong dropped, and failures logged
// instead of thrown.

#include "gateway/workspace/rivu_project_conversation_cache_store.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/value.h"
#include "gateway/workspace/client_cache_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kCacheAccount = "alice";

// Leaves the id as given, blanks included, because trimming is the store's job. Without a
// conversation the pointer is null, and such a record must read back with a null pointer too.
RivuProjectConversationCache record(const std::string& projectId, const std::string& name,
                                    std::shared_ptr<const RivuConversation> conversation = {}) {
  return RivuProjectConversationCache{
      .project = RivuProject{.id = projectId, .name = name},
      .conversation = std::move(conversation),
      .lastUserMessageAtIso8601 = "2026-03-01T10:00:00.000Z",
      .cachedAtIso8601 = "2026-03-01T10:05:00.000Z",
  };
}

class RivuProjectConversationCacheStoreTest : public ClientCachePreferencesTest {
 protected:
  std::map<std::string, std::string> readNames(const std::string& account = kCacheAccount) {
    std::map<std::string, std::string> names;
    for (const auto& [id, cache] : runTask(store.readAll(account))) names[id] = cache.project.name;
    return names;
  }
  // Reads the stored list afresh from the file; a missing list comes out as an empty vector, so an
  // empty result does not tell the two apart.
  std::vector<std::string> index() const {
    return reopen()
        ->getStringList(RivuProjectConversationCacheStore::indexKey(kCacheAccount))
        .value_or(std::vector<std::string>{});
  }
  static std::string entryKey(const std::string& projectId) {
    return RivuProjectConversationCacheStore::cacheKey(kCacheAccount, projectId);
  }

  // These four depend on declaration order: the log is built from the clock and the sink, and the
  // store from the log, so each has to be declared before its user.
  ManualClock clock;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink};
  RivuProjectConversationCacheStore store{preferences, log};
};

TEST_F(RivuProjectConversationCacheStoreTest, WritingAgainKeepsOneIndexEntryAndTheNewRecord) {
  EXPECT_EQ(entryKey("p1"), "trevix-code-warm-cache:alice:p1");
  EXPECT_EQ(RivuProjectConversationCacheStore::indexKey("alice"),
            "trevix-code-warm-cache-index:alice");

  auto conversation = std::make_shared<const RivuConversation>(
      RivuConversation{.id = "c1", .projectId = "p2", .title = "Main Chat"});
  runTask(store.write(kCacheAccount, record("p2", "Second", conversation)));
  // The padded account must land in alice's index, otherwise p1 would be missing from the list
  // checked below.
  runTask(store.write(" alice ", record("p1", "First")));
  runTask(store.write(kCacheAccount, record("p2", "Second, renamed", conversation)));

  // The index keeps the order of first writes: p2, p1, p2 leaves p2 in front, neither repeated nor
  // moved to the end.
  EXPECT_THAT(index(), ElementsAre("p2", "p1"));
  EXPECT_EQ(readNames(),
            (std::map<std::string, std::string>{{"p1", "First"}, {"p2", "Second, renamed"}}));
  const auto caches = runTask(store.readAll(" alice"));
  ASSERT_NE(caches.at("p2").conversation, nullptr);
  EXPECT_EQ(caches.at("p2").conversation->id, "c1");
  EXPECT_EQ(caches.at("p2").lastUserMessageAtIso8601, "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(caches.at("p1").conversation, nullptr);
  EXPECT_THAT(readNames("bob"), IsEmpty());
}

TEST_F(RivuProjectConversationCacheStoreTest, AnEntryWithATranscriptIsReadWithoutItAndRewritten) {
  // Planted directly in the file, with its index, because write() keeps no transcripts and so
  // could not produce such an entry.
  Value older = record("p1", "First").toMap();
  older["messages"] = Value::array({Value{{"id", "m1"}}});
  older["feedEntries"] = Value::array({Value{{"id", "f1"}}});
  seedString(entryKey("p1"), toJson(older));
  ASSERT_TRUE(runTask(
      reopen()->setStringList(RivuProjectConversationCacheStore::indexKey(kCacheAccount), {"p1"})));

  // This read is what triggers the rewrite, so it has to come before the stored text is inspected.
  EXPECT_EQ(readNames(), (std::map<std::string, std::string>{{"p1", "First"}}));
  const Value stored = parseJson(*reopen()->getString(entryKey("p1")));
  EXPECT_FALSE(stored.contains("messages"));
  EXPECT_FALSE(stored.contains("feedEntries"));
  EXPECT_EQ(stored.at("schemaVersion"), 3);
  EXPECT_EQ(stored.at("project").at("name"), "First");
}

TEST_F(RivuProjectConversationCacheStoreTest, IndexedProjectsWithoutTheirOwnEntryYieldNothing) {
  runTask(store.write(kCacheAccount, record("p1", "First")));
  // "p2" is indexed but has no entry; "p3"'s entry holds another project; "p4"'s is no object.
  seedString(entryKey("p3"), toJson(record("p1", "Impostor").toMap()));
  // Valid JSON of the wrong kind costs only this entry, whereas text that does not parse, as in
  // "{broken" further down, empties the whole answer.
  seedString(entryKey("p4"), "[1]");
  ASSERT_TRUE(runTask(reopen()->setStringList(RivuProjectConversationCacheStore::indexKey(kCacheAccount),
                                              {"p1", "p2", "p3", "p4"})));
  EXPECT_EQ(readNames(), (std::map<std::string, std::string>{{"p1", "First"}}));
  // A mismatch between index and entries is dropped without a log line, in contrast to a read that
  // fails outright.
  EXPECT_TRUE(sink->entries().empty());
}

TEST_F(RivuProjectConversationCacheStoreTest, BlankIdsStoreNothing) {
  runTask(store.write("  ", record("p1", "First")));
  runTask(store.write(kCacheAccount, record(" ", "Nameless")));
  // The text is a common prefix of entry keys and index keys, so one query shows that neither kind
  // was stored.
  EXPECT_TRUE(reopen()->keys("trevix-code-warm-cache").empty());
  EXPECT_THAT(readNames(" "), IsEmpty());
}

TEST_F(RivuProjectConversationCacheStoreTest, OneUnreadableEntryEmptiesTheAnswerAndIsLogged) {
  const std::vector<std::string> unreadable = {"{broken", "not-text"};
  for (const std::string& damage : unreadable) {
    SCOPED_TRACE(damage);
    // Rewriting both records at the start of a round also repairs the p2 entry that the previous
    // round damaged.
    runTask(store.write(kCacheAccount, record("p1", "First")));
    runTask(store.write(kCacheAccount, record("p2", "Second")));
    // "not-text" is a label, not stored text: it selects a boolean under the key, so the failure
    // comes from the value's type instead of from parsing.
    if (damage == "not-text") {
      ASSERT_TRUE(runTask(preferences->setBool(entryKey("p2"), true)));
    } else {
      ASSERT_TRUE(runTask(preferences->setString(entryKey("p2"), damage)));
    }
    // Clearing the sink makes the count of one belong to this round, and moving the clock by a
    // whole log window keeps the previous round's equally worded entry outside it.
    sink->clear();
    clock.advance(DebugLog::kDefaultWindow);

    EXPECT_THAT(readNames(), IsEmpty());
    ASSERT_EQ(sink->entries().size(), 1U);
    EXPECT_THAT(sink->entries().front().text,
                HasSubstr("Trevix Rivu could not read the project warm cache: "));
    // Nothing was removed: the undamaged entry is still there.
    EXPECT_TRUE(reopen()->containsKey(entryKey("p1")));
  }
}

TEST_F(RivuProjectConversationCacheStoreTest, RemoveTrimsTheIdsAsWriteDoes) {
  runTask(store.write(kCacheAccount, record("p1", "First")));
  runTask(store.write(kCacheAccount, record("p2", "Second")));

  runTask(store.remove(" alice ", " p1 "));
  EXPECT_THAT(index(), ElementsAre("p2"));
  EXPECT_FALSE(reopen()->containsKey(entryKey("p1")));
  EXPECT_EQ(readNames(), (std::map<std::string, std::string>{{"p2", "Second"}}));

  // Removing what is not there changes nothing.
  runTask(store.remove(kCacheAccount, "p9"));
  runTask(store.remove(kCacheAccount, "  "));
  EXPECT_THAT(index(), ElementsAre("p2"));
  EXPECT_TRUE(sink->entries().empty());
}

TEST_F(RivuProjectConversationCacheStoreTest, AnIdWithBlanksIsReadBackUnderItsTrimmedForm) {
  // The index says "p3" though the record was given " p3 "; the check that drops an entry holding
  // another project must not mistake this one for foreign.
  runTask(store.write(kCacheAccount, record(" p3 ", "Padded")));

  EXPECT_THAT(index(), ElementsAre("p3"));
  EXPECT_EQ(readNames(), (std::map<std::string, std::string>{{"p3", "Padded"}}));
  runTask(store.remove(kCacheAccount, "p3"));
  EXPECT_THAT(readNames(), IsEmpty());
}

TEST_F(RivuProjectConversationCacheStoreTest, AFailedWriteIsLoggedNotThrown) {
  auto recording = std::make_shared<RecordingPreferences>(preferences);
  // Refusing just the entry key leaves the index key writable, so the empty index below shows that
  // a failed entry write stops the index from being updated.
  recording->refused.insert(entryKey("p1"));
  const RivuProjectConversationCacheStore failing(recording, log);
  runTask(failing.write(kCacheAccount, record("p1", "First")));
  ASSERT_EQ(sink->entries().size(), 1U);
  EXPECT_THAT(sink->entries().front().text,
              HasSubstr("Trevix Rivu could not write the project warm cache: "));
  EXPECT_THAT(index(), IsEmpty());
}

}  // namespace
}  // namespace trevix::test
