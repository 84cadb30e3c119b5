/*
 * Runs ticket commands through the provider against a fake gateway and checks both what is sent
 * and what the board shows meanwhile. The gateway records commands in order, can hold them open
 * and can fail the next one, so a test can look at the state between the call and its answer. A
 * command that succeeds leaves its prediction in place until published tickets, jobs or proposals
 * confirm it. A failed one takes its prediction back.
 */
#include "tickets/actions/ticket_actions_provider_impl.h"

#include "gateway/core/rivu_failures.h"
#include "support/error_matchers.h"
#include "ticket_provider_fixture.h"
#include "tickets/actions/ticket_queue_removal_failure.h"
#include "tickets/actions/ticket_start_prediction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Command = FakeTicketBoardGateway::Command;
using Section = RivuTicketBoardSection;
using Mode = RivuPlanProposalApprovalMode;

// Adds a ready board with one queued job to the shared provider fixture.
class TicketCommandsTest : public TicketProviderTest {
 protected:
  // A board with a queued ticket and its job, bound and loaded.
  void openQueuedBoard() {
    // The ticket has to be on the board before it is opened, and the job is published last, once
    // the provider is listening.
    gateway->board->put("q1", Section::queued, 1);
    makeProvider();
    openBoard();
    publishJobs({queuedJob});
  }
  // The pointer leads into the given state and is null when the job is missing. Callers therefore
  // keep the state in a variable or use the pointer within the same expression.
  const RivuJob* jobIn(const TicketCollectionState& state, const std::string& id) {
    for (const RivuJob& j : state.jobs()) {
      if (j.id == id) return &j;
    }
    return nullptr;
  }

  RivuJob queuedJob = job("job-q1", "q1", RivuJobStatus::queued);
};

TEST_F(TicketCommandsTest, AResumeBeforeThePauseIsConfirmedWaitsForItAndWins) {
  openQueuedBoard();
  // Holding the pause keeps its call unanswered, so the resume below arrives while the pause is
  // still under way.
  gateway->holdCommands("pause");
  auto pausing = provider->pauseJob(queuedJob);
  auto pausingAgain = provider->pauseJob(queuedJob);  // joins the running pause
  // The gateway has not answered yet; this is the prediction showing.
  EXPECT_EQ(jobIn(provider->state(), "job-q1")->status, RivuJobStatus::paused);

  auto resuming = provider->resumeJob(queuedJob);
  // Two pauses and one resume were asked for, but a single pause went out: the second joined it,
  // and the resume waits its turn.
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"pause", "job-q1"}));
  gateway->releaseCommands("pause");
  test::runTask(std::move(pausing));
  test::runTask(std::move(pausingAgain));
  test::runTask(std::move(resuming));
  // The resume is sent only after the pause was answered, so the backend sees the two in the order
  // the user gave them.
  EXPECT_THAT(gateway->commands,
              ElementsAre(Command{"pause", "job-q1"}, Command{"resume", "job-q1"}));
  // The pause no longer changes the board: the resumed job shows.
  const TicketCollectionState shown = provider->state();
  EXPECT_EQ(jobIn(shown, "job-q1")->status, RivuJobStatus::queued);
  EXPECT_EQ(jobIn(shown, "job-q1")->currentStep, "waitingForHost");
  EXPECT_EQ(providerTestTicket(shown, "q1")->status, RivuTicketStatus::working);
}

TEST_F(TicketCommandsTest, AResumeWhoseCallFailsLeavesThePauseInPlace) {
  openQueuedBoard();
  // The call succeeds, but no new job is published, so the pause is still only predicted when the
  // resume fails.
  test::runTask(provider->pauseJob(queuedJob));
  // Queues one failure for the next "resume" command, so the pause before it is unaffected.
  gateway->failures["resume"].push_back(providerBackendFailure("unavailable"));
  EXPECT_THAT(provider->resumeJob(queuedJob), test::FailsWithCode("unavailable"));
  EXPECT_EQ(jobIn(provider->state(), "job-q1")->status, RivuJobStatus::paused);
}

TEST_F(TicketCommandsTest, AFailedQueueRemovalIsWrappedAndShowsTheJobQueuedAgain) {
  openQueuedBoard();
  gateway->failures["remove"].push_back(providerBackendFailure("permission-denied"));
  const RivuTicket ticket = *provider->ticketById("q1");
  // The wrapper tells callers that the removal failed, and its error() keeps the original
  // exception, so the cause can still be classified as a denied permission.
  EXPECT_THAT(provider->removeQueuedTicket(queuedJob, ticket),
              test::FailsWithErrorThat<TicketQueueRemovalFailure>(::testing::Property(
                  &TicketQueueRemovalFailure::error, ::testing::Truly([](std::exception_ptr e) {
                    return RivuFailures::classify(e) == RivuFailure::permissionDenied;
                  }))));
  // The removal was shown at once, so the failure has to bring back both the job and the ticket's
  // queued status.
  EXPECT_TRUE(jobIn(provider->state(), "job-q1"));
  EXPECT_EQ(providerTestTicket(provider->state(), "q1")->status, RivuTicketStatus::queued);
}

