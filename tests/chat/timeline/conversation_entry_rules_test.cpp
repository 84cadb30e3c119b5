/*
 * Checks the rules that turn conversation data into what the timeline shows: which view a row
 * gets, what its activity text says, how text splits into paragraphs and which address a result
 * opens. Tables of inputs and expected results cover the larger rule sets, with localized texts
 * resolved to plain strings before comparison. The last two tests drive stateful helpers, a reveal
 * tracker and an older-history trigger, where results depend on earlier calls, so their lines must
 * keep their order.
 */
#include "chat/timeline/conversation_entry_rules.h"
#include "chat/timeline/conversation_text_reveal_tracker.h"

#include "base/value.h"
#include "shell/texts/app_string_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using ::testing::ElementsAre;
using Kind = ConversationEntryViewKind;

std::string resolvedEntryText(const StringValue& value) {
  return value.resolve(AppStringResolver());
}

// Wraps the presentation in a feed entry that shares it as an immutable value. The argument is
// taken by value, so one const presentation can feed several rows.
ConversationTimelineEntry activityRow(Value presentation) {
  RivuConversationFeedEntry entry{.id = "a1"};
  entry.kind = "activity";
  entry.presentation = std::make_shared<const Value>(std::move(presentation));
  return ConversationTimelineEntry{
      .id = "a1", .type = ConversationTimelineEntryType::activity, .feedEntry = entry};
}

// Copies the message rather than moving it, because the feed entry's id is read from it
// afterwards.
ConversationTimelineEntry messageRow(std::string id, RivuMessage message) {
  return ConversationTimelineEntry{.id = std::move(id),
                                   .type = ConversationTimelineEntryType::message,
                                   .message = message,
                                   .feedEntry = RivuConversationFeedEntry{.id = message.id}};
}

// Pins the precedence between row properties. Paging wins without a feed entry, while a message
// row lacking either its message or its feed entry shows nothing. An iteration beats the activity
// type of its row, and an agentOutputKind of "thinking" separates a thinking row from a reply.
// Rows that leave type out rely on its default.
TEST(ConversationEntryViewTest, ChoosesTheViewOfEachRow) {
  const RivuConversationFeedEntry feed{.id = "f"};
  const RivuMessage thinking{.id = "t", .agentOutputKind = "thinking"};
  const RivuMessage reply{.id = "r", .author = RivuMessageAuthor::worker};
  struct Case {
    const char* name;
    ConversationTimelineEntry row;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"paging", {.id = "p", .type = ConversationTimelineEntryType::paging}, Kind::paging},
      {"no feed entry", {.id = "m", .message = reply}, Kind::nothing},
      {"message without message", {.id = "m", .feedEntry = feed}, Kind::nothing},
      {"thinking", {.id = "t", .message = thinking, .feedEntry = feed}, Kind::thinking},
      {"reply", {.id = "r", .message = reply, .feedEntry = feed}, Kind::message},
      {"iteration",
       {.id = "i",
        .type = ConversationTimelineEntryType::activity,
        .iteration = TicketConversationIteration{},
        .feedEntry = feed},
       Kind::iteration},
      {"proposal",
       {.id = "pr", .type = ConversationTimelineEntryType::proposal, .feedEntry = feed},
       Kind::proposal},
      {"activity",
       {.id = "a", .type = ConversationTimelineEntryType::activity, .feedEntry = feed},
       Kind::activity},
  };
  for (const Case& c : cases) EXPECT_EQ(ConversationEntryView::choose(c.row), c.expected) << c.name;
  EXPECT_TRUE(
      ConversationEntryView::offersRetry({.deliveryState = RivuMessageDeliveryState::failed}));
  EXPECT_FALSE(
      ConversationEntryView::offersRetry({.deliveryState = RivuMessageDeliveryState::sent}));
}

// Several labels share one text, as complete and completed do. Matching is case-sensitive:
// "Completed" falls through to the same queued text as the unknown "somethingNew".
TEST(ConversationActivityTextTest, LabelsEachActivity) {
  struct Case {
    const char* label;
    StringValue expected;
  };
  const std::vector<Case> cases = {
      {"complete", localized(TicketIterationString::statusComplete)},
      {"completed", localized(TicketIterationString::statusComplete)},
      {"failed", localized(TicketIterationString::statusError)},
      {"paused", localized(AppString::statusPaused)},
      {"blocked", localized(AppString::statusBlocked)},
      {"waitingForMac", localized(ChatString::waitingForMac)},
      {"merging", localized(ChatString::integrating)},
      {"sketching", localized(ConversationControlString::sketching)},
      {"typing", localized(ConversationControlString::thinking)},
      {"stopFailed", localized(ConversationControlString::stopFailed)},
      {"waitingForReview", localized(ConversationControlString::waitingForReview)},
      {"somethingNew", localized(ConversationControlString::queued)},
      {"Completed", localized(ConversationControlString::queued)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolvedEntryText(ConversationActivityText::feedLabel(c.label)),
              resolvedEntryText(c.expected))
        << c.label;
  }
}

