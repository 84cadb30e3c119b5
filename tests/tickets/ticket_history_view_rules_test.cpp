/*
 * Checks the rules that turn a review item, its messages and its worker summaries into what a
 * history row shows: the mode, the session lines, the status and delivery texts, and the preview.
 * The rules are called directly on plain records, with no provider or gateway. Texts come back as
 * unresolved values, so they go through the app's resolver before they are compared.
 */
#include "tickets/history/ticket_history_view_rules.h"

#include "board_test_records.h"
#include "models/rivu_run_handoff.h"
#include "shell/texts/app_string_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Rules = TicketHistoryViewRules;

std::string historySaid(const StringValue& value) {
  static const AppStringResolver resolver;
  return value.resolve(resolver);
}

RivuMessage historyMessage(RivuMessageAuthor author, std::string body,
                           std::optional<std::string> kind = std::nullopt) {
  RivuMessage m;
  // The id must be built before body is moved into the message below, since the moved string can
  // no longer be relied on.
  m.id = "m-" + body;
  m.author = author;
  m.body = std::move(body);
  m.agentOutputKind = std::move(kind);
  return m;
}

// The default summary matters: other tests repeat "Added search" in messages and handoffs to see
// whether it is shown twice.
RivuReviewItem iteration(std::string summary = "Added search") {
  RivuReviewItem item = record("r1", "t1", "2026-12-16T10:00:00.000Z");
  item.summary = std::move(summary);
  return item;
}

TEST(TicketHistoryModeTest, ARowWithoutANumberShowsTheExecutionStatus) {
  struct Case {
    bool snapshotOnly;
    std::optional<std::int64_t> number;
    bool items;
    TicketHistoryMode mode;
  };
  // Both a number and items are needed to leave the execution status. Given both, snapshotOnly
  // picks between the snapshot and the live iteration.
  const Case cases[] = {
      {true, 2, true, TicketHistoryMode::snapshot},
      {true, std::nullopt, true, TicketHistoryMode::executionStatus},
      {false, std::nullopt, true, TicketHistoryMode::executionStatus},
      {false, 2, false, TicketHistoryMode::executionStatus},
      {true, 2, false, TicketHistoryMode::executionStatus},
      {false, 2, true, TicketHistoryMode::liveIteration},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rules::mode(c.snapshotOnly, c.number, c.items), c.mode);
  }
}

TEST(TicketHistorySessionLinesTest, AgentTranscriptsAndTheSummaryLeaveNoLines) {
  const std::string first = RivuRunHandoff::encodeWorkerSummary("Outcome A", "Did the work");
  const std::string second = RivuRunHandoff::encodeWorkerSummary("Added search", "Did the work");
  // The two handoffs hold four texts, of which two remain: "Added search" is already the item's
  // summary, and the second "Did the work" repeats the first.
  EXPECT_THAT(Rules::sessionLines(iteration(), {}, {first, second}),
              ElementsAre("Did the work", "Outcome A"));
  // A single worker message is enough to silence the summaries, even though its text has nothing
  // in common with them.
  EXPECT_THAT(Rules::sessionLines(iteration(),
                                  {historyMessage(RivuMessageAuthor::worker, "Hello")}, {first}),
              IsEmpty());
  // Only a user's messages: the summaries still speak.
  EXPECT_THAT(Rules::sessionLines(iteration(), {historyMessage(RivuMessageAuthor::user, "Hi")},
                                  {second}),
              ElementsAre("Did the work"));

  RivuReviewItem failed = iteration();
  failed.failureCode = "worker_failed";
  failed.archiveStatus = "error";
  ASSERT_TRUE(failed.hasFailure());
  // For a failed item the outcome "Outcome A" is left out, while the same handoff gave it as a
  // line for the successful one.
  EXPECT_THAT(Rules::sessionLines(failed, {}, {first}), ElementsAre("Did the work"));
  EXPECT_EQ(historySaid(Rules::statusText(failed)), "Error");
  EXPECT_TRUE(Rules::failureText(failed));
}

TEST(TicketHistoryTextsTest, StatusAndDeliveryFollowTheTerminalRecord) {
  RivuReviewItem cancelled = iteration();
  cancelled.archiveStatus = "cancelled";
  RivuReviewItem published = iteration();
  published.mergeCommit = "abc";
  EXPECT_EQ(historySaid(Rules::statusText(cancelled)), "Cancelled");
  EXPECT_EQ(historySaid(Rules::statusText(iteration())), "Complete");
  EXPECT_EQ(historySaid(Rules::deliveryText(cancelled)), "This iteration was cancelled.");
  // The merge commit is all that sets this item apart from a plain iteration, so it alone selects
  // the publishing sentence.
  EXPECT_EQ(historySaid(Rules::deliveryText(published)),
            "Publishing succeeded. This iteration is complete.");
  EXPECT_EQ(historySaid(Rules::deliveryText(iteration())), "This iteration is complete.");
}

TEST(TicketHistoryTextsTest, TheSummaryIsShownOnceOnly) {
  EXPECT_TRUE(Rules::showsPublicationSummary(iteration(), {}));
  // A summary of spaces counts as empty.
  EXPECT_FALSE(Rules::showsPublicationSummary(iteration("  "), {}));
  // The worker's message is compared after trimming, so the padded text still counts as a repeat.
  EXPECT_FALSE(Rules::showsPublicationSummary(
      iteration(), {historyMessage(RivuMessageAuthor::worker, " Added search ")}));
  // A final answer hides the summary although its text differs, whereas the user's identical words
  // in the next check do not.
  EXPECT_FALSE(Rules::showsPublicationSummary(
      iteration(), {historyMessage(RivuMessageAuthor::worker, "Other", "final_answer")}));
  EXPECT_TRUE(Rules::showsPublicationSummary(
      iteration(), {historyMessage(RivuMessageAuthor::user, "Added search")}));
}

TEST(TicketHistoryPreviewTest, OnlyAnAddressMakesThePreviewPressable) {
  EXPECT_FALSE(Rules::preview(iteration()));
  RivuReviewItem captured = iteration();
  // An empty screenshot record is enough: its presence counts, not its content.
  captured.screenshots = {RivuScreenshot{}};
  auto preview = Rules::preview(captured);
  ASSERT_TRUE(preview);
  EXPECT_EQ(historySaid(preview->text), "Preview captured");
  EXPECT_FALSE(preview->pressable);

  // The copy keeps its screenshot, which shows that the address takes precedence: the text changes
  // from captured to ready.
  RivuReviewItem deployed = captured;
  deployed.deployUrl = "https://preview.example/1";
  preview = Rules::preview(deployed);
  EXPECT_EQ(historySaid(preview->text), "Preview ready");
  EXPECT_TRUE(preview->pressable);
}

}  // namespace
}  // namespace trevix
