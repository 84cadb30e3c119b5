/*
 * Puts a running scheduler through the ways a claimed run can stop: provider loss, hosting turned
 * off, a drain, disposal, a member's control, and a lease that was claimed but never used. Most
 * tests seed a run in the backend, show it in the catalog feed, wait for an executor to work on
 * it, then change one condition and read the outcome from the stored run and the recorded backend
 * calls. The fixture's claiming flag, capabilities and manual clock steer the scheduler while it
 * runs. A test therefore sets up its script hooks before queueing a run, and turns claiming off
 * before it expects a released run to stay put.
 */
#include "agents/runs/foundation_run_scheduler.h"

#include "agents/runs/claim_ready_capabilities.h"
#include "agents/runs/run_catalog_feed.h"
#include "agents/runs/run_control_fixture.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "backend/api/callable_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_run_availability_test {

using std::chrono::seconds;
using test::spinUntil;

// The scheduler over the embedded backend, its catalog fed by the test, with a Codex and a
// Claude client whose turns run until they are interrupted.
class FoundationRunAvailabilityTest : public test::RunControlTest {
 protected:
  void SetUp() override {
    RunControlTest::SetUp();
    capabilities->healthyAgentBackends = {"codex", "claude"};
  }
  // Claiming goes off first so that disposal and the clock steps below cannot start new work. The
  // loop gives remaining executors up to 20 steps of five seconds to end, and its bound keeps
  // teardown finite if one never does.
  void TearDown() override {
    claiming = false;
    if (scheduler) scheduler->dispose();
    RunControlTest::TearDown();
    for (int round = 0; round < 20 && scheduler && !scheduler->activeExecutors().empty(); ++round) {
      advance(seconds(5));
      flushEvents();
    }
  }

  // The scheduler is started before it is returned, and its callbacks read the fixture's members
  // at each call. Assigning claiming or capabilities later therefore changes its next decision
  // without a restart. canClaimRuns is constantly true, which leaves claiming as the one switch
  // for new work.
  std::shared_ptr<FoundationRunScheduler> makeScheduler() {
    scheduler = std::make_shared<FoundationRunScheduler>(FoundationRunScheduler::Inputs{
        .agentClients = {client, claude},
        .canClaimRuns = [] { return true; },
        .canDispatchTickets = [this] { return claiming; },
        .currentCapabilities = [this] { return capabilities; },
        .foundationGateway = foundation,
        .hostGateway = hosts,
        .currentIdentity = [this] { return launch; },
        .scheduleMainChatChanges = [] {},
        .currentSettings = [] { return RivuWorkspaceSettings{}; },
        .sourceWorkCoordinator = std::make_shared<FoundationSourceWorkCoordinator>(),
        .road = road,
        .catalogSources = feed.sources(),
        .log = log,
        .clock = &clock,
        .recordProviderExhaustion =
            [this](const std::string& backend) { exhausted.push_back(backend); }});
    scheduler->start();
    return scheduler;
  }

  // One queued run of its own ticket, on the backend and in the catalog.
  RivuFoundationHostWork queueRun(const std::string& runId, const Value& extra = Value::object()) {
    const std::string ticketId = "ticket-" + runId;
    Value fields{{"agentBackend", "codex"}};
    // Applied after the default, so an extra agentBackend replaces codex.
    for (const auto& [key, value] : extra.items()) fields[key] = value;
    seedOwnTicketRun(runId, fields);
    RivuFoundationHostWork item;
    item.ticket.organizationId = kOrganization;
    item.ticket.lifecycle = RivuTicketLifecycle::queued;
    item.ticket.currentRunId = runId;
    item.ticket.ticket.id = ticketId;
    // Read back after seeding, so the catalog shows the same run document that the backend holds.
    item.run = RivuRun::fromMap(stored(runPath(runId)));
    feed.show({item}, kOrganization, kProject);
    return item;
  }
  // Waits for both the executor and a counted turn, so callers get a run that is already working;
  // the result is null if that does not happen in time. The turn counter is shared between runs.
  // Tests that need two working runs set it to zero after the first wait, or the first run's turn
  // would satisfy the second wait.
  std::shared_ptr<FoundationActiveRunExecutor> activeRun(const std::string& runId) {
    std::shared_ptr<FoundationActiveRunExecutor> found;
    spinUntil([&] {
      const auto& active = scheduler->activeExecutors();
      if (const auto held = active.find(runId); held != active.end() && road->turns > 0) {
        found = held->second;
      }
      return found != nullptr;
    });
    return found;
  }

