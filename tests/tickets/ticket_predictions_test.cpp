/*
 * Checks two predictions that change a ticket collection before the backend has answered: starting
 * an existing ticket, and approving a proposal that creates one. Each test builds a
 * TicketCollectionState in memory, hands it to apply or isConfirmed and looks at the result, so no
 * provider, gateway or clock takes part and times are fixed strings. The state returned by apply
 * is what can be shown meanwhile, and isConfirmed tells from the records of a state whether the
 * real outcome has arrived.
 */
#include "tickets/actions/ticket_proposal_prediction.h"
#include "tickets/actions/ticket_start_prediction.h"

#include "board_test_records.h"
#include "tickets/board/ticket_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;

// Handed to apply as the moment of the prediction, and expected back unchanged as the job's queue
// time or the ticket's start request.
constexpr const char* kPredictedAt = "2026-12-16T12:00:00.000Z";

// The reference points into the given state, which must outlive it. An unknown id throws, so the
// test fails with that id in the message.
const RivuTicket& predictedTicketIn(const TicketCollectionState& state, const std::string& id) {
  for (const RivuTicket& t : state.tickets()) {
    if (t.id == id) return t;
  }
  throw std::runtime_error("no ticket " + id);
}

// The pointers lead into the state's own jobs, so keep the state alive while they are used. The
// jobs stay in the order in which the state lists them.
std::vector<const RivuJob*> predictedJobsOf(const TicketCollectionState& state,
                                            const std::string& ticketId) {
  std::vector<const RivuJob*> jobs;
  for (const RivuJob& j : state.jobs()) {
    if (j.ticketId == ticketId) jobs.push_back(&j);
  }
  return jobs;
}

// t1 stands first and already has a failed job. That makes two effects visible: the ticket moves
// behind t2, and the predicted job takes the place of the old one instead of joining it.
TEST(TicketStartPredictionTest, QueueingMovesTheTicketLastWithAPredictedJob) {
  RivuTicket blocked = ticket("t1", RivuTicketStatus::planned);
  blocked.startBlockReason = "host offline";
  const TicketCollectionState state(kProject, {},
                                    {blocked, ticket("t2", RivuTicketStatus::planned)},
                                    {job("old", "t1", RivuJobStatus::failed)}, {},
                                    job("old", "t1", RivuJobStatus::failed), std::nullopt);

  // The final false asks for a queued ticket. The call at the end of the test leaves out the last
  // two arguments and gets a working ticket with a start request.
  const TicketCollectionState queued =
      TicketStartPrediction::apply(state, blocked, kPredictedAt, std::nullopt, false);
  ASSERT_EQ(queued.tickets().back().id, "t1");
  EXPECT_EQ(queued.tickets().back().status, RivuTicketStatus::queued);
  // The block reason set above must be gone, since the ticket is now shown as accepted. A ticket
  // that only waits in the queue carries no start request.
  EXPECT_FALSE(queued.tickets().back().startBlockReason);
  EXPECT_FALSE(queued.tickets().back().startRequestedAtIso8601);
  const auto jobs = predictedJobsOf(queued, "t1");
  // One job, not two: the failed job "old" of t1 is no longer listed.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->id, "job-predicted-start-t1");
  EXPECT_EQ(jobs[0]->queuedAtIso8601, kPredictedAt);
  EXPECT_FALSE(jobs[0]->startRequestedAtIso8601);
  EXPECT_FALSE(queued.activeJob());
  // No backend record stands behind a predicted job, so the cache must not count it as durable.
  EXPECT_FALSE(TicketCache::isDurableCachedJob(*jobs[0]));

  const TicketCollectionState started = TicketStartPrediction::apply(state, blocked, kPredictedAt);
  EXPECT_EQ(predictedTicketIn(started, "t1").status, RivuTicketStatus::working);
  EXPECT_EQ(predictedTicketIn(started, "t1").startRequestedAtIso8601, kPredictedAt);
}

