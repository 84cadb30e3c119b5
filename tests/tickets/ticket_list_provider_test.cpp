/*
 * Checks the list that sits on top of the board provider: local orders, busy tickets,
 * confirmations, remembered failures and the view built from them. Actions pass through the list
 * to the fake gateway, where a test can hold a command or queue a failure for it. The list
 * compares a failure with the board's current state and drops it once the ticket or its job has
 * moved on. Callers read the result from an immutable view, which is replaced when something
 * changes.
 */
#include "tickets/presentation/ticket_list_provider_impl.h"

#include "board_provider_fixture.h"
#include "gateway/core/rivu_failures.h"
#include "support/error_matchers.h"
#include "tickets/actions/ticket_queue_removal_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Command = FakeTicketBoardGateway::Command;
using List = TicketListProviderImpl;

std::vector<std::string> listIds(const std::vector<RivuTicket>& tickets) {
  std::vector<std::string> ids;
  for (const RivuTicket& t : tickets) ids.push_back(t.id);
  return ids;
}

TEST(TicketListOrdersTest, LocalOrdersPutTheirIdsFirstAndKeepTheRest) {
  const std::vector<RivuTicket> tickets = {ticket("a", RivuTicketStatus::planned),
                                           ticket("b", RivuTicketStatus::planned),
                                           ticket("c", RivuTicketStatus::planned)};
  struct Case {
    std::optional<std::vector<std::string>> order;
    std::vector<std::string> shown;
  };
  // No order and an empty order both leave the tickets as they are. With c, x, a the unknown x is
  // skipped, c and a come first, and b follows.
  for (const Case& c : {Case{std::nullopt, {"a", "b", "c"}},
                        Case{std::vector<std::string>{"c", "x", "a"}, {"c", "a", "b"}},
                        Case{std::vector<std::string>{}, {"a", "b", "c"}}}) {
    EXPECT_EQ(listIds(List::orderTickets(tickets, c.order)), c.shown);
  }

  // Jobs are keyed by ticket: a later job of a ticket takes the earlier one's place.
  const std::vector<RivuJob> jobs = {job("j1", "a", RivuJobStatus::queued),
                                     job("j2", "b", RivuJobStatus::queued),
                                     job("j3", "a", RivuJobStatus::queued)};
  std::vector<std::string> jobIds;
  // Three jobs become two: j3 replaces j1 under ticket a, and the order puts ticket b's j2 in
  // front.
  for (const RivuJob& j : List::orderQueuedJobs(jobs, std::vector<std::string>{"b"})) {
    jobIds.push_back(j.id);
  }
  EXPECT_THAT(jobIds, ElementsAre("j2", "j3"));
  // Without a local order the jobs are not keyed by ticket, so both jobs of ticket a remain.
  EXPECT_EQ(List::orderQueuedJobs(jobs, std::nullopt).size(), 3u);
}

