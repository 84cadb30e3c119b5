/*
 * Checks what the board shows and what its card handlers do: which command they send, whether they
 * ask the gate first, and when they hold back. Tests open the board, drive it and read the traces
 * left in fixture members such as gateway->commands, gateAsks, opened, edited and addresses.
 * Handlers are coroutines: test::runTask drives one to its end, while a test that must look at the
 * middle keeps the task and finishes it later.
 */
#include "tickets/presentation/ticket_board_provider_impl.h"

#include "board_provider_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Command = FakeTicketBoardGateway::Command;

TEST_F(BoardProviderTest, TheSnapshotHoldsTheSelectedProjectsBoard) {
  openBoardProvider();
  const TicketBoardSnapshot snapshot = board->snapshot();
  ASSERT_TRUE(snapshot.project);
  EXPECT_EQ(snapshot.project->id, kProject);
  EXPECT_EQ(snapshot.tickets.size(), 3u);
  EXPECT_EQ(snapshot.jobs.size(), 2u);
  EXPECT_EQ(snapshot.sectionForTicket("q1"), Section::queued);
  EXPECT_EQ(snapshot.sectionForTicket("w1"), Section::active);
  EXPECT_FALSE(snapshot.sectionForTicket("zz"));
  EXPECT_TRUE(snapshot.sectionState(Section::planned).isLoaded);
  EXPECT_EQ(snapshot.sectionStates.size(), 6u);
  EXPECT_TRUE(snapshot.syncState.hasSnapshot);
  EXPECT_EQ(snapshot.boardOrderByTicketId().at("p1"),
            FakeBoardProjection::orderFor(Section::planned, 1));
}

TEST_F(BoardProviderTest, SnapshotsShareTheBoardsListsAndItsReconciledWork) {
  openBoardProvider();
  const TicketBoardSnapshot first = board->snapshot();
  const TicketBoardSnapshot second = board->snapshot();
  // Addresses are compared, not contents: a second snapshot must refer to the same lists rather
  // than to equal copies.
  EXPECT_EQ(&first.tickets.get(), &second.tickets.get());
  EXPECT_EQ(&first.boardEntriesByTicketId.get(), &second.boardEntriesByTicketId.get());
  ASSERT_TRUE(first.reconciled);
  EXPECT_EQ(first.reconciled, second.reconciled);
  // The shared work is what the snapshot's own lists reconcile to.
  const WorkReconciliation fresh = WorkReconciler::reconcile(
      first.boardOrderByTicketId(), first.jobs, kProject, first.reviewItems, first.tickets);
  const WorkReconciliation& shared = *first.work();
  // Generic because the lists hold different record types that share an id field. The comparison
  // covers order as well as membership.
  const auto ids = [](const auto& records) {
    std::vector<std::string> found;
    for (const auto& record : records) found.push_back(record.id);
    return found;
  };
  EXPECT_EQ(ids(shared.activeJobs), ids(fresh.activeJobs));
  EXPECT_EQ(ids(shared.queuedJobs), ids(fresh.queuedJobs));
  EXPECT_EQ(ids(shared.plannedTickets), ids(fresh.plannedTickets));
  EXPECT_EQ(ids(shared.cancelledTickets), ids(fresh.cancelledTickets));
  EXPECT_EQ(ids(shared.completedItems), ids(fresh.completedItems));
  // Guards the comparisons above, which would also hold if both sides were empty.
  EXPECT_FALSE(fresh.plannedTickets.empty());
}

// The commands differ in the id they carry: delete, queue and start name the ticket, while pause,
// resume, remove and merge name the job. Starting a queued job is sent as a start of its ticket,
// hence q1 and not job-q1.
TEST_F(BoardProviderTest, CardHandlersRouteToTheirCommandsThroughTheGate) {
  openBoardProvider();
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>()> handler;
    std::vector<Command> sent;
    // Set for queue, both starts and resume, which must ask the gate exactly once. The other
    // handlers must not ask it at all.
    bool gated;
  };
  const std::vector<Case> cases = {
      {"delete",
       [&] { return board->onDeleteTicket(shownTicket("p1")); },
       {{"delete", "p1"}},
       false},
      {"queue", [&] { return board->onQueueTicket(shownTicket("p1")); }, {{"queue", "p1"}}, true},
      {"start", [&] { return board->onStartTicket(shownTicket("p1")); }, {{"start", "p1"}}, true},
      {"start queued",
       [&] { return board->onStartQueuedJob(queuedJob, shownTicket("q1")); },
       {{"start", "q1"}},
       true},
      {"pause", [&] { return board->onPauseJob(workingJob); }, {{"pause", "job-w1"}}, false},
      {"resume", [&] { return board->onResumeJob(workingJob); }, {{"resume", "job-w1"}}, true},
      {"remove",
       [&] { return board->onRemoveQueuedJob(queuedJob, shownTicket("q1")); },
       {{"remove", "job-q1"}},
       false},
      {"merge",
       [&] { return board->onMergeReview(workingJob, shownTicket("w1")); },
       {{"merge", "job-w1"}},
       false},
      {"reorder", [&] { return board->onReorderTickets({"p1"}); }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one gateway and one counter, so without the resets a case would see the
    // traces of those before it.
    gateway->commands.clear();
    gateAsks = 0;
    test::runTask(c.handler());
    EXPECT_EQ(gateway->commands, c.sent);
    EXPECT_EQ(gateAsks, c.gated ? 1 : 0);
  }
}

