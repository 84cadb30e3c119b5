/*
 * Checks how a page from the backend is combined with the feed entries already held. merge returns
 * the new feed in display order and the ids that are settled, meaning those that no longer need a
 * pending copy. A second test covers feedGeneration, which reads from marker entries the
 * generation that decides which rows are outdated.
 */
#include "chat/conversation/conversation_page_merge.h"

#include "chat_test_entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::chatEntryIds;
using test::chatFeedEntry;
using test::chatLocalEntry;

// All entries share one creation time, so their order in the results comes from the sort key.
RivuConversationFeedEntry mergeEntry(const std::string& id, const std::string& sortKey,
                                     Value extra = Value::object()) {
  return chatFeedEntry(id, sortKey, "2026-01-01T10:00:00Z", "message", std::move(extra));
}

// latest tells whether the page is the newest one, and generation is the feed's current
// generation. feed is compared in order, settled as a set.
struct PageMergeCase {
  const char* name;
  std::vector<RivuConversationFeedEntry> held;
  RivuConversationFeedPage page;
  bool latest;
  std::int64_t generation;
  std::vector<std::string> feed;
  std::set<std::string> settled;
};

class ConversationPageMergeTest : public ::testing::TestWithParam<PageMergeCase> {};

TEST_P(ConversationPageMergeTest, MergesThePage) {
  const auto& c = GetParam();
  const auto result = ConversationPageMerge::merge(c.held, c.page, c.latest, c.generation);
  EXPECT_EQ(chatEntryIds(result.feed), c.feed);
  EXPECT_EQ(result.settledIds, c.settled);
}

// A complete latest page is authoritative for its own window. With no older cursor that covers all
// backend rows, so "gone" at s2 is dropped, while the local input stays at the end. With a cursor
// at s3, "older" at s1 lies below the window and stays, but "gone" at s5 should have been on the
// page and is dropped. A page that is not loaded removes nothing. At generation 2, rows from
// generation 1 are dropped and settled. A deleted row stays in the feed but is settled, as is a
// local input that comes back with a sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversationPageMergeTest,
    ::testing::Values(
        PageMergeCase{"ACompleteLatestPageDropsWhatLeftItsWindow",
                      {mergeEntry("gone", "s2"), mergeEntry("kept", "s3"),
                       chatLocalEntry("client-message-1", "2026-01-01T10:00:09Z")},
                      {.entries = {mergeEntry("kept", "s3"), mergeEntry("new", "s4")},
                       .isLoaded = true},
                      true, 0,
                      {"kept", "new", "client-message-1"},
                      {}},
        PageMergeCase{"RowsFromOlderPagesStayBelowTheCursor",
                      {mergeEntry("older", "s1"), mergeEntry("gone", "s5")},
                      {.entries = {mergeEntry("new", "s6")},
                       .olderCursor = RivuConversationFeedCursor{.sortKey = "s3"},
                       .hasOlderEntries = true,
                       .isLoaded = true},
                      true, 0,
                      {"older", "new"},
                      {}},
        PageMergeCase{"APartialPageKeepsEverythingAndIgnoresStaleCopies",
                      {mergeEntry("a", "s1", {{"updatedAtIso8601", "2026-01-01T10:05:00Z"},
                                              {"body", "fresh"}}),
                       mergeEntry("b", "s2")},
                      {.entries = {mergeEntry("a", "s1", {{"body", "stale"}})}},
                      true, 0,
                      {"a", "b"},
                      {}},
        PageMergeCase{"OlderGenerationsAreDroppedAndSettled",
                      {mergeEntry("old", "s1", {{"conversationGeneration", 1}}),
                       mergeEntry("current", "s2", {{"conversationGeneration", 2}})},
                      {.entries = {mergeEntry("current", "s2", {{"conversationGeneration", 1}}),
                                   mergeEntry("late", "s3", {{"conversationGeneration", 1}})},
                       .isLoaded = true},
                      false, 2,
                      {},
                      {"old", "current", "late"}},
        PageMergeCase{"AcceptedAndDeletedRowsAreSettled",
                      {chatLocalEntry("client-message-1", "2026-01-01T10:00:09Z")},
                      {.entries = {mergeEntry("client-message-1", "s9",
                                              {{"conversationSequence", 7}}),
                                   mergeEntry("removed", "s8", {{"deleted", true}})},
                       .isLoaded = true},
                      true, 0,
                      {"removed", "client-message-1"},
                      {"client-message-1", "removed"}}),
    [](const auto& info) { return info.param.name; });

TEST(ConversationFeedGenerationTest, InternalMarkersRaiseTheGenerationButNeverLowerIt) {
  // m1 counts because it is marked internal, and its 3.7 is cut down to 3. m2 names the higher
  // generation 9 but has no internal flag, so it must be ignored.
  const std::vector entries{
      chatFeedEntry("m1", "s1", "t", "activity",
                    {{"presentation", {{"internal", true}, {"generation", 3.7}}}}),
      chatFeedEntry("m2", "s2", "t", "activity", {{"presentation", {{"generation", 9}}}})};
  EXPECT_EQ(ConversationPageMerge::feedGeneration(entries, 0), 3);
  // The marker's 3 is below the current 5, so the current value stands. Going back would let
  // cleared rows reappear.
  EXPECT_EQ(ConversationPageMerge::feedGeneration(entries, 5), 5);
}

}  // namespace
}  // namespace trevix