TEST(TicketListRelevanceTest, AFailureShowsOnlyWhileTheBoardHasNotMovedOn) {
  TicketBoardSnapshot snapshot;
  snapshot.project = RivuProject{};
  snapshot.project->id = kProject;
  snapshot.tickets = {ticket("t1", RivuTicketStatus::queued)};
  snapshot.jobs = {job("j1", "t1", RivuJobStatus::queued)};
  const std::string fingerprint = List::deliveryFingerprint(snapshot.jobs, "t1");
  // The job's status is part of the fingerprint, so a job that moves on no longer matches the one
  // remembered with a failure.
  EXPECT_EQ(fingerprint, "j1|null|queued");
  const std::exception_ptr plain = providerBackendFailure("unavailable");
  const std::exception_ptr deletion = providerBackendFailure("active-ticket-deletion");
  // The wrapper holds the same plain failure, so the different result for it in the table comes
  // from its type and not from the code inside.
  const std::exception_ptr removal = std::make_exception_ptr(TicketQueueRemovalFailure(plain));
  struct Case {
    const char* name;
    RivuTicket ticket;
    RivuTicketStatus status;
    std::string fingerprint;
    std::exception_ptr error;
    bool relevant;
  };
  // Status and fingerprint are the values remembered with the failure; the snapshot is the board
  // now. A plain failure needs both to match. A refused deletion or a failed removal ignores both,
  // but a refused deletion still goes when its ticket is no longer on the board. The ticket of
  // another project shares the id t1 and is turned down all the same.
  const Case cases[] = {
      {"unchanged", snapshot.tickets[0], RivuTicketStatus::queued, fingerprint, plain, true},
      {"status moved", snapshot.tickets[0], RivuTicketStatus::planned, fingerprint, plain, false},
      {"jobs moved", snapshot.tickets[0], RivuTicketStatus::queued, "", plain, false},
      {"deletion refused", snapshot.tickets[0], RivuTicketStatus::planned, "", deletion, true},
      {"removal failed", snapshot.tickets[0], RivuTicketStatus::planned, "", removal, true},
      {"ticket gone", ticket("t2", RivuTicketStatus::queued), RivuTicketStatus::queued, "",
       deletion, false},
      {"other project", otherProjectTicket("t1"), RivuTicketStatus::queued, fingerprint, plain,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(List::failureStaysRelevant(snapshot, c.ticket, c.status, c.fingerprint, c.error),
              c.relevant);
  }
}

class TicketListProviderTest : public BoardProviderTest {
 protected:
  // The list is closed before the fixture takes down the board it was created on. A test may have
  // closed it already, so dispose must bear a second call.
  void TearDown() override {
    if (list) list->dispose();
    BoardProviderTest::TearDown();
  }
  void openList() {
    openBoardProvider();
    list = List::create(board);
  }
  // The gate is captured by value, yet its copies share one result, so the test's single complete
  // releases the action. The capture lives in the lambda, which must therefore outlive the running
  // coroutine.
  static List::Action held(Completer<void> gate) {
    return [gate]() -> QCoro::Task<void> { co_await gate.future(); };
  }

  std::shared_ptr<List> list;
};

TEST_F(TicketListProviderTest, ABusyTicketRefusesASecondTrackedActionButNotAControl) {
  openList();
  Completer<void> gate;
  auto first = list->runTicketAction(shownTicket("p1"), held(gate));
  EXPECT_TRUE(list->view()->busyActionIds.contains("p1"));
  // The refusal has to come at once: the gate is still closed, so running the action here would
  // never finish.
  EXPECT_FALSE(test::runTask(list->runTicketAction(shownTicket("p1"), held(gate))));
  bool ran = false;
  // A control is not tracked as busy work, so it runs to its end while the first action still
  // waits at the gate.
  EXPECT_TRUE(
      test::runTask(list->runTicketControl(shownTicket("p1"), [&ran]() -> QCoro::Task<void> {
        ran = true;
        co_return;
      })));
  EXPECT_TRUE(ran);
  gate.complete();
  EXPECT_TRUE(test::runTask(std::move(first)));
  // The busy mark goes when the action ends, which makes the ticket free for the next one.
  EXPECT_THAT(list->view()->busyActionIds, IsEmpty());
}

TEST_F(TicketListProviderTest, NothingRunsOnATicketWhoseBackendIsBeingChanged) {
  openList();
  RivuTicket edited = shownTicket("w1");
  edited.agentBackend = "codex";
  gateway->holdCommands("update");
  auto editing = provider->applyTicketEdits(edited);
  // The pause has gone out and the update is held, so the backend change is certainly under way
  // when the list is asked.
  ASSERT_TRUE(test::spinUntil([&] { return gateway->commands.size() == 2; }));
  EXPECT_TRUE(list->snapshot().providerChangeTicketIds.contains("w1"));
  bool ran = false;
  const List::Action action = [&ran]() -> QCoro::Task<void> {
    ran = true;
    co_return;
  };
  // This lock is stricter than the busy mark: a control is refused as well, and the action's body
  // is not entered.
  EXPECT_FALSE(test::runTask(list->runTicketControl(shownTicket("w1"), action)));
  EXPECT_FALSE(test::runTask(list->runTicketAction(shownTicket("w1"), action)));
  EXPECT_FALSE(ran);
  gateway->releaseCommands("update");
  test::runTask(std::move(editing));
}

TEST_F(TicketListProviderTest, DeletingAWorkingTicketShowsTheRefusalWithItsLabel) {
  openList();
  // The list refuses this by itself: no confirmation opens and no command reaches the gateway.
  list->requestDeleteTicket(shownTicket("w1"));
  EXPECT_FALSE(list->pendingDeleteTicketId());
  EXPECT_EQ(RivuFailures::classify(list->view()->ticketActionError),
            RivuFailure::activeTicketDeletion);
  EXPECT_EQ(list->view()->ticketActionErrorLabel, "RIVU-1");
  EXPECT_THAT(gateway->commands, IsEmpty());

  // A planned ticket asks for confirmation first, then is deleted.
  list->requestDeleteTicket(shownTicket("p1"));
  EXPECT_EQ(list->view()->pendingDeleteTicketId, "p1");
  // Deleting also closes the confirmation that the request opened.
  test::runTask(list->deleteTicket(shownTicket("p1")));
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"delete", "p1"}));
  EXPECT_FALSE(list->pendingDeleteTicketId());
}

