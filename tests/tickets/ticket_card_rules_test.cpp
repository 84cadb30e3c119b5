/*
 * Checks how ticket cards are built: a test fills a plain input struct, passes it to a static
 * function, mostly of TicketCardRules, and reads the returned model. Texts in the model are
 * unresolved StringValues, so said() turns them into words before they are compared. controlsOf()
 * flattens a card's controls into one string, so a single comparison covers both their presence
 * and their order, while control() fetches one of them for its flag, key, adornment or tooltip.
 * Several tests change an input and pass it again, so their later expectations still depend on
 * fields set further up.
 */
#include "tickets/cards/ticket_card_rules.h"

#include "board_test_records.h"
#include "gateway/foundation/rivu_ticket_board.h"
#include "base/error.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;

// Built on first use and then kept for the whole run, which is why handing out a reference is
// fine.
const AppStringResolver& cardResolver() {
  static const AppStringResolver resolver;
  return resolver;
}

std::string said(const StringValue& value) { return value.resolve(cardResolver()); }
// An absent text becomes a word of its own, so the case tables can state "no text" in the same
// column as real texts.
std::string said(const std::optional<StringValue>& value) {
  return value ? said(*value) : "<none>";
}

// The card's controls as "<kind>" words, the delete action as "delete(<companion>)".
std::string controlsOf(const TicketCardModel& card) {
  // Indexed by the integer value of TicketCardControlKind, so the words must stand in the order of
  // its enumerators, and a new kind needs its word here before a card that carries it is read.
  static const char* names[] = {"pr",   "merge", "remove", "resume",     "pause",
                                "start", "edit",  "queue",  "screenshots"};
  std::string out;
  // The space goes in front of a word only once something precedes it, so a card without controls
  // gives an empty string.
  auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
  if (card.actions.deleteAction) {
    const auto& companion = card.actions.deleteAction->companion;
    // A delete action without a companion gives "delete()", and one that carries the edit control
    // gives "delete(edit)". It always comes first in the string, ahead of the listed controls.
    add(std::string("delete(") +
        (companion ? names[static_cast<int>(companion->kind)] : "") + ")");
  }
  for (const auto& control : card.actions.controls) add(names[static_cast<int>(control.kind)]);
  return out;
}

// Searches the delete action's companion before the list, because a control moved there is no
// longer listed. The pointer leads into the card, so the card must outlive it, and it is null when
// the kind is absent.
const TicketCardControl* control(const TicketCardModel& card, TicketCardControlKind kind) {
  if (card.actions.deleteAction && card.actions.deleteAction->companion &&
      card.actions.deleteAction->companion->kind == kind) {
    return &*card.actions.deleteAction->companion;
  }
  for (const auto& c : card.actions.controls) {
    if (c.kind == kind) return &c;
  }
  return nullptr;
}

// Works on its own copy of the ticket. The default only has to be non-zero, since a planned card
// with number 0 cannot be tapped.
RivuTicket numbered(RivuTicket t, std::int64_t number = 4) {
  t.number = number;
  return t;
}