TEST_F(TicketCommandsTest, AWorkingTicketIsNotDeleted) {
  gateway->board->put("a1", Section::active, 1);
  makeProvider();
  openBoard();
  // The refusal comes from the provider itself: no command reaches the gateway, and the ticket
  // stays on the board.
  EXPECT_THAT(provider->deleteTicket(*provider->ticketById("a1")),
              test::FailsWithCode("active-ticket-deletion"));
  EXPECT_THAT(gateway->commands, IsEmpty());
  EXPECT_TRUE(providerTestTicket(provider->state(), "a1"));
}

TEST_F(TicketCommandsTest, QueueAllQueuesThePlannedTicketsWithoutAJobOneAtATime) {
  // The digit in the id doubles as the ticket's number, so "p2" is put with 2.
  for (const char* id : {"p1", "p2", "p3"}) gateway->board->put(id, Section::planned, id[1] - '0');
  makeProvider();
  openBoard();
  // Even a paused job counts, so p2 is passed over and the commands go from p1 to p3.
  publishJobs({job("job-p2", "p2", RivuJobStatus::paused)});
  gateway->holdCommands("queue");
  auto queueing = provider->queueAllPlannedTickets();
  // While p1 is unanswered nothing else is sent, which shows the tickets are not queued in
  // parallel.
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"queue", "p1"}));
  gateway->releaseCommands("queue");
  test::runTask(std::move(queueing));
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"queue", "p1"}, Command{"queue", "p3"}));
  EXPECT_EQ(providerTestTicket(provider->state(), "p3")->status, RivuTicketStatus::queued);
}

TEST_F(TicketCommandsTest, QueueAllStopsWhenAnotherProjectIsSelected) {
  for (const char* id : {"p1", "p2", "p3"}) gateway->board->put(id, Section::planned, id[1] - '0');
  makeProvider();
  openBoard();
  gateway->holdCommands("queue");
  auto queueing = provider->queueAllPlannedTickets();
  // The switch happens while p1 is still held. Its command is already out and finishes, but p2 and
  // p3 are not sent.
  select(kOtherProject);
  gateway->releaseCommands("queue");
  test::runTask(std::move(queueing));
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"queue", "p1"}));
}

TEST_F(TicketCommandsTest, DeletingAllCompletedTicketsGoesPageByPageAndStopsAfterAFailure) {
  // More tickets than one page of 20 holds, so deleting them all needs a second page of 5.
  for (int i = 1; i <= 25; ++i) gateway->board->put("c" + std::to_string(i), Section::completed, i);
  makeProvider();
  openBoard();
  // A single failure is queued, so the other deletions of the first page go through and the error
  // is reported only after that page.
  gateway->failures["delete"].push_back(providerBackendFailure("permission-denied"));
  EXPECT_THAT(provider->deleteAllCompletedTickets(), test::FailsWithCode("permission-denied"));
  // The whole first page was tried; the second page was not read.
  EXPECT_EQ(gateway->commands.size(), 20u);
  EXPECT_TRUE(providerTestTicket(provider->state(), "c1"));

  gateway->commands.clear();
  test::runTask(provider->deleteAllCompletedTickets());
  // With no failure left, both pages are worked through: 20 and 5 make 25.
  EXPECT_EQ(gateway->commands.size(), 25u);
}

TEST_F(TicketCommandsTest, QueueingATicketOfAnotherProjectMakesNoPrediction) {
  gateway->board->put("p1", Section::planned, 1);
  makeProvider();
  openBoard();
  bool checked = false;
  // The second argument is a step the command waits for; the flag proves that it ran.
  test::runTask(provider->queueTicket(otherProjectTicket("o1"), [&checked]() -> QCoro::Task<void> {
    checked = true;
    co_return;
  }));
  EXPECT_TRUE(checked);
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"queue", "o1"}));
  // The command went out, yet the other project's collection stays empty, since no predicted
  // ticket was added to it.
  EXPECT_THAT(provider->collectionFor(kOtherProject).tickets(), IsEmpty());
}

TEST_F(TicketCommandsTest, AQueuedTicketShowsPredictedUntilItsJobConfirmsIt) {
  gateway->board->put("p1", Section::planned, 1);
  makeProvider();
  openBoard();
  // The command has finished here, but the board has published nothing new, so what follows is
  // still the prediction.
  test::runTask(provider->queueTicket(*provider->ticketById("p1")));
  const TicketCollectionState predicted = provider->state();
  EXPECT_EQ(providerTestTicket(predicted, "p1")->status, RivuTicketStatus::queued);
  // The predicted job's id is a fixed prefix followed by the ticket id, so it can be told apart
  // from the backend's own job.
  ASSERT_TRUE(jobIn(predicted, "job-predicted-start-p1"));
  // Queueing alone requests no start. With a time set here the card would read "Starting…".
  EXPECT_FALSE(jobIn(predicted, "job-predicted-start-p1")->startRequestedAtIso8601);
  EXPECT_EQ(provider->predictedState().pendingCount(), 1u);

  gateway->board->put("p1", Section::queued, 1);
  gateway->board->publish();
  publishJobs({job("job-p1", "p1", RivuJobStatus::queued)});
  EXPECT_EQ(provider->predictedState().pendingCount(), 0u);
  // The backend's job takes the place of the predicted one; keeping both would show the ticket
  // with two jobs.
  EXPECT_FALSE(jobIn(provider->state(), "job-predicted-start-p1"));
}

