/*
 * Checks how the usage monitor keeps remaining capacity and model catalogs for two fake agent
 * clients under a manually advanced clock. Readings arrive either by a refresh, which asks the
 * clients that are due, or by client events once ensureProviderUsageObserved has subscribed. Both
 * end in the monitor's state, which the tests read, while the fixture's hooks count the rebuilds,
 * notifications and reports that follow. Reports and event-driven reads are checked after
 * flushEvents, which lets the pending work run.
 */
#include "agents/host/provider_usage_monitor.h"

#include "agents/runtimes/agent_event.h"
#include "agents/support/fake_agent_client.h"
#include "base/log.h"
#include "base/value.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::Contains;
using testing::HasSubstr;

// Builds a reading with a single window, so the backend's remaining percentage is that window's:
// 35 here gives 35 in the state. Without a reset time the key is left out altogether.
Value usageReadingWith(double remaining, std::optional<Instant> resetsAt = std::nullopt) {
  Value window = Value{{"id", "five_hour"}, {"remainingPercent", remaining}};
  if (resetsAt) window["resetsAtIso8601"] = resetsAt->toIso8601();
  return Value{{"accountKey", "account"}, {"windows", Value::array({window})}};
}

// A registered host with the Codex and Claude clients, both healthy and linked; the hooks count
// what the monitor asks of the coordinator. A report acknowledges the capabilities.
class ProviderUsageTest : public test::ManualClockTest {
 protected:
  ProviderUsageTest() {
    capabilities.healthyAgentBackends = {"codex", "claude"};
    capabilities.linkedAgentBackends = {"codex", "claude"};
    // Built in the body, after the clients, the log and the capabilities have their values,
    // because the hooks and the client list refer to them.
    monitor = std::make_shared<ProviderUsageMonitor>(
        clock, log, std::vector<std::shared_ptr<AgentClient>>{codex, claude}, hooks());
  }

  // The hooks capture this fixture, so the timer and subscriptions must end before its members go.
  // Some tests dispose of the monitor themselves, so dispose() has to bear a second call.
  ~ProviderUsageTest() override { monitor->dispose(); }

  ProviderUsageMonitor::Hooks hooks() {
    // The hooks read the fixture's flags at the time of each call, so a test can switch hosting,
    // registration or acknowledgement after the monitor exists. Designated initialisers must
    // follow the order in which the struct declares its fields.
    return {
        .hostingSwitchedOff = [this] { return hostingOff; },
        .isRegistered = [this] { return registered; },
        .capabilities = [this]() -> std::optional<RivuHostCapabilities> {
          if (!hasCapabilities) return std::nullopt;
          return capabilities;
        },
        .storeCapabilitiesWithUsage =
            [this](std::optional<RivuHostCapabilities>) { ++capabilityRebuilds; },
        .renewDispatchEligibility = [this] { ++dispatchRenewals; },
        .synchronizeRunUsageAvailability = [this] { ++synchronizations; },
        .notifyListeners = [this] { ++notifications; },
        .capabilitiesAcknowledged = [this] { return acknowledged; },
        .reportHostState = [this] { return report(); },
    };
  }

  QCoro::Task<void> report() {
    ++reports;
    // Setting this makes a later unchanged reading cause no report, until a test clears the flag
    // again.
    acknowledged = true;
    co_return;
  }

  // Names both backends. Leaving one out has a meaning of its own: the monitor then drops that
  // backend's usage.
  void refresh() { test::runTask(monitor->refreshProviderUsageIfNeeded({"codex", "claude"})); }

  void emitUsage(test::FakeAgentClient& client, Value reading) {
    client.emit(AgentEvent{agent_event::kRateLimitsUpdated, std::move(reading)});
  }

  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink, Duration::zero());
  std::shared_ptr<test::FakeAgentClient> codex =
      std::make_shared<test::FakeAgentClient>("codex", clock);
  std::shared_ptr<test::FakeAgentClient> claude =
      std::make_shared<test::FakeAgentClient>("claude", clock);
  RivuHostCapabilities capabilities;
  bool hostingOff = false;
  bool registered = true;
  bool hasCapabilities = true;
  bool acknowledged = true;
  int capabilityRebuilds = 0;
  int dispatchRenewals = 0;
  int synchronizations = 0;
  int notifications = 0;
  int reports = 0;
  // Declared last, so it is destroyed before the clients, log and counters it refers to.
  std::shared_ptr<ProviderUsageMonitor> monitor;
};

