// The usage meter in the agent availability provider: a worker turn of the Codex stand-in
// becomes one usage record in the embedded backend, which folds it into the account's week and
// the ticket's card; and a meter made anew hands the records it could not write to its
// successor.

#include "agents/availability/agent_availability_gateway.h"
#include "agents/availability/agent_availability_provider_impl.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/support/fake_agent_client.h"
#include "agents/support/fake_availability_gateway.h"
#include "agents/support/fake_usage_gateway.h"
#include "agents/usage/usage_attribution_registry.h"
#include "agents/usage/usage_provider_impl.h"
#include "agents/usage/usage_record_publisher.h"
#include "agents/usage/usage_time.h"
#include "agents/usage/usage_turn_meter.h"
#include "agents/usage/workspace_usage_gateway.h"
#include "gateway/workspace/rivu_usage_period_gateway_impl.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "support/manual_clock_fixture.h"
#include "support/temp_dir.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace trevix::test {
namespace usage_end_to_end_test {

// Offers a project and nothing else: empty settings, no conversation, no jobs. The id is captured
// by value because the callback is used after this call has returned.
AgentSelectionCallbacks selectionOf(std::string projectId) {
  return {.settings = [] { return RivuWorkspaceSettings::fromMap(Value::object()); },
          .selectedConversation = [] { return std::optional<RivuConversation>(); },
          .selectedProjectId = [projectId] { return projectId; },
          .selectedProjectJobs = [] { return std::vector<RivuJob>{}; }};
}

// The co_return makes each lambda a coroutine, which it must be to return a task; both finish
// without effect.
AgentPreferenceActions noPreferences() {
  return {.selectAgentBackend = [](std::string) -> QCoro::Task<void> { co_return; },
          .setBackendEnabled = [](std::string, bool) -> QCoro::Task<void> { co_return; }};
}

Value sendNotification(const std::string& method, Value params) {
  return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
}

class UsageEndToEndTest : public WorkspaceGatewayTest {
 protected:
  // Goes from user to used: the availability provider holds the client, and both work with what
  // the base fixture tears down last. Either may be null here, since a failed ASSERT leaves the
  // test body early.
  void TearDown() override {
    if (availability) availability->dispose();
    if (codex) runTask(codex->dispose());
    WorkspaceGatewayTest::TearDown();
  }

  // The stand-in answers the account and rate-limit reads, then reports one finished turn.
  void script(const std::string& threadId, const std::string& turnId) {
    // 12 percent of a window of 10080 minutes, which is 7 days. The test expects this 12 again as
    // the record's plan percentage at the start of the turn.
    const Value windows{{"primary", {{"usedPercent", 12}, {"windowDurationMins", 10080}}}};
    // The turn hangs on the answer to the rate-limit read, so the test sends no prompt: connecting
    // the client sets it off. The order of the actions matters. The limits come before
    // turn/started so that the percentage is known when the turn starts, and the usage comes
    // before turn/completed, as in a turn that ends normally.
    const Value rules = Value::array(
        {Value{{"method", "initialize"},
               {"actions", Value::array({Value{{"result", {{"userAgent", "stand-in"}}}}})}},
         Value{{"method", "account/read"},
               {"actions",
                Value::array({Value{{"result", {{"account", {{"email", "a@example.com"}}}}}}})}},
         Value{{"method", "account/rateLimits/read"},
               {"times", 1},
               {"actions",
                Value::array(
                    {Value{{"result", {{"rateLimits", windows}}}},
                     sendNotification("account/rateLimits/updated", {{"rateLimits", windows}}),
                     sendNotification("turn/started",
                                      {{"threadId", threadId}, {"turn", {{"id", turnId}}}}),
                     sendNotification(
                         "thread/tokenUsage/updated",
                         {{"threadId", threadId},
                          {"turnId", turnId},
                          {"tokenUsage",
                           {{"total", {{"inputTokens", 1200}, {"outputTokens", 300},
                                       {"totalTokens", 1500}}},
                            {"last", {{"inputTokens", 1200}, {"outputTokens", 300},
                                      {"totalTokens", 1500}}}}}}),
                     sendNotification("turn/completed",
                                      {{"threadId", threadId},
                                       {"turn", {{"id", turnId}, {"status", "completed"}}}})})}}});
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. A process started afterwards therefore finds the whole scenario.
    std::ofstream(dir.path() / "scenario.json")
        << toJson(Value{{"appServer", {{"onStart", Value::array()}, {"rules", rules}}}});
  }

