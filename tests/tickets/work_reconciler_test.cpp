/*
 * Checks which single row, if there is one, WorkReconciler::reconcile gives a ticket from its own
 * status, its job and its completion records, and how the rows are ordered inside each group.
 * Small builders adjust records made by the shared board helpers, and reconcilerRowsOf flattens
 * the result into strings, so one comparison covers group, id and order. The placement test runs a
 * table of cases through one call each. The other two tests vary a job's status and the sort keys.
 */
#include "tickets/board/work_reconciler.h"

#include "board_test_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAreArray;

// Each row as "group:id", groups in a fixed order.
std::vector<std::string> reconcilerRowsOf(const WorkReconciliation& r) {
  // Groups are appended in this fixed order, and each keeps the order reconcile gave it, so a row
  // in the wrong group or the wrong place changes the list.
  std::vector<std::string> rows;
  for (const RivuJob& j : r.activeJobs) rows.push_back("active:" + j.id);
  for (const RivuJob& j : r.queuedJobs) rows.push_back("queued:" + j.id);
  for (const RivuTicket& t : r.plannedTickets) rows.push_back("planned:" + t.id);
  for (const RivuTicket& t : r.cancelledTickets) rows.push_back("cancelled:" + t.id);
  for (const RivuReviewItem& i : r.completedItems) rows.push_back("completed:" + i.id);
  return rows;
}

// The start request is one second after ten, so it follows the queue time in the cases that queue
// at 10:00. Without the flag the job keeps whatever job() set.
RivuJob withQueue(RivuJob j, std::string queuedAt, bool startRequested = false) {
  j.queuedAtIso8601 = std::move(queuedAt);
  if (startRequested) j.startRequestedAtIso8601 = "2026-12-16T10:00:01.000Z";
  return j;
}

// Ties a record to one queueing of one job: both the id and the queue time are stored, so a test
// can make a record match a lingering job or predate a later one.
RivuReviewItem deliveredBy(RivuReviewItem r, std::string jobId, std::string queuedAt) {
  r.deliveryJobId = std::move(jobId);
  r.deliveryQueuedAtIso8601 = std::move(queuedAt);
  return r;
}

RivuReviewItem immutableRecord(RivuReviewItem r) {
  r.immutable = true;
  return r;
}

// Cases fill these fields by position, so their order matters. Empty rows mean that the ticket
// must not appear in any group.
struct PlacementCase {
  const char* name;
  std::vector<RivuTicket> tickets;
  std::vector<RivuJob> jobs;
  std::vector<RivuReviewItem> records;
  std::vector<std::string> rows;
};