TEST(ConversationActivityPresentationTest, ReadsWhatAnActivityRowShows) {
  using P = ConversationActivityPresentation;
  struct Case {
    const char* name;
    Value presentation;
    P::Kind kind;
    std::string label;
    bool error;
    std::optional<std::string> subtitle;
  };
  const std::string capacity =
      resolvedEntryText(localized(TicketRecoveryString::waitingForHostCapacity));
  // internal hides a row even while it is active. A complete label hides a settled row but shows
  // as running when isActive is set. A missing label reads Thinking, an unrecognised one Queued.
  // For blocked, the detail "x" gives way to the host capacity text; for paused the detail is
  // shown, and an empty detail gives no subtitle.
  const std::vector<Case> cases = {
      {"internal", {{"internal", true}, {"isActive", true}}, P::Kind::nothing, "", false, {}},
      {"invisible", {{"visible", false}}, P::Kind::nothing, "", false, {}},
      {"settled complete", {{"label", "completed"}}, P::Kind::nothing, "", false, {}},
      {"running complete",
       {{"label", "complete"}, {"isActive", true}},
       P::Kind::running,
       "Complete",
       false,
       {}},
      {"no label", {{"isActive", true}}, P::Kind::running, "Thinking", false, {}},
      {"unknown label",
       {{"isActive", true}, {"label", "zz"}},
       P::Kind::running,
       "Queued",
       false,
       {}},
      {"paused with detail",
       {{"label", "paused"}, {"detail", "Out of credits"}},
       P::Kind::settled,
       "Paused",
       false,
       "Out of credits"},
      {"blocked with detail",
       {{"label", "blocked"}, {"detail", "x"}},
       P::Kind::settled,
       "Blocked",
       true,
       capacity},
      {"error without detail",
       {{"label", "error"}, {"detail", ""}},
       P::Kind::settled,
       "Error",
       true,
       {}},
  };
  for (const Case& c : cases) {
    const P read = P::read(activityRow(c.presentation), std::nullopt);
    EXPECT_EQ(read.kind, c.kind) << c.name;
    if (c.kind == P::Kind::nothing) continue;
    EXPECT_EQ(resolvedEntryText(read.label), c.label) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
    EXPECT_EQ(read.subtitle ? std::optional(resolvedEntryText(*read.subtitle)) : std::nullopt,
              c.subtitle)
        << c.name;
    EXPECT_FALSE(read.inTicketHistory) << c.name;
  }
  // Adds a summary, empty but present, and a start time; the table's rows have neither. With both,
  // the row counts as ticket history.
  const Value running = {{"isActive", true},
                         {"summary", Value::object()},
                         {"activeStartedAtIso8601", "2026-01-02T03:04:05.000Z"}};
  const P withUsage = P::read(activityRow(running), std::nullopt);
  EXPECT_TRUE(withUsage.inTicketHistory);
  EXPECT_TRUE(withUsage.activeStartedAt.has_value());
  // The same active row changes kind through the ticket state alone: a provider change in progress
  // or a failed one takes the place of running.
  EXPECT_EQ(P::read(activityRow(running), P::TicketState{.changingProvider = true}).kind,
            P::Kind::providerChanging);
  EXPECT_EQ(P::read(activityRow(running), P::TicketState{.providerChangeFailed = true}).kind,
            P::Kind::providerFailure);
}

// Classification works on resolved text, so the role name and the completion text are resolved
// before they are passed in. "Thinking" is the control: its label shows and it is not completed.
TEST(AgentActivityIndicatorTextTest, HidesRoleNamesAndEndsTheDotsOnceCompleted) {
  const AppStringResolver resolver;
  EXPECT_FALSE(
      AgentActivityIndicatorText::of(resolvedEntryText(localized(ChatString::worker)), resolver)
          .showsLabel);
  EXPECT_TRUE(AgentActivityIndicatorText::of(
                  resolvedEntryText(localized(ChatString::ticketCompleted)), resolver)
                  .completed);
  const auto thinking = AgentActivityIndicatorText::of("Thinking", resolver);
  EXPECT_TRUE(thinking.showsLabel);
  EXPECT_FALSE(thinking.completed);
}

