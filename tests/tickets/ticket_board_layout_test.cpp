/*
 * Checks the rules that turn a board snapshot into a layout, and the rule that decides when the
 * end of a section asks for its next page. The layout tests mostly start from one full board,
 * change the part under test, wrap it in a view and read the built sections, keys, notices and
 * controls. The page boundary tests instead drive one stateful object through layout passes and
 * scheduled runs, where the order of the calls matters. The rules are called directly with values,
 * so no backend or widget takes part.
 */
#include "tickets/presentation/ticket_board_layout.h"

#include "base/error.h"
#include "board_test_records.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using Section = RivuTicketBoardSection;

// Resolves a text to its final words, so that tests can compare what a reader sees and not which
// text was picked.
std::string layoutSaid(const StringValue& value) {
  static const AppStringResolver resolver;
  return value.resolve(resolver);
}

// The number defaults to 1 because a planned ticket numbered 0 counts as busy, which would disable
// its controls.
RivuTicket layoutTicket(std::string id, RivuTicketStatus status, std::int64_t number = 1) {
  RivuTicket t = ticket(std::move(id), status);
  t.number = number;
  return t;
}

// A board with one row of every kind.
TicketBoardSnapshot fullBoard() {
  // Tests take this board by value and clear or replace parts of it. The project and the snapshot
  // flag are set so that neither the placeholder nor a loading notice gets in the way.
  TicketBoardSnapshot s;
  s.project = RivuProject{};
  s.project->id = kProject;
  s.syncState.hasSnapshot = true;
  // The first two tickets have the same status. Their jobs separate them: the working job puts one
  // in active, the approved job puts the other in review.
  s.tickets = {layoutTicket("t-active", RivuTicketStatus::working, 1),
               layoutTicket("t-review", RivuTicketStatus::working, 2),
               layoutTicket("t-queued", RivuTicketStatus::queued, 3),
               layoutTicket("t-planned", RivuTicketStatus::planned, 4),
               layoutTicket("t-cancel", RivuTicketStatus::cancelled, 5),
               layoutTicket("t-error", RivuTicketStatus::failed, 6),
               layoutTicket("t-done", RivuTicketStatus::accepted, 7)};
  s.jobs = {job("j-active", "t-active", RivuJobStatus::working),
            job("j-review", "t-review", RivuJobStatus::approved),
            job("j-queued", "t-queued", RivuJobStatus::queued)};
  // This record carries the failure and lands in errors, while the verified one lands in
  // completed. No section is set for either ticket here, so the records themselves decide.
  RivuReviewItem failed = record("r-error", "t-error", "2026-12-16T11:00:00.000Z");
  failed.failureCode = "worker_failed";
  failed.archiveStatus = "error";
  s.reviewItems = {failed, verified(record("r-done", "t-done", "2026-12-16T11:00:00.000Z"))};
  return s;
}

// The snapshot becomes shared and const, so a test has to finish changing it before this call. The
// view's other fields keep their defaults and can be set afterwards.
TicketListView viewOf(TicketBoardSnapshot snapshot) {
  TicketListView view;
  view.snapshot = std::make_shared<const TicketBoardSnapshot>(std::move(snapshot));
  return view;
}

// A section without rows still has a slot, listed here by its boundary key in place of a header
// id. Positions therefore stay fixed whichever sections are presented.
std::vector<std::string> presentedSections(const TicketBoardLayout& layout) {
  std::vector<std::string> out;
  for (const auto& slot : layout.slots) {
    out.push_back(slot.presented ? slot.presented->headerId : slot.unpresentedBoundaryKey);
  }
  return out;
}

// Rows come before fixed rows, so one ordered comparison covers both groups and their order.
std::vector<std::string> rowKeys(const TicketBoardSectionLayout& section) {
  std::vector<std::string> keys;
  for (const auto& row : section.rows) keys.push_back(row.key);
  for (const auto& row : section.fixedRows) keys.push_back(row.key);
  return keys;
}