TEST_F(ProviderUsageTest, ARefreshReadsEveryDueBackendAndStoresWhatAnswered) {
  codex->rateLimitsReport = usageReadingWith(35);
  // One client throws while the other answers, which shows that a failure is logged and leaves the
  // other backend's reading intact.
  claude->usageThrows = true;
  refresh();
  EXPECT_EQ(codex->usageReads, 1);
  EXPECT_EQ(claude->usageReads, 1);
  EXPECT_EQ(monitor->state().remainingUsagePercentByBackend().at("codex"), 35);
  EXPECT_FALSE(monitor->state().providerUsageByBackend().count("claude"));
  EXPECT_THAT(sink->lines(), Contains(HasSubstr("Trevix Rivu could not read claude capacity: ")));

  // A failed read still counts as a check: neither is read again before 600 s.
  advance(seconds(599));
  refresh();
  EXPECT_EQ(claude->usageReads, 1);
  // 599 + 1 = 600 s since the first check, so both are due again, the failed one included.
  advance(seconds(1));
  refresh();
  EXPECT_EQ(codex->usageReads, 2);
  EXPECT_EQ(claude->usageReads, 2);
}

TEST_F(ProviderUsageTest, AReadThatFindsNoPercentageOrHangsStoresNothing) {
  // Two windows, but neither has a remainingPercent, so there is nothing to store.
  codex->rateLimitsReport = Value::parse(R"({"windows": [{"id": "a"}, {"id": "b"}]})");
  claude->usageDelay = seconds(30);
  // Kept as a future because the read can end only when the clock moves, and the test itself has
  // to move it.
  const Future<> refreshed = toFuture(monitor->refreshProviderUsageIfNeeded({"codex", "claude"}));
  // The read is given up by 20 s, 10 s before the client's 30 s delay would have let it answer.
  advance(seconds(20));
  ASSERT_TRUE(refreshed.isDone());
  EXPECT_TRUE(monitor->state().providerUsageByBackend().empty());
  EXPECT_TRUE(monitor->state().remainingUsagePercentByBackend().empty());
  EXPECT_THAT(sink->lines(), Contains(HasSubstr("could not read claude capacity")));
}

TEST_F(ProviderUsageTest, TheTimerReadsAgainTwoSecondsAfterAWindowResets) {
  // The window resets at 180 s, so the timer is expected at 182 s. The other reading has no reset
  // time.
  codex->rateLimitsReport = usageReadingWith(10, clock.now() + minutes(3));
  claude->rateLimitsReport = usageReadingWith(80);
  refresh();
  ASSERT_TRUE(monitor->isUsageRefreshArmed());
  // At 181 s the window has already reset, but the two seconds of margin are not over.
  advance(minutes(3) + seconds(1));
  EXPECT_EQ(codex->usageReads, 1);
  advance(seconds(1));
  flushEvents();
  EXPECT_EQ(codex->usageReads, 2);
  EXPECT_EQ(claude->usageReads, 1);  // its own check is not due yet
  // Lower bounds, as the exact number of rebuilds and synchronizations is not what matters here.
  EXPECT_GE(capabilityRebuilds, 1);
  EXPECT_GE(synchronizations, 1);
}

TEST_F(ProviderUsageTest, TheTimerIsArmedOnlyForARegisteredHostWithHostingOn) {
  hostingOff = true;
  // A refresh normally arms the timer itself, as the previous test relies on. With hosting off it
  // must not.
  refresh();
  EXPECT_FALSE(monitor->isUsageRefreshArmed());
  hostingOff = false;
  // Hosting is on again but the host is unregistered, so each condition is seen to block the timer
  // by itself.
  registered = false;
  monitor->armProviderUsageRefresh();
  EXPECT_FALSE(monitor->isUsageRefreshArmed());
  registered = true;
  monitor->armProviderUsageRefresh();
  EXPECT_TRUE(monitor->isUsageRefreshArmed());
  monitor->dispose();
  EXPECT_FALSE(monitor->isUsageRefreshArmed());
}

