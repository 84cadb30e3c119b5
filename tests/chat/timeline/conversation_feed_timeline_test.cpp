/*
 * Checks how feed entries become the rows of a conversation timeline: which entries make a row,
 * what key each row gets, and which messages an iteration takes out of the list. The tests build
 * entries by hand and pass them to the static functions isVisible, build and presentationValues,
 * so no session or view takes part. Entries differ through the fields merged into them, mainly a
 * presentation object and a conversation generation. Row ids are compared in order, so a missing,
 * extra or moved row fails the same check.
 */
#include "chat/timeline/conversation_feed_timeline.h"

#include "chat_test_entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::chatFeedEntry;
using ::testing::ElementsAre;

// This id is handed to build and comes back inside the paging and activity keys, as in
// 00-paging:project-p1, and as the conversationId of messages and proposals.
constexpr const char* kTimelineConversation = "project-p1";

// Keeps the order of the rows, so ElementsAre on the result checks the order as well as the
// selection.
std::vector<std::string> timelineRowIds(const std::vector<ConversationTimelineEntry>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

Value timelineIterationPresentation(Value messages, Value extra = Value::object()) {
  Value presentation = {{"collapsed", true},
                        {"item", {{"id", "item-1"}, {"ticketId", "t1"}}},
                        {"messages", std::move(messages)}};
  // The extra keys are written last, so a key that is also set above would be replaced by the
  // caller's value.
  for (const auto& [key, value] : extra.items()) presentation[key] = value;
  return presentation;
}

struct VisibilityCase {
  const char* name;
  RivuConversationFeedEntry entry;
  bool visible;
};

class TimelineVisibilityTest : public ::testing::TestWithParam<VisibilityCase> {};

TEST_P(TimelineVisibilityTest, DecidesWhetherAnEntryCanMakeARow) {
  EXPECT_EQ(ConversationFeedTimeline::isVisible(GetParam().entry), GetParam().visible);
}

// The last two cases differ only in collapseAuthority: an internal iteration that has it still
// makes a row, one without it is hidden like an internal activity. The names become part of the
// test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineVisibilityTest,
    ::testing::Values(
        VisibilityCase{"PlainMessage", chatFeedEntry("m", "s", "t"), true},
        VisibilityCase{"Deleted", chatFeedEntry("m", "s", "t", "message", {{"deleted", true}}),
                       false},
        VisibilityCase{"InternalActivity",
                       chatFeedEntry("a", "s", "t", "activity",
                                     {{"presentation", {{"internal", true}}}}),
                       false},
        VisibilityCase{"InternalCollapsingIteration",
                       chatFeedEntry("i", "s", "t", "iteration",
                                     {{"presentation",
                                       timelineIterationPresentation(
                                           Value::array(),
                                           {{"internal", true}, {"collapseAuthority", true}})}}),
                       true},
        VisibilityCase{"InternalIterationWithoutAuthority",
                       chatFeedEntry("i", "s", "t", "iteration",
                                     {{"presentation", timelineIterationPresentation(
                                                           Value::array(), {{"internal", true}})}}),
                       false}),
    [](const auto& info) { return info.param.name; });

TEST(ConversationFeedTimelineTest, ThePagingRowFollowsTheOlderPagesState) {
  const std::vector entries{chatFeedEntry("m1", "s1", "2026-01-01T10:00:00Z")};
  EXPECT_THAT(timelineRowIds(ConversationFeedTimeline::build(kTimelineConversation, entries,
                                                             false, false)),
              ElementsAre("feed:m1"));
  // The last two arguments are whether older messages exist and whether they are loading. Loading
  // alone is enough for the paging row, which comes before the messages.
  const auto loading =
      ConversationFeedTimeline::build(kTimelineConversation, entries, false, true);
  ASSERT_EQ(loading[0].id, "00-paging:project-p1");
  EXPECT_EQ(loading[0].type, ConversationTimelineEntryType::paging);
  EXPECT_TRUE(loading[0].isLoadingOlderMessages);
  EXPECT_FALSE(loading[0].hasMoreMessages);
  EXPECT_EQ(loading[1].message->conversationId, "project-p1");
}