  // Call script() before the client is connected, because the process gets just the path of the
  // scenario file. The path travels in an environment variable added to a copy of the test's own
  // environment, so the child keeps the other variables. The settings hold plain pointers to the
  // fixture's clock and processes, which must outlive the client.
  std::shared_ptr<CodexAppServerClient> makeCodex() {
    CodexAppServerClientSettings s;
    s.clock = &clock;
    s.processes = &processes;
    s.executable = TREVIX_CODEX_STAND_IN;
    s.remoteServerUrl = "";
    ProcessEnvironment environment = currentProcessEnvironment();
    environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = (dir.path() / "scenario.json").string();
    s.environment = environment;
    s.temporaryFolder = dir.path().string();
    return CodexAppServerClient::create(std::move(s));
  }

  // The order of these members matters: the process table needs the clock, and the process runner
  // needs both. Destruction runs backwards, so the provider and the client go before the processes
  // and the folder they use.
  TempDir dir;
  PsProcessTable table{clock};
  RivuParentWatchedProcess processes{clock, table};
  std::shared_ptr<UsageAttributionRegistry> registry = std::make_shared<UsageAttributionRegistry>();
  std::shared_ptr<CodexAppServerClient> codex;
  std::shared_ptr<AgentAvailabilityProviderImpl> availability;
};

TEST_F(UsageEndToEndTest, AWorkerTurnOfTheCodexStandInReachesTheBackendTheWeekAndTheCard) {
  const std::string ticketId = accept("Checkout", 1, RivuTicketLifecycle::queued).ticketId;
  // A ticket without the field yields an empty run id, which the assertion below reports before it
  // can end up in an attribution.
  const std::string runId =
      stored(contract::ticketPath(organizationId, projectId, ticketId)).value("currentRunId", "");
  ASSERT_FALSE(runId.empty());
  // Registered before the client connects, because the turn arrives without further prompting and
  // its thread id is the one link to the ticket and the run.
  registry->registerAttribution({.projectId = projectId,
                                 .ticketId = ticketId,
                                 .jobId = runId,
                                 .role = "worker",
                                 .model = "gpt-5.6-terra",
                                 .backend = "codex"},
                                "thread-1");
  script("thread-1", "turn-1");
  const std::shared_ptr<RivuGateway> gateway = workspace;
  availability = AgentAvailabilityProviderImpl::create(
      {.gateway = AgentAvailabilityGateway::over(workspace),
       .preferences = noPreferences(),
       .selection = selectionOf(projectId),
       .observe = false,
       .usageProviders = UsageProviderImpl::factory(
           [this, gateway] {
             // The period gateway is passed as a maker, not as an object, so the usage gateway
             // decides when to make one. The maker captures the fixture, so it must not be called
             // once the fixture is gone.
             return std::make_shared<WorkspaceUsageGateway>(gateway, [this] {
               return RivuUsagePeriodGatewayImpl::create(*backend, telemetry, clock);
             });
           },
           clock, nullptr),
       .attributions = registry},
      clock);
  const std::shared_ptr<UsageProvider> meter = availability->usageProvider();
  const std::string organization = organizationId;
  // Set before the connection, so that the turn's record already carries the organization. The
  // lambda holds its own copy of the id and does not depend on the fixture.
  meter->setHostContextResolver([organization](std::string) {
    return Value{{"organizationId", organization}, {"hostId", "mac-1"}};
  });
  codex = makeCodex();
  availability->connectFoundationAgentClients({codex});

  // The key joins thread and turn with two colons, and the id is its percent-encoded form:
  // thread-1%3A%3Aturn-1. Encoding keeps the id usable as one segment of the path.
  const std::string recordId = UsageTurnMeter::recordId(UsageTurnMeter::turnKey("thread-1", "turn-1"));
  const std::string recordPath =
      "trevix_rivu/v1/owners/" + accountId() + "/usage_records/" + recordId;
  // No scripted notification carries an isFinal flag, so this waits for a finality that is added
  // on the way to the backend. A record without the field counts as not final and the wait goes
  // on. The long limit leaves time for a real process to start.
  ASSERT_TRUE(spinUntil([&] { return stored(recordPath).value("tokenUsageIsFinal", false); },
                        std::chrono::seconds(20)));
  const Value record = stored(recordPath);
  // 1200 input and 300 output tokens.
  EXPECT_EQ(record["totalTokens"], 1500);
  EXPECT_EQ(record["ticketId"], ticketId);
  EXPECT_EQ(record["jobId"], runId);
  EXPECT_EQ(record["organizationId"], organizationId);
  EXPECT_EQ(record["planUsedPercentAtStart"], 12);
  ASSERT_EQ(meter->records().size(), 1u);
  // The script supplies the limits twice, in the answer and in a notification, yet one snapshot is
  // kept.
  EXPECT_EQ(meter->rateLimitSnapshots().size(), 1u);

  // The backend folds it into the account's week, ready for the weekly dialog, and the card.
  const std::string week = "ostrel/v2/accounts/" + accountId() + "/usagePeriods/" +
                           "week_" + UsageTime::calendarDate(UsageAggregation::weekStart(clock.now()));
  // The fold follows the storing of the record as a step of its own, so its result has to be
  // awaited, as does the card below.
  ASSERT_TRUE(spinUntil([&] { return stored(week).contains("totals"); }));
  EXPECT_EQ(stored(week)["totals"]["tokens"], 1500);
  EXPECT_EQ(stored("ostrel/v2/accounts/" + accountId())["usageSummaryReady"], true);
  const std::string card = "ostrel/v2/organizations/" + organizationId + "/projects/" +
                           projectId + "/boardCards/" + ticketId;
  ASSERT_TRUE(spinUntil([&] { return stored(card).contains("usageSummary"); }));
  EXPECT_EQ(stored(card)["usageSummary"]["totalTokens"], 1500);
  EXPECT_EQ(stored(card)["usageSummary"]["turnCount"], 1);

  // The week reads back through the meter's selected week.
  meter->openSelectedWeek(clock.now());
  ASSERT_TRUE(spinUntil([&] { return meter->selectedWeek().snapshot.has_value(); }));
  EXPECT_EQ(meter->selectedWeek().snapshot->totals.tokens, 1500);
  // Pairs with the opening above; the meter counts the observers of its selected week.
  meter->closeSelectedWeek();
}

// Uses a fake gateway and a manual clock in place of the backend, so that the test decides which
// writes fail and when a batch is due.
class UsageSuccessionTest : public ManualClockTest {
 protected:
  void TearDown() override {
    if (availability) availability->dispose();
    // Runs what the disposal has queued while the gateway and the clock still exist.
    flushEvents();
  }
  std::shared_ptr<FakeUsageGateway> gateway = std::make_shared<FakeUsageGateway>();
  // Keeps the replaced meter alive, so the test can still ask whether it was disposed.
  std::vector<std::shared_ptr<UsageProviderImpl>> meters;
  std::shared_ptr<AgentAvailabilityProviderImpl> availability;
};

TEST_F(UsageSuccessionTest, TheMeterMadeAnewWritesWhatTheOldOneCouldNot) {
  availability = AgentAvailabilityProviderImpl::create(
      {.gateway = std::make_shared<FakeAvailabilityGateway>(),
       .preferences = noPreferences(),
       .selection = selectionOf("p1"),
       .observe = false,
       .usageProviders =
           [this](UsageAttributionSource attributions) -> std::shared_ptr<UsageProvider> {
         // The provider calls this again when it needs a new meter, so the length of the list
         // tells how many were made. They share one gateway, whose attempts therefore add up
         // across meters.
         meters.push_back(UsageProviderImpl::create({.gateway = gateway, .clock = &clock},
                                                    std::move(attributions)));
         return meters.back();
       }},
      clock);
  auto codex = std::make_shared<FakeAgentClient>("codex", clock);
  availability->connectFoundationAgentClients({codex});
  flushEvents();
  gateway->failWrites = true;
  // The completion comes first on purpose. Usage of a completed turn is written at once, so
  // exactly one failed attempt is on the books without moving the clock.
  codex->emit({agent_event::kTurnCompleted, Value{{"threadId", "t"}, {"turn", {{"id", "u"}}}}});
  codex->emit({agent_event::kTokenUsageUpdated,
               Value{{"threadId", "t"},
                     {"turnId", "u"},
                     {"tokenUsage", {{"last", {{"inputTokens", 5}}}, {"isFinal", true}}}}});
  flushEvents();
  ASSERT_EQ(meters.size(), 1u);
  ASSERT_EQ(gateway->attempts.size(), 1u);

  // An adoption whose subscription fails, then a good one: the meter is made anew.
  auto refusing = std::make_shared<FakeAgentClient>("claude", clock);
  refusing->eventsRefused = true;
  // The good client is passed again next to the refusing one, so the failure hits an adoption that
  // was partly under way.
  EXPECT_ANY_THROW(availability->connectFoundationAgentClients({codex, refusing}));
  availability->connectFoundationAgentClients({codex});
  flushEvents();
  ASSERT_EQ(meters.size(), 2u);
  // The provider must hand out the new meter, not the disposed one.
  EXPECT_EQ(availability->usageProvider(), meters[1]);
  EXPECT_EQ(gateway->attempts.size(), 2u);  // the old meter's last write, failed
  // The successor already holds the record but waits for its batch delay, so writes can be let
  // through before its first attempt.
  gateway->failWrites = false;
  clock.advance(UsageRecordPublisher::kBatchDelay);
  flushEvents();
  // Exactly one write succeeds: the record is neither lost nor written by both meters.
  ASSERT_EQ(gateway->written.size(), 1u);
  EXPECT_EQ(gateway->written[0].inputTokens, 5);
  EXPECT_TRUE(meters[0]->isDisposed());
}

}  // namespace usage_end_to_end_test
}  // namespace trevix::test
