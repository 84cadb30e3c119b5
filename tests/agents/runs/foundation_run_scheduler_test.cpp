#include "agents/runs/foundation_run_scheduler.h"

#include "agents/runs/claim_ready_capabilities.h"
#include "agents/runs/rewriting_callables.h"
#include "agents/runs/run_catalog_feed.h"
#include "agents/support/fake_agent_client.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "backend/api/callable_error.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_run_scheduler_test {

using std::chrono::seconds;
using test::runTask;

// A road that holds each run in preparation until the test lets it go, then releases it.
class HeldRoad final : public FoundationRunRoad {
 public:
  QCoro::Task<void> prepare(std::shared_ptr<FoundationActiveRunExecutor>) override {
    const Future<> released = gate.future();
    co_await released;
  }
  QCoro::Task<bool> work(std::shared_ptr<FoundationActiveRunExecutor>) override { co_return true; }
  QCoro::Task<void> integrate(std::shared_ptr<FoundationActiveRunExecutor> executor) override {
    executor->state().end.markReleased();
    co_return;
  }
  Completer<> gate;
};

class FoundationRunSchedulerTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    launch = registeredLaunch();
  }
  void TearDown() override {
    if (scheduler) scheduler->dispose();
    if (!road->gate.isCompleted()) road->gate.complete();
    flushEvents();
    HostGatewayTest::TearDown();
  }

  std::shared_ptr<FoundationRunScheduler> makeScheduler() {
    FoundationRunScheduler::Inputs inputs{
        .agentClients = {client},
        .canClaimRuns = [] { return true; },
        .canDispatchTickets = [] { return true; },
        .currentCapabilities = [this] { return capabilities; },
        .foundationGateway = foundation,
        .hostGateway = std::make_shared<RivuHostGatewayImpl>(script, installStore,
                                                             noEnvironment()),
        .currentIdentity =
            [this] {
              ++identityReads;
              return identityGiven ? launch : std::nullopt;
            },
        .scheduleMainChatChanges = [] {},
        .currentSettings = [] { return RivuWorkspaceSettings{}; },
        .sourceWorkCoordinator = ledger,
        .road = road,
        .catalogSources = feed.sources(),
        .log = log,
        .clock = &clock};
    scheduler = std::make_shared<FoundationRunScheduler>(std::move(inputs));
    return scheduler;
  }

  // Queued runs, each of its own ticket, stored on the backend and shown by the catalog.
  void queueRuns(const std::vector<std::string>& runIds) {
    std::vector<RivuFoundationHostWork> items;
    for (const std::string& runId : runIds) {
      const std::string ticketId = "ticket-" + runId;
      seedRun(runId, Value{{"ticketId", ticketId}, {"agentBackend", "codex"}});
      seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
               "/tickets/" + ticketId,
           Value{{"title", "A ticket"}, {"state", "queued"}, {"currentRunId", runId}});
      RivuFoundationHostWork item;
      item.ticket.organizationId = kOrganization;
      item.ticket.lifecycle = RivuTicketLifecycle::queued;
      item.ticket.currentRunId = runId;
      item.ticket.ticket.id = ticketId;
      item.run.id = runId;
      item.run.organizationId = kOrganization;
      item.run.projectId = kProject;
      item.run.ticketId = ticketId;
      item.run.phase = RivuRunPhase::queued;
      item.run.agentBackend = "codex";
      item.run.createdAtIso8601 = clock.now().toIso8601();
      items.push_back(std::move(item));
    }
    feed.show(std::move(items), kOrganization, kProject);
  }
  std::size_t callsOf(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& call : recorded->calls) count += call.name == name ? 1 : 0;
    return count;
  }
  // Lets the event loop run until no claim is in flight. A claim that could not start its lease
  // releases it with pauses of a second on the clock between attempts: time is moved on for
  // it, a second at a time, rather than waited for.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      flushEvents();
      for (int tick = 0; tick < 2; ++tick) {
        if (test::spinUntil([&] { return !scheduler->claimInFlight(); },
                            std::chrono::milliseconds(500))) {
          break;
        }
        advance(seconds(1));
      }
      test::spinUntil([&] { return !scheduler->claimInFlight(); }, std::chrono::seconds(5));
    }
  }

  std::optional<RivuHostLaunchIdentity> launch;
  bool identityGiven = true;
  int identityReads = 0;
  std::optional<RivuHostCapabilities> capabilities = test::claimReadyCapabilities();
  // A claim refused under a chosen code, or followed by a change of the run the test makes.
  std::optional<std::string> claimRefusal;
  std::function<void()> afterClaim;
  std::shared_ptr<test::RewritingCallables> script = [this] {
    auto rewriting = std::make_shared<test::RewritingCallables>(recorded);
    rewriting->before = [this](const std::string& name) {
      if (name == "claimRun" && claimRefusal) {
        throw CallableError(*claimRefusal, "Refused by the script.");
      }
    };
    rewriting->after = [this](const std::string& name, Value&) {
      if (name == "claimRun" && afterClaim) afterClaim();
    };
    return rewriting;
  }();
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<test::FakeAgentClient> client =
      std::make_shared<test::FakeAgentClient>("codex", clock);
  std::shared_ptr<FoundationSourceWorkCoordinator> ledger =
      std::make_shared<FoundationSourceWorkCoordinator>();
  std::shared_ptr<HeldRoad> road = std::make_shared<HeldRoad>();
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  test::RunCatalogFeed feed;
  std::shared_ptr<FoundationRunScheduler> scheduler;
};

