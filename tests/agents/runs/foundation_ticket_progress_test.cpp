/*
 * Tests how ticket milestones and assistant messages are numbered, merged and saved, and how live
 * turns reach listeners of a stream. The progress tests build their subject through a shared
 * fixture whose save callback writes each batch into a record the test also holds, so a test can
 * inspect what was saved and make saves fail on demand. They then drive the subject with
 * milestones or turn messages and compare ids and sequences. The last test stands apart from the
 * fixture and checks delivery to several listeners and separation between two hosts.
 */
#include "agents/runs/foundation_ticket_progress.h"

#include "agents/runs/foundation_local_ticket_live_turns.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_ticket_progress_test {

using ProgressBatch = std::vector<RivuAssistantMessage>;

// Shared by the test and the save callback. Failed attempts are counted among the batches too, and
// failuresLeft is the number of upcoming saves that will throw.
struct ProgressSaves {
  std::vector<ProgressBatch> batches;
  int failuresLeft = 0;
};

QCoro::Task<void> progressSave(std::shared_ptr<ProgressSaves> saves, ProgressBatch batch) {
  // Recorded before the failure check, so a batch whose save throws still appears in the list.
  saves->batches.push_back(batch);
  if (saves->failuresLeft > 0) {
    --saves->failuresLeft;
    throw Error("unavailable", "The backend is unavailable.");
  }
  // Makes the function a coroutine, so the throw above is held in the task and reaches whoever
  // awaits it instead of escaping from the call.
  co_return;
}

// Every message built here has the phase "final_answer", so a "commentary" phase seen in a test
// must come from the code under test.
RivuAssistantMessage progressMessage(std::string id, std::int64_t sequence, std::string text,
                                     bool completed = true) {
  return RivuAssistantMessage{.id = std::move(id),
                              .sequence = sequence,
                              .text = std::move(text),
                              .phase = "final_answer",
                              .completed = completed};
}

// (id, sequence) of each message, in order.
std::vector<std::pair<std::string, std::int64_t>> progressOrder(const ProgressBatch& messages) {
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const RivuAssistantMessage& message : messages) order.emplace_back(message.id, message.sequence);
  return order;
}

class FoundationTicketProgressTest : public ::testing::Test {
 protected:
  // The callback holds its own shared pointer to the record, so it stays valid however long the
  // progress object keeps it.
  FoundationTicketProgress makeProgress(const ProgressBatch& initial) {
    return FoundationTicketProgress(
        initial, [saves = saves](ProgressBatch batch) { return progressSave(saves, std::move(batch)); },
        "run-1", log);
  }

  ManualClock clock;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  // Built from clock and sink, so it must stay declared after them: members are initialised in
  // declaration order.
  DebugLog log{clock, sink};
  std::shared_ptr<ProgressSaves> saves = std::make_shared<ProgressSaves>();
};

TEST_F(FoundationTicketProgressTest, MessagesKeepTheSequenceTheyHadInEarlierCheckpoints) {
  // Earlier checkpoints' hand-offs: a message, a milestone saved before it completed, another.
  FoundationTicketProgress progress = makeProgress({
      progressMessage("item-a", 4, "Read the code."),
      progressMessage("ticket-progress-run-1-checking", 2, "Checking.", /*completed=*/false),
      progressMessage("item-old", 7, "Earlier answer."),
  });
  // The new turn numbers its messages from 0 again.
  const ProgressBatch turn = {progressMessage("item-a", 0, "Read the code."),
                              progressMessage("item-b", 1, "Wrote the fix."),
                              progressMessage("item-c", 2, "Done.", /*completed=*/false)};
  // The highest earlier sequence is 7, so the unknown ids item-b and item-c get 8 and 9, while
  // item-a keeps 4 despite arriving as 0. The result is ordered by sequence and holds the earlier
  // milestone, but not item-old, which the turn does not repeat.
  const ProgressBatch combined = progress.combine(turn);
  EXPECT_EQ(progressOrder(combined),
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"ticket-progress-run-1-checking", 2}, {"item-a", 4}, {"item-b", 8}, {"item-c", 9}}));
  // The milestone was handed in as not completed, yet comes back completed; an ordinary message
  // such as item-c keeps its own flag.
  EXPECT_TRUE(combined.front().completed);
  EXPECT_FALSE(combined.back().completed);
  // Reported again later, in another order, every id keeps its place.
  EXPECT_EQ(progressOrder(progress.normalize({turn[2], turn[1]})),
            (std::vector<std::pair<std::string, std::int64_t>>{{"item-c", 9}, {"item-b", 8}}));
}

