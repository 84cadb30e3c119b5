/*
 * Checks what a conversation feed keeps when it is restored from a cache. Input the user sent that
 * nothing has acknowledged yet must survive, whether it comes from stored feed entries or, when no
 * entries were stored, from plain messages. Other entries survive only with the keys that place
 * them in the feed. The last test covers merging entries that share an id.
 */
#include "models/rivu_conversation_feed_cache.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

// This is the baseline of an input still waiting for acknowledgement. The tests change one field
// at a time, so each result can be traced to that field.
Value pendingMessage(const char* id) {
  return {{"id", id},
          {"author", "user"},
          {"body", "hi"},
          {"createdAtIso8601", "2026-01-01T00:00:00.000Z"},
          {"deliveryState", "sending"},
          {"dispatchState", "queued"}};
}

bool unacknowledged(Value map) {
  return RivuConversationFeedCache::isUnacknowledgedInput(RivuMessage::fromMap(map));
}

// The map is taken by value, so the caller's base stays unchanged between checks.
Value with(Value map, const char* key, Value value) {
  map[key] = std::move(value);
  return map;
}

TEST(RivuConversationFeedCacheTest, UnacknowledgedInput) {
  const Value base = pendingMessage("client-message-1");
  EXPECT_TRUE(unacknowledged(base));
  EXPECT_TRUE(unacknowledged(with(base, "dispatchState", "sending")));
  // A null dispatch state does not count as acknowledged, nor does a sender id made only of
  // blanks.
  EXPECT_TRUE(unacknowledged(with(base, "dispatchState", nullptr)));
  EXPECT_TRUE(unacknowledged(with(base, "senderId", "  ")));
  // From here on each single change is enough to end the pending state, even though all the other
  // fields still look unsent.
  EXPECT_FALSE(unacknowledged(with(base, "conversationSequence", 4)));
  EXPECT_FALSE(unacknowledged(with(base, "senderId", "a1")));
  EXPECT_FALSE(unacknowledged(with(base, "deliveryState", "delivered")));
  EXPECT_FALSE(unacknowledged(with(base, "deliveryState", "read")));
  EXPECT_FALSE(unacknowledged(with(base, "dispatchState", "errors")));
  EXPECT_FALSE(unacknowledged(with(base, "id", "m-1")));
  EXPECT_FALSE(unacknowledged(with(base, "author", "planner")));
}

TEST(RivuConversationFeedCacheTest, RestoreFromMessages) {
  // The second message has a conversation sequence and is therefore dropped, so index 1 of the
  // result is the third message.
  const std::vector<RivuMessage> messages = {
      RivuMessage::fromMap(pendingMessage("client-message-1")),
      RivuMessage::fromMap(with(pendingMessage("client-message-2"), "conversationSequence", 1)),
      RivuMessage::fromMap(pendingMessage("client-message-3")),
  };
  const auto restored = RivuConversationFeedCache::restore(std::nullopt, messages);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].id, "client-message-1");
  EXPECT_EQ(restored[1].id, "client-message-3");
  EXPECT_TRUE(restored[0].sortKey.starts_with("z-pending:"));
  // A given list, even empty, replaces the messages.
  EXPECT_TRUE(RivuConversationFeedCache::restore(std::vector<RivuConversationFeedEntry>{}, messages)
                  .empty());
}

TEST(RivuConversationFeedCacheTest, RestoreKeepsFeedEntriesAndPendingInput) {
  const auto entry = [](Value map) { return RivuConversationFeedEntry::fromMap(map); };
  // "p1" stays because it has both a sort key and an entry key. "p2" lacks the entry key, "p3" has
  // an empty sort key, and "m1" has neither key and is already sequenced. "client-message-9" has
  // no entry key but stays as pending input.
  const std::vector<RivuConversationFeedEntry> entries = {
      entry({{"id", "p1"}, {"kind", "proposal"}, {"sortKey", "s1"}, {"entryKey", "k1"}}),
      entry({{"id", "m1"}, {"author", "user"}, {"conversationSequence", 3}}),
      entry(with(pendingMessage("client-message-9"), "sortKey", "z")),
      entry({{"id", "p2"}, {"kind", "proposal"}, {"sortKey", "s2"}}),
      entry({{"id", "p3"}, {"sortKey", ""}, {"entryKey", "k3"}}),
  };
  const auto restored = RivuConversationFeedCache::restore(entries, {});
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].id, "p1");
  EXPECT_EQ(restored[1].id, "client-message-9");
}

TEST(RivuConversationFeedCacheTest, UniqueEntriesLastWinsInFirstPlace) {
  const auto entry = [](const char* id, const char* body) {
    return RivuConversationFeedEntry::fromMap({{"id", id}, {"body", body}});
  };
  // The second "a" replaces the body of the first but keeps its place ahead of "b". The entry with
  // an empty id is dropped, so five entries become three.
  const auto unique = RivuConversationFeedCache::uniqueEntries(
      {entry("a", "first"), entry("b", "b"), entry("a", "second"), entry("", "x"),
       entry("c", "c")});
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[0].id, "a");
  EXPECT_EQ(unique[0].body, "second");
  EXPECT_EQ(unique[1].id, "b");
  EXPECT_EQ(unique[2].id, "c");
}

}  // namespace
}  // namespace trevix
