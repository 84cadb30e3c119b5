/*
 * Checks a board state that is changed by copying: copyWith() returns a new state with some parts
 * replaced, and the source keeps its own. The tests read what a state derives from those parts,
 * such as the project's jobs, the board order and the active work. Each derived value has to
 * follow the copy it is read from.
 */
#include "tickets/board/ticket_collection_state.h"

#include "board_test_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;

// Joins both ids, because two jobs with the same id can be told apart only by their ticket.
std::vector<std::string> collectionJobIdsOf(const std::vector<RivuJob>& jobs) {
  std::vector<std::string> ids;
  for (const RivuJob& j : jobs) ids.push_back(j.id + "/" + j.ticketId);
  return ids;
}

TEST(TicketCollectionStateTest, SelectedProjectJobsKeepOnePerIdInFirstPlace) {
  RivuJob foreign = job("foreign", "t9", RivuJobStatus::working);
  foreign.projectId = "project-2";
  // The later "a" replaces the earlier one but keeps its place, and the active job does the same
  // for "b". So a/t1, b/t2, a/t3 with active b/t4 gives a/t3, b/t4; the foreign job drops out.
  const TicketCollectionState state(
      kProject, {}, {},
      {job("a", "t1", RivuJobStatus::queued), job("b", "t2", RivuJobStatus::queued),
       job("a", "t3", RivuJobStatus::working), foreign},
      {}, job("b", "t4", RivuJobStatus::working), std::nullopt);
  EXPECT_THAT(collectionJobIdsOf(state.selectedProjectJobs()),
              ::testing::ElementsAre("a/t3", "b/t4"));

  // An active job of another project is not one of the project's jobs.
  const TicketCollectionState other = state.copyWith({.activeJob = foreign});
  // With a foreign active job nothing overrides "b", so the listed b/t2 shows again.
  EXPECT_THAT(collectionJobIdsOf(other.selectedProjectJobs()),
              ::testing::ElementsAre("a/t3", "b/t2"));
}

TEST(TicketCollectionStateTest, CopiesReplaceOnlyWhatTheyAreGiven) {
  const TicketCollectionState empty(kProject);
  // No entries at all differs from an empty map: a new state has none, and even a copy without
  // changes has an empty one.
  EXPECT_FALSE(empty.boardEntriesByTicketId().has_value());

  const TicketCollectionState copy = empty.copyWith({});
  ASSERT_TRUE(copy.boardEntriesByTicketId().has_value());
  EXPECT_TRUE(copy.boardEntriesByTicketId()->empty());
  EXPECT_TRUE(copy.boardOrderByTicketId().empty());
  EXPECT_EQ(copy.projectId(), kProject);

  // Clearing wins when a job is given in the same call.
  const TicketCollectionState cleared =
      empty.copyWith({.activeJob = job("a", "t1", RivuJobStatus::working), .clearActiveJob = true});
  EXPECT_FALSE(cleared.activeJob().has_value());

  RivuTicketBoardEntry entry{.ticket = ticket("t1", RivuTicketStatus::planned),
                             .boardOrder = "3#0001"};
  const TicketCollectionState placed =
      empty.copyWith({.tickets = std::vector{entry.ticket},
                      .boardEntriesByTicketId = TicketBoardEntries{{"t1", entry}}});
  // The order map was not passed in; it is read from the entry's boardOrder.
  EXPECT_EQ(placed.boardOrderByTicketId(), (std::map<std::string, std::string>{{"t1", "3#0001"}}));
  EXPECT_TRUE(empty.tickets().empty());
}

TEST(TicketCollectionStateTest, ActiveWorkFollowsTheReconcilerForEachCopy) {
  // The ticket says working, but both its jobs have ended, so the state counts as idle.
  const TicketCollectionState idle(
      kProject, {}, {ticket("t1", RivuTicketStatus::working)},
      {job("a", "t1", RivuJobStatus::complete), job("b", "t1", RivuJobStatus::cancelled)}, {},
      std::nullopt, std::nullopt);
  EXPECT_FALSE(idle.hasActiveWork());

  const TicketCollectionState working =
      idle.copyWith({.jobs = std::vector{job("c", "t1", RivuJobStatus::working)}});
  ASSERT_TRUE(working.hasActiveWork());
  EXPECT_EQ(working.activeWorkJobs().front().id, "c");
  EXPECT_FALSE(idle.hasActiveWork());
  // The reading is kept with the state, not recomputed.
  EXPECT_EQ(&working.workReconciliation(), &working.workReconciliation());
}

}  // namespace
}  // namespace trevix