TEST_F(ProviderUsageTest, AClaudeTurnForcesARereadOnlyFiveSecondsAfterTheLastCheck) {
  claude->rateLimitsReport = usageReadingWith(50);
  monitor->ensureProviderUsageObserved();
  // Sets the time of the last check, from which the five seconds are counted.
  refresh();
  ASSERT_EQ(claude->usageReads, 1);
  advance(seconds(4));
  // Only 4 s have passed, so this turn is ignored. The next one comes at 4 + 1 = 5 s and causes
  // the read, long before the regular 600 s.
  claude->emit(AgentEvent{agent_event::kTurnCompleted, Value::object()});
  flushEvents();
  EXPECT_EQ(claude->usageReads, 1);
  advance(seconds(1));
  claude->rateLimitsReport = usageReadingWith(40);
  // Cleared by hand because the rebuild hook merely counts and would not change the
  // acknowledgement itself.
  acknowledged = false;  // the new usage changes the capabilities
  claude->emit(AgentEvent{agent_event::kTurnCompleted, Value::object()});
  flushEvents();
  EXPECT_EQ(claude->usageReads, 2);
  // The forced read concerns the backend whose turn ended, so the other client is not asked.
  EXPECT_EQ(codex->usageReads, 1);
  EXPECT_EQ(monitor->state().remainingUsagePercentByBackend().at("claude"), 40);
  EXPECT_EQ(reports, 1);
  // Codex's turns cause no read.
  advance(seconds(10));
  codex->emit(AgentEvent{agent_event::kTurnCompleted, Value::object()});
  flushEvents();
  EXPECT_EQ(codex->usageReads, 1);
}

TEST_F(ProviderUsageTest, UsageEventsReportOnlyWhatTheBackendHasNotSeen) {
  monitor->ensureProviderUsageObserved();
  Value reading = usageReadingWith(30);
  reading["observedAtIso8601"] = clock.now().toIso8601();
  emitUsage(*codex, reading);
  EXPECT_EQ(monitor->state().remainingUsagePercentByBackend().at("codex"), 30);
  // Rebuild, renewal and notification happen while the event is being handled. The report is
  // checked after the flush below.
  EXPECT_EQ(capabilityRebuilds, 1);
  EXPECT_EQ(dispatchRenewals, 1);
  EXPECT_EQ(notifications, 1);
  flushEvents();
  EXPECT_EQ(reports, 1);

  // Only the observation time moved: nothing to report while the capabilities are acknowledged.
  advance(seconds(30));
  reading["observedAtIso8601"] = clock.now().toIso8601();
  emitUsage(*codex, reading);
  flushEvents();
  EXPECT_EQ(reports, 1);
  // The newer observation time is still stored, although it leads to no report.
  EXPECT_EQ(monitor->state().usageObservedAt("codex"), clock.now());
  acknowledged = false;
  // The same reading as before, so the missing acknowledgement alone is what brings the second
  // report.
  emitUsage(*codex, reading);
  flushEvents();
  EXPECT_EQ(reports, 2);

  // An event without windows, and events of other kinds, change nothing.
  emitUsage(*codex, Value::object());
  codex->emit(AgentEvent{agent_event::kTokenUsageUpdated, usageReadingWith(1)});
  flushEvents();
  // Three events carried usage windows and each notified once, the unreported one too. The empty
  // reading and the token usage event add nothing.
  EXPECT_EQ(notifications, 3);
  EXPECT_EQ(monitor->state().remainingUsagePercentByBackend().at("codex"), 30);
}

TEST_F(ProviderUsageTest, AnExhaustedProviderIsMarkedUntilUsageObservedLaterShowsCapacity) {
  monitor->ensureProviderUsageObserved();
  monitor->recordProviderExhaustion("claude");
  EXPECT_TRUE(monitor->state().providerExhaustedAt().count("claude"));
  EXPECT_EQ(capabilityRebuilds, 1);
  EXPECT_EQ(synchronizations, 1);
  flushEvents();
  EXPECT_EQ(reports, 1);

  Value before = usageReadingWith(60);
  // Observed one second before the mark was set, so its 60 percent says nothing about capacity
  // after the exhaustion and the mark stays.
  before["observedAtIso8601"] = (clock.now() - seconds(1)).toIso8601();
  emitUsage(*claude, before);
  EXPECT_TRUE(monitor->state().providerExhaustedAt().count("claude"));
  // This reading is observed one second after the mark, and its remaining capacity clears it.
  advance(seconds(1));
  Value after = usageReadingWith(60);
  after["observedAtIso8601"] = clock.now().toIso8601();
  emitUsage(*claude, after);
  EXPECT_FALSE(monitor->state().providerExhaustedAt().count("claude"));
}