  // Read through canDispatchTickets. Turning it off keeps queued runs from being claimed but
  // leaves active ones working.
  bool claiming = true;
  std::optional<RivuHostCapabilities> capabilities = test::claimReadyCapabilities();
  std::shared_ptr<test::StoppableTurnClient> claude =
      std::make_shared<test::StoppableTurnClient>("claude");
  // Backends passed to recordProviderExhaustion, in call order.
  std::vector<std::string> exhausted;
  test::RunCatalogFeed feed;
  std::shared_ptr<FoundationRunScheduler> scheduler;
};

TEST_F(FoundationRunAvailabilityTest, ARunWhoseProviderCannotGoOnMovesToAnotherProvider) {
  enum class Trigger { Exhausted, Disabled, SignedOut };
  // The successor is the provider run selection gives the run with its own left out: only one
  // that is linked, healthy and reports open usage windows takes over.
  struct HandOffCase {
    // An empty successor means the run keeps codex and waits. The last two members have defaults,
    // so a case lists them only when claude is to be ruled out by its link or its usage windows.
    const char* name;
    Trigger trigger;
    std::vector<std::string> healthy;
    std::optional<std::vector<std::string>> enabled;
    const char* reason;
    std::optional<std::string> successor;
    std::vector<std::string> linked = {"codex", "claude"};
    bool claudeReportsWindows = true;
  };
  const std::vector<HandOffCase> cases = {
      {"an exhausted allowance", Trigger::Exhausted, {"codex", "claude"}, std::nullopt,
       "usage_limit", "claude"},
      {"an exhausted allowance and no other provider", Trigger::Exhausted, {"codex"},
       std::nullopt, "usage_limit", std::nullopt},
      {"an exhausted allowance and another provider not linked", Trigger::Exhausted,
       {"codex", "claude"}, std::nullopt, "usage_limit", std::nullopt, {"codex"}},
      {"a disabled provider", Trigger::Disabled, {"codex", "claude"},
       std::vector<std::string>{"claude"}, "disabled", "claude"},
      {"a disabled provider and another without usage windows", Trigger::Disabled,
       {"codex", "claude"}, std::vector<std::string>{"claude"}, "disabled", std::nullopt,
       {"codex", "claude"}, false},
      {"a lost sign-in", Trigger::SignedOut, {"claude"}, std::nullopt, "unavailable", "claude"},
      {"a lost sign-in and another provider not linked", Trigger::SignedOut, {"claude"},
       std::nullopt, "unavailable", std::nullopt, {"codex"}},
  };
  int number = 0;
  for (const HandOffCase& handOff : cases) {
    SCOPED_TRACE(handOff.name);
    const std::string runId = "run-" + std::to_string(++number);
    // Cleared for each case because the release count below must cover this run alone. The
    // scheduler itself is kept across cases, and the numbered run ids keep their tickets apart.
    recorded->calls.clear();
    capabilities = test::claimReadyCapabilities();
    claiming = true;
    if (!scheduler) makeScheduler();
    queueRun(runId);
    const auto run = activeRun(runId);
    ASSERT_TRUE(run);
    claiming = false;  // the released run stays in the queue
    // Changed only once the run is working, since codex must still be usable when the run is
    // claimed. For the disabled case codex stays healthy but is absent from the enabled list; for
    // the lost sign-in it is absent from the healthy list.
    capabilities->healthyAgentBackends = handOff.healthy;
    capabilities->enabledAgentBackends = handOff.enabled;
    capabilities->linkedAgentBackends = handOff.linked;
    if (!handOff.claudeReportsWindows) {
      capabilities->agentBackendUsageByBackend["claude"]["windows"] = Value::array();
    }
    // The two recoveries are handed the affected executor, while the usage synchronization gets no
    // run and has to find the active one itself.
    switch (handOff.trigger) {
      case Trigger::Exhausted:
        test::runTask(scheduler->availability().recoverProviderExhaustion(run));
        EXPECT_EQ(exhausted.back(), "codex");
        break;
      case Trigger::Disabled:
        scheduler->availability().synchronizeUsageAvailability();
        break;
      case Trigger::SignedOut:
        EXPECT_EQ(test::runTask(scheduler->availability().recoverProviderAuthentication(run)), true);
        break;
    }
    ASSERT_TRUE(spinUntil([&] { return run->state().end.released(); }));
    // The local name hides the fixture's method, hence the explicit this.
    const Value stored = this->stored(runPath(runId));
    EXPECT_EQ(stored.value("phase", ""), "queued");
    EXPECT_EQ(stored.value("providerUnavailableReason", ""), handOff.reason);
    // With claude as successor the text ends "retained for claude."; with none it ends "retained
    // for a later resume." and the backend below stays codex.
    EXPECT_EQ(stored.value("releaseReason", ""),
              "codex stopped because ticket capacity is unavailable. The source is retained for " +
                  handOff.successor.value_or("a later resume") + ".");
    EXPECT_EQ(stored.value("agentBackend", ""), handOff.successor.value_or("codex"));
    const std::vector<Value> releases = payloadsOf("releaseRunLease");
    ASSERT_EQ(releases.size(), 1u);
    // The release has to say that local work is kept, because the run is meant to continue later,
    // possibly on the other provider.
    EXPECT_EQ(releases[0].value("retainsLocalWork", false), true);
    // The release can be visible before the executor has left the active map, so the next case
    // waits for that too.
    ASSERT_TRUE(spinUntil([&] { return !scheduler->activeExecutors().contains(runId); }));
  }
}