TEST(WorkReconcilerTest, PlacesEachTicketByItsJobRecordOrItself) {
  using S = RivuTicketStatus;
  using J = RivuJobStatus;
  // Three instants an hour apart; a case shows which side is newer by giving ticket, job and
  // record different ones, or a tie by repeating one.
  const std::string t10 = "2026-12-16T10:00:00.000Z";
  const std::string t11 = "2026-12-16T11:00:00.000Z";
  const std::string t12 = "2026-12-16T12:00:00.000Z";
  // Two cases differ mainly in the job. Job j queued at 10:00 matches a record delivered by j at
  // 10:00, so the record shows; j2 queued at 12:00 is later than that delivery, so the job shows.
  // In the two equal-delivery cases the winner is listed second in one and first in the other, so
  // choosing by input position cannot pass both.
  const PlacementCase cases[] = {
      {"a planned ticket whose newer job works shows the job",
       {ticket("t", S::planned, t10)},
       {job("j", "t", J::working, t11)},
       {},
       {"active:j"}},
      {"a planned ticket with a paused job stays planned",
       {ticket("t", S::planned, t10)},
       {job("j", "t", J::paused, t11)},
       {},
       {"planned:t"}},
      {"a queued ticket without a job is planned",
       {ticket("t", S::queued, t10)},
       {},
       {},
       {"planned:t"}},
      {"a queued ticket without a job shows a record not older than it",
       {ticket("t", S::queued, t10)},
       {},
       {record("r", "t", t10)},
       {"completed:r"}},
      {"a working ticket's requested, unstarted job is active",
       {ticket("t", S::working)},
       {withQueue(job("j", "t", J::queued), t10, true)},
       {},
       {"active:j"}},
      {"a queued ticket's requested, unstarted job waits in the queue",
       {ticket("t", S::queued)},
       {withQueue(job("j", "t", J::queued), t10, true)},
       {},
       {"queued:j"}},
      {"a verified record that matches the lingering job shows the record",
       {ticket("t", S::merged, t12)},
       {withQueue(job("j", "t", J::working), t10)},
       {deliveredBy(verified(record("r", "t", t11)), "j", t10)},
       {"completed:r"}},
      {"a job queued after the record's delivery shows the job",
       {ticket("t", S::merged, t12)},
       {withQueue(job("j2", "t", J::queued), t12)},
       {deliveredBy(verified(record("r", "t", t11)), "j", t10)},
       {"queued:j2"}},
      {"between records of equal delivery the verified completion wins",
       {ticket("t", S::merged)},
       {},
       {record("plain", "t", t11), verified(record("checked", "t", t11))},
       {"completed:checked"}},
      {"between unverified records of equal delivery the immutable one wins",
       {ticket("t", S::merged)},
       {},
       {immutableRecord(record("fixed", "t", t11)), record("plain", "t", t11)},
       {"completed:fixed"}},
      {"a cancelled ticket updated after its record is cancelled",
       {ticket("t", S::cancelled, t12)},
       {},
       {record("r", "t", t11)},
       {"cancelled:t"}},
      {"a cancelled ticket updated before its record shows the record",
       {ticket("t", S::cancelled, t10)},
       {},
       {record("r", "t", t11)},
       {"completed:r"}},
      {"a working ticket without job or record has no row", {ticket("t", S::working)}, {}, {}, {}},
      // Text order would call the ticket newer: ".000Z" sorts after ".000100Z".
      {"a job newer by a fraction of a millisecond is newer",
       {ticket("t", S::planned, "2026-12-16T10:00:00.000Z")},
       {job("j", "t", J::working, "2026-12-16T10:00:00.000100Z")},
       {},
       {"active:j"}},
      {"tickets and jobs of another project are left out",
       {[] {
         // A planned ticket with no job would normally give "planned:other", so the empty
         // expectation depends on the project id alone.
         RivuTicket t = ticket("other", RivuTicketStatus::planned);
         t.projectId = "project-2";
         return t;
       }()},
       {},
       {},
       {}},
  };
  for (const PlacementCase& c : cases) {
    const WorkReconciliation result =
        WorkReconciler::reconcile({}, c.jobs, kProject, c.records, c.tickets);
    // The match is exact in length and order, so a surplus row fails too. EXPECT lets the
    // remaining cases run, and the name tells which one failed.
    EXPECT_THAT(reconcilerRowsOf(result), ElementsAreArray(c.rows)) << c.name;
  }
}

TEST(WorkReconcilerTest, FinishedJobsNeverAppear) {
  // With each of these statuses the ticket must fall back to its own planned row, as if the job
  // were absent.
  for (const RivuJobStatus status :
       {RivuJobStatus::idle, RivuJobStatus::merged, RivuJobStatus::deployed,
        RivuJobStatus::complete, RivuJobStatus::failed, RivuJobStatus::cancelled}) {
    const WorkReconciliation result =
        WorkReconciler::reconcile({}, {job("j", "t", status, "2026-12-16T11:00:00.000Z")}, kProject,
                                  {}, {ticket("t", RivuTicketStatus::planned)});
    EXPECT_THAT(reconcilerRowsOf(result), ElementsAreArray({"planned:t"}))
        << EnumNames<RivuJobStatus>::names[static_cast<std::size_t>(status)];
  }
}

TEST(WorkReconcilerTest, OrdersEachGroup) {
  // Sets both numeric sort keys, so that a tie on position can be built and settled by number.
  auto positioned = [](std::string id, std::int64_t position, std::int64_t number) {
    RivuTicket t = ticket(std::move(id), RivuTicketStatus::planned);
    t.position = position;
    t.number = number;
    return t;
  };
  const std::map<std::string, std::string> orders = {{"b", "3#0002"}, {"a", "3#0001"}};
  // Input order is deliberately not the expected order. x and y share position 5, so number 1 puts
  // y ahead of x; a and b tie on both keys, so only "3#0001" before "3#0002" separates them. Among
  // the cancelled, the later timestamp comes first: new is 500 microseconds after old, though as
  // text ".000Z" sorts after ".000500Z".
  const std::vector<RivuTicket> tickets = {
      positioned("x", 5, 2),
      positioned("y", 5, 1),
      positioned("b", 9, 9),
      positioned("a", 9, 9),
      ticket("old", RivuTicketStatus::cancelled, "2026-12-16T10:00:00.000Z"),
      ticket("new", RivuTicketStatus::cancelled, "2026-12-16T10:00:00.000500Z")};
  const WorkReconciliation result = WorkReconciler::reconcile(orders, {}, kProject, {}, tickets);
  // Board order first where both have one; position, then number, decide the rest.
  EXPECT_THAT(reconcilerRowsOf(result),
              ElementsAreArray({"planned:y", "planned:x", "planned:a", "planned:b", "cancelled:new",
                                "cancelled:old"}));
}

}  // namespace
}  // namespace trevix