TEST(TicketBoardLayoutTest, SectionsStandInDisplayOrderWithErrorsBeforeCompleted) {
  const TicketBoardLayout layout = TicketBoardLayoutRules::build(viewOf(fullBoard()), {});
  ASSERT_TRUE(layout.hasProject);
  EXPECT_THAT(presentedSections(layout),
              ElementsAre("active", "review", "queued", "planned", "errors", "completed"));
  // The gap separates a section from a presented one above it, so the first has none.
  EXPECT_FALSE(layout.slots[0].gapBefore);
  EXPECT_TRUE(layout.slots[1].gapBefore);
  EXPECT_FALSE(layout.syncNotice);
  EXPECT_FALSE(layout.emptyState);

  // Keys join a prefix for the kind of row with the id of the job, ticket or record behind it. A
  // completed or error row is thus keyed by its record, r-done or r-error, and not by its ticket.
  EXPECT_THAT(rowKeys(*layout.section(Section::active)), ElementsAre("trevix-code-work-job-j-active"));
  EXPECT_THAT(rowKeys(*layout.section(Section::review)),
              ElementsAre("trevix-code-work-review-j-review"));
  EXPECT_THAT(rowKeys(*layout.section(Section::queued)), ElementsAre("trevix-code-work-job-j-queued"));
  EXPECT_THAT(rowKeys(*layout.section(Section::planned)),
              ElementsAre("trevix-code-ticket-t-planned", "t-cancel"));
  EXPECT_THAT(rowKeys(*layout.section(Section::errors)),
              ElementsAre("trevix-code-error-entry-r-error"));
  EXPECT_THAT(rowKeys(*layout.section(Section::completed)),
              ElementsAre("trevix-code-completed-entry-r-done"));
  EXPECT_EQ(layout.section(Section::planned)->trailing, TicketSectionTrailing::queueAllPlanned);
  EXPECT_EQ(layout.section(Section::completed)->trailing, TicketSectionTrailing::deleteAllCompleted);
  EXPECT_TRUE(layout.section(Section::queued)->reorderable);
  // Compares the address of the text's reference, which proves that the title is this very text
  // and not another with equal words.
  EXPECT_EQ(layout.section(Section::errors)->title.reference(), &textRef(AppString::errors));
}

TEST(TicketBoardLayoutTest, TheSnapshotsSectionDecidesWhetherARecordIsAnError) {
  TicketBoardSnapshot board = fullBoard();
  // The two sections are swapped against what the records say. The failed record then stands in
  // completed and the verified one in errors, so the snapshot's section wins over the record's own
  // outcome.
  board.sectionByTicketId["t-error"] = Section::completed;
  board.sectionByTicketId["t-done"] = Section::errors;
  const TicketBoardLayout layout = TicketBoardLayoutRules::build(viewOf(board), {});
  EXPECT_THAT(rowKeys(*layout.section(Section::errors)),
              ElementsAre("trevix-code-error-entry-r-done"));
  EXPECT_THAT(rowKeys(*layout.section(Section::completed)),
              ElementsAre("trevix-code-completed-entry-r-error"));
}

TEST(TicketBoardLayoutTest, OnlyCancelledTicketsPresentPlannedWithoutQueueAll) {
  TicketBoardSnapshot board = fullBoard();
  board.tickets = {layoutTicket("t-cancel", RivuTicketStatus::cancelled)};
  board.jobs.clear();
  board.reviewItems.clear();
  const TicketBoardLayout layout = TicketBoardLayoutRules::build(viewOf(board), {});
  // A cancelled ticket is enough to present the planned section, but it cannot be queued, so the
  // section offers no action for all of its tickets.
  ASSERT_NE(layout.section(Section::planned), nullptr);
  EXPECT_EQ(layout.section(Section::planned)->trailing, TicketSectionTrailing::none);
  EXPECT_EQ(layout.slots[0].unpresentedBoundaryKey, "project-1/active/unpresented");
  // Slot 3 is planned, after active, review and queued. Those three present nothing, so planned is
  // the first visible section and gets no gap despite its position.
  EXPECT_FALSE(layout.slots[3].gapBefore);
}