TEST_F(FoundationRunAvailabilityTest, AnUnstartedLeaseIsSettledByWhatItsRunShows) {
  enum class Settled { Failed, Paused, Released, Dropped };
  // One way the catalog can change while an unused lease is still held, with the settlement it
  // must lead to.
  struct RetainedCase {
    const char* name;
    Value catalogRun;  // what the catalog shows of the run once its first release was refused
    Settled settled;
  };
  const std::vector<RetainedCase> cases = {
      {"a run a member cancelled", Value{{"controlRequest", "cancel"}}, Settled::Failed},
      {"a run a member paused", Value{{"controlRequest", "pause"}}, Settled::Paused},
      {"a run taken by a later lease", Value{{"leaseFence", 7}}, Settled::Dropped},
      {"a run already released", Value{{"phase", "waitingForHost"}, {"leaseFence", 1}},
       Settled::Dropped},
      {"a run released back to the queue", Value{{"phase", "queued"}, {"leaseFence", 1}},
       Settled::Dropped},
      {"a run released paused", Value{{"phase", "paused"}, {"leaseFence", 1}}, Settled::Dropped},
  };
  makeScheduler();
  int number = 0;
  for (const RetainedCase& retained : cases) {
    SCOPED_TRACE(retained.name);
    const std::string runId = "run-" + std::to_string(++number);
    const std::string ticketPath = "ostrel/v2/organizations/" + std::string(kOrganization) +
                                   "/projects/" + kProject + "/tickets/ticket-" + runId;
    recorded->calls.clear();
    claiming = true;
    // The ticket moves on to another run while this one is claimed: the lease is not used, and
    // its first release is refused for good, so it stays until its run changes.
    bool refused = false;
    // Only the first release is refused, so a later one can succeed. The hooks are in place before
    // the run is queued because the scheduler may claim it as soon as the catalog shows it.
    script->before = [&](const std::string& name) {
      if (name == "releaseRunLease" && !refused) {
        refused = true;
        throw CallableError("permission-denied", "Refused by the script.");
      }
    };
    // Runs once the claim has succeeded: it stops further claims and points the ticket at another
    // run, so the lease just gained is no longer wanted.
    script->after = [&](const std::string& name, Value&) {
      if (name != "claimRun") return;
      claiming = false;
      Value moved = stored(ticketPath);
      moved["currentRunId"] = "a-newer-run";
      seed(ticketPath, moved);
    };
    const RivuFoundationHostWork queued = queueRun(runId);
    // Waiting for the refusal alone is not enough; the claim must also have ended before the lease
    // counts as retained.
    ASSERT_TRUE(spinUntil([&] { return refused && !scheduler->claimInFlight(); }));
    ASSERT_EQ(scheduler->retainedLeases().count(runId), 1u);
    // The case's fields are laid over the stored run, so a cancel request leaves the lease fields
    // as claimed, while a fence of 7 replaces only the fence. A case that sets a phase stands for
    // a run already let go, so its lease host is removed.
    Value changed = stored(runPath(runId));
    for (const auto& [key, value] : retained.catalogRun.items()) changed[key] = value;
    if (retained.catalogRun.contains("phase")) changed.erase("leaseHostId");
    RivuFoundationHostWork item = queued;
    item.run = RivuRun::fromMap(changed);
    // Only the catalog gets the changed run; the stored one is left alone. The settlement is thus
    // driven by what the scheduler observes.
    feed.hostWork.add({item});
    ASSERT_TRUE(spinUntil([&] { return scheduler->retainedLeases().empty(); }));
    const Value stored = this->stored(runPath(runId));
    switch (retained.settled) {
      case Settled::Failed:
        EXPECT_EQ(stored.value("failureCode", ""), "cancelled_before_execution");
        EXPECT_EQ(stored.value("failureMessage", ""), "Cancelled before a provider started.");
        break;
      case Settled::Paused:
      case Settled::Released:
        // One release is expected although two were tried, since the refused call does not count
        // among the recorded payloads.
        ASSERT_EQ(payloadsOf("releaseRunLease").size(), 1u);
        EXPECT_EQ(payloadsOf("releaseRunLease")[0].value("pauseRequested", false),
                  retained.settled == Settled::Paused);
        EXPECT_EQ(stored.value("releaseReason", ""),
                  "The Mac stopped admission before a provider started. Source is retained for "
                  "the next eligible start.");
        break;
      case Settled::Dropped:
        // Here the run has moved past this lease, so neither a release nor a failure may be sent
        // for it.
        EXPECT_TRUE(payloadsOf("releaseRunLease").empty());
        EXPECT_TRUE(payloadsOf("failRun").empty());
        break;
    }
    // Both hooks refer to variables of this iteration, so they are removed before those go out of
    // scope.
    script->before = nullptr;
    script->after = nullptr;
  }
}