TEST_F(ProviderUsageTest, AnUnhealthyBackendLosesItsUsageButKeepsItsMarkAndModels) {
  codex->rateLimitsReport = usageReadingWith(20);
  claude->rateLimitsReport = usageReadingWith(70);
  claude->modelsAnswer = {Value{{"id", "fable"}}};
  refresh();
  test::runTask(monitor->refreshProviderModelsIfNeeded({"claude"}));
  monitor->recordProviderExhaustion("claude");
  // Leaving claude out of the list tells the monitor that it is not healthy. Its reading and the
  // time of its last check go, while the exhaustion mark and the model catalog stay.
  test::runTask(monitor->refreshProviderUsageIfNeeded({"codex"}));
  EXPECT_FALSE(monitor->state().providerUsageByBackend().count("claude"));
  EXPECT_EQ(monitor->state().latestProviderUsageCheck("claude"), std::nullopt);
  EXPECT_TRUE(monitor->state().providerExhaustedAt().count("claude"));
  EXPECT_TRUE(monitor->state().providerModels().count("claude"));
}

TEST_F(ProviderUsageTest, ModelCatalogsAreReadAtMostEveryTenMinutesAndFailuresKept) {
  codex->modelsAnswer = {Value{{"id", "sol"}}};
  claude->modelsThrow = true;
  test::runTask(monitor->refreshProviderModelsIfNeeded({"codex", "claude"}));
  EXPECT_EQ(monitor->state().providerModels().at("codex")[0].id, "sol");
  // Unavailable means that the read failed and no earlier catalog exists to use instead.
  EXPECT_EQ(monitor->state().unavailableModelCatalogBackends(), std::vector<std::string>{"claude"});
  EXPECT_THAT(sink->lines(), Contains(HasSubstr("Could not read claude models: ")));

  advance(seconds(599));
  test::runTask(monitor->refreshProviderModelsIfNeeded({"codex", "claude"}));
  // At 599 s neither is read again, so a failed catalog read also counts as a check.
  EXPECT_EQ(codex->modelReads, 1);
  EXPECT_EQ(claude->modelReads, 1);

  // A read that hangs fails after 20 s; the earlier catalog stays usable.
  advance(seconds(1));
  // The delay of 60 s exceeds the 20 s limit, so this read fails although the first one had
  // succeeded.
  codex->modelsDelay = seconds(60);
  const Future<> read = toFuture(monitor->refreshProviderModelsIfNeeded({"codex"}));
  advance(seconds(20));
  ASSERT_TRUE(read.isDone());
  // Both backends now have a failed read, but codex still has its "sol" catalog and so is not
  // unavailable. Asking for codex alone did not clear the earlier failure of claude.
  EXPECT_EQ(monitor->state().modelCatalogFailures(), (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(monitor->state().unavailableModelCatalogBackends(), std::vector<std::string>{"claude"});
}

TEST_F(ProviderUsageTest, EventsAreSubscribedOnceAndAFailedStreamIsLoggedAndKept) {
  monitor->ensureProviderUsageObserved();
  // The second call must not subscribe again, or each event would be handled twice.
  monitor->ensureProviderUsageObserved();
  EXPECT_EQ(codex->eventListens(), 1);
  EXPECT_EQ(claude->eventListens(), 1);
  codex->failEvents(std::make_exception_ptr(Error("closed", "The app-server went away.")));
  EXPECT_THAT(sink->lines(), Contains(HasSubstr("Trevix Rivu codex usage stream failed: ")));
  // The subscription outlives the error, so a later reading is still folded in.
  emitUsage(*codex, usageReadingWith(45));
  EXPECT_EQ(monitor->state().remainingUsagePercentByBackend().at("codex"), 45);
}

TEST_F(ProviderUsageTest, NothingIsFoldedInAfterDisposal) {
  monitor->ensureProviderUsageObserved();
  monitor->dispose();
  // Emitted after disposal to show that the state stays empty and that the listener has been
  // detached from the client.
  emitUsage(*codex, usageReadingWith(30));
  EXPECT_TRUE(monitor->state().providerUsageByBackend().empty());
  EXPECT_FALSE(codex->hasEventListener());
}

}  // namespace
}  // namespace trevix