TEST(ConversationFeedTimelineTest, ACollapsedIterationAbsorbsMessagesOfItsGenerationOnly) {
  // The iteration lists m1, m2 and m3, but only m1 loses its own row. m2 belongs to generation 1
  // while the iteration belongs to 2, and m3 is marked deleted in the iteration's copy, so both
  // keep their rows. The messages and the legacy sessions are given as maps here, whose values are
  // used and whose keys are not.
  const std::vector entries{
      chatFeedEntry("m1", "s1", "2026-01-01T10:00:00Z", "message",
                    {{"conversationGeneration", 2}}),
      chatFeedEntry("m2", "s2", "2026-01-01T10:00:01Z", "message",
                    {{"conversationGeneration", 1}}),
      chatFeedEntry("m3", "s3", "2026-01-01T10:00:02Z", "message",
                    {{"conversationGeneration", 2}}),
      chatFeedEntry(
          "it", "s4", "2026-01-01T10:00:03Z", "iteration",
          {{"conversationGeneration", 2},
           {"presentation",
            timelineIterationPresentation(
                {{"a", {{"id", "m1"}, {"body", "one"}}},
                 {"b", {{"id", "m2"}, {"body", "two"}}},
                 {"c", {{"id", "m3"}, {"body", "three"}, {"deleted", true}}}},
                {{"legacySessions", {{"x", "session-1"}, {"y", 7}}}})}})};

  const auto rows = ConversationFeedTimeline::build(kTimelineConversation, entries, false, false);

  EXPECT_THAT(timelineRowIds(rows), ElementsAre("feed:m2", "feed:m3", "feed:it"));
  const auto& iteration = rows[2].iteration;
  ASSERT_TRUE(iteration);
  EXPECT_EQ(rows[2].type, ConversationTimelineEntryType::activity);
  // The presentation carries no number, and the iteration then counts as number 1.
  EXPECT_EQ(iteration->number, 1);
  EXPECT_TRUE(iteration->collapsed);
  // The value 7 under y is not a string and is dropped.
  EXPECT_THAT(iteration->legacySessions, ElementsAre("session-1"));
  // Three messages are listed and one of them is deleted, which leaves two.
  ASSERT_EQ(iteration->messages.size(), 2U);
  EXPECT_EQ(iteration->messages[1].conversationId, "project-p1");
}

TEST(ConversationFeedTimelineTest, RowsForEachKindAndTheirKeys) {
  const std::vector entries{
      chatFeedEntry("act-1", "s1", "2026-01-01T10:00:00Z", "activity"),
      chatFeedEntry("pr", "s2", "2026-01-01T10:00:01Z", "proposal",
                    {{"presentation", {{"id", "plan-1"}, {"summary", "Plan"}}}}),
      chatFeedEntry("hidden", "s3", "2026-01-01T10:00:02Z", "activity",
                    {{"presentation", {{"visible", false}}}}),
      chatFeedEntry("plain-it", "s4", "2026-01-01T10:00:03Z", "iteration"),
      chatFeedEntry("other", "s5", "2026-01-01T10:00:04Z", "marker"),
      chatFeedEntry("act-2", "s6", "2026-01-01T10:00:05Z", "activity"),
      chatFeedEntry("m1", "s7", "2026-01-01T10:00:06Z", "message",
                    {{"conversationSequence", 4}})};

  // Seven entries give four rows. The activity with visible set to false, the iteration without a
  // presentation and the unknown kind make none. The 99 in the activity key does not move its row:
  // act-2 stays ahead of the later m1.
  const auto rows = ConversationFeedTimeline::build(kTimelineConversation, entries, false, false);

  // Two activity rows must not share a key: only the newest takes the conversation's.
  EXPECT_THAT(timelineRowIds(rows),
              ElementsAre("feed:act-1", "feed:pr", "99-activity:project-p1", "feed:m1"));
  EXPECT_EQ(rows[1].proposal->conversationId, "project-p1");
  // The proposal's id comes from its presentation, while the row key is built from the feed
  // entry's id, pr.
  EXPECT_EQ(rows[1].proposal->id, "plan-1");
  EXPECT_EQ(rows[2].feedEntry->id, "act-2");
  EXPECT_EQ(rows[3].conversationSequence, 4);
  // withTextReveal returns a changed copy, so the row in the list stays without the reveal.
  EXPECT_TRUE(rows[3].withTextReveal().textReveal);
  EXPECT_FALSE(rows[3].textReveal);
}

// A list yields its elements, a map yields its values without the keys, and a plain value such as
// a string yields nothing.
TEST(ConversationFeedTimelineTest, PresentationValuesOfListsMapsAndOthers) {
  EXPECT_THAT(ConversationFeedTimeline::presentationValues(Value::array({1, 2})),
              ElementsAre(Value(1), Value(2)));
  EXPECT_THAT(ConversationFeedTimeline::presentationValues(Value{{"a", 3}}),
              ElementsAre(Value(3)));
  EXPECT_TRUE(ConversationFeedTimeline::presentationValues(Value("text")).empty());
}

}  // namespace
}  // namespace trevix
