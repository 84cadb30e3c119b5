// The usage history hook: its JSON's keys and order over a board's records (another project's
// record of a reviewed ticket included), ticket rows by their plan share, known and historical
// ticket labels, the answer without a meter, and the wait for a meter's first records on the
// ManualClock, through the engine's inspection extensions.

#include "agents/usage/usage_provider.h"
#include "base/async/launch.h"
#include "preferences/usage/usage_history_service.h"
#include "shell/inspection/inspection_extensions.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace usage_history_test {

using ::testing::ElementsAre;

// A meter whose records the test sets.
class RecordedUsage final : public UsageProvider {
 public:
  // The coroutine members finish at once without suspending, so this meter never adds a delay of
  // its own to the waits the hook test measures.
  QCoro::Task<void> processCodexEvent(AgentEvent) override { co_return; }
  Value currentRateLimits() const override { return Value::object(); }
  QCoro::Task<void> refresh() override { co_return; }
  void bindProject(std::string) override {}
  void retireSourceHistoryOnAccess() override {}
  void setHostContextResolver(UsageHostContextResolver) override {}
  void dispose() override { Listenable::dispose(); }
  // Hands out a copy of whatever is in shown at the time of the call. A test can therefore change
  // the records while a request is waiting, and the next look at the meter finds them.
  std::vector<RivuUsageRecord> records() const override { return shown; }

  std::vector<RivuUsageRecord> shown;
};

RivuUsageRecord record(std::string id, std::string projectId, std::string ticketId,
                       double ticketTokens, std::optional<std::int64_t> attributable) {
  RivuUsageRecord usage;
  usage.id = std::move(id);
  // Reads usage.id, not the parameter, which has been moved from by now.
  usage.threadId = "thread-" + usage.id;
  usage.turnId = "turn-" + usage.id;
  usage.projectId = std::move(projectId);
  usage.ticketId = std::move(ticketId);
  usage.ticketTokens = ticketTokens;
  usage.totalTokens = static_cast<std::int64_t>(ticketTokens);
  usage.attributablePlanPercent = attributable;
  usage.backend = "codex";
  usage.startedAtIso8601 = "2026-12-14T10:00:00Z";
  usage.completedAtIso8601 = "2026-12-14T10:05:00Z";
  usage.tokenUsageIsFinal = true;
  // Only the percentage at the start is set. The one at completion stays empty, so the test can
  // see how a missing value is written.
  usage.planUsedPercentAtStart = 12;
  return usage;
}

// Builds project p1 with one known ticket, number 7, and a review item for a ticket it doesn't
// list. No prefix means no selected project at all, which differs from a selected project with an
// empty prefix.
UsageHistoryBoard board(std::optional<std::string> prefix) {
  UsageHistoryBoard shown{.projectId = "p1"};
  shown.tickets.push_back(RivuTicket{.id = "t-known", .number = 7});
  shown.reviewItems.push_back(RivuReviewItem{.ticketId = "ticket-0042-review"});
  if (prefix) shown.selectedProject = RivuProject{.id = "p1", .ticketPrefix = *prefix};
  return shown;
}

// Of the three records r1 belongs to the board's project, r2 to another project but to a reviewed
// ticket, and r3 to neither, so r3 is dropped. The spaces in the prefix are deliberate: they show
// that the two kinds of label treat it differently.
TEST(UsageHistoryService, TheHistoryListsTheBoardsRecordsAndTicketsInItsKeyOrder) {
  const std::vector<RivuUsageRecord> records{
      record("r1", "p1", "t-known", 900, 9), record("r2", "p2", "ticket-0042-review", 100, 1),
      record("r3", "p2", "t-elsewhere", 500, 5)};
  const Value history = UsageHistoryService::usageHistory(records, board(" rivu "));
  std::vector<std::string> keys;
  for (const auto& [key, value] : history.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("ready", "projectId", "usageRecords", "historicalUsageRecords",
                                "tickets"));
  EXPECT_EQ(history["usageRecords"], 2);  // another project's record of a reviewed ticket too
  const Value& first = history["historicalUsageRecords"][0];
  keys.clear();
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "ticketId", "ticketTokens", "weeklyTokenAllowance",
                                "planTokenBudget", "attributablePlanPercent",
                                "planUsedPercentAtStart", "planUsedPercentAtCompletion",
                                "planWindowResetsAtIso8601"));
  EXPECT_EQ(first["planUsedPercentAtStart"], 12.0);
  // A missing percentage is written as null under its key instead of being left out, so the key
  // list above stays the same.
  EXPECT_TRUE(first["planUsedPercentAtCompletion"].is_null());

  // Rows by their plan share, the smaller first; labels from the board or the id.
  const Value& rows = history["tickets"];
  ASSERT_EQ(rows.size(), 2u);
  // The share of 1 percent comes before the 9 percent, although its record was listed later.
  EXPECT_EQ(rows[0]["ticketId"], "ticket-0042-review");
  // The board lists no such ticket, so the number is read from the id without its leading zeros,
  // 0042 becoming 42, and the prefix is trimmed and put in capitals.
  EXPECT_EQ(rows[0]["ticketLabel"], "RIVU-42");
  EXPECT_EQ(rows[1]["ticketLabel"], " rivu -7");  // a known ticket takes the prefix as stored
  keys.clear();
  for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("ticketId", "ticketLabel", "ticketTokens", "weeklyTokenAllowance",
                                "computedPercent", "displayPercent", "turnCount"));
  EXPECT_EQ(rows[0]["turnCount"], 1);
}