TEST(TicketBoardLayoutTest, ABoardWithoutRowsShowsTheSyncNoticeOrTheEmptyState) {
  TicketBoardSnapshot board = fullBoard();
  board.tickets.clear();
  board.jobs.clear();
  board.reviewItems.clear();
  // With no snapshot yet, missing rows do not mean an empty board, so the loading notice stands
  // and the empty state waits.
  board.syncState = {.hasSnapshot = false, .isSynchronizing = true};
  TicketBoardLayout layout = TicketBoardLayoutRules::build(viewOf(board), {});
  ASSERT_TRUE(layout.syncNotice);
  EXPECT_TRUE(layout.syncNotice->progress);
  EXPECT_EQ(layoutSaid(layout.syncNotice->text), "Loading tickets");
  EXPECT_EQ(layout.slots.size(), 6u);
  EXPECT_FALSE(layout.anyPresented());
  EXPECT_FALSE(layout.emptyState);

  // With neither a snapshot nor a synchronization there is nothing to announce. Once the snapshot
  // flag is set, the same empty lists mean that the board really is empty.
  board.syncState = {};
  EXPECT_FALSE(TicketBoardLayoutRules::build(viewOf(board), {}).syncNotice);
  board.syncState.hasSnapshot = true;
  layout = TicketBoardLayoutRules::build(viewOf(board), {});
  EXPECT_FALSE(layout.syncNotice);
  EXPECT_TRUE(layout.emptyState);
}

TEST(TicketBoardLayoutTest, SyncNoticeTexts) {
  const auto failure = std::make_exception_ptr(Error("unavailable", "down"));
  struct Case {
    TicketBoardSyncState state;
    bool presented;
    const char* text;  // nullptr: no notice
    bool progress;
  };
  // The table fixes the precedence. Presented rows or an existing snapshot suppress the notice; a
  // missing connection outranks loading; and loading outranks an earlier failure, which shows its
  // waiting text once synchronization has stopped.
  const Case cases[] = {
      {{.isSynchronizing = true}, true, nullptr, false},
      {{.hasSnapshot = true, .isSynchronizing = true}, false, nullptr, false},
      {{}, false, nullptr, false},
      {{.isSynchronizing = true, .awaitingConnection = true}, false, "Waiting for connection",
       false},
      {{.failure = failure, .isSynchronizing = true}, false, "Loading tickets", true},
      {{.failure = failure}, false, "Waiting for ticket updates", false},
  };
  for (const Case& c : cases) {
    const auto notice = TicketBoardLayoutRules::syncNotice(c.state, c.presented);
    // Checks presence first, because the text and progress can be read only from an existing
    // notice.
    ASSERT_EQ(notice.has_value(), c.text != nullptr) << (c.text ? c.text : "none");
    if (!notice) continue;
    EXPECT_EQ(layoutSaid(notice->text), c.text);
    EXPECT_EQ(notice->progress, c.progress) << c.text;
  }
}

TEST(TicketBoardLayoutTest, AnEditFailureOutranksAnActionError) {
  TicketListView view = viewOf(fullBoard());
  view.ticketActionError = std::make_exception_ptr(Error("unavailable", "down"));
  view.ticketActionErrorLabel = "RIVU-3";
  TicketBoardLayout layout = TicketBoardLayoutRules::build(view, {});
  EXPECT_EQ(layout.notice, TicketBoardNoticeKind::actionError);
  EXPECT_TRUE(layout.gapAfterNotice);
  // Both errors are now set at once, so the result shows which one wins and not merely which one
  // is present.
  view.ticketEditApplyError = view.ticketActionError;
  view.ticketEditApplyFailedProviderChange = true;
  layout = TicketBoardLayoutRules::build(view, {});
  EXPECT_EQ(layout.notice, TicketBoardNoticeKind::editFailure);
  // Finding the sentence at position 0 makes this a prefix check; the rest of the text is left
  // open.
  EXPECT_EQ(layoutSaid(layout.noticeText).rfind("Could not finish changing provider.", 0), 0u);
}

TEST(TicketBoardLayoutTest, BulkConfirmationsFollowTheirMarkers) {
  TicketListView view = viewOf(fullBoard());
  // An id in this set opens the confirmation for queueing all planned tickets. The id for deleting
  // all completed tickets is put among the busy actions instead, which disables that control
  // without opening it.
  view.queueAllPlannedActionIds = std::set<std::string>{"trevix-code-queue-all-planned"};
  view.busyActionIds = {"trevix-code-delete-all-completed"};
  view.deleteAllCompletedError = std::make_exception_ptr(Error("unavailable", "down"));
  const TicketBoardLayout layout = TicketBoardLayoutRules::build(view, {});
  const auto& planned = *layout.section(Section::planned);
  EXPECT_TRUE(planned.bulk->open);
  EXPECT_TRUE(planned.bulk->enabled);
  EXPECT_FALSE(planned.errorLine);
  const auto& completed = *layout.section(Section::completed);
  EXPECT_FALSE(completed.bulk->open);
  EXPECT_FALSE(completed.bulk->enabled);
  // The error line has its key although the confirmation is closed, so a failed deletion stays
  // visible after the dialog has gone.
  EXPECT_EQ(completed.errorKey, "trevix-code-completed-delete-error");
}