TEST_F(FoundationRunAvailabilityTest, ARetainedReleaseBacksOffAfterTransientFailures) {
  int attempts = 0;
  std::string refusal = "unavailable";
  // Counts each release attempt and refuses it. The error code is read at the time of the throw,
  // so assigning refusal later switches from a transient to a lasting failure.
  script->before = [&](const std::string& name) {
    if (name == "releaseRunLease") {
      ++attempts;
      throw CallableError(refusal, "Refused by the script.");
    }
  };
  script->after = [this](const std::string& name, Value&) {
    if (name != "claimRun") return;
    claiming = false;
    Value moved = stored("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" +
                         kProject + "/tickets/ticket-run-1");
    moved["currentRunId"] = "a-newer-run";
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
             "/tickets/ticket-run-1",
         moved);
  };
  makeScheduler();
  queueRun("run-1");
  // Three attempts, a second apart, while the claim waits for them.
  ASSERT_TRUE(spinUntil([&] { return attempts == 1; }));
  for (const int expected : {2, 3}) {
    // Pending events run before the clock moves, so that the failed attempt can set its next timer
    // from the current time.
    flushEvents();
    advance(seconds(1));
    ASSERT_TRUE(spinUntil([&] { return attempts == expected; }));
  }
  ASSERT_TRUE(spinUntil([&] { return !scheduler->claimInFlight(); }));
  // Then the next pass after 15, 30, 60 and 60 s.
  for (const int wait : {15, 30, 60, 60}) {
    SCOPED_TRACE(wait);
    // Each pass makes three attempts a second apart, and the wait starts after the third. The
    // count therefore goes from 3 to 6, 9, 12 and 15 over the four waits.
    const int before = attempts;
    flushEvents();
    // Stopping one millisecond short and then adding it pins the wait exactly: no attempt before
    // the limit, one at it.
    advance(seconds(wait) - std::chrono::milliseconds(1));
    scheduler->schedule();  // a scheduling pass does not hurry it
    flushEvents();
    EXPECT_EQ(attempts, before);
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(spinUntil([&] { return attempts == before + 1; }));
    flushEvents();
    advance(seconds(1));
    ASSERT_TRUE(spinUntil([&] { return attempts == before + 2; }));
    flushEvents();
    advance(seconds(1));
    ASSERT_TRUE(spinUntil([&] { return attempts == before + 3; }));
  }
  // A lasting refusal is tried once and logged once, until the run changes.
  refusal = "permission-denied";
  // Earlier passes may have logged too, so the sink is emptied before the single line is counted.
  sink->clear();
  const int before = attempts;
  flushEvents();
  advance(seconds(60));
  ASSERT_TRUE(spinUntil([&] { return attempts == before + 1; }));
  // Three more minutes with a scheduling pass in each exceed the longest wait of 60 s, so a retry
  // would show. From 15 attempts the total must stop at 16.
  for (int pass = 0; pass < 3; ++pass) {
    advance(seconds(60));
    scheduler->schedule();
    flushEvents();
  }
  EXPECT_EQ(attempts, before + 1);
  const std::vector<std::string> lines = sink->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Trevix Rivu retained stopped lease cleanup for "
                                             "run-1") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(scheduler->retainedLeases().count("run-1"), 1u);
  // This hook refers to local variables, and teardown still disposes the scheduler after they are
  // gone. The other hook holds only the fixture.
  script->before = nullptr;
}

