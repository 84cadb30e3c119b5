// The usage meter on virtual time against a backend that the test scripts: records built from
// event sequences, their publishing with batching and back-off, the bounds of the per-turn state,
// rate limits, the selected week and the hand-over of unwritten records to a successor.

#include "agents/support/fake_usage_gateway.h"
#include "agents/usage/usage_attribution_registry.h"
#include "agents/usage/usage_provider_impl.h"
#include "agents/usage/usage_record_publisher.h"
#include "agents/usage/usage_time.h"
#include "agents/usage/usage_turn_meter.h"
#include "agents/usage/usage_zone.h"
#include "base/log.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {
namespace usage_provider_test {

using std::chrono::seconds;

// Integer division drops the fraction of a second, so a time that must survive the trip unchanged
// has to lie on a whole second.
std::int64_t unixSeconds(Instant time) { return time.microsecondsSinceEpoch() / 1'000'000; }

AgentEvent started(const std::string& thread, const std::string& turn, Value more = Value::object()) {
  Value turnMap{{"id", turn}};
  // The extra fields land inside the turn map, next to the id, and would replace the id if they
  // named it.
  for (const auto& [key, value] : more.items()) turnMap[key] = value;
  return {agent_event::kTurnStarted, Value{{"threadId", thread}, {"turn", turnMap}}};
}

// Usage events carry the turn id at the top level, whereas starts and completions nest it in a
// turn map.
AgentEvent tokens(const std::string& thread, const std::string& turn, Value last,
                  bool final = false) {
  Value usage{{"last", std::move(last)}};
  // The flag is left out when not final, so the meter has to read a missing flag as false.
  if (final) usage["isFinal"] = true;
  return {agent_event::kTokenUsageUpdated,
          Value{{"threadId", thread}, {"turnId", turn}, {"tokenUsage", usage}}};
}

AgentEvent completed(const std::string& thread, const std::string& turn,
                     Value more = Value::object()) {
  Value turnMap{{"id", turn}};
  for (const auto& [key, value] : more.items()) turnMap[key] = value;
  return {agent_event::kTurnCompleted, Value{{"threadId", thread}, {"turn", turnMap}}};
}

AgentEvent limits(Value rateLimits) {
  return {agent_event::kRateLimitsUpdated, Value{{"rateLimits", std::move(rateLimits)}}};
}

class UsageProviderTest : public ManualClockTest {
 protected:
  void SetUp() override { provider = make(); }
  // Disposes all the meters made, not just the current one. A test may have disposed one already,
  // so dispose() has to bear a second call.
  void TearDown() override {
    for (const auto& made : providers) made->dispose();
    flushEvents();
  }

  // All meters of a test share the gateway, the clock, the log and the registry. That lets one
  // meter take over from another, and makes the gateway's counts cover them all.
  std::shared_ptr<UsageProviderImpl> make() {
    auto made = UsageProviderImpl::create(
        {.gateway = gateway, .clock = &clock, .log = log},
        [this](std::string thread) {
          // Looks the thread up at the time of the call, so a later registration is seen. An
          // unregistered thread gets the unknown attribution instead of none.
          return registry.resolve(thread).value_or(UsageAttribution::unknown());
        });
    providers.push_back(made);
    return made;
  }
  // Without a meter the event goes to the current one. The task has finished when this returns, so
  // tests can check a write made at once without flushing events.
  void run(const AgentEvent& event, std::shared_ptr<UsageProviderImpl> meter = nullptr) {
    runTask((meter ? meter : provider)->processCodexEvent(event));
  }
  void runAll(const std::vector<AgentEvent>& events) {
    for (const AgentEvent& event : events) run(event);
  }
  // Covers failed attempts as well as successful ones, in order; the gateway's written list holds
  // the successful ones.
  std::vector<std::int64_t> attemptTotals() const {
    std::vector<std::int64_t> totals;
    for (const auto& attempt : gateway->attempts) totals.push_back(attempt.totalTokens);
    return totals;
  }