TEST_F(BoardProviderTest, AGateThatRefusesShowsThePredictionThenNothing) {
  openBoardProvider();
  gateOpen = false;
  // Left unanswered so that the start stays suspended at the gate. The lambda holds a copy of the
  // completer, and completing the local one must still resolve the future it awaits.
  Completer<bool> answer;
  board->updateBindings([answer]() -> QCoro::Task<bool> { co_return co_await answer.future(); }, {},
                        {});
  // The handler runs as far as the gate when it is called, so the predicted status can be read
  // before the task is awaited.
  auto starting = board->onStartTicket(shownTicket("p1"));
  EXPECT_EQ(providerTestTicket(provider->state(), "p1")->status, RivuTicketStatus::working);
  answer.complete(false);
  test::runTask(std::move(starting));  // the refusal is swallowed
  EXPECT_EQ(providerTestTicket(provider->state(), "p1")->status, RivuTicketStatus::planned);

  board->updateBindings([]() -> QCoro::Task<bool> { co_return false; }, {}, {});
  test::runTask(board->onQueueAll());
  test::runTask(board->retryTicketEdits());
  EXPECT_THAT(gateway->commands, IsEmpty());

  // Other failures pass on.
  board->updateBindings([]() -> QCoro::Task<bool> { co_return true; }, {}, {});
  // The gate has to say yes here, or the handler would stop before it met this failure. Unlike a
  // refusal, the error leaves through the handler's task.
  gateway->failures["queue"].push_back(providerBackendFailure("unavailable"));
  EXPECT_THAT(board->onQueueTicket(shownTicket("p1")), test::FailsWithCode("unavailable"));
}

TEST_F(BoardProviderTest, TheCardLabelIsEmptyBelowOneAndKeepsAnEmptyPrefix) {
  openBoardProvider();
  // An empty prefix counts as known and gives "-7", while a project that cannot be found falls
  // back to "RIVU". Number 0 gives an empty label even though SHOP is at hand.
  std::map<std::string, std::string> prefixes = {{kProject, "SHOP"}, {kOtherProject, ""}};
  ticketNavigation = std::make_shared<TicketNavigationAdapter>(
      navigation,
      [&prefixes](std::string id) -> std::optional<RivuProject> {
        if (!prefixes.contains(id)) return std::nullopt;
        RivuProject project;
        project.id = id;
        project.ticketPrefix = prefixes.at(id);
        return project;
      },
      [](std::string, bool) -> QCoro::Task<void> { co_return; });
  board->dispose();
  board = TicketBoardProviderImpl::create(
      {.tickets = provider, .navigation = ticketNavigation, .clock = &clock, .log = &log});
  struct Case {
    const char* projectId;
    std::int64_t number;
    const char* label;
  };
  for (const Case& c : {Case{kProject, 12, "SHOP-12"}, Case{kProject, 0, ""},
                        Case{kOtherProject, 7, "-7"}, Case{"unknown", 7, "RIVU-7"}}) {
    RivuTicket t = ticket("t", RivuTicketStatus::planned);
    t.projectId = c.projectId;
    t.number = c.number;
    EXPECT_EQ(board->ticketLabel(t), c.label);
  }
}

TEST_F(BoardProviderTest, OnlyHttpsPullRequestAddressesOpen) {
  openBoardProvider();
  for (const char* address :
       {"https://code.example/org/repo/pull/4", "http://code.example/pull/4", "javascript:alert(1)",
        "file:///etc/passwd", "code.example/pull/4", "https://", ""}) {
    test::runTask(board->onOpenPullRequest(address));
  }
  EXPECT_THAT(addresses, ElementsAre("https://code.example/org/repo/pull/4"));
}

TEST_F(BoardProviderTest, PressAndEditOpenTheirSheetsUnlessAnEditIsBeingApplied) {
  openBoardProvider();
  board->onTicketPressed(shownTicket("p1"));
  test::runTask(board->onEditTicket(shownTicket("p1")));
  EXPECT_THAT(opened, ElementsAre("p1"));
  EXPECT_THAT(edited, ElementsAre("p1"));

  RivuTicket changed = shownTicket("q1");
  changed.title = "Renamed";
  // Started but not awaited, so the edit is still being applied when onEditTicket is called for
  // the same ticket.
  auto applying = provider->applyTicketEdits(changed);
  test::runTask(board->onEditTicket(shownTicket("q1")));
  EXPECT_THAT(edited, ElementsAre("p1"));
  test::runTask(std::move(applying));
}

TEST_F(BoardProviderTest, AnActiveStartIsBoundedByNowAndAWeekBefore) {
  openBoardProvider();
  const Instant now = clock.now();
  struct Case {
    std::string started;
    std::optional<Instant> bounded;
  };
  // A start 300 seconds ahead is pulled back to now, and at 301 seconds it is rejected. An hour
  // ago stays as it is, while eight days ago is raised to seven days before now.
  const Case cases[] = {
      {"not a time", std::nullopt},
      {(now + std::chrono::seconds(301)).toIso8601(), std::nullopt},
      {(now + std::chrono::seconds(300)).toIso8601(), now},
      {(now - std::chrono::hours(1)).toIso8601(), now - std::chrono::hours(1)},
      {(now - std::chrono::hours(24 * 8)).toIso8601(), now - std::chrono::hours(24 * 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started);
    EXPECT_EQ(board->boundedActiveStartedAt(c.started), c.bounded);
  }
}

}  // namespace
}  // namespace trevix