TEST_F(FoundationRunAvailabilityTest, HostingOffPausesEveryActiveRunThroughTheBackend) {
  makeScheduler();
  test::runTask(scheduler->pauseActiveRuns());  // none active: done at once
  for (const char* runId : {"run-1", "run-2"}) {
    queueRun(runId);
    ASSERT_TRUE(activeRun(runId));
    road->turns = 0;
  }
  claiming = false;
  // A copy, because ended executors leave the scheduler's own map; the shared pointers keep them
  // readable afterwards.
  const std::map<std::string, std::shared_ptr<FoundationActiveRunExecutor>> active =
      scheduler->activeExecutors();
  test::runTask(scheduler->pauseActiveRuns());
  for (const auto& [runId, executor] : active) {
    SCOPED_TRACE(runId);
    EXPECT_TRUE(executor->state().end.released());
    EXPECT_EQ(executor->control().controlAction, RivuRunControlAction::pause);
    EXPECT_EQ(stored(runPath(runId)).value("phase", ""), "paused");
    // The key joins session, run and lease fence, so a later claim of the same run gets a
    // different one. Session s, run-1 and fence 4 would give "host-mode-pause:s:run-1:4".
    EXPECT_EQ(FoundationRunScheduler::hostModePauseKey(*executor),
              "host-mode-pause:" + launch->sessionId() + ":" + runId + ":" +
                  std::to_string(executor->state().claim.lease.fence));
    // Its end is awaited again; nothing more is sent for it.
    const std::size_t sent = recorded->calls.size();
    test::runTask(scheduler->pauseActiveRun(executor));
    EXPECT_EQ(recorded->calls.size(), sent);
  }
}

