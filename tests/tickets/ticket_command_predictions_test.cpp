/*
 * Checks the pure functions that show a command's result before the backend reports it. For each
 * command, one group of functions builds the changed job or state, and another decides from a
 * later state whether the backend has caught up. The tests pair the two: they apply a prediction
 * to a small board, then ask for confirmation against boards that are behind, halfway there or
 * done. Times are fixed strings, so the results do not depend on the clock.
 */
#include "tickets/actions/ticket_command_predictions.h"

#include "board_test_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;
using J = RivuJobStatus;
using S = RivuTicketStatus;

constexpr const char* kCommandAt = "2026-12-16T12:00:00.000Z";

// Returns a reference into the state, so the state must outlive it. A missing id throws and names
// the ticket, which ends the test with a clear message.
const RivuTicket& commandTicketIn(const TicketCollectionState& state, const std::string& id) {
  for (const RivuTicket& t : state.tickets()) {
    if (t.id == id) return t;
  }
  throw std::runtime_error("no ticket " + id);
}

// The job goes in twice, as the only listed job and as the active one, so a prediction that
// changes just one of the two places is noticed. The record gives deletion something more to
// clear.
TicketCollectionState commandBoard(RivuTicketStatus ticketStatus, RivuJob running) {
  return TicketCollectionState(kProject, {}, {ticket("t1", ticketStatus)}, {running},
                               {record("r1", "t1", "2026-12-16T09:00:00.000Z")}, running,
                               std::nullopt);
}

TEST(TicketCommandPredictionsTest, APauseShowsTheJobPausedUntilTheTicketStopsWorking) {
  RivuJob running = job("j1", "t1", J::working);
  const TicketCollectionState board = commandBoard(S::working, running);
  const RivuJob paused = TicketCommandPredictions::pausedJob(running, kCommandAt);
  EXPECT_EQ(paused.status, J::paused);
  EXPECT_EQ(paused.pausedAtIso8601, kCommandAt);
  // A pause also starts the idle time, at the same moment as the pause itself.
  EXPECT_EQ(paused.executionIdleStartedAtIso8601, kCommandAt);

  const TicketCollectionState shown = TicketCommandPredictions::applyPause(board, paused);
  // The ticket leaves the working state together with its job, and the active slot is emptied
  // instead of holding a paused job.
  EXPECT_EQ(commandTicketIn(shown, "t1").status, S::queued);
  EXPECT_EQ(shown.jobs().front().status, J::paused);
  EXPECT_FALSE(shown.activeJob());

  // Confirmation needs both halves. A ticket back in the queue whose job still reads working is
  // not enough; the third board has both.
  EXPECT_FALSE(TicketCommandPredictions::isPauseConfirmed(board, running));
  EXPECT_FALSE(TicketCommandPredictions::isPauseConfirmed(
      commandBoard(S::queued, job("j1", "t1", J::working)), running));
  EXPECT_TRUE(TicketCommandPredictions::isPauseConfirmed(
      commandBoard(S::queued, job("j1", "t1", J::paused)), running));
}

TEST(TicketCommandPredictionsTest, AResumeIsConfirmedByALaterUnpausedJob) {
  RivuJob paused = job("j1", "t1", J::paused, "2026-12-16T10:00:00.000Z");
  paused.pausedAtIso8601 = "2026-12-16T09:59:00.000Z";
  const RivuJob resumed = TicketCommandPredictions::resumedJob(paused);
  EXPECT_EQ(resumed.status, J::queued);
  EXPECT_EQ(resumed.currentStep, "waitingForHost");
  EXPECT_FALSE(resumed.pausedAtIso8601);
  // The pause time is cleared but not lost: 09:59 carries over as the start of the idle time.
  EXPECT_EQ(resumed.executionIdleStartedAtIso8601, "2026-12-16T09:59:00.000Z");

  const TicketCollectionState shown =
      TicketCommandPredictions::applyResume(commandBoard(S::queued, paused), resumed);
  EXPECT_EQ(commandTicketIn(shown, "t1").status, S::working);
  EXPECT_EQ(shown.activeJob()->status, J::queued);

  struct Case {
    RivuJobStatus status;
    const char* updatedAt;
    bool confirmed;
  };
  // The paused job was last updated at 10:00:00.000. A later time does not help while the job
  // still reads paused, and an equal time may be the old report, so only an unpaused job with a
  // strictly later time confirms.
  for (const Case& c : {Case{J::paused, "2026-12-16T10:05:00.000Z", false},
                        Case{J::queued, "2026-12-16T10:00:00.000Z", false},
                        // Later by 100 µs, though its text sorts first.
                        Case{J::queued, "2026-12-16T10:00:00.000100Z", true}}) {
    EXPECT_EQ(TicketCommandPredictions::isResumeConfirmed(
                  commandBoard(S::working, job("j1", "t1", c.status, c.updatedAt)), paused),
              c.confirmed)
        << c.updatedAt;
  }
}