TEST(TicketBoardLayoutTest, ABoundaryEndsASectionOnlyWithPagingState) {
  TicketBoardSnapshot board = fullBoard();
  // Paging state is set for planned alone. Queued has rows as well but no such state, so it ends
  // without a boundary.
  board.sectionStates[Section::planned] = {.canLoadMore = true};
  const TicketBoardLayout layout = TicketBoardLayoutRules::build(viewOf(board), {});
  EXPECT_EQ(layout.section(Section::planned)->boundaryKey, "project-1/planned");
  EXPECT_FALSE(layout.section(Section::queued)->boundaryKey);
}

TEST(TicketBoardLayoutTest, WithoutAProjectOnlyThePlaceholderStands) {
  // A default snapshot has no project, and without one not even the empty slots are built.
  const TicketBoardLayout layout = TicketBoardLayoutRules::build(viewOf({}), {});
  EXPECT_FALSE(layout.hasProject);
  EXPECT_TRUE(layout.slots.empty());
  EXPECT_FALSE(layout.syncNotice);
}

TEST(TicketBoardWiringTest, EachSectionOffersItsControls) {
  RivuJob working = job("j", "t", RivuJobStatus::working);
  RivuJob paused = job("j", "t", RivuJobStatus::paused);
  RivuJob queuedStart = job("j", "t", RivuJobStatus::queued);
  // A requested start matters by section. In active this job can be removed but neither paused nor
  // resumed; in queued it can still be started now.
  queuedStart.startRequestedAtIso8601 = "2026-12-16T10:00:00Z";
  RivuJob approved = job("j", "t", RivuJobStatus::approved);
  approved.prUrl = "https://code.example/pr/2";
  using O = TicketJobCardOffers;
  struct Case {
    const char* name;
    Section section;
    RivuJob job;
    bool hasTicket;
    O offers;
  };
  // Each case names the offers it expects and leaves the others at their defaults. Whole values
  // are compared, so a control offered by mistake fails as well as a missing one. Without a
  // ticket, a review job keeps just its pull request link and a queued job offers nothing.
  const Case cases[] = {
      {"active working", Section::active, working, true,
       O{.tap = true, .edit = true, .deleteTrio = true, .pause = true}},
      {"active paused", Section::active, paused, true,
       O{.tap = true, .edit = true, .deleteTrio = true, .resume = true}},
      {"active start requested", Section::active, queuedStart, true,
       O{.tap = true, .edit = true, .deleteTrio = true, .remove = true}},
      {"queued paused", Section::queued, paused, true,
       O{.tap = true, .edit = true, .deleteTrio = true, .resume = true, .remove = true}},
      {"queued", Section::queued, queuedStart, true,
       O{.tap = true, .edit = true, .deleteTrio = true, .startNow = true, .remove = true}},
      {"review", Section::review, approved, true,
       O{.tap = true, .openPullRequest = true, .merge = true}},
      {"review without ticket", Section::review, approved, false, O{.openPullRequest = true}},
      {"queued without ticket", Section::queued, queuedStart, false, O{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TicketBoardLayoutRules::jobCardOffers(c.section, c.job, c.hasTicket), c.offers)
        << c.name;
  }
}

TEST(TicketBoardLayoutTest, PlannedCardsOfUnnumberedOrPredictedTicketsAreBusy) {
  TicketBoardSnapshot board = fullBoard();
  // Two separate reasons for being busy: t0 has no number yet, while predicted-1 has the number 2
  // but a predicted id. The third ticket has neither, so its controls stay enabled.
  board.tickets = {layoutTicket("t0", RivuTicketStatus::planned, 0),
                   layoutTicket("predicted-1", RivuTicketStatus::planned, 2),
                   layoutTicket("t2", RivuTicketStatus::planned, 3)};
  board.jobs.clear();
  board.reviewItems.clear();
  const TicketBoardLayout layout = TicketBoardLayoutRules::build(viewOf(board), {});
  const auto& rows = layout.section(Section::planned)->rows;
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    const bool busy = row.ticket->id != "t2";
    for (const auto& control : row.card.actions.controls) {
      EXPECT_EQ(control.enabled, !busy) << row.ticket->id;
    }
  }
}