TEST_F(FoundationRunAvailabilityTest, DisposalReleasesTheRunsOneAfterAnotherAndClaimsNoMore) {
  makeScheduler();
  for (const char* runId : {"run-1", "run-2"}) {
    queueRun(runId);
    ASSERT_TRUE(activeRun(runId));
    road->turns = 0;
  }
  const std::map<std::string, std::shared_ptr<FoundationActiveRunExecutor>> active =
      scheduler->activeExecutors();
  // Cleared after both runs were claimed, so the checkpoints counted below belong to disposal, and
  // a claimRun found at the end could only come from run-3.
  recorded->calls.clear();
  road->checkpoints.clear();
  const Future<> disposing = scheduler->dispose();
  EXPECT_EQ(scheduler->dispose(), disposing);  // once
  ASSERT_TRUE(spinUntil([&] { return disposing.isDone(); }));
  EXPECT_EQ(road->checkpoints.size(), 2u);
  for (const auto& [runId, executor] : active) {
    EXPECT_TRUE(executor->state().end.released());
    EXPECT_EQ(stored(runPath(runId)).value("releaseReason", ""),
              "The Mac host session is closing.");
  }
  // Claiming is still on here, so it is the disposal, not the flag, that keeps run-3 from being
  // claimed.
  queueRun("run-3");
  scheduler->schedule();
  flushEvents();
  EXPECT_TRUE(payloadsOf("claimRun").empty());
}

TEST_F(FoundationRunAvailabilityTest, ADrainCheckpointsThenReleasesRecoverably) {
  makeScheduler();
  queueRun("run-1");
  const auto run = activeRun("run-1");
  ASSERT_TRUE(run);
  claiming = false;
  // A drain has three steps in order: checkpointing asks the run to stop but keeps its lease, the
  // release then gives the lease up, and the last wait lets the executor finish. The single
  // checkpoint below shows that the release does not make a second one.
  test::runTask(scheduler->checkpointActiveRuns());
  EXPECT_TRUE(run->state().stopRequested());
  EXPECT_FALSE(run->state().end.released());
  test::runTask(scheduler->releaseRecoverableRunLeases());
  test::runTask(scheduler->waitForActiveRunsToSettle());
  ASSERT_EQ(road->checkpoints.size(), 1u);
  EXPECT_EQ(stored(runPath("run-1")).value("releaseReason", ""),
            "The Mac host checkpointed this run before stopping.");
}

TEST_F(FoundationRunAvailabilityTest, AMembersControlReachesTheWorkingRunThroughItsObservation) {
  makeScheduler();
  for (const char* runId : {"run-1", "run-2"}) {
    queueRun(runId);
    ASSERT_TRUE(activeRun(runId));
    road->turns = 0;
  }
  claiming = false;
  const auto paused = scheduler->activeExecutors().at("run-1");
  const auto cancelled = scheduler->activeExecutors().at("run-2");
  // Both requests are made before either is awaited, so the two runs must be told apart: a pause
  // ends in a release that can be resumed, a cancel ends in a finished, failed run.
  requestControl(paused, RivuRunControlAction::pause);
  requestControl(cancelled, RivuRunControlAction::cancel);
  ASSERT_TRUE(spinUntil([&] { return scheduler->activeExecutors().empty(); }));
  EXPECT_TRUE(paused->state().end.released());
  EXPECT_EQ(stored(runPath("run-1")).value("phase", ""), "paused");
  EXPECT_TRUE(cancelled->state().end.finished());
  EXPECT_EQ(stored(runPath("run-2")).value("failureCode", ""), "cancelled_by_member");
  EXPECT_EQ(client->interrupted.size(), 2u);
}

