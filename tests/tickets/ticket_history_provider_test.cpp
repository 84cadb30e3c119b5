/*
 * Checks how a ticket's history is built from review items, usage records and old sessions read
 * through a source. Creating the provider orders the items, one per delivery, and starts the
 * session reads; their answers arrive later and reach the listeners as notifications. The fake
 * source leaves every read open until a test completes it, so the state before, during and after a
 * load can be looked at in turn.
 */
#include "tickets/history/ticket_history_provider_impl.h"

#include "base/async/future.h"
#include "board_test_records.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers each read when the test completes it; counts the reads per thread.
class FakeHistorySource final : public TicketHistorySource {
 public:
  // The arguments are taken by value because the coroutine stays suspended after the caller's own
  // strings may be gone.
  QCoro::Task<std::vector<Value>> readLegacySessions(std::string agentBackend,
                                                     std::string threadId) override {
    reads.emplace_back(agentBackend, threadId);
    Completer<std::vector<Value>> answer;
    // The stored copy shares its result with the local one, so completing pending[0] resumes the
    // first read. Entries in reads and pending have matching positions.
    pending.push_back(answer);
    co_return co_await answer.future();
  }
  std::vector<std::pair<std::string, std::string>> reads;
  std::deque<Completer<std::vector<Value>>> pending;
};

// A missing delivery job and an empty one are separate inputs here, though the provider treats
// both as no job.
RivuReviewItem historyItem(std::string id, std::optional<std::string> deliveryJob,
                           std::string createdAt, std::optional<std::string> queuedAt = {}) {
  RivuReviewItem item = record(std::move(id), "t1", std::move(createdAt));
  item.deliveryJobId = std::move(deliveryJob);
  item.deliveryQueuedAtIso8601 = std::move(queuedAt);
  return item;
}

std::vector<std::string> historyIds(const std::vector<RivuReviewItem>& items) {
  std::vector<std::string> ids;
  for (const RivuReviewItem& item : items) ids.push_back(item.id);
  return ids;
}

TEST(TicketHistoryProviderTest, OneItemPerDeliveryOrderedByDeliveryTimeAsInstants) {
  auto source = std::make_shared<FakeHistorySource>();
  const std::vector<RivuReviewItem> items = {
      // The same delivery twice: the later time wins; an equal time keeps the first.
      historyItem("r1", " job-1 ", "2026-12-16T10:00:00.000Z"),
      historyItem("r2", "job-1", "2026-12-16T10:00:00.000100Z"),
      historyItem("r3", "job-2", "2026-12-16T09:00:00Z"),
      historyItem("r4", "job-2", "2026-12-16T09:00:00.000Z"),
      // Without a delivery job an item is its own delivery; queued time comes first.
      historyItem("r5", std::nullopt, "2026-12-16T12:00:00Z", "2026-12-16T08:00:00Z"),
      historyItem("r6", "", "2026-12-16T09:30:00Z"),
      record("other", "t2", "2026-12-16T07:00:00Z"),
  };
  auto provider = TicketHistoryProviderImpl::create(source, items, "t1", {});
  // r5 sorts by its queued time 08:00, r3 by 09:00, r6 by 09:30 and r2 by 10:00. " job-1 " is
  // trimmed to match "job-1", and r2 beats r1 by 100 microseconds. r3 and r4 name the same instant
  // in different text, so comparing strings would not do. The item of t2 is left out.
  EXPECT_THAT(historyIds(provider->orderedTerminalItems()), ElementsAre("r5", "r3", "r6", "r2"));
  provider->dispose();
}

TEST(TicketHistoryProviderTest, LegacySessionsAreReadOnceInTheBackgroundEvenAfterAFailure) {
  auto source = std::make_shared<FakeHistorySource>();
  RivuReviewItem read = historyItem("r1", "job-1", "2026-12-16T10:00:00Z");
  read.agentBackend = "claude";
  read.providerThreadId = " thread-1 ";
  RivuReviewItem failing = historyItem("r2", "job-2", "2026-12-16T11:00:00Z");
  failing.providerThreadId = "thread-2";
  RivuReviewItem withBullets = historyItem("r3", "job-3", "2026-12-16T12:00:00Z");
  withBullets.providerThreadId = "thread-3";
  withBullets.changeBullets = {"Added search"};
  const std::vector<RivuReviewItem> items = {read, failing, withBullets};

  auto provider = TicketHistoryProviderImpl::create(source, items, "t1", {});
  int notifications = 0;
  provider->addListener([&notifications] { ++notifications; });
  // Both reads have already started inside create. The thread id is trimmed, an item without a
  // backend is read with an empty one, and r3 needs no read because its own bullets serve as its
  // summary.
  EXPECT_THAT(source->reads, ElementsAre(std::pair<std::string, std::string>{"claude", "thread-1"},
                                         std::pair<std::string, std::string>{"", "thread-2"}));
  provider->update(items, "t1", {});  // while the loads run: no second read
  EXPECT_EQ(source->reads.size(), 2u);
  // An unanswered read gives an empty list at once instead of making the caller wait.
  EXPECT_THAT(provider->sessionSummariesFor(read), IsEmpty());
  EXPECT_THAT(provider->sessionSummariesFor(withBullets), ElementsAre(Value("Added search")));

  source->pending[0].complete(std::vector<Value>{Value{{"outcome", "Done"}}});
  source->pending[1].completeError(std::make_exception_ptr(Error("io", "unreadable")));
  // A failed read notifies too, so two reads give two notifications.
  EXPECT_TRUE(test::spinUntil([&] { return notifications == 2; }));
  EXPECT_THAT(provider->sessionSummariesFor(read), ElementsAre(Value{{"outcome", "Done"}}));
  EXPECT_THAT(provider->sessionSummariesFor(failing), IsEmpty());
  // The failed thread counts as read as well; otherwise each update would ask for it again.
  provider->update(items, "t1", {});
  EXPECT_EQ(source->reads.size(), 2u);
  provider->dispose();
}

TEST(TicketHistoryProviderTest, ExpansionAndTheDeliverysUsageRecords) {
  auto source = std::make_shared<FakeHistorySource>();
  const auto usage = [](std::string ticketId, std::string jobId, std::int64_t tokens) {
    RivuUsageRecord r;
    r.ticketId = std::move(ticketId);
    r.jobId = std::move(jobId);
    r.totalTokens = tokens;
    return r;
  };
  // Records must match both ticket and job: tokens 2 has the right job but belongs to t2, and 3
  // belongs to job-2. That leaves 1 and 4 in their given order.
  auto provider =
      TicketHistoryProviderImpl::create(source, {}, "t1",
                                        {usage("t1", "job-1", 1), usage("t2", "job-1", 2),
                                         usage("t1", "job-2", 3), usage("t1", "job-1", 4)});
  std::vector<std::int64_t> tokens;
  for (const RivuUsageRecord& r : provider->usageRecordsForRange("job-1")) {
    tokens.push_back(r.totalTokens);
  }
  EXPECT_THAT(tokens, ElementsAre(1, 4));

  int notifications = 0;
  provider->addListener([&notifications] { ++notifications; });
  EXPECT_FALSE(provider->isExpanded("r1"));
  // Toggling a row that is closed opens it and notifies the listeners once.
  provider->toggleExpanded("r1", false);
  EXPECT_TRUE(provider->isExpanded("r1"));
  EXPECT_EQ(notifications, 1);
  provider->dispose();
}

}  // namespace
}  // namespace trevix