TEST(TicketPageBoundaryTest, ABoundaryAsksOncePerFrameAndAgainAfterItsPageLanded) {
  TicketPageBoundaryRule boundary;
  const TicketBoardSectionState more{.canLoadMore = true};
  // Two passes in one frame schedule one request.
  EXPECT_TRUE(boundary.layoutPass(100, 0, more, "p"));
  // The first pass has already scheduled a request, so this one must not add another.
  EXPECT_FALSE(boundary.layoutPass(100, 0, more, "p"));
  // Running the request uses up the schedule, which leaves the boundary free to ask again later.
  EXPECT_TRUE(boundary.runScheduled(true, true, "p", more));
  // While the page loads nothing is asked; once it landed the still-near boundary asks again.
  const TicketBoardSectionState loading{.canLoadMore = true, .isLoading = true};
  // The boundary is as near as before, but a page is on its way. When loading ends, the next pass
  // asks again without any scrolling, so short pages keep coming until the view is filled.
  EXPECT_FALSE(boundary.layoutPass(100, 0, loading, "p"));
  EXPECT_TRUE(boundary.layoutPass(100, 0, more, "p"));
  EXPECT_TRUE(boundary.runScheduled(true, true, "p", more));
}

TEST(TicketPageBoundaryTest, NearnessAndTheProjectDecide) {
  const TicketBoardSectionState more{.canLoadMore = true};
  struct Case {
    const char* name;
    double remaining;
    double scrolledPast;
    bool schedules;
  };
  // A boundary with no remaining extent is not near. For one scrolled past, the limit of 240 is
  // inclusive: 240 still schedules and 241 does not.
  const Case cases[] = {{"outside the cache extent", 0, 0, false},
                        {"240 past the start", 10, 240, true},
                        {"241 past the start", 10, 241, false}};
  for (const Case& c : cases) {
    // A fresh rule for each case, since a request left scheduled by one case would hold back the
    // next.
    TicketPageBoundaryRule boundary;
    EXPECT_EQ(boundary.layoutPass(c.remaining, c.scrolledPast, more, "p"), c.schedules) << c.name;
  }
  TicketPageBoundaryRule boundary;
  ASSERT_TRUE(boundary.layoutPass(10, 0, more, "p"));
  // The request was scheduled for project p, but another project is shown by the time it runs. It
  // is refused and also dropped, so the later pass can schedule anew.
  EXPECT_FALSE(boundary.runScheduled(true, true, "other", more));
  EXPECT_FALSE(boundary.scheduled());
  ASSERT_TRUE(boundary.layoutPass(10, 0, more, "p"));
  // The project matches this time; the first flag being false is enough to refuse the request.
  EXPECT_FALSE(boundary.runScheduled(false, true, "p", more));
}

TEST(TicketPageBoundaryTest, AFailedPageIsAskedAgainOnlyAfterComingBackIntoView) {
  // More can be loaded, but the last page failed. Nearness alone must not trigger a retry here, or
  // a lasting failure would be requested again on frame after frame.
  const TicketBoardSectionState failed{
      .canLoadMore = true, .pageError = std::make_exception_ptr(Error("unavailable", "down"))};
  TicketPageBoundaryRule boundary;
  EXPECT_TRUE(boundary.layoutPass(10, 0, failed, "p"));  // just came into view
  EXPECT_TRUE(boundary.runScheduled(true, true, "p", failed));
  EXPECT_FALSE(boundary.layoutPass(10, 0, failed, "p"));  // stays near: waits
  // With no remaining extent the boundary counts as out of view. This pass asks for nothing
  // itself, but it makes the next near pass count as coming back, and that one may retry.
  EXPECT_FALSE(boundary.layoutPass(0, 0, failed, "p"));   // leaves
  EXPECT_TRUE(boundary.layoutPass(10, 0, failed, "p"));   // comes back
}

}  // namespace
}  // namespace trevix