TEST_F(FoundationRunAvailabilityTest, AControlLeftOnARunNoExecutorHoldsIsSettledOnce) {
  // Off before the scheduler starts, so no run here ever gets an executor.
  claiming = false;
  makeScheduler();
  struct RetiredCase {
    const char* runId;
    // Laid over the stored run: empty leaves it without a holder, the other case gives it to a
    // different host, whose run must not be touched.
    Value lease;  // the run's lease fields
    bool settled;
  };
  const std::vector<RetiredCase> cases = {
      {"run-free", Value::object(), true},
      {"run-elsewhere", Value{{"leaseHostId", "another-host"}, {"leaseSessionId", "s-9"}}, false},
  };
  for (const RetiredCase& retired : cases) {
    SCOPED_TRACE(retired.runId);
    RivuFoundationHostWork item = queueRun(retired.runId);
    Value run = stored(runPath(retired.runId));
    run["controlRequest"] = "pause";
    run["controlRequestedAtIso8601"] = clock.now().toIso8601();
    for (const auto& [key, value] : retired.lease.items()) run[key] = value;
    seed(runPath(retired.runId), run);
    item.run = RivuRun::fromMap(run);
    feed.hostWork.add({item});
    flushEvents();
    // The result is ignored because the second case is expected to time out. That case always uses
    // up its whole wait, so it gets 300 ms, while the first returns as soon as the run is paused.
    spinUntil([&] { return stored(runPath(retired.runId)).value("phase", "") == "paused"; },
              std::chrono::milliseconds(retired.settled ? 10000 : 300));
    const Value after = stored(runPath(retired.runId));
    EXPECT_EQ(after.value("phase", "") == "paused", retired.settled) << after.dump();
    // A later pass with the same control sends nothing: the run is not touched again.
    advance(seconds(5));
    scheduler->schedule();
    flushEvents();
    // The clock has moved five seconds, so an unchanged update time is the evidence that the later
    // pass wrote nothing.
    EXPECT_EQ(stored(runPath(retired.runId)).value("updatedAtIso8601", ""),
              after.value("updatedAtIso8601", ""));
  }
}

TEST_F(FoundationRunAvailabilityTest, IntegrationRetriesWaitTwoTenAndThirtySecondsAtMostThrice) {
  makeScheduler();
  struct RetryCase {
    int attempt;        // retries already made
    bool attachedMain;  // an attached default branch's recovery
    std::optional<int> after;
  };
  // The delay follows the retries already made: 0, 1 and 2 give 2, 10 and 30 s, and 3 gives none.
  // Attached recovery has no such end and stays at 30 s, as 3 and 7 show.
  const std::vector<RetryCase> cases = {
      {0, false, 2}, {1, false, 10}, {2, false, 30}, {3, false, std::nullopt}, {3, true, 30},
      {7, true, 30},
  };
  int number = 0;
  for (const RetryCase& retry : cases) {
    SCOPED_TRACE(::testing::Message() << retry.attempt << (retry.attachedMain ? " attached" : ""));
    FoundationRunContext context;
    // Retry times are looked up by run id, so each case needs its own or it would see an earlier
    // case's time.
    context.run.id = "run-r" + std::to_string(++number);
    // Built directly, without a claim, since scheduling a retry is given only the context and the
    // delivery state set below.
    const auto executor = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = hosts, .clock = &clock}, *launch,
        context, RivuRunLease{});
    executor->state().delivery.integrationRetryAttempt = retry.attempt;
    executor->state().delivery.attachedMainRecovery = retry.attachedMain;
    scheduler->scheduleIntegrationRetry(context, *executor);
    const std::optional<Instant> at = scheduler->claimRetryAt(context.run.id);
    if (retry.after) {
      ASSERT_TRUE(at);
      EXPECT_EQ(*at, clock.now() + seconds(*retry.after));
      // The stored count stops at 3: attempt 0 becomes 1, while attached attempt 7 becomes 3.
      EXPECT_EQ(scheduler->integrationRetryAttempt(context), std::min(retry.attempt + 1, 3));
    } else {
      EXPECT_FALSE(at);
    }
  }
  // A new main revision resets the count, so three more retries follow.
  FoundationRunContext moved;
  // The third case left this run with a count of 3. Asking again with a different default branch
  // revision must give 0.
  moved.run.id = "run-r3";
  moved.project.defaultBranchRevision = "def456";
  EXPECT_EQ(scheduler->integrationRetryAttempt(moved), 0);
}

}  // namespace foundation_run_availability_test
}  // namespace trevix