TEST_F(TicketListProviderTest, AFailedPauseShowsOnlyWhileTheJobHasNotMovedOn) {
  openList();
  // The failure is used up by the first pause; the second half of the test queues its own.
  gateway->failures["pause"].push_back(providerBackendFailure("unavailable"));
  test::runTask(
      list->runTicketControl(shownTicket("w1"), [this] { return board->onPauseJob(workingJob); }));
  EXPECT_EQ(RivuFailures::classify(list->ticketActionError()), RivuFailure::unavailable);

  // The job moves on: the error goes.
  publishJobs({queuedJob, job("job-w1", "w1", RivuJobStatus::reviewing)});
  EXPECT_FALSE(list->ticketActionError());

  // A failure that arrives after the job moved on is not shown at all.
  gateway->holdCommands("pause");
  gateway->failures["pause"].push_back(providerBackendFailure("unavailable"));
  const RivuJob reviewing = job("job-w1", "w1", RivuJobStatus::reviewing);
  auto pausing = list->runTicketControl(shownTicket("w1"),
                                        [this, reviewing] { return board->onPauseJob(reviewing); });
  // The order matters: the job moves on while the pause is held, so the failure comes back to a
  // board that no longer matches the one it started from.
  publishJobs({queuedJob, job("job-w1", "w1", RivuJobStatus::validating)});
  gateway->releaseCommands("pause");
  // The action still reports false to its caller; only the shown error is left out.
  EXPECT_FALSE(test::runTask(std::move(pausing)));
  EXPECT_FALSE(list->ticketActionError());
}

TEST_F(TicketListProviderTest, BulkConfirmationsAndTheirCancellation) {
  openList();
  // Before the first request there is no set at all. An open confirmation holds the marker, and a
  // closed one leaves an empty set, so the two kinds of closed state differ.
  EXPECT_FALSE(list->view()->queueAllPlannedActionIds);
  list->requestQueueAllPlanned();
  EXPECT_THAT(*list->view()->queueAllPlannedActionIds, ElementsAre(List::kQueueAllPlannedMarker));
  gateway->holdCommands("queue");
  auto queueing = list->queueAllPlanned({shownTicket("p1")});
  // Waiting for the command makes sure the work is really running before the cancellation is
  // tried.
  ASSERT_TRUE(test::spinUntil([&] { return !gateway->commands.empty(); }));
  list->cancelQueueAllPlanned();  // no effect while it runs
  EXPECT_FALSE(list->view()->queueAllPlannedActionIds->empty());
  gateway->releaseCommands("queue");
  test::runTask(std::move(queueing));
  EXPECT_TRUE(list->view()->queueAllPlannedActionIds->empty());
  EXPECT_FALSE(list->view()->busyActionIds.contains(List::kQueueAllPlannedMarker));

  // A failure keeps the confirmation open with its error.
  gateway->board->put("p9", Section::planned, 9);
  gateway->board->publish();
  list->requestQueueAllPlanned();
  gateway->failures["queue"].push_back(providerBackendFailure("unavailable"));
  // The task ends normally in spite of the failure, so the error has to be read from the view.
  test::runTask(list->queueAllPlanned({shownTicket("p1")}));
  EXPECT_TRUE(list->view()->queueAllPlannedError);
  EXPECT_FALSE(list->view()->queueAllPlannedActionIds->empty());

  // Cancelling delete-all closes the confirmation even while it runs.
  list->requestDeleteAllCompleted();
  EXPECT_THAT(*list->view()->selectedTerminalRecordIds,
              ElementsAre(List::kDeleteAllCompletedMarker));
  // Closing leaves an empty set here too, which is why the check below can dereference it.
  list->cancelDeleteAllCompleted();
  EXPECT_TRUE(list->view()->selectedTerminalRecordIds->empty());
}

