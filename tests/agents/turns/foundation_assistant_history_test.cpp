/*
 * Checks how an assistant history groups finished messages into save batches, skips versions it
 * has already saved, and recovers from a failed save. The history gets a save function that writes
 * each batch into a shared HistorySaves record, which can also make a save fail or hold it at a
 * gate. The checks follow accept() with no event loop in between, so they depend on saves that
 * start and resume within the call itself.
 */
#include "agents/turns/foundation_assistant_history.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using Batch = std::vector<RivuAssistantMessage>;

struct HistorySaves {
  std::vector<Batch> batches;
  int failuresLeft = 0;
  std::vector<Completer<>> gates;
  bool holdSaves = false;
};

// The batch is recorded before the save can fail, so batches counts attempts and not successes.
// Parameters are taken by value because a coroutine that waits at a gate can outlive the caller's
// arguments.
QCoro::Task<void> historySave(std::shared_ptr<HistorySaves> saves, Batch batch) {
  saves->batches.push_back(batch);
  if (saves->failuresLeft > 0) {
    --saves->failuresLeft;
    throw Error("unavailable", "The backend is unavailable.");
  }
  if (saves->holdSaves) {
    saves->gates.emplace_back();
    // Taken out into a local before the wait, as a later save may grow gates and move its
    // elements.
    const Future<> gate = saves->gates.back().future();
    co_await gate;
  }
}

// The same index gives the same id, so two calls with one index and different text make two
// versions of one message.
RivuAssistantMessage historyMessage(int index, std::string text, bool completed = true) {
  return RivuAssistantMessage{.id = "item-" + std::to_string(index),
                              .sequence = index,
                              .text = std::move(text),
                              .phase = "final_answer",
                              .completed = completed};
}

std::vector<std::string> historyIds(const Batch& batch) {
  std::vector<std::string> ids;
  for (const auto& message : batch) ids.push_back(message.id);
  return ids;
}

class FoundationAssistantHistoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<FoundationAssistantHistory> makeHistory() {
    return FoundationAssistantHistory::create(
        [saves = saves](Batch batch) { return historySave(saves, std::move(batch)); }, log);
  }

  ManualClock clock;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink};
  std::shared_ptr<HistorySaves> saves = std::make_shared<HistorySaves>();
};

TEST_F(FoundationAssistantHistoryTest, SavesCompletedVersionsOnceInBatchesOfTen) {
  const auto history = makeHistory();
  Batch messages;
  for (int i = 0; i < 12; ++i) messages.push_back(historyMessage(i, "text " + std::to_string(i)));
  messages.push_back(historyMessage(12, "still streaming", /*completed=*/false));
  messages.push_back(historyMessage(13, "  \n"));
  history->accept(messages);
  // Of the 14 messages 12 are saved, as 10 and 2: item-12 is not completed and item-13 holds only
  // white space.
  ASSERT_EQ(saves->batches.size(), 2u);
  EXPECT_EQ(saves->batches[0].size(), 10u);
  EXPECT_EQ(historyIds(saves->batches[1]), (std::vector<std::string>{"item-10", "item-11"}));

  history->accept(messages);  // the same versions again
  EXPECT_EQ(saves->batches.size(), 2u);
  messages[3].text = "text 3, revised";
  history->accept(messages);
  ASSERT_EQ(saves->batches.size(), 3u);
  EXPECT_EQ(historyIds(saves->batches[2]), std::vector<std::string>{"item-3"});
}

TEST_F(FoundationAssistantHistoryTest, CutsBatchesAtTheByteLimitAndSendsAHugeMessageAlone) {
  const auto history = makeHistory();
  const std::string fifth(200'000, 'x');
  history->accept({historyMessage(0, std::string(600'000, 'a')), historyMessage(1, fifth),
                   historyMessage(2, fifth), historyMessage(3, fifth)});
  ASSERT_EQ(saves->batches.size(), 3u);
  EXPECT_EQ(historyIds(saves->batches[0]), std::vector<std::string>{"item-0"});
  // Together item-1 and item-2 come to about 400,000 bytes; item-3 would bring them to about
  // 600,000, so it starts a batch of its own.
  EXPECT_EQ(historyIds(saves->batches[1]), (std::vector<std::string>{"item-1", "item-2"}));
  EXPECT_EQ(historyIds(saves->batches[2]), std::vector<std::string>{"item-3"});
  std::size_t bytes = 0;
  for (const auto& message : saves->batches[1]) {
    bytes += FoundationAssistantHistory::encodedSize(message);
  }
  EXPECT_LE(bytes, FoundationAssistantHistory::kMaximumBatchBytes);
}

TEST_F(FoundationAssistantHistoryTest, KeepsAFailedBatchPendingAndRetriesItFirst) {
  const auto history = makeHistory();
  saves->failuresLeft = 1;
  history->accept({historyMessage(0, "first")});
  EXPECT_EQ(history->pendingCount(), 1u);
  ASSERT_FALSE(sink->lines().empty());
  EXPECT_NE(sink->lines().back().find("Trevix Rivu assistant history awaits recovery: "),
            std::string::npos);

  history->accept({historyMessage(1, "second")});
  // The failed attempt is batches[0], so the retry is batches[1], which carries the old message
  // ahead of the new one.
  ASSERT_EQ(saves->batches.size(), 2u);
  EXPECT_EQ(historyIds(saves->batches[1]), (std::vector<std::string>{"item-0", "item-1"}));
  EXPECT_EQ(history->pendingCount(), 0u);
}

TEST_F(FoundationAssistantHistoryTest, AVersionAcceptedDuringADrainIsSavedByTheNextPass) {
  const auto history = makeHistory();
  saves->holdSaves = true;
  history->accept({historyMessage(0, "draft")});
  const Future<> drain = history->flush();
  history->accept({historyMessage(0, "final")});  // joins the running drain
  ASSERT_EQ(saves->batches.size(), 1u);
  // Opening the first gate lets the drain go on inside this call: it finds the newer text and
  // starts a second save, which is what creates gates[1].
  saves->gates[0].complete();
  ASSERT_EQ(saves->batches.size(), 2u);
  EXPECT_EQ(saves->batches[1][0].text, "final");
  saves->gates[1].complete();
  EXPECT_TRUE(drain.isDone());
  EXPECT_FALSE(drain.hasError());
  EXPECT_EQ(history->pendingCount(), 0u);
}

}  // namespace
}  // namespace trevix