TEST(FoundationRunSchedulerKeyTest, ClaimKeysAreCutTo160Characters) {
  FoundationRunContext context;
  context.run.id = "run-1";
  // "claim:" (6) + session + ":" (1) + "run-1" (5)
  const RivuHostLaunchIdentity fits("host", std::string(148, 's'), "proof");
  EXPECT_EQ(FoundationRunScheduler::claimKey(context, fits).size(), 160u);
  EXPECT_TRUE(FoundationRunScheduler::claimKey(context, fits).ends_with(":run-1"));
  const RivuHostLaunchIdentity longer("host", std::string(300, 's'), "proof");
  EXPECT_EQ(FoundationRunScheduler::claimKey(context, longer),
            "claim:" + std::string(154, 's'));
}

TEST_F(FoundationRunSchedulerTest, PassesAskedForInOneTurnLeadToOneClaim) {
  makeScheduler();
  scheduler->schedule();
  scheduler->schedule();
  settle();
  EXPECT_EQ(identityReads, 1);
  // Without an identity (hosting off) no claim is made and none stays in flight.
  identityGiven = false;
  scheduler->schedule();
  settle();
  EXPECT_EQ(identityReads, 2);
  EXPECT_FALSE(scheduler->claimInFlight());
  EXPECT_EQ(callsOf("claimRun"), 0u);
}

TEST_F(FoundationRunSchedulerTest, TheConcurrencyLimitHoldsFurtherClaimsUntilARunEnds) {
  capabilities->maxConcurrentRuns = 1;
  makeScheduler()->start();
  queueRuns({"run-1", "run-2"});
  settle();
  EXPECT_EQ(callsOf("claimRun"), 1u);
  ASSERT_EQ(scheduler->activeExecutors().size(), 1u);
  EXPECT_EQ(scheduler->activeExecutors().begin()->first, "run-1");
  EXPECT_EQ(ledger->owners(),
            std::vector<std::string>{"ticket:" + std::string(kOrganization) + ":" + kProject +
                                     ":run-1"});
  road->gate.complete();  // run-1 ends released; run-2 follows, held again
  road->gate = Completer<>();
  ASSERT_TRUE(test::spinUntil([&] { return callsOf("claimRun") == 2u; }));
  settle();
  ASSERT_EQ(scheduler->activeExecutors().size(), 1u);
  EXPECT_EQ(scheduler->activeExecutors().begin()->first, "run-2");
}

// Other source work (a preview opening) holding the only slot when a run is queued: nothing else
// comes to wake the scheduler, so its release must.
TEST_F(FoundationRunSchedulerTest, ARunWaitingForTheSourceIsClaimedOnceOtherWorkReleasesIt) {
  capabilities->maxConcurrentRuns = 1;
  ledger->setCapacity(1);
  ASSERT_TRUE(ledger->tryReserve("primary-preview:p:r"));
  makeScheduler()->start();
  queueRuns({"run-1"});
  settle();
  EXPECT_EQ(callsOf("claimRun"), 0u);
  ledger->release("primary-preview:p:r");
  ASSERT_TRUE(test::spinUntil([&] { return callsOf("claimRun") == 1u; }));
  settle();
  EXPECT_EQ(scheduler->activeExecutors().size(), 1u);
}