TEST_F(FoundationTicketProgressTest, AMilestoneKeepsItsFirstTextAndSequenceAndIsSavedAsCommentary) {
  FoundationTicketProgress progress = makeProgress({progressMessage("item-a", 3, "Hello.")});
  test::runTask(progress.record("checking", "Checking the candidate."));
  test::runTask(progress.record("checking", "Checking again."));
  const ProgressBatch combined = progress.combine({});
  // item-a pushes the milestone's sequence to 4, one past its own 3, but is not itself returned.
  // The size check also guards the indexing below.
  ASSERT_EQ(combined.size(), 1u);
  EXPECT_EQ(combined[0].id, "ticket-progress-run-1-checking");
  EXPECT_EQ(combined[0].sequence, 4);
  EXPECT_EQ(combined[0].text, "Checking the candidate.");
  EXPECT_EQ(combined[0].phase, "commentary");
  EXPECT_TRUE(combined[0].completed);
  ASSERT_FALSE(saves->batches.empty());
  EXPECT_EQ(progressOrder(saves->batches.back()),
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"ticket-progress-run-1-checking", 4}}));
}

TEST_F(FoundationTicketProgressTest, AFailedSaveIsLoggedAndRetriedWithTheNextMilestone) {
  FoundationTicketProgress progress = makeProgress({});
  saves->failuresLeft = 2;  // the save on accepting and the one the record awaits
  test::runTask(progress.record("working", "Working."));
  bool logged = false;
  for (const std::string& line : sink->lines()) {
    logged = logged || line.find("Trevix Rivu ticket milestone awaits history recovery") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Both failed attempts are already in the list, so only batches from this index on show what the
  // second milestone caused to be saved.
  const std::size_t savedBefore = saves->batches.size();
  test::runTask(progress.record("publishing", "Publishing."));
  std::vector<std::string> savedAfter;
  // Flattening the batches lets the two ids arrive in one save or in two, but a missing, repeated
  // or reordered id fails the comparison.
  for (std::size_t index = savedBefore; index < saves->batches.size(); ++index) {
    for (const RivuAssistantMessage& message : saves->batches[index]) savedAfter.push_back(message.id);
  }
  EXPECT_EQ(savedAfter, (std::vector<std::string>{"ticket-progress-run-1-working",
                                                  "ticket-progress-run-1-publishing"}));
}

TEST(FoundationLocalTicketLiveTurnsTest, EveryListenerOfTheHostsStreamSeesAPublishedState) {
  const auto isThisRun = [](const RivuProjectConversationLiveTurn& turn) {
    return turn.messageId == "run-live";
  };
  FoundationLocalTicketLiveTurns liveTurns;
  const Stream<RivuProjectConversationLiveTurn> stream = liveTurns.stream();
  // Both waits are created before the publish, and each must receive the same state; one listener
  // must not use it up for the other.
  QCoro::Task<RivuProjectConversationLiveTurn> chat = stream.firstWhere(isThisRun);
  QCoro::Task<RivuProjectConversationLiveTurn> board = stream.firstWhere(isThisRun);
  liveTurns.publish(RivuProjectConversationLiveTurn{
      .conversationId = "ticket-7", .messageId = "run-live", .activity = "checking"});
  EXPECT_EQ(test::runTask(std::move(chat)).activity, "checking");
  EXPECT_EQ(test::runTask(std::move(board)).conversationId, "ticket-7");
  // A second host in the same process hears nothing of this one's runs.
  FoundationLocalTicketLiveTurns other;
  // Declared before the subscriptions, so it outlives them; the listener writes to it by
  // reference.
  std::vector<std::string> heard;
  const auto hear = [&heard](const RivuProjectConversationLiveTurn& turn) {
    heard.push_back(turn.conversationId);
  };
  StreamSubscription here = liveTurns.stream().listen(hear);
  // Both hosts feed the same list, so a publish that leaked across would add a second "ticket-8".
  StreamSubscription there = other.stream().listen(hear);
  liveTurns.publish(RivuProjectConversationLiveTurn{.conversationId = "ticket-8"});
  // Checked straight after the publish with no task run in between, so listeners must be called
  // before publish returns.
  EXPECT_EQ(heard, std::vector<std::string>{"ticket-8"});
}

}  // namespace foundation_ticket_progress_test
}  // namespace trevix