  // The log needs the sink, so the sink comes first. The meters' resolver reads the registry
  // through the fixture, so the registry is declared before them and destroyed after them.
  std::shared_ptr<FakeUsageGateway> gateway = std::make_shared<FakeUsageGateway>();
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  UsageAttributionRegistry registry;
  std::vector<std::shared_ptr<UsageProviderImpl>> providers;
  std::shared_ptr<UsageProviderImpl> provider;
};

// A window of 300 minutes, which is 5 hours, at 20 percent, with a budget from the provider's side
// that differs from the configured 5000 below.
const Value kCodexLimits{{"primary",
                          {{"usedPercent", 20}, {"resetsAt", 1'800'003'600}, {"windowDurationMins", 300}}},
                         {"planTokenBudget", 9000}};

TEST_F(UsageProviderTest, EachTurnBecomesOneRecordFromItsEvents) {
  // The model and the thread id are padded on purpose; the record must show the model trimmed, and
  // the events name the thread without spaces.
  registry.registerAttribution({.projectId = "p1",
                                .ticketId = "ticket-1",
                                .jobId = "run-1",
                                .role = "worker",
                                .model = " gpt-5.6-terra ",
                                .backend = "codex",
                                .configuredTokenBudget = 5000},
                               " worker-thread ");
  // A configured budget equal to the placeholder counts as none, which leaves room for the
  // provider's 9000.
  registry.registerAttribution({.projectId = "p1", .role = "manager", .backend = "codex",
                                .configuredTokenBudget = UsageTurnMeter::kPlaceholderBudget},
                               "chat-thread");
  // The reported total of 10 is below 40 + 5, so the meter must raise it to 45.
  const Value small{{"inputTokens", 40}, {"outputTokens", 5}, {"totalTokens", 10}};
  // The check receives the records as they stand after the events. It may also send further
  // events, which go to the meter made for the same case.
  struct Case {
    const char* what;
    std::vector<AgentEvent> events;
    std::function<void(const std::vector<RivuUsageRecord>&)> expect;
  };
  const Case cases[] = {
      {"a worker turn, its totals raised to input and output, its configured budget",
       {started("worker-thread", "u1"), tokens("worker-thread", "u1", small),
        completed("worker-thread", "u1")},
       [](const auto& records) {
         // A failed ASSERT leaves just this lambda, so the remaining cases still run.
         ASSERT_EQ(records.size(), 1u);
         const RivuUsageRecord& r = records[0];
         // The key is worker-thread::u1, and each colon becomes %3A.
         EXPECT_EQ(r.id, "worker-thread%3A%3Au1");
         EXPECT_EQ(r.totalTokens, 45);
         EXPECT_DOUBLE_EQ(r.ticketTokens, 45);
         EXPECT_EQ(r.projectId, "p1");
         EXPECT_EQ(r.ticketId, "ticket-1");
         EXPECT_EQ(r.jobId, "run-1");
         EXPECT_EQ(r.role, "worker");
         EXPECT_EQ(r.model, "gpt-5.6-terra");
         EXPECT_EQ(r.planTokenBudget, 5000);
         EXPECT_EQ(r.tokenAllowanceSource, "configured");
         // Complete and final are separate: the turn has ended, but no usage event was marked
         // final.
         EXPECT_TRUE(r.isComplete());
         EXPECT_EQ(r.tokenUsageIsFinal, false);
       }},
      {"the placeholder budget gives way to the provider's",
       {limits(kCodexLimits), started("chat-thread", "u2"), tokens("chat-thread", "u2", small),
        completed("chat-thread", "u2")},
       [](const auto& records) {
         ASSERT_EQ(records.size(), 1u);
         EXPECT_EQ(records[0].planTokenBudget, 9000);
         EXPECT_EQ(records[0].tokenAllowanceSource, "provider");
         // The limits arrived before the start, so their 20 percent is what the turn began with.
         EXPECT_EQ(records[0].planUsedPercentAtStart, 20);
         EXPECT_EQ(records[0].attributablePlanPercent, 0);
       }},
      {"non-final updates keep each count's maximum, a final one replaces them, a later non-final "
       "one is ignored",
       {tokens("t", "u3", {{"outputTokens", 100}}), tokens("t", "u3", {{"outputTokens", 80}})},
       [this](const auto& records) {
         ASSERT_EQ(records.size(), 1u);
         EXPECT_EQ(records[0].outputTokens, 100);
         // After 100 and 80 the maximum, 100, stands. The final 80 replaces it although it is
         // smaller, and the 120 that follows must not reopen the count.
         run(tokens("t", "u3", {{"outputTokens", 80}}, true));
         run(tokens("t", "u3", {{"outputTokens", 120}}));
         // Asks the meter again, because the argument was taken before the last two events.
         ASSERT_EQ(provider->records().size(), 1u);
         EXPECT_EQ(provider->records()[0].outputTokens, 80);
         EXPECT_EQ(provider->records()[0].tokenUsageIsFinal, true);
       }},
      {"updates without a turn id or a last map change nothing",
       {{agent_event::kTokenUsageUpdated,
         Value{{"threadId", "t"}, {"tokenUsage", {{"last", {{"outputTokens", 1}}}}}}},
        {agent_event::kTokenUsageUpdated,
         Value{{"threadId", "t"}, {"turnId", "u4"}, {"tokenUsage", {{"total", 1}}}}}},
       [](const auto& records) { EXPECT_TRUE(records.empty()); }},
      {"a completion before any usage writes nothing, the usage after it a completed record",
       {completed("t", "u5")},
       [this](const auto& records) {
         // The completion is remembered without making a record, so the first usage yields one
         // that is complete from the outset. Thread t is not registered, hence the unknown role
         // and model and the empty project.
         EXPECT_TRUE(records.empty());
         run(tokens("t", "u5", {{"inputTokens", 3}}));
         ASSERT_EQ(provider->records().size(), 1u);
         EXPECT_TRUE(provider->records()[0].isComplete());
         EXPECT_EQ(provider->records()[0].role, "unknown");
         EXPECT_EQ(provider->records()[0].model, "unknown");
         EXPECT_EQ(provider->records()[0].projectId, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new meter for each case, since limits and turns kept from the case before would leak into
    // the next. The old ones stay in the list until TearDown.
    provider = make();
    runAll(c.events);
    c.expect(provider->records());
  }
}

TEST_F(UsageProviderTest, ALaterConversationRegistrationTakesOverAnUnattributedTurn) {
  // The thread is not registered yet, so the turn starts out as unknown. That must not be settled
  // for good: the usage event looks the attribution up again.
  run(started("late", "u1"));
  registry.registerAttribution({.projectId = "p2", .role = "manager", .backend = "claude"}, "late");
  run(tokens("late", "u1", {{"inputTokens", 1}}));
  ASSERT_EQ(provider->records().size(), 1u);
  EXPECT_EQ(provider->records()[0].projectId, "p2");
  EXPECT_EQ(provider->records()[0].role, "manager");
}

TEST_F(UsageProviderTest, TurnStartsKeepTheFirstTimeAndTheLastWindow) {
  registry.registerAttribution({.projectId = "p", .role = "worker", .backend = "codex"}, "t");
  // Five minutes back, so that the two start times of the turn can be told apart.
  const Instant first = clock.now() - std::chrono::minutes(5);
  run(limits(kCodexLimits));
  run(started("t", "u1", {{"startedAt", unixSeconds(first)}}));
  run(limits({{"primary", {{"usedPercent", 30}}}}));
  // A repeated start of the same turn keeps the earlier time but takes the limits now in force, so
  // the percentage goes from 20 to 30.
  run(started("t", "u1", {{"startedAt", unixSeconds(clock.now())}}));
  run(tokens("t", "u1", {{"inputTokens", 1}}));
  const RivuUsageRecord r = provider->records().at(0);
  EXPECT_EQ(r.startedAtIso8601, first.toIso8601());
  EXPECT_EQ(r.planUsedPercentAtStart, 30);
}

TEST_F(UsageProviderTest, NonFinalUsageGoesInOneBatchAndCompletedUsageAtOnce) {
  run(tokens("t", "u1", {{"inputTokens", 1}}));
  // The usage at 0 s starts the batch delay and the one at 2 s does not restart it: the write
  // comes at 2 + 3 = 5 s, not at 7 s. It carries just the newer version, 7.
  advance(seconds(2));
  run(tokens("t", "u1", {{"inputTokens", 7}}));
  EXPECT_TRUE(gateway->attempts.empty());
  advance(seconds(3));
  flushEvents();
  EXPECT_EQ(attemptTotals(), (std::vector<std::int64_t>{7}));
  // The total is still 7, but the completion is a change worth a write, and it goes out without
  // the clock moving.
  run(completed("t", "u1"));
  EXPECT_EQ(attemptTotals(), (std::vector<std::int64_t>{7, 7}));
  EXPECT_TRUE(gateway->written.back().isComplete());
}

TEST_F(UsageProviderTest, FailedWritesBackOffWithTheNewestVersionUntilOneSucceeds) {
  gateway->failWrites = true;
  // Completing the turn first makes later usage skip the batch delay, so the back-off is the one
  // wait left to measure.
  run(completed("t", "u1"));
  run(tokens("t", "u1", {{"inputTokens", 10}}));  // completed: written at once, and fails
  EXPECT_EQ(attemptTotals(), (std::vector<std::int64_t>{10}));
  // Moves the clock, lets the writes that fell due finish, then returns the attempts so far,
  // failed ones included.
  const auto writesAfter = [&](Duration wait) {
    advance(wait);
    flushEvents();
    return gateway->attempts.size();
  };
  // New usage of a completed turn would go out at once, but not while a failed write waits for its
  // retry. It replaces the waiting version instead.
  run(tokens("t", "u1", {{"inputTokens", 20}}));  // waits for its retry time
  EXPECT_EQ(gateway->attempts.size(), 1u);
  // At 4 s nothing is due; one more second makes 5 and brings the second attempt, which carries
  // 20.
  EXPECT_EQ(writesAfter(seconds(4)), 1u);
  EXPECT_EQ(writesAfter(seconds(1)), 2u);  // 5 s
  EXPECT_EQ(gateway->attempts.back().totalTokens, 20);
  run(tokens("t", "u1", {{"inputTokens", 30}}));
  // The newer version does not shorten the wait: nothing at 14 s, the third attempt at 15 s with
  // 30.
  EXPECT_EQ(writesAfter(seconds(14)), 2u);
  EXPECT_EQ(writesAfter(seconds(1)), 3u);  // 15 s
  EXPECT_EQ(gateway->attempts.back().totalTokens, 30);
  EXPECT_EQ(writesAfter(seconds(30)), 4u);  // 30 s
  EXPECT_EQ(writesAfter(seconds(59)), 4u);
  EXPECT_EQ(writesAfter(seconds(1)), 5u);  // 60 s
  // The waits run 5, 15, 30, 60 and 60 s, so 60 s is the ceiling.
  EXPECT_EQ(writesAfter(seconds(60)), 6u);  // 60 s again
  EXPECT_TRUE(provider->lastError());
  // The first line suffices, as it comes from the first failed write.
  EXPECT_NE(sink->lines().front().find("Trevix Rivu could not persist usage"), std::string::npos);

  gateway->failWrites = false;
  EXPECT_EQ(writesAfter(seconds(60)), 7u);
  // Six failures and one success leave a single written record, in its newest version.
  ASSERT_EQ(gateway->written.size(), 1u);
  EXPECT_EQ(gateway->written[0].totalTokens, 30);
  EXPECT_TRUE(provider->pendingRecords().empty());
  // The schedule starts over after a success.
  gateway->failWrites = true;
  // With no retry outstanding, the completed turn's usage is tried at once again: attempt 8.
  run(tokens("t", "u1", {{"inputTokens", 40}}));
  EXPECT_EQ(gateway->attempts.size(), 8u);
  // After this new failure the retry comes at 5 s, not at 60 s.
  run(tokens("t", "u1", {{"inputTokens", 50}}));
  EXPECT_EQ(writesAfter(seconds(5)), 9u);
}

TEST_F(UsageProviderTest, DisposalWritesEveryWaitingRecordAtOnce) {
  gateway->failWrites = true;
  run(completed("t", "u1"));
  run(tokens("t", "u1", {{"inputTokens", 1}}));
  // The two records wait for different reasons: u1 for its retry after a failure, u2 for its batch
  // delay. Disposal has to write both.
  run(tokens("t", "u2", {{"inputTokens", 2}}));
  EXPECT_EQ(gateway->attempts.size(), 1u);
  gateway->failWrites = false;
  provider->dispose();
  flushEvents();
  ASSERT_EQ(gateway->written.size(), 2u);
  EXPECT_TRUE(provider->pendingRecords().empty());
  // Nothing is written again after disposal, whatever the time.
  advance(seconds(120));
  flushEvents();
  // One failed attempt and two at disposal make 3. The 120 s exceed the longest back-off, so a
  // timer left running would have shown up.
  EXPECT_EQ(gateway->attempts.size(), 3u);
}

TEST_F(UsageProviderTest, ARecordTheLastWriteFailsOnGoesToTheSuccessor) {
  gateway->failWrites = true;
  run(completed("t", "u1"));
  run(tokens("t", "u1", {{"inputTokens", 9}}));
  const auto successor = make();
  // Named before the disposal, because the successor receives what the disposal's last write fails
  // on.
  provider->handOverTo(successor);
  provider->dispose();
  flushEvents();
  EXPECT_EQ(gateway->attempts.size(), 2u);  // the disposal's write failed too
  ASSERT_EQ(successor->pendingRecords().size(), 1u);
  // A record taken over also appears among the successor's own records, not just in its queue.
  ASSERT_EQ(successor->records().size(), 1u);
  gateway->failWrites = false;
  // The successor treats the record as new usage in a batch and does not carry on the back-off of
  // the old meter.
  advance(UsageRecordPublisher::kBatchDelay);
  flushEvents();
  ASSERT_EQ(gateway->written.size(), 1u);
  EXPECT_EQ(gateway->written[0].id, "t%3A%3Au1");
  EXPECT_EQ(gateway->written[0].inputTokens, 9);
}

TEST_F(UsageProviderTest, ThePerTurnStateKeepsTheLatestTurnsOnly) {
  const Instant firstStart = clock.now() - std::chrono::minutes(10);
  run(started("t", "first", {{"startedAt", unixSeconds(firstStart)}}));
  run(completed("t", "first"));
  // With the first turn these make 257 completed ones, one more than are kept, so the oldest is
  // dropped.
  for (int turn = 0; turn < 256; ++turn) run(completed("t", "turn-" + std::to_string(turn)));
  EXPECT_EQ(provider->turnCount(), 256u);
  // The first turn is gone: its late usage is a record without completion or its start.
  run(tokens("t", "first", {{"inputTokens", 1}}));
  // Late usage of a forgotten turn is still counted; what is lost is what the meter knew of the
  // turn.
  ASSERT_EQ(provider->records().size(), 1u);
  EXPECT_FALSE(provider->records()[0].isComplete());
  EXPECT_NE(provider->records()[0].startedAtIso8601, firstStart.toIso8601());

  // Turns that never complete are bounded as well, the oldest dropped first.
  const auto unfinished = make();
  // 300 starts go beyond the bound for unfinished turns, so the count must stop at that bound.
  for (int turn = 0; turn < 300; ++turn) run(started("t", "open-" + std::to_string(turn)), unfinished);
  EXPECT_EQ(unfinished->turnCount(), UsageTurnMeter::kUnfinishedTurns);
}

TEST_F(UsageProviderTest, RateLimitsMergeIntoOneDurableSnapshotPerDay) {
  // Snapshots are kept by calendar day, and the day depends on the zone. Fixing it keeps the two
  // updates an hour apart on one day wherever the test runs.
  ScopedTimeZone zone("UTC");
  int notified = 0;
  provider->addListener([&] { ++notified; });
  // Credits alone update the current limits and the balance, but without a primary window no
  // snapshot is written.
  run(limits({{"credits", {{"balance", 4}}}}));
  EXPECT_EQ(provider->currentRateLimits(), (Value{{"credits", {{"balance", 4}}}}));
  EXPECT_EQ(provider->currentCreditBalance(), 4);
  EXPECT_TRUE(gateway->snapshots.empty());
  run(limits({{"primary", {{"usedPercent", 10}}}}));
  advance(std::chrono::hours(1));
  run(limits({{"primary", {{"usedPercent", 25}}}}));
  // Two writes under one id: the later, 25 percent, takes the place of the 10 in the backend and
  // in the list.
  ASSERT_EQ(gateway->snapshots.size(), 2u);
  EXPECT_EQ(gateway->snapshots[0].id, gateway->snapshots[1].id);
  ASSERT_EQ(provider->rateLimitSnapshots().size(), 1u);
  EXPECT_EQ(provider->rateLimitSnapshots()[0].usedPercent, 25);
  EXPECT_EQ(provider->overview()->latest->usedPercent, 25);
  // How many notifications go out is left open; listeners need to hear of a change at least once.
  EXPECT_GT(notified, 0);

  // The account's latest snapshot from the backend replaces them; the overview follows.
  const auto overview = provider->overview();
  // The same object comes back while nothing has changed, so callers can compare overviews
  // cheaply. New data from the backend below must yield another one.
  EXPECT_EQ(provider->overview(), overview);
  RivuUsageRateLimitSnapshot stored;
  stored.id = "2026-01-01";
  stored.observedAtIso8601 = "2026-01-01T00:00:00Z";
  gateway->rateLimits.add({stored});
  EXPECT_NE(provider->overview(), overview);
  EXPECT_EQ(provider->overview()->latest->id, "2026-01-01");
}

TEST_F(UsageProviderTest, TheSelectedWeekFollowsItsObservers) {
  // Where a week starts depends on the zone, and the cache is keyed by the date of that start.
  ScopedTimeZone zone("Europe/Berlin");
  const Instant now = clock.now();
  const Instant week = UsageAggregation::weekStart(now);
  const std::string monday = UsageTime::calendarDate(week);
  RivuUsagePeriodSnapshot seen;
  seen.timeZone = "Europe/Berlin";
  gateway->cached.emplace(monday, seen);

  provider->selectWeek(now);  // no observer: nothing
  EXPECT_TRUE(gateway->observedWeeks.empty());
  // 21 days ahead is three weeks into the future, and the meter falls back to the current week.
  provider->openSelectedWeek(now + std::chrono::hours(24 * 21));  // a future week: this one
  EXPECT_TRUE(provider->recordsBound());
  // The subscription starts from a queued event, whereas the records are bound before the call
  // returns.
  flushEvents();
  ASSERT_EQ(gateway->observedWeeks.size(), 1u);
  EXPECT_EQ(provider->selectedWeek().start, week);
  EXPECT_TRUE(provider->selectedWeek().snapshot);  // the cached one, at once
  EXPECT_TRUE(provider->selectedWeek().loading);
  // The backend reports that the week has no document. This ends the loading and also removes the
  // cached snapshot shown until then.
  gateway->weeks.back()->add(std::nullopt);
  EXPECT_FALSE(provider->selectedWeek().loading);
  EXPECT_FALSE(provider->selectedWeek().snapshot);

  // Selecting the week already shown keeps its subscription, so the count stays at 1. A refresh
  // asks for a new one even for the same week.
  provider->selectWeek(now);
  flushEvents();
  EXPECT_EQ(gateway->observedWeeks.size(), 1u);
  provider->refreshSelectedWeek();
  flushEvents();
  EXPECT_EQ(gateway->observedWeeks.size(), 2u);

  // An error of the week before is dropped; one of the current week is kept with the cache.
  const auto stale = gateway->weeks.back();
  provider->selectWeek(week - std::chrono::hours(24 * 7));
  flushEvents();
  // The old stream can still deliver after the switch; its error must not be shown against the
  // week now selected.
  stale->addError(std::make_exception_ptr(Error("data-loss", "Old.")));
  EXPECT_FALSE(provider->selectedWeek().error);
  provider->selectWeek(now);
  flushEvents();
  // Selecting the week again brought the cached snapshot back, and an error ends the loading
  // without taking it away.
  gateway->weeks.back()->addError(std::make_exception_ptr(Error("data-loss", "Broken.")));
  EXPECT_TRUE(provider->selectedWeek().error);
  EXPECT_TRUE(provider->selectedWeek().snapshot);
  EXPECT_FALSE(provider->selectedWeek().loading);

  // Two observers: the first close keeps the week, the second clears it, a third does nothing.
  provider->openSelectedWeek(now);
  // This opening and the one near the start make two observers, so one close leaves one and the
  // week stays.
  provider->closeSelectedWeek();
  EXPECT_EQ(provider->selectedWeek().start, week);
  provider->closeSelectedWeek();
  EXPECT_FALSE(provider->selectedWeek().start);
  EXPECT_FALSE(provider->selectedWeek().error);
  // The count must not drop below zero, or the next opening would bring it just to zero and show
  // nothing.
  provider->closeSelectedWeek();
  EXPECT_FALSE(provider->selectedWeek().start);
}

TEST_F(UsageProviderTest, RecordsBindOnceFromThePendingOnesAndAProjectChangesNothing) {
  // Failing writes keep the record waiting, so there is something for the binding to start from.
  gateway->failWrites = true;
  const auto fresh = make();
  run(tokens("t", "u1", {{"inputTokens", 1}}), fresh);
  fresh->bindProject("p1");
  EXPECT_TRUE(fresh->recordsBound());
  // A copy, so that the comparison below is not made with the same list.
  const auto before = fresh->records();
  fresh->bindProject("p2");
  EXPECT_EQ(fresh->records().size(), before.size());
  // The meter from SetUp and this one make two subscriptions. Binding two projects adds none,
  // since the limits do not depend on the project.
  EXPECT_EQ(gateway->rateLimitSubscriptions, static_cast<int>(providers.size()));
}

}  // namespace usage_provider_test
}  // namespace trevix::test