// Each row is a state that might follow the start of the ticket given, last updated at 10:00.
// Confirmation needs the ticket to be there with a changed update time and, while it is queued or
// working, a job that fits. A merged ticket needs no job.
TEST(TicketStartPredictionTest, ConfirmedOnceTheBackendHasWrittenTheTicketAndItsJob) {
  const RivuTicket given = ticket("t1", RivuTicketStatus::planned, "2026-12-16T10:00:00.000Z");
  const std::string later = "2026-12-16T10:05:00.000Z";
  // The ticket is updated at 10:05, so these rows are past the update time check and depend on the
  // job alone.
  auto working = [&](std::optional<std::string> requested) {
    RivuTicket t = ticket("t1", RivuTicketStatus::working, later);
    t.startRequestedAtIso8601 = std::move(requested);
    return t;
  };
  // The start time is set apart from the status, so a row can hold a job that has started but
  // names no request.
  auto requestedJob = [](RivuJobStatus status, std::optional<std::string> requested, bool started) {
    RivuJob j = job("j1", "t1", status);
    j.startRequestedAtIso8601 = std::move(requested);
    if (started) j.startedAtIso8601 = "2026-12-16T10:06:00.000Z";
    return j;
  };
  struct Case {
    const char* name;
    std::vector<RivuTicket> tickets;
    std::vector<RivuJob> jobs;
    bool confirmed;
  };
  // In the second row ticket and job are both working, yet the update time is still 10:00, so
  // nothing is confirmed. For a working ticket requested at 10:05, a job requested at 10:05
  // confirms, one requested at 09:00 does not, and one started at 10:06 confirms without any
  // request time.
  const Case cases[] = {
      {"no ticket", {}, {}, false},
      {"the ticket as it was given",
       {ticket("t1", RivuTicketStatus::working, given.updatedAtIso8601)},
       {job("j1", "t1", RivuJobStatus::working)},
       false},
      {"the ticket moved on", {ticket("t1", RivuTicketStatus::merged, later)}, {}, true},
      {"queued without a job", {ticket("t1", RivuTicketStatus::queued, later)}, {}, false},
      {"queued with a job",
       {ticket("t1", RivuTicketStatus::queued, later)},
       {job("j1", "t1", RivuJobStatus::queued)},
       true},
      {"working with the requested job not started",
       {working(later)},
       {requestedJob(RivuJobStatus::queued, later, false)},
       true},
      // The same instant written with six fraction digits is the same request.
      {"working with the request written another way",
       {working(later)},
       {requestedJob(RivuJobStatus::queued, "2026-12-16T10:05:00.000000Z", false)},
       true},
      {"working with a job of another request",
       {working(later)},
       {requestedJob(RivuJobStatus::queued, "2026-12-16T09:00:00.000Z", false)},
       false},
      {"working with a started job",
       {working(later)},
       {requestedJob(RivuJobStatus::working, std::nullopt, true)},
       true},
  };
  for (const Case& c : cases) {
    const TicketCollectionState state(kProject, {}, c.tickets, c.jobs, {}, std::nullopt,
                                      std::nullopt);
    EXPECT_EQ(TicketStartPrediction::isConfirmed(given, state), c.confirmed) << c.name;
  }
}

// The prediction starts from an empty collection, so whatever is found afterwards was put there by
// apply. Only the start mode gives the job a start request.
TEST(TicketProposalPredictionTest, EachModeShowsTheNewTicketInItsPlace) {
  using Mode = RivuPlanProposalApprovalMode;
  struct Case {
    Mode mode;
    RivuTicketStatus status;
    std::size_t jobs;
    bool startRequested;
  };
  for (const Case& c : {Case{Mode::plan, RivuTicketStatus::planned, 0, false},
                        Case{Mode::queue, RivuTicketStatus::queued, 1, false},
                        Case{Mode::start, RivuTicketStatus::working, 1, true}}) {
    const RivuProposalAction action = proposalAction(c.mode);
    const TicketCollectionState state =
        TicketProposalPrediction::apply(action, TicketCollectionState(kProject));
    // The new ticket's id is known in advance. The confirmation test below gives the same id to
    // the numbered ticket, which lets the two be matched.
    const RivuTicket& created = predictedTicketIn(state, "proposal-1-action");
    const std::string mode(enumName(c.mode));
    EXPECT_EQ(created.title, "Add search") << mode;
    // Number 0 marks a ticket that has not been numbered yet. It also keeps a prediction from
    // confirming itself, as the last check of this loop shows.
    EXPECT_EQ(created.number, 0) << mode;
    EXPECT_EQ(created.status, c.status) << mode;
    const auto jobs = predictedJobsOf(state, created.id);
    ASSERT_EQ(jobs.size(), c.jobs) << mode;
    // Planned tickets have no job, so the first element may be read only after this check.
    if (!jobs.empty()) EXPECT_EQ(jobs[0]->startRequestedAtIso8601.has_value(), c.startRequested);
    EXPECT_FALSE(TicketProposalPrediction::isConfirmed(action, state)) << mode;
  }
}

// The same numbered ticket is tried with and without a job. It is enough for the plan mode, while
// the queue mode also waits for the job.
TEST(TicketProposalPredictionTest, ConfirmedByTheNumberedTicketAndUnlessPlannedItsJob) {
  using Mode = RivuPlanProposalApprovalMode;
  RivuTicket numbered = ticket("proposal-1-action", RivuTicketStatus::queued);
  numbered.number = 7;
  const TicketCollectionState withoutJob(kProject, {}, {numbered}, {}, {}, std::nullopt,
                                         std::nullopt);
  // Only the jobs are replaced, so the job is the one difference between the two states.
  const TicketCollectionState withJob = withoutJob.copyWith(
      {.jobs = std::vector{job("j", "proposal-1-action", RivuJobStatus::queued)}});
  EXPECT_TRUE(TicketProposalPrediction::isConfirmed(proposalAction(Mode::plan), withoutJob));
  EXPECT_FALSE(TicketProposalPrediction::isConfirmed(proposalAction(Mode::queue), withoutJob));
  EXPECT_TRUE(TicketProposalPrediction::isConfirmed(proposalAction(Mode::queue), withJob));
  // A confirmed action leaves the state as it is.
  EXPECT_EQ(TicketProposalPrediction::apply(proposalAction(Mode::queue), withJob).jobs().size(),
            1u);

  // Without mutations the proposal creates no ticket, so even the start mode must leave an empty
  // collection empty.
  RivuProposalAction withoutCreation = proposalAction(Mode::start);
  withoutCreation.proposal.mutations.clear();
  EXPECT_TRUE(TicketProposalPrediction::apply(withoutCreation, TicketCollectionState(kProject))
                  .tickets()
                  .empty());
}

}  // namespace
}  // namespace trevix
