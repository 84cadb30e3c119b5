/*
 * Exercises the way a ConversationState is written to a cached Value and read back. encode keeps
 * the unacknowledged inputs, decode rebuilds a state for one project from such a Value, and
 * decodeOrEmpty wraps decode so that a failure ends in an empty state and a log line. Apart from
 * the round trip, the tests build the cache by hand, which lets them cover older layouts and
 * broken records. The flag passed to decode separates a live start (false), which still has to
 * synchronize, from a snapshot (true), which is shown as loaded.
 */
#include "chat/conversation/conversation_cache.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/value.h"
#include "chat_test_entries.h"
#include "shell/adapters/chat_context_adapter.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::chatEntryIds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An input of this device the backend has not acknowledged.
Value cacheInput(const std::string& id, const std::string& createdAt) {
  return test::chatLocalEntry(id, createdAt, {{"dispatchState", "queued"}}).toMap();
}

class ConversationCacheTest : public ::testing::Test {
 protected:
  // Shared by encode and decode, so a restored state belongs to the same account as the saved one.
  std::shared_ptr<ChatContext> context =
      std::make_shared<ChatContextAdapter>(ChatContextAdapter::Parts{.accountId = "account-1"});
};

TEST_F(ConversationCacheTest, EncodedInputsComeBackAndOutboxRowsAreNotDuplicated) {
  // Three entries, of which one should survive: client-message-2 is named below as an outbox row,
  // and "acknowledged" carries a sort key and an entry key from the backend, so it is not a
  // pending input.
  const ConversationState state(
      context, {.selectedProjectId = "p1",
                .selectedConversationId = "project-p1",
                .feedEntries = {RivuConversationFeedEntry::fromMap(
                                    cacheInput("client-message-1", "2026-01-01T10:00:00Z")),
                                RivuConversationFeedEntry::fromMap(
                                    cacheInput("client-message-2", "2026-01-01T10:00:01Z")),
                                test::chatFeedEntry("acknowledged", "s1", "2026-01-01T09:00:00Z",
                                                    "message", {{"entryKey", "k1"}})},
                .selectedConversation = RivuConversation{.id = "project-p1", .projectId = "p1"}});

  // The set names the ids the outbox already stores. Writing them here too would bring the same
  // message back twice after a restart.
  const Value part = ConversationCache::encode(state, {"client-message-2"});
  EXPECT_EQ(part["pendingConversationInputs"].size(), 1U);
  // The older list keys are written as empty arrays. decode still reads conversationFeedEntries,
  // so content left there would be picked up again.
  EXPECT_EQ(part["conversationFeedEntries"], Value::array());
  EXPECT_EQ(part["messages"], Value::array());

  const auto restored = ConversationCache::decode(part, context, false, "p1");
  EXPECT_EQ(restored.selectedConversationId(), "project-p1");
  EXPECT_THAT(chatEntryIds(restored.feedEntries()), ElementsAre("client-message-1"));
  EXPECT_EQ(restored.selectedConversation()->id, "project-p1");
  // The cache holds pending inputs but no acknowledged history, so a live restore has to report
  // that more can be loaded and that synchronization is still under way.
  EXPECT_TRUE(restored.hasMoreMessages());
  EXPECT_TRUE(restored.isSynchronizing());
  EXPECT_EQ(restored.syncStatus(), SyncStatus::connecting);
}

// An empty expectedConversation means that decode must drop the cached selection.
struct CacheSelectionCase {
  const char* name;
  Value cache;
  std::string expectedConversation;
};

// WithParamInterface is used instead of TestWithParam because the fixture already derives from
// testing::Test, and a second Test base would make the class ambiguous.
class ConversationCacheSelectionTest : public ConversationCacheTest,
                                       public ::testing::WithParamInterface<CacheSelectionCase> {};

TEST_P(ConversationCacheSelectionTest, KeepsOnlyConversationsOfTheProject) {
  EXPECT_EQ(ConversationCache::decode(GetParam().cache, context, false, "p1")
                .selectedConversationId(),
            GetParam().expectedConversation);
}