TEST(CompletedThinkingStepTest, SplitsTheBodyIntoParagraphsAtBlankLines) {
  EXPECT_TRUE(CompletedThinkingStep::paragraphs(" \n\t\n ").empty());
  // Only blank lines split, so the single newline inside the first paragraph stays. The line
  // holding one space counts as blank, the run of blank lines makes a single break, and the spaces
  // after Second are trimmed.
  EXPECT_THAT(CompletedThinkingStep::paragraphs("First\nstill first\n \n\n\nSecond  \n"),
              ElementsAre("First\nstill first", "Second"));
}

TEST(ConversationEntryActionsTest, OpensTheFirstPresentResultAddress) {
  RivuReviewItem item;
  EXPECT_EQ(ConversationEntryActions::iterationPreviewAddress(item), std::nullopt);
  // Whitespace counts as absent, so the design address is chosen, ahead of the media one.
  item.previewUrl = "  ";
  item.designUrl = "https://design.example.com";
  item.mediaUrls = {"https://media.example.com/1.png"};
  EXPECT_EQ(ConversationEntryActions::iterationPreviewAddress(item), "https://design.example.com");
  item.designUrl.reset();
  EXPECT_EQ(ConversationEntryActions::iterationPreviewAddress(item),
            "https://media.example.com/1.png");
}

TEST(ConversationTextRevealTrackerTest, RevealsOnlyFreshRecentRepliesOnce) {
  const Instant start = *parseIso8601("2026-01-01T00:00:00.000Z");
  const auto reply = [](std::string id, std::string created,
                        RivuMessageAuthor author = RivuMessageAuthor::worker) {
    return messageRow(id, RivuMessage{.id = id, .author = author, .createdAtIso8601 = created});
  };
  const auto old = reply("old", "2026-01-01T00:00:01.000Z");
  // Passing old to the constructor makes it known from the outset; its time, one second after
  // start, would not exclude it by itself.
  ConversationTextRevealTracker tracker(start, {old});
  const auto fresh = reply("fresh", "2026-01-01T00:00:05.000Z");
  // Dated one minute before start and so 70 seconds before now, past the 30-second window as well.
  const auto stale = reply("stale", "2025-12-31T23:59:00.000Z");
  const auto late = reply("late", "2026-01-01T00:00:06.000Z");
  const auto mine = reply("mine", "2026-01-01T00:00:06.000Z", RivuMessageAuthor::user);
  const Instant now = start + std::chrono::seconds(10);
  tracker.observe({old, fresh, stale, mine}, false, now);
  EXPECT_FALSE(tracker.take(old, now));
  EXPECT_FALSE(tracker.take(stale, now));
  EXPECT_FALSE(tracker.take(mine, now));
  EXPECT_TRUE(tracker.take(fresh, now));
  EXPECT_FALSE(tracker.take(fresh, now));  // one chance

  // Rows arriving while older history loads never reveal, not later either.
  tracker.observe({old, fresh, late}, true, now);
  EXPECT_FALSE(tracker.take(late, now));
  // late has been seen already, so observing it again without the loading flag does not make it
  // pending.
  tracker.observe({old, fresh, late}, false, now);
  EXPECT_FALSE(tracker.take(late, now));

  // Past 30 s a pending reply no longer reveals.
  const auto slow = reply("slow", "2026-01-01T00:00:09.000Z");
  tracker.observe({slow}, false, now);
  // Created at 9 s and taken at 50 s, it is 41 seconds old.
  EXPECT_FALSE(tracker.take(slow, now + std::chrono::seconds(40)));
}

// One trigger runs through the whole test, so the refusals before the first success also show that
// a refused call does not use up the request. A distance of 72 is close enough, 80 is not.
TEST(ConversationOlderHistoryTriggerTest, AsksOnceNearTheOldestEndAndRearmsPastTheDistance) {
  ConversationOlderHistoryTrigger trigger;
  EXPECT_FALSE(trigger.evaluate(72, false, false, true));  // moving toward the latest row
  EXPECT_FALSE(trigger.evaluate(80, true, false, true));   // not close enough
  EXPECT_FALSE(trigger.evaluate(50, true, true, true));    // a page is loading
  EXPECT_FALSE(trigger.evaluate(50, true, false, false));  // nothing older
  EXPECT_TRUE(trigger.evaluate(72, true, false, true));
  EXPECT_FALSE(trigger.evaluate(10, true, false, true));  // asked already (even if it failed)
  EXPECT_FALSE(trigger.evaluate(96, true, false, true));  // 96 does not rearm
  // Going beyond 96 clears the request but returns false itself, so the next close approach, at
  // 60, can ask again.
  EXPECT_FALSE(trigger.evaluate(97, true, false, true));
  EXPECT_FALSE(trigger.requested());
  EXPECT_TRUE(trigger.evaluate(60, true, false, true));
}

}  // namespace
}  // namespace trevix
