/*
 * Checks the feed entry record from decoding to paging. Entries are read from maps with current or
 * older keys, written back in the shape of a message, and converted to and from messages. An entry
 * made from a message sent here gets a provisional sort key, unless an earlier entry passes on its
 * own. Cursors then take their position from an entry's keys.
 */
#include "models/rivu_conversation_feed_entry.h"
#include "models/rivu_conversation_feed_page.h"

#include "base/field_reader.h"
#include "base/value.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;

Value entrySample() {
  // Decoding and encoding once puts the sample into the form toMap() writes, including keys the
  // literal leaves out, so a later round trip can be compared with it.
  Value map = RivuConversationFeedEntry::fromMap(
                  parseJson(R"({"id":"e1","author":"worker","body":"b","createdAtIso8601":"t",
                    "conversationSequence":5,"dispatchState":"sending","attachments":[
                      {"id":"a","kind":"image","url":"u"}],
                    "kind":"proposal","sortKey":"k1","entryKey":"-N1",
                    "updatedAtIso8601":"t2","organizationId":"o","presentation":{"collapsed":true},
                    "deleted":true,"agentModel":"m"})"))
                  .toMap();
  return map;
}

INSTANTIATE_TEST_SUITE_P(
    Feed, RecordRoundTrip,
    ::testing::Values(roundTripCase<RivuConversationFeedEntry>("feed entry", entrySample()),
                      roundTripCase<RivuConversationFeedEntry>(
                          "empty feed entry",
                          RivuConversationFeedEntry::fromMap(Value::object()).toMap())),
    roundTripCaseName);

TEST(RivuConversationFeedEntryTest, OlderKeysAndAuthorsAreMapped) {
  // Older names still fill the current fields, and "assistant" becomes the planner author. With
  // both model keys present "agentModel" wins, while the null "agentReasoningEffort" gives way to
  // "reasoningLevel".
  const auto entry = RivuConversationFeedEntry::fromMap(parseJson(
      R"({"author":"assistant","replyToMessageId":"m0","provider":"codex","model":"old",
          "agentModel":"new","reasoningLevel":"high","agentReasoningEffort":null})"));
  EXPECT_EQ(entry.author, RivuMessageAuthor::planner);
  EXPECT_EQ(entry.inReplyToMessageId, "m0");
  EXPECT_EQ(entry.agentBackend, "codex");
  EXPECT_EQ(entry.agentModel, "new");
  EXPECT_EQ(entry.agentReasoningEffort, "high");
}

TEST(RivuConversationFeedEntryTest, FeedFieldDefaultsAndKinds) {
  // The text "true" is not a boolean and reads as false without an error. The text fields below
  // are stricter and throw when given a number.
  const auto entry = RivuConversationFeedEntry::fromMap(parseJson(R"({"deleted":"true"})"));
  EXPECT_EQ(entry.kind, "message");
  EXPECT_EQ(entry.sortKey, "");
  EXPECT_FALSE(entry.deleted);
  for (const char* key : {"kind", "sortKey", "entryKey", "updatedAtIso8601", "organizationId"}) {
    // A new map for each key makes sure the error comes from that key alone.
    Value map = Value::object();
    map[key] = 1;
    EXPECT_THROW(RivuConversationFeedEntry::fromMap(map), RecordDecodeError) << key;
  }
}

TEST(RivuConversationFeedEntryTest, ExplicitEntryKeyWins) {
  const Value map = parseJson(R"({"entryKey":"stored"})");
  // A key passed as an argument outranks the one stored in the map, which is used only when none
  // is passed.
  EXPECT_EQ(RivuConversationFeedEntry::fromMap(map, std::string("given")).entryKey, "given");
  EXPECT_EQ(RivuConversationFeedEntry::fromMap(map).entryKey, "stored");
}

TEST(RivuConversationFeedEntryTest, EncodesAsAMessageWithoutConversation) {
  const auto entry = RivuConversationFeedEntry::fromMap(entrySample());
  const Value map = entry.toMap();
  // An entry does not know its conversation, so encoding leaves the id empty and the sequence 0.
  // The caller supplies the id when turning the entry into a message.
  EXPECT_EQ(map["conversationId"], "");
  EXPECT_EQ(map["sequence"], 0);
  EXPECT_TRUE(map["codexThreadId"].is_null());
  const RivuMessage message = entry.toRivuMessage("c9");
  EXPECT_EQ(message.conversationId, "c9");
  EXPECT_EQ(message.conversationSequence, 5);
  EXPECT_EQ(message.attachments.size(), 1u);
}

TEST(RivuConversationFeedEntryTest, PendingEntriesOfMessagesSentHere) {
  // An entry for a planner message takes the trimmed assistantMessageId as its id. The sort key
  // still ends in the message's own id: the prefix, the creation time "T" and "m1" give
  // "z-pending:T:m1".
  const RivuMessage assistant = RivuMessage::fromMap(parseJson(
      R"({"id":"m1","author":"planner","assistantMessageId":"  am1 ","createdAtIso8601":"T",
          "dispatchState":"queued"})"));
  const auto pending = RivuConversationFeedEntry::fromRivuMessage(assistant);
  EXPECT_EQ(pending.id, "am1");
  EXPECT_EQ(pending.sortKey, "z-pending:T:m1");
  EXPECT_EQ(pending.kind, "message");
  EXPECT_EQ(pending.dispatchState, "queued");

  // A user message keeps its own id even when it carries an assistantMessageId.
  const RivuMessage user =
      RivuMessage::fromMap(parseJson(R"({"id":"m2","author":"user","assistantMessageId":"am2"})"));
  EXPECT_EQ(RivuConversationFeedEntry::fromRivuMessage(user).id, "m2");

  const auto previous = RivuConversationFeedEntry::fromMap(
      parseJson(R"({"id":"m2","sortKey":"server-key","entryKey":"-Nx","kind":"activity"})"));
  // Passing the previous entry keeps its sort key, entry key and kind; without it the entry would
  // get a pending sort key and lose its place in the feed.
  const auto replaced = RivuConversationFeedEntry::fromRivuMessage(user, &previous);
  EXPECT_EQ(replaced.sortKey, "server-key");
  EXPECT_EQ(replaced.entryKey, "-Nx");
  EXPECT_EQ(replaced.kind, "activity");
}

TEST(RivuConversationFeedCursorTest, UsesTheEntryKeyOrTheId) {
  const auto withKey =
      RivuConversationFeedEntry::fromMap(parseJson(R"({"id":"i","sortKey":"s","entryKey":"k"})"));
  const auto withoutKey =
      RivuConversationFeedEntry::fromMap(parseJson(R"({"id":"i","sortKey":"s"})"));
  EXPECT_EQ(RivuConversationFeedCursor::forEntry(withKey).entryKey, "k");
  // With no entry key the id stands in, so a cursor can be made for entries that were stored
  // without one.
  EXPECT_EQ(RivuConversationFeedCursor::forEntry(withoutKey).entryKey, "i");
  EXPECT_EQ(RivuConversationFeedCursor::forEntry(withoutKey).sortKey, "s");
}

}  // namespace
}  // namespace trevix