// Every case decodes for p1. "ticket::p2::t1" names another project and is dropped, while "
// ticket::p1::t1 " is kept after its spaces are trimmed. "ticket-t1-run" is kept as written and
// not turned into the newer "::" form. When selectedConversationId is absent, the id comes from
// the selectedConversation record, here c9. An id that matches none of these, such as "other",
// gives an empty selection.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversationCacheSelectionTest,
    ::testing::Values(
        CacheSelectionCase{"TicketOfAnotherProject",
                           {{"selectedConversationId", "ticket::p2::t1"},
                            {"tickets", {{{"id", "t1"}, {"projectId", "p2"}}}}},
                           ""},
        CacheSelectionCase{"TicketOfTheProject",
                           {{"selectedConversationId", " ticket::p1::t1 "},
                            {"tickets", {{{"id", "t1"}, {"projectId", "p1"}}}}},
                           "ticket::p1::t1"},
        CacheSelectionCase{"LegacyTicketPrefix",
                           {{"selectedConversationId", "ticket-t1-run"},
                            {"tickets", {{{"id", "t1"}, {"projectId", "p1"}}}}},
                           "ticket-t1-run"},
        CacheSelectionCase{"IdFromTheConversationRecord",
                           {{"selectedConversation",
                             {{"id", "c9"}, {"projectId", "p1"}, {"scope", "project"}}}},
                           "c9"},
        CacheSelectionCase{"UnknownConversation", {{"selectedConversationId", "other"}}, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConversationCacheTest, ACachedTicketConversationIsMadeFromTheCachedTicket) {
  // There is no selectedConversation record here, so the conversation has to be derived from the
  // selected id and the matching ticket.
  const Value cache = {{"selectedConversationId", "ticket::p1::t1"},
                       {"tickets", {{{"id", "t1"}, {"projectId", "p1"}, {"title", "Fix it"}}}}};
  const auto conversation = ConversationCache::decode(cache, context, false, "p1")
                                .selectedConversation();
  // Stops the test before an empty optional is dereferenced below.
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->scope, RivuConversationScope::ticket);
  // The scope id is the bare ticket id, not the full "ticket::p1::t1" conversation id.
  EXPECT_EQ(conversation->scopeId, "t1");
  EXPECT_EQ(conversation->role, RivuAgentRole::worker);
  EXPECT_EQ(conversation->title, "Fix it");
}

TEST_F(ConversationCacheTest, TheLegacyListIsReadAndARespondingConversationShowsIdle) {
  // The input sits under conversationFeedEntries and pendingConversationInputs is absent, so the
  // entry can come back only if the older key is read.
  const Value cache = {
      {"selectedConversationId", "project-p1"},
      {"selectedConversation",
       {{"id", "project-p1"}, {"isResponding", true}, {"activity", "typing"},
        {"activeTurnId", "turn-1"}}},
      {"conversationFeedEntries", {cacheInput("client-message-1", "2026-01-01T10:00:00Z")}}};

  const auto restored = ConversationCache::decode(cache, context, false, "p1");

  EXPECT_THAT(chatEntryIds(restored.feedEntries()), ElementsAre("client-message-1"));
  // A turn that was running when the cache was written says nothing about the present, so
  // isResponding, the activity and activeTurnId are all reset. Otherwise the chat could show
  // typing for a turn that has long ended.
  EXPECT_FALSE(restored.selectedConversation()->isResponding);
  EXPECT_EQ(restored.selectedConversation()->activity, RivuConversationActivity::idle);
  EXPECT_FALSE(restored.selectedConversation()->activeTurnId);
  // The cached record has no projectId, yet the result must carry the project it was decoded for.
  EXPECT_EQ(restored.selectedConversation()->projectId, "p1");
}

TEST_F(ConversationCacheTest, ASnapshotKeepsAcknowledgedEntriesAndShowsLoaded) {
  // An entry with a sequence and a sort key has been accepted by the backend, although it is
  // stored in the pending list.
  const Value cache = {
      {"selectedConversationId", "project-p1"},
      {"pendingConversationInputs",
       {test::chatFeedEntry("acknowledged", "s1", "2026-01-01T09:00:00Z", "message",
                            {{"entryKey", "k1"}, {"conversationSequence", 3}})
            .toMap()}}};

  // Live decoding filters the accepted entry out even though the pending list contains it.
  const auto live = ConversationCache::decode(cache, context, false, "p1");
  EXPECT_TRUE(live.feedEntries().empty());

  // The same Value decoded as a snapshot keeps the entry, and the state claims to be complete and
  // connected instead of waiting for a synchronization.
  const auto snapshot = ConversationCache::decode(cache, context, true, "p1");
  EXPECT_THAT(chatEntryIds(snapshot.feedEntries()), ElementsAre("acknowledged"));
  EXPECT_FALSE(snapshot.hasMoreMessages());
  EXPECT_FALSE(snapshot.isSynchronizing());
  EXPECT_EQ(snapshot.syncStatus(), SyncStatus::connected);
}

TEST_F(ConversationCacheTest, AnUndecodableCacheIsLoggedAndTheChatStartsEmpty) {
  ManualClock clock;
  const auto sink = std::make_shared<MemoryLogSink>();
  DebugLog log(clock, sink);
  // The title is a number where text is expected, which makes the whole record undecodable.
  const Value cache = {{"selectedConversationId", "project-p1"},
                       {"selectedConversation", {{"id", "project-p1"}, {"title", 5}}}};

  // decode itself throws, which shows that the fallback below comes from decodeOrEmpty.
  EXPECT_THAT([&] { ConversationCache::decode(cache, context, false, "p1"); },
              test::ThrowsCode("invalid_record"));
  const auto state = ConversationCache::decodeOrEmpty(cache, context, false, "p1", log);

  EXPECT_EQ(state.selectedProjectId(), "p1");
  // The selection is dropped although its own field was readable: a failed decode keeps the
  // requested project and nothing from the cache.
  EXPECT_EQ(state.selectedConversationId(), "");
  EXPECT_TRUE(state.feedEntries().empty());
  ASSERT_EQ(sink->lines().size(), 1U);
  EXPECT_THAT(sink->lines()[0], HasSubstr("Conversation cache failed: "));
}

}  // namespace
}  // namespace trevix