// A label is made only when digits follow "ticket-" and then either end the id or are followed by
// a hyphen; otherwise the id itself is shown, as for "ticket-12x". A missing and an empty prefix
// both fall back to RIVU.
TEST(UsageHistoryService, HistoricalTicketsAreLabelledByTheNumberInTheirId) {
  const struct {
    std::optional<std::string> prefix;
    const char* id;
    const char* label;
  } cases[] = {{" web ", "ticket-0042-fix", "WEB-42"},
               {std::nullopt, "ticket-7", "RIVU-7"},
               {"", "ticket-0009", "RIVU-9"},
               {"web", "draft-12", "draft-12"},
               {"web", "ticket-12x", "ticket-12x"}};
  for (const auto& c : cases) {
    EXPECT_EQ(UsageHistoryService::historicalTicketLabel(board(c.prefix), c.id), c.label) << c.id;
  }
  // A known ticket of a project without a selected project reads RIVU.
  EXPECT_EQ(UsageHistoryService::usageHistory({record("r1", "p1", "t-known", 10, 1)},
                                              board(std::nullopt))["tickets"][0]["ticketLabel"],
            "RIVU-7");
}

class UsageHistoryHookTest : public ManualClockTest {
 protected:
  // Static, with the pointers passed by value, so the coroutine's frame owns the service and the
  // place for the answer. It stays valid even if the test replaces its own pointer while the
  // request waits.
  static QCoro::Task<void> answerInto(std::shared_ptr<UsageHistoryService> hook,
                                      std::shared_ptr<std::optional<Value>> into) {
    *into = co_await hook->answer();
  }
  // Starts a request; `answer` holds its answer once it came.
  void ask() {
    // A new place for each request: an earlier answer can't be mistaken for the new one.
    answer = std::make_shared<std::optional<Value>>();
    launch(answerInto(service, answer), "answer the usage history");
  }

  std::shared_ptr<std::optional<Value>> answer;
  std::shared_ptr<UsageHistoryService> service = std::make_shared<UsageHistoryService>(clock);
  InspectionExtensions extensions;
  std::shared_ptr<RecordedUsage> usage = std::make_shared<RecordedUsage>();
};

TEST_F(UsageHistoryHookTest, TheHookWaitsForTheFirstRecordsAndSaysWhenThereIsNoMeter) {
  service->registerWith(extensions);
  service->registerWith(extensions);  // once per engine
  EXPECT_TRUE(extensions.isRegistered(UsageHistoryService::kName));
  // With nothing attached the answer comes at once and says it isn't ready, so this call can run
  // to its end without moving the clock.
  EXPECT_EQ(runTask(extensions.call(UsageHistoryService::kName, {})), Value({{"ready", false}}));

  std::shared_ptr<UsageProvider> meter = usage;
  // The lambda refers to the local meter, which must live as long as the hook may ask. It is the
  // same object as usage, so records set there later are seen here.
  service->attach([&meter] { return meter; }, [] { return board("web"); });
  ask();
  advance(std::chrono::seconds(1));
  flushEvents();
  // Tests whether the optional is filled: after a second without records the request must still be
  // waiting.
  EXPECT_FALSE(*answer);
  usage->shown = {record("r1", "p1", "t-known", 10, 1)};
  // One step of 100 ms is enough for the hook to notice the new record, so it looks again at least
  // that often.
  advance(std::chrono::milliseconds(100));
  flushEvents();
  ASSERT_TRUE(*answer);
  EXPECT_EQ((**answer)["usageRecords"], 1);

  // No record within 20 seconds: an empty history.
  usage->shown.clear();
  ask();
  // 199 steps of 100 ms make 19.9 seconds, just short of the limit, and the step after the loop
  // reaches 20. Flushing after each small step lets resumed code start its next wait before the
  // time moves on.
  for (int step = 0; step < 199; ++step) {
    advance(std::chrono::milliseconds(100));
    flushEvents();
  }
  EXPECT_FALSE(*answer);
  advance(std::chrono::milliseconds(100));
  flushEvents();
  ASSERT_TRUE(*answer);
  EXPECT_EQ((**answer)["usageRecords"], 0);
  EXPECT_TRUE((**answer)["tickets"].empty());
}

}  // namespace usage_history_test
}  // namespace trevix::test