TEST(TicketCommandPredictionsTest, RemovalDeletionAndCancelShowAtOnceAndWaitForTheBackend) {
  const RivuJob queued = job("j1", "t1", J::queued);
  const TicketCollectionState board = commandBoard(S::queued, queued);

  const TicketCollectionState removed =
      TicketCommandPredictions::applyQueueRemoval(board, queued, ticket("t1", S::queued));
  EXPECT_EQ(commandTicketIn(removed, "t1").status, S::planned);
  EXPECT_TRUE(removed.jobs().empty());
  EXPECT_FALSE(removed.activeJob());
  EXPECT_FALSE(TicketCommandPredictions::isQueueRemovalConfirmed(board, "t1"));
  // The predicted state passes its own confirmation check, so a backend that reaches the same
  // result ends the prediction.
  EXPECT_TRUE(TicketCommandPredictions::isQueueRemovalConfirmed(removed, "t1"));

  const TicketCollectionState deleted = TicketCommandPredictions::applyDeletion(board, "t1");
  // Deletion takes the ticket's jobs and records along, not just the ticket.
  EXPECT_TRUE(deleted.tickets().empty() && deleted.jobs().empty() && deleted.reviewItems().empty());
  EXPECT_FALSE(deleted.activeJob());
  EXPECT_FALSE(TicketCommandPredictions::isDeletionConfirmed(board, "t1"));
  // A record left behind keeps the deletion pending.
  EXPECT_FALSE(TicketCommandPredictions::isDeletionConfirmed(
      board.copyWith({.tickets = std::vector<RivuTicket>{}}), "t1"));
  EXPECT_TRUE(TicketCommandPredictions::isDeletionConfirmed(deleted, "t1"));

  // Unlike a queue removal, a cancel keeps the job and only changes its status, in the list and in
  // the active slot.
  const TicketCollectionState cancelled =
      TicketCommandPredictions::applyCancel(board, TicketCommandPredictions::cancelledJob(queued));
  EXPECT_EQ(cancelled.activeJob()->status, J::cancelled);
  EXPECT_EQ(cancelled.jobs().front().status, J::cancelled);
  // Any of the ended statuses tried here settles the cancel, even when the job failed or completed
  // instead. A paused job could still go on, so it does not.
  for (const auto& [status, confirmed] :
       {std::pair{J::queued, false}, {J::paused, false}, {J::failed, true}, {J::complete, true}}) {
    EXPECT_EQ(TicketCommandPredictions::isCancelConfirmed(
                  commandBoard(S::queued, job("j1", "t1", status)), "j1"),
              confirmed);
  }
}

TEST(TicketCommandPredictionsTest, ReplacedJobsStayInQueueOrder) {
  RivuJob early = job("early", "t1", J::queued);
  early.queuedAtIso8601 = "2026-12-16T09:00:00.000Z";
  RivuJob late = job("late", "t2", J::queued);
  late.queuedAtIso8601 = "2026-12-16T11:00:00.000Z";
  RivuJob moved = early;
  moved.queuedAtIso8601 = "2026-12-16T12:00:00.000Z";
  // The inner call adds "late", whose id is not in the list yet. The outer one replaces "early"
  // and moves its queue time from 09:00 to 12:00, which puts it behind "late" at 11:00.
  const std::vector<RivuJob> jobs = TicketCommandPredictions::replaceJob(
      TicketCommandPredictions::replaceJob({early}, late), moved);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "late");
  EXPECT_EQ(jobs[1].id, "early");
}

}  // namespace
}  // namespace trevix