TEST(TicketJobCardTest, ANoteAndDetailFollowTheJobsState) {
  struct Case {
    const char* name;
    RivuJob job;
    bool providerChanging;
    const char* note;
    const char* detail;
  };
  RivuJob paused = job("j", "t", RivuJobStatus::paused);
  paused.recoveryReason = "The Mac went to sleep.";
  RivuJob pending = job("j", "t", RivuJobStatus::queued);
  // The job stays queued; the requested start time is what the "Starting…" row relies on.
  pending.startRequestedAtIso8601 = "2026-12-16T10:00:00Z";
  // The first two rows share one paused job and differ only in the flag, so they show that a
  // provider change both supplies the note and hides the recovery reason.
  const Case cases[] = {
      {"paused", paused, false, "<none>", "The Mac went to sleep."},
      {"paused while the provider changes", paused, true, "Updating ticket", "<none>"},
      {"start pending", pending, false, "Starting…", "<none>"},
      {"working", job("j", "t", RivuJobStatus::working), false, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    TicketJobCardInput input{.job = c.job, .ticket = ticket("t", RivuTicketStatus::queued)};
    input.providerChanging = c.providerChanging;
    const TicketCardModel card = TicketCardRules::jobCard(input);
    EXPECT_EQ(said(card.statusNote), c.note) << c.name;
    EXPECT_EQ(said(card.statusDetail), c.detail) << c.name;
  }
}

TEST(TicketJobCardTest, AJobWaitingForAHostNamesItsBackendOnlyWithCheckpoints) {
  RivuJob waiting = job("j", "t", RivuJobStatus::queued);
  // The same step name that TicketCommandPredictions::resumedJob() writes, so a job just resumed
  // reads this way too.
  waiting.currentStep = "waitingForHost";
  waiting.agentBackend = "claude";
  TicketJobCardInput input{.job = waiting, .ticket = ticket("t", RivuTicketStatus::working)};
  TicketCardModel card = TicketCardRules::jobCard(input);
  EXPECT_EQ(said(card.statusNote), "Waiting for Mac");
  EXPECT_EQ(said(card.statusDetail), "<none>");

  // The backend was already set for the first card, so the checkpoints alone cause the new note.
  // One entry is enough. The list is shared and constant, which is why it is replaced as a whole
  // instead of appended to.
  input.job.checkpoints = std::make_shared<const Value>(Value::array({Value{{"id", "c1"}}}));
  card = TicketCardRules::jobCard(input);
  EXPECT_EQ(said(card.statusNote), "Waiting to resume with Claude");
  // Compared with the localized string rather than a literal, so rewording that text does not
  // break the test.
  EXPECT_EQ(said(card.statusDetail),
            said(localized(TicketRecoveryString::waitingForHostCapacity)));
}

TEST(TicketJobCardTest, APendingStartShowsARingAndCancelsTheStart) {
  RivuJob pending = job("j", "t", RivuJobStatus::queued);
  pending.startRequestedAtIso8601 = "2026-12-16T10:00:00Z";
  TicketJobCardInput input{.job = pending, .ticket = numbered(ticket("t", RivuTicketStatus::queued))};
  // The offers say which controls the caller allows; jobCard() still decides where each goes and
  // whether it is enabled.
  input.offers = {.tap = true, .edit = true, .deleteTrio = true, .startNow = true, .remove = true};
  const TicketCardModel card = TicketCardRules::jobCard(input);
  const TicketCardControl* start = control(card, TicketCardControlKind::startNow);
  ASSERT_NE(start, nullptr);
  // While the start is pending its control stays on the card but cannot be pressed again; the way
  // back is the remove control.
  EXPECT_FALSE(start->enabled);
  EXPECT_EQ(start->adornment, TicketControlAdornment::progressRing);
  EXPECT_EQ(said(control(card, TicketCardControlKind::remove)->tooltip), "Cancel start");
  // Edit was offered but is missing from the list, because the delete action took it as companion.
  // The remaining two keep the order remove, then start.
  EXPECT_EQ(controlsOf(card), "delete(edit) remove start");
  EXPECT_TRUE(card.tappable);
}

TEST(TicketJobCardTest, WithoutItsTicketACardOffersOnlyThePullRequest) {
  RivuJob approved = job("j", "missing", RivuJobStatus::approved);
  // The spaces around the address do not keep the "pr" control from appearing.
  approved.prUrl = " https://code.example/pr/1 ";
  for (const auto section : {RivuTicketBoardSection::active, RivuTicketBoardSection::queued,
                             RivuTicketBoardSection::review}) {
    TicketJobCardInput input{.job = approved};
    input.offers = {};
    // jobCard() is not told the section. The section only decides whether this offer is made, so
    // the same approved job shows no control in the other two.
    if (section == RivuTicketBoardSection::review) input.offers.openPullRequest = true;
    const TicketCardModel card = TicketCardRules::jobCard(input);
    // Without a ticket there is no title to show, so the job's ticket id stands in for it.
    EXPECT_EQ(card.title, "missing");
    EXPECT_FALSE(card.showsHeader());
    EXPECT_FALSE(card.tappable);
    EXPECT_EQ(controlsOf(card), section == RivuTicketBoardSection::review ? "pr" : "");
  }
}

TEST(TicketJobCardTest, TheDeleteActionBorrowsTheFirstControlWithoutAnEdit) {
  TicketJobCardInput input{.job = job("j", "t", RivuJobStatus::paused),
                           .ticket = numbered(ticket("t", RivuTicketStatus::queued))};
  // Edit is not offered, so the delete action takes the first control in card order. Remove
  // precedes resume there, hence "delete(remove) resume", and remove is not listed a second time.
  input.offers = {.deleteTrio = true, .resume = true, .remove = true};
  TicketCardModel card = TicketCardRules::jobCard(input);
  ASSERT_TRUE(card.actions.deleteAction);
  EXPECT_EQ(controlsOf(card), "delete(remove) resume");

  // Assigning a new value drops the earlier resume and remove offers. Nothing is left to borrow,
  // yet the delete action itself remains.
  input.offers = {.deleteTrio = true};
  card = TicketCardRules::jobCard(input);
  EXPECT_EQ(controlsOf(card), "delete()");
}

TEST(TicketJobCardTest, TheProviderChangeReplacesIconsAndDisablesControls) {
  TicketJobCardInput input{.job = job("j", "t", RivuJobStatus::queued),
                           .ticket = numbered(ticket("t", RivuTicketStatus::queued))};
  input.offers = {.edit = true, .startNow = true, .remove = true};
  input.providerChanging = true;
  const TicketCardModel card = TicketCardRules::jobCard(input);
  // The start control would be enabled on an ordinary queued job; here its adornment marks the
  // provider change and not a pending start, which would show a ring.
  EXPECT_EQ(control(card, TicketCardControlKind::startNow)->adornment,
            TicketControlAdornment::changeIndicator);
  // The remove control leaves the indicator to start now.
  EXPECT_EQ(control(card, TicketCardControlKind::remove)->adornment,
            TicketControlAdornment::none);
  // Reads the listed controls only; a companion of the delete action would not be covered by this
  // loop.
  for (const auto& c : card.actions.controls) EXPECT_FALSE(c.enabled);
}

TEST(TicketJobCardTest, TheUsageFooterShowsForActiveWorkOrGivenUsage) {
  TicketJobCardInput input{.job = job("j", "t", RivuJobStatus::queued),
                           .ticket = ticket("t", RivuTicketStatus::queued)};
  // A queued job without usage gets no footer at all, which is the baseline for the second card.
  EXPECT_FALSE(TicketCardRules::jobCard(input).footer);
  input.usageSummary = RivuUsageSummary{.totalTokens = 10};
  input.job.agentBackend = "codex";
  const auto footer = TicketCardRules::jobCard(input).footer;
  ASSERT_TRUE(footer && footer->usage);
  EXPECT_EQ(footer->usage->agentBackend, "codex");
  // Given usage brings the footer, but the job is still queued, so the footer must not present it
  // as running.
  EXPECT_FALSE(footer->usage->isActive);
}

TEST(TicketCardTextTest, StatusesAndPrioritiesReadAsTheBoardSaysThem) {
  // The words differ from the enumerator names, so each pairing is spelled out instead of derived.
  EXPECT_EQ(said(TicketCardRules::jobStatusText(RivuJobStatus::needsHuman)), "Recovering");
  EXPECT_EQ(said(TicketCardRules::jobStatusText(RivuJobStatus::reviewing)), "Finalizing");
  EXPECT_EQ(said(TicketCardRules::ticketStatusText(RivuTicketStatus::accepted)), "Completed");
  EXPECT_EQ(said(TicketCardRules::ticketStatusText(RivuTicketStatus::draft)), "Idle");
  // Values below 1 have no text and values above 3 stay at the top word: -1 gives none, 7 reads
  // "High" just as 3 does.
  const std::pair<std::int64_t, const char*> priorities[] = {
      {0, "<none>"}, {-1, "<none>"}, {1, "Low"}, {2, "Medium"}, {3, "High"}, {7, "High"}};
  for (const auto& [priority, text] : priorities) {
    EXPECT_EQ(said(TicketCardRules::priorityText(priority)), text) << priority;
  }
}

TEST(TicketStatusChipTest, LifecycleColoursFollowTheTicketStatus) {
  struct Case {
    RivuTicketStatus status;
    TicketLifecycleStatus lifecycle;
    std::uint32_t rgb;
    const char* text;
  };
  // Several statuses share one chip, so the table repeats colours and words: needsHuman and
  // cancelled, for instance, both give the paused chip.
  const Case cases[] = {
      {RivuTicketStatus::merged, TicketLifecycleStatus::done, 0x2BBF8A, "Done"},
      {RivuTicketStatus::accepted, TicketLifecycleStatus::done, 0x2BBF8A, "Done"},
      {RivuTicketStatus::queued, TicketLifecycleStatus::done, 0x2BBF8A, "Done"},
      {RivuTicketStatus::needsHuman, TicketLifecycleStatus::paused, 0xFFB84D, "Paused"},
      {RivuTicketStatus::cancelled, TicketLifecycleStatus::paused, 0xFFB84D, "Paused"},
      {RivuTicketStatus::failed, TicketLifecycleStatus::error, 0xE05656, "Error"},
  };
  for (const Case& c : cases) {
    // The id only ends up in the chip's key; lifecycle, colour and text come from the status.
    const TicketStatusChipModel chip = TicketStatusChipModel::of("r1", c.status);
    EXPECT_EQ(chip.status, c.lifecycle);
    EXPECT_EQ(chip.rgb, c.rgb);
    EXPECT_EQ(said(chip.text), c.text);
    EXPECT_EQ(chip.key, "trevix-code-work-status-r1");
  }
}

TEST(TicketPlannedCardTest, NumberZeroAndPredictedTicketsCannotBeTapped) {
  // Tapping is offered on the next line, so the number 0 alone is what blocks it. Predicted
  // tickets carry that number until the board has a real one.
  TicketPlannedCardInput input{.ticket = numbered(ticket("t", RivuTicketStatus::planned), 0)};
  input.tap = true;
  EXPECT_FALSE(TicketCardRules::plannedCard(input).tappable);
  input.ticket.number = 3;
  const TicketCardModel card = TicketCardRules::plannedCard(input);
  EXPECT_TRUE(card.tappable);
  // Queue and start appear without being offered, unlike on a job card, where the offers name
  // them.
  EXPECT_EQ(controlsOf(card), "delete(edit) queue start");
  EXPECT_EQ(control(card, TicketCardControlKind::queue)->key, "trevix-code-queue-ticket-t");
  EXPECT_EQ(control(card, TicketCardControlKind::startNow)->key, "trevix-code-start-ticket-t");
}

TEST(TicketPlannedCardTest, AStartFailureOutranksTheBlockReason) {
  TicketPlannedCardInput input{.ticket = ticket("t", RivuTicketStatus::planned)};
  // A block reason is shown as an ordinary line: it is not marked as an error and gets no key.
  input.ticket.startBlockReason = "Some reason";
  TicketCardModel card = TicketCardRules::plannedCard(input);
  ASSERT_TRUE(card.footer && card.footer->line);
  EXPECT_FALSE(card.footer->lineIsError);
  EXPECT_TRUE(card.footer->lineKey.empty());

  // The error is wrapped without being thrown. The block reason stays set, so the next card has
  // both and must choose.
  input.startFailure = std::make_exception_ptr(Error("unavailable", "down"));
  card = TicketCardRules::plannedCard(input);
  EXPECT_TRUE(card.footer->lineIsError);
  EXPECT_EQ(card.footer->lineKey, "trevix-code-start-ticket-error-t");
  // rfind() with position 0 matches only at the start, so this checks the opening sentence and
  // leaves the explanation after it free.
  EXPECT_EQ(said(card.footer->line).rfind("Could not start this ticket.", 0), 0u);

  // A cancelled ticket's card shows neither a start failure nor a provider change.
  input.providerChanging = true;
  // The input still holds the start failure, so the plain footer line shows that the failure is
  // ignored and not merely absent.
  card = TicketCardRules::cancelledCard(input);
  EXPECT_FALSE(card.footer->lineIsError);
  EXPECT_FALSE(card.statusNote);
}

TEST(TicketPlannedCardTest, TheStartingFlagRunsFromThePressToTheEndOfTheAction) {
  // pressStart() takes whether the card is busy and tells whether the press counted. update()
  // takes the busy flag and whether a start has failed. The flag has to survive the gap between
  // the press and the moment the action reports itself busy, so it ends only after busy was seen
  // and then went away, or on a failure.
  TicketPlannedCardState state;
  // A press refused because the card is busy leaves no trace, so the next one is accepted.
  EXPECT_FALSE(state.pressStart(true));
  EXPECT_TRUE(state.pressStart(false));
  EXPECT_FALSE(state.pressStart(false));  // already starting
  state.update(false, false);             // rebuilt before the action marked it busy
  EXPECT_TRUE(state.starting());
  state.update(true, false);
  EXPECT_TRUE(state.starting());
  state.update(false, false);  // the action ended
  EXPECT_FALSE(state.starting());
  EXPECT_TRUE(state.pressStart(false));
  // Busy is still true here, so the failure alone ends the starting state.
  state.update(true, true);  // a start failure ends it at once
  EXPECT_FALSE(state.starting());

  TicketPlannedCardInput input{.ticket = ticket("t", RivuTicketStatus::planned)};
  input.busy = true;
  // Busy says that some action runs on the card, while this flag says it is the start, which puts
  // the ring on that control.
  input.starting = true;
  const TicketCardModel card = TicketCardRules::plannedCard(input);
  EXPECT_EQ(control(card, TicketCardControlKind::startNow)->adornment,
            TicketControlAdornment::progressRing);
}

TEST(TicketTerminalEntryTest, ErrorAndCompletedRecordsOfferTheirOwnControls) {
  RivuReviewItem failed = record("r1", "t", "2026-12-16T10:00:00Z");
  failed.failureCode = "worker_failed";
  failed.archiveStatus = "error";
  // A single empty screenshot is enough to bring the screenshots control.
  failed.screenshots = {RivuScreenshot{}};
  RivuTicket t = numbered(ticket("t", RivuTicketStatus::failed));
  t.priority = 2;
  // The caller says whether the entry belongs among the errors; the second half passes the same
  // failed record with the flag off.
  TicketTerminalEntryInput input{.record = failed, .isError = true, .ticket = t};
  input.deleteOffered = true;
  TicketCardModel card = TicketCardRules::terminalEntry(input);
  EXPECT_EQ(controlsOf(card), "delete(edit) screenshots queue start");
  EXPECT_EQ(card.key, "trevix-code-terminal-ticket-r1");
  EXPECT_EQ(card.priority, 2);
  EXPECT_EQ(said(card.statusText), "Errors");
  ASSERT_TRUE(card.footer && card.footer->failureNotice && card.footer->usage);

  input.isError = false;
  input.deleteOffered = false;
  card = TicketCardRules::terminalEntry(input);
  // With no delete action to join, edit stands in the list by itself. Screenshots, queue and start
  // go away although the record is unchanged.
  EXPECT_EQ(controlsOf(card), "edit");
  // The ticket still has priority 2; outside the errors the card leaves it out.
  EXPECT_EQ(card.priority, 0);
  ASSERT_TRUE(card.chip);
  EXPECT_EQ(card.chip->status, TicketLifecycleStatus::error);
  EXPECT_FALSE(card.headerStatus());
  EXPECT_FALSE(card.footer->failureNotice);
}

TEST(TicketTerminalEntryTest, ARecordWithoutItsTicketShowsItsOwnTextsAndOnlyScreenshots) {
  // No ticket is passed for this id, so the texts below have to come from the record.
  RivuReviewItem failed = record("r1", "t-gone", "2026-12-16T10:00:00Z");
  failed.title = "Recorded title";
  failed.summary = "Recorded summary";
  failed.failureCode = "worker_failed";
  failed.archiveStatus = "error";
  failed.screenshots = {RivuScreenshot{}};
  failed.usageSummary = std::make_shared<const RivuUsageSummary>(RivuUsageSummary{.totalTokens = 5});
  const TicketCardModel card =
      TicketCardRules::terminalEntry({.record = failed, .isError = true});
  EXPECT_EQ(card.title, "Recorded title");
  EXPECT_EQ(card.description, "Recorded summary");
  EXPECT_EQ(*card.label, "t-gone");
  EXPECT_FALSE(card.tappable);
  // With a ticket the error entry above also offered edit, queue and start. Those act on a ticket,
  // while screenshots belong to the record and stay usable.
  EXPECT_EQ(controlsOf(card), "screenshots");
  EXPECT_TRUE(control(card, TicketCardControlKind::screenshots)->enabled);
  ASSERT_TRUE(card.footer->usage->summary);
  EXPECT_EQ(card.footer->usage->summary->totalTokens, 5);
}

TEST(TicketOutcomeFooterTest, TheNoticePrefersTheStartFailure) {
  // One exception is used both as input and to build the expected text, so the two texts describe
  // the same error.
  const auto failure = std::make_exception_ptr(Error("unavailable", "down"));
  struct Case {
    std::optional<std::string> block;
    bool isError;
    std::exception_ptr startFailure;
    std::optional<StringValue> notice;
  };
  // The last three rows keep the same block reason and add one stronger cause at a time: the start
  // failure beats the ticket failure, which beats the block reason. An empty reason counts as
  // none.
  const Case cases[] = {
      {std::nullopt, false, nullptr, std::nullopt},
      {std::string(), false, nullptr, std::nullopt},
      {std::string("reason"), false, nullptr, ActionableErrorText::startReason("reason")},
      {std::string("reason"), true, nullptr, ActionableErrorText::ticketFailure("x")},
      {std::string("reason"), true, failure, ActionableErrorText::readable(failure)},
  };
  for (const Case& c : cases) {
    const TicketCardFooter footer =
        TicketCardRules::outcomeFooter(c.block, {}, c.isError, "x", c.startFailure);
    EXPECT_EQ(said(footer.failureNotice), said(c.notice));
    // The usage part is expected in each row, including those without a notice.
    EXPECT_TRUE(footer.usage);
  }
}

}  // namespace
}  // namespace trevix