TEST_F(FoundationRunSchedulerTest, ClaimRefusalsAreRetriedQuietlyLaterOrBlocked) {
  struct RefusalCase {
    const char* code;
    bool logged;
    std::optional<Duration> retriedAfter;  // none: blocked until the run changes
  };
  const std::vector<RefusalCase> cases = {
      {"unavailable", true, seconds(30)},
      {"deadline-exceeded", true, seconds(30)},
      {"ticket_start_expired", false, Duration::zero()},
      {"ticket_provider_unavailable", false, Duration::zero()},
      {"failed-precondition", true, std::nullopt},
      {"permission-denied", true, std::nullopt},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.code);
    recorded->calls.clear();
    sink->clear();
    log = std::make_shared<DebugLog>(clock, sink);  // a fresh throttle for each case
    scheduler.reset();
    makeScheduler()->start();
    claimRefusal = refusal.code;
    queueRuns({"run-1"});
    settle();
    EXPECT_TRUE(scheduler->activeExecutors().empty());
    EXPECT_TRUE(ledger->owners().empty());
    EXPECT_EQ(sink->lines().empty(), !refusal.logged) << ::testing::PrintToString(sink->lines());
    claimRefusal.reset();
    const std::size_t asked = recorded->calls.size();
    if (refusal.retriedAfter && *refusal.retriedAfter > Duration::zero()) {
      scheduler->schedule();
      settle();
      EXPECT_EQ(recorded->calls.size(), asked);  // kept out of selection
      advance(*refusal.retriedAfter);
      settle();
      EXPECT_EQ(callsOf("claimRun"), 1u);  // the timer's pass claims it
    } else {
      scheduler->schedule();
      settle();
      EXPECT_EQ(callsOf("claimRun"), refusal.retriedAfter ? 1u : 0u);
    }
    scheduler->dispose();
    if (!road->gate.isCompleted()) road->gate.complete();
    settle();
    road = std::make_shared<HeldRoad>();
    for (const char* runId : {"run-1"}) {
      seedRun(runId, Value{{"phase", "queued"}});  // back in the queue for the next case
    }
  }
}

TEST_F(FoundationRunSchedulerTest, NewPublishedCapabilitiesLiftAPreconditionBlock) {
  int refusedClaims = 0;  // a refused claim is not recorded as a call
  script->before = [this, &refusedClaims](const std::string& name) {
    if (name == "claimRun" && claimRefusal) {
      ++refusedClaims;
      throw CallableError(*claimRefusal, "Refused by the script.");
    }
  };
  makeScheduler()->start();
  claimRefusal = "failed-precondition";
  queueRuns({"run-1"});
  settle();
  ASSERT_EQ(refusedClaims, 1);
  scheduler->schedule();
  settle();
  EXPECT_EQ(refusedClaims, 1);  // blocked until something changes
  // The first capabilities lift every block; the run is refused for its precondition again.
  scheduler->acceptPublishedCapabilities("fingerprint-1");
  settle();
  EXPECT_EQ(refusedClaims, 2);
  claimRefusal.reset();
  scheduler->acceptPublishedCapabilities("fingerprint-1");  // nothing new
  settle();
  EXPECT_EQ(callsOf("claimRun"), 0u);
  scheduler->acceptPublishedCapabilities("fingerprint-2");
  settle();
  EXPECT_EQ(callsOf("claimRun"), 1u);
  EXPECT_EQ(scheduler->activeExecutors().count("run-1"), 1u);
  road->gate.complete();
  settle();
}

TEST_F(FoundationRunSchedulerTest, ARunThatChangedUnderTheClaimIsHandedBack) {
  makeScheduler()->start();
  afterClaim = [this] {
    Value moved = stored(runPath("run-1"));
    moved["leaseSessionId"] = "another-session";
    seed(runPath("run-1"), moved);
  };
  queueRuns({"run-1"});
  ASSERT_TRUE(test::spinUntil([&] { return callsOf("releaseRunLease") == 1u; }));
  // The run's new holder refuses the release as a lost lease ("aborted"): the claim tries twice
  // more, a second apart, before it is over, and leaves the lease to the retry timer.
  for (const std::size_t attempts : {2u, 3u}) {
    flushEvents();
    advance(seconds(1));
    ASSERT_TRUE(test::spinUntil([&] { return callsOf("releaseRunLease") == attempts; }));
  }
  settle();
  EXPECT_TRUE(scheduler->activeExecutors().empty());
  EXPECT_EQ(callsOf("releaseRunLease"), 3u);
  EXPECT_TRUE(ledger->owners().empty());
  EXPECT_THAT(sink->lines(), ::testing::Contains(::testing::HasSubstr(
                                 "The claimed ticket source changed before execution.")));
}

}  // namespace foundation_run_scheduler_test
}  // namespace trevix