TEST_F(TicketListProviderTest, AReorderShowsItsLocalOrderUntilTheBoardAnswers) {
  gateway->board->put("p2", Section::planned, 2);
  gateway->board->put("p3", Section::planned, 3);
  gateway->board->put("p4", Section::planned, 4);
  openList();
  EXPECT_EQ(listIds(list->view()->plannedTickets),
            (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  // A refused order drops the local order and passes the failure on.
  gateway->failures["reorder"].push_back(providerBackendFailure("unavailable"));
  // Unlike the queueing and start actions, a reorder hands its failure to the caller.
  EXPECT_THAT(list->reorderTickets(3, 0), test::FailsWithCode("unavailable"));
  EXPECT_FALSE(list->view()->plannedOrder);

  // The revision is taken after the refused attempt, so the later difference comes from the second
  // reorder alone.
  const std::size_t revision = list->view()->plannedTicketsRevision;
  gateway->holdCommands("reorder");
  // The target index is the place in the finished list: taking p1 out leaves p2, p3, p4, and
  // putting it in at 2 gives p2, p3, p1, p4.
  auto reordering = list->reorderTickets(0, 2);
  EXPECT_EQ(list->view()->plannedOrder, (std::vector<std::string>{"p2", "p3", "p1", "p4"}));
  EXPECT_EQ(listIds(list->view()->plannedTickets),
            (std::vector<std::string>{"p2", "p3", "p1", "p4"}));
  EXPECT_NE(list->view()->plannedTicketsRevision, revision);
  // The refused attempt was recorded too, so the second move is at index 1. It names the ticket's
  // new neighbour, p3, and not a position.
  ASSERT_EQ(gateway->moves.size(), 2u);
  EXPECT_EQ(gateway->moves[1].ticketId, "p1");
  EXPECT_EQ(gateway->moves[1].afterTicketId, "p3");
  gateway->releaseCommands("reorder");
  test::runTask(std::move(reordering));
  // The local order is dropped as soon as the command succeeds; keeping it would cover later
  // changes of the board's own order.
  EXPECT_FALSE(list->view()->plannedOrder);
}

TEST_F(TicketListProviderTest, AStartFailureStaysUntilTheTicketMovesOn) {
  openList();
  gateway->failures["start"].push_back(providerBackendFailure("unavailable"));
  // The failure does not come out of the task; it is kept under the ticket's id, and the ticket is
  // no longer busy.
  test::runTask(list->startTicket(shownTicket("p1")));
  EXPECT_EQ(RivuFailures::classify(list->startFailureFor("p1")), RivuFailure::unavailable);
  EXPECT_FALSE(list->view()->busyActionIds.contains("p1"));

  // Moving p1 from planned to queued makes the remembered start failure out of date.
  gateway->board->put("p1", Section::queued, 2);
  gateway->board->publish();
  EXPECT_FALSE(list->startFailureFor("p1"));

  // A start refused at the gate is no failure.
  gateOpen = false;
  test::runTask(list->startTicket(shownTicket("q1")));
  EXPECT_FALSE(list->startFailureFor("q1"));
  EXPECT_FALSE(list->ticketActionError());
}

TEST_F(TicketListProviderTest, TheViewIsBuiltOncePerChange) {
  openList();
  const std::shared_ptr<const TicketListView> first = list->view();
  // Reading twice without a change gives the same object, so callers can compare pointers to see
  // whether anything is new.
  EXPECT_EQ(list->view(), first);
  // The view refers back to its list weakly; a strong reference would form a cycle with the view
  // that the list keeps.
  EXPECT_EQ(first->provider.lock(), list);
  list->requestDeleteTicket(shownTicket("p1"));
  const std::shared_ptr<const TicketListView> second = list->view();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->pendingDeleteTicketId, "p1");
  // A view already handed out does not change, so its holder keeps a consistent picture.
  EXPECT_FALSE(first->pendingDeleteTicketId);

  list->dispose();
  // After dispose a request changes nothing, and the last view can still be read.
  list->requestDeleteTicket(shownTicket("q1"));
  EXPECT_EQ(list->view(), second);
}

TEST_F(TicketListProviderTest, TheUsageSummaryFollowsTheCurrentRunAndThePausedTime) {
  openList();
  RivuUsageSummary terminal;
  terminal.totalTokens = 5;
  // A blank run id counts as no run, so the terminal summary is used; with neither of them, as in
  // the next check, there is no summary.
  EXPECT_EQ(list->ticketUsageSummary("q1", " ", terminal)->totalTokens, 5);
  EXPECT_FALSE(list->ticketUsageSummary("q1", std::nullopt, std::nullopt));
  // A paused job of that id counts the time it executed before the pause.
  RivuJob paused = job("job-q1", "q1", RivuJobStatus::paused);
  // From 10:00 to 10:05 is 5 minutes, or 300,000 milliseconds. Counting stops at the pause, so the
  // result does not depend on when the test runs.
  paused.startedAtIso8601 = "2026-12-16T10:00:00.000Z";
  paused.pausedAtIso8601 = "2026-12-16T10:05:00.000Z";
  publishJobs({paused, workingJob});
  const std::optional<RivuUsageSummary> summary =
      list->ticketUsageSummary("q1", "job-q1", terminal);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->workingDurationMillis, 300'000);
  // The duration comes from the paused job, while the tokens are still those of the terminal
  // summary.
  EXPECT_EQ(summary->totalTokens, 5);
  // A job with a predicted id is provisional even when no ticket is given; the published queued
  // job, checked with its ticket, is not.
  EXPECT_TRUE(List::deliveryIdentityIsProvisional(
      job("job-predicted-start-q1", "q1", RivuJobStatus::queued), std::nullopt));
  EXPECT_FALSE(List::deliveryIdentityIsProvisional(queuedJob, shownTicket("q1")));
}

}  // namespace
}  // namespace trevix