TEST_F(TicketCommandsTest, ACancelStaysPredictedUntilTheBackendReportsTheJobFinished) {
  openQueuedBoard();
  test::runTask(provider->cancelActiveJob());
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"cancel", "job-q1"}));
  EXPECT_EQ(jobIn(provider->state(), "job-q1")->status, RivuJobStatus::cancelled);
  // A report that still says queued, sent before the backend acted, must not undo the cancel on
  // screen.
  publishJobs({queuedJob});
  EXPECT_EQ(jobIn(provider->state(), "job-q1")->status, RivuJobStatus::cancelled);
  publishJobs({job("job-q1", "q1", RivuJobStatus::cancelled)});
  EXPECT_EQ(provider->predictedState().pendingCount(), 0u);

  // Without a job of the selected project both do nothing.
  publishJobs({});
  gateway->commands.clear();
  test::runTask(provider->cancelActiveJob());
  test::runTask(provider->resumeActiveJob());
  EXPECT_THAT(gateway->commands, IsEmpty());
}

TEST_F(TicketCommandsTest, TheTicketRoleOpensTheTicketsConversation) {
  makeProvider();
  test::runTask(provider->selectTicketRole(ticket("t1", RivuTicketStatus::planned)));
  // The conversation id is built from the project id and the ticket id.
  EXPECT_THAT(selectedConversations, ElementsAre("ticket::project-1::t1"));
}

TEST_F(TicketCommandsTest, AProposalShowsItsTicketPerModeUntilItFails) {
  struct Case {
    Mode mode;
    RivuTicketStatus status;
    bool hasJob;
  };
  // The approval mode decides how far along the predicted ticket looks: plan only adds it, queue
  // and start also give it a job, and start shows it working.
  for (const Case& c : {Case{Mode::plan, RivuTicketStatus::planned, false},
                        Case{Mode::queue, RivuTicketStatus::queued, true},
                        Case{Mode::start, RivuTicketStatus::working, true}}) {
    SCOPED_TRACE(enumName(c.mode));
    // Each row gets a new gateway and provider, so no prediction carries over from the row before.
    gateway = std::make_shared<FakeTicketBoardGateway>();
    RivuProposalAction action = proposalAction(c.mode);
    gateway->proposals->listed = {action};
    makeProvider();
    select(kProject);
    const TicketCollectionState shown = provider->state();
    const RivuTicket* predicted = providerTestTicket(shown, "proposal-1-action");
    ASSERT_TRUE(predicted);
    EXPECT_EQ(predicted->status, c.status);
    // Only the board hands out numbers. Zero also keeps the card from being tapped before the
    // ticket exists.
    EXPECT_EQ(predicted->number, 0);
    EXPECT_EQ(jobIn(shown, "job-predicted-start-proposal-1-action") != nullptr, c.hasJob);

    action.resolvedStatus = RivuPlanProposalStatus::rejected;
    gateway->proposals->listed = {action};
    // The list is replaced first and announced second, so the provider reads the rejected action
    // when it reacts.
    gateway->proposals->change();
    EXPECT_FALSE(providerTestTicket(provider->state(), "proposal-1-action"));
    provider->dispose();
  }
}

TEST_F(TicketCommandsTest, AnAcceptedProposalStaysUntilTheBoardHasItsTicket) {
  RivuProposalAction action = proposalAction(Mode::plan);
  gateway->proposals->listed = {action};
  makeProvider();
  openBoard();
  // Acceptance does not mean that the ticket has arrived. Dropping the prediction now would make
  // it vanish until the board catches up.
  action.resolvedStatus = RivuPlanProposalStatus::accepted;
  action.resolvedMode = Mode::plan;
  gateway->proposals->listed = {action};
  gateway->proposals->change();
  EXPECT_TRUE(providerTestTicket(provider->state(), "proposal-1-action"));

  gateway->board->put("proposal-1-action", Section::planned, 1);
  gateway->board->publish();
  EXPECT_EQ(provider->predictedState().pendingCount(), 0u);
  // The board's ticket has the same id as the predicted one, so it replaces it, and the number
  // changes from 0 to 1.
  EXPECT_EQ(providerTestTicket(provider->state(), "proposal-1-action")->number, 1);
}

TEST_F(TicketCommandsTest, AnActionAcknowledgedBeforeTheProviderStartedIsNotPredicted) {
  const RivuProposalAction action = proposalAction(Mode::queue);
  gateway->proposals->listed = {action};
  // Set before the provider is made, so the action counts as already handled and its ticket is
  // left to the board.
  gateway->proposals->acknowledged = {action.requestId};
  makeProvider();
  select(kProject);
  EXPECT_FALSE(providerTestTicket(provider->state(), "proposal-1-action"));
}

}  // namespace
}  // namespace trevix
