/*
 * Exercises how an active run executor carries a claimed run to its end: renewing the lease,
 * reporting a failure, handing the run on, and holding on to unresolved work. The fixture claims
 * run-1 through the gateway before each test, and start() then drives a scripted road through
 * prepare, work and integrate in place of real work. Tests set the road's fields first, move the
 * clock by hand, then read the executor's state, the recorded backend calls, the log and the
 * stored run. Road, clock and call record are shared by the executors of one test, so those
 * running several reset what their counts and waits depend on.
 */
#include "agents/runs/foundation_active_run_executor.h"

#include "agents/runs/foundation_pending_local_integration.h"
#include "agents/runs/foundation_run_worker_actions.h"
#include "agents/runs/foundation_ticket_run_road.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/runs/rewriting_callables.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/support/fake_agent_client.h"
#include "backend/api/callable_error.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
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
namespace foundation_active_run_executor_test {

using std::chrono::seconds;
using test::runTask;

// A road whose steps the test scripts: preparation may wait for the test or run a hook, and
// one step may fail with a chosen error.
class ScriptedRoad final : public FoundationRunRoad {
 public:
  // Names the step that throws `error`; None lets the run go through to its release.
  enum class Step { None, Prepare, Work, Integrate };

  // Counts the entry before running the hook or waiting, so a test that sees `prepared` above zero
  // knows the executor has arrived here. The hook runs before the wait and before a scripted
  // failure.
  QCoro::Task<void> prepare(std::shared_ptr<FoundationActiveRunExecutor>) override {
    ++prepared;
    if (onPrepare) onPrepare();
    // The wait keeps the run in preparation until the test completes `hold`, which must therefore
    // outlive the execution.
    if (hold) co_await hold->future();
    if (failAt == Step::Prepare) std::rethrow_exception(error);
  }
  // Returning true lets the run go on to integrate.
  QCoro::Task<bool> work(std::shared_ptr<FoundationActiveRunExecutor>) override {
    if (failAt == Step::Work) std::rethrow_exception(error);
    co_return true;
  }
  QCoro::Task<void> integrate(std::shared_ptr<FoundationActiveRunExecutor> executor) override {
    // Set before the scripted failure, so an error thrown here counts as one in delivery and is
    // reported with that stage's code.
    executor->state().delivery.integrationStageReached = true;
    if (failAt == Step::Integrate) std::rethrow_exception(error);
    // Marks the end on the executor itself without calling the gateway, so a successful scripted
    // run ends as released and adds no releaseRunLease call to the record.
    executor->state().end.markReleased();
    co_return;
  }

  int prepared = 0;
  std::function<void()> onPrepare;
  // Empty means preparation does not wait. A completer serves one execution, so a test emplaces a
  // new one for the next.
  std::optional<Completer<>> hold;
  Step failAt = Step::None;
  // Must be set whenever failAt is not None, since rethrowing a null exception pointer is
  // undefined.
  std::exception_ptr error;
};

// Wraps the shared future of start() in a task, the form runTask is given throughout these tests.
QCoro::Task<void> awaitExecution(Future<> execution) { co_await execution; }

// Adds a claimed run, a scripted road and a readable log to the host gateway fixture. GoogleTest
// builds a new instance for each test, so a scripted failure or hook never reaches the next one.
class FoundationActiveRunExecutorTest : public test::HostGatewayTest {
 protected:
  // The order matters: the launch identity and the seeded run have to exist before the claim that
  // names both.
  void SetUp() override {
    HostGatewayTest::SetUp();
    launch = registeredLaunch();
    seedRun("run-1");
    // The lease comes from a real claim rather than being filled in by hand, so its session and
    // fence agree with the stored run when later calls present them.
    lease = runTask(gateway->claimRun(
        *launch, RivuRunClaim{.organizationId = kOrganization,
                              .runId = "run-1",
                              .idempotencyKey = "claim:" + launch->sessionId() + ":run-1"}));
  }

  // Builds an executor for run-1 without starting it. `hosts` replaces the fixture's gateway when
  // a test needs to alter or refuse calls. The exhaustion recovery is read here, so it has to be
  // set before this call, while the road is shared and can still be scripted afterwards.
  std::shared_ptr<FoundationActiveRunExecutor> executor(
      RivuRunLease claimed, std::shared_ptr<RivuHostGateway> hosts = nullptr) {
    FoundationRunContext context;
    context.run.id = "run-1";
    context.run.organizationId = kOrganization;
    context.run.projectId = kProject;
    context.run.ticketId = kTicket;
    // No agent client is needed, because the scripted road never starts a turn.
    return std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{
            .hostGateway = hosts ? hosts : gateway,
            .client = nullptr,
            .road = road,
            .log = log,
            .clock = &clock,
            .providerExhaustionRecovery = exhaustionRecovery},
        *launch, std::move(context), std::move(claimed));
  }
  // Counts since the record was last cleared; tests that run several executors either clear it or
  // rely on the earlier ones having added nothing.
  std::size_t callsOf(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& call : recorded->calls) count += call.name == name ? 1 : 0;
    return count;
  }

  std::shared_ptr<ScriptedRoad> road = std::make_shared<ScriptedRoad>();
  std::function<QCoro::Task<void>(std::shared_ptr<FoundationActiveRunExecutor>)>
      exhaustionRecovery;
  // Declared before `log`, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  // Optional because the identity exists only once SetUp has registered the launch.
  std::optional<RivuHostLaunchIdentity> launch;
  RivuRunLease lease;
};

TEST_F(FoundationActiveRunExecutorTest, ALeaseIsRenewedEvery120SecondsUnlessSessionBound) {
  // The embedded backend binds a renewed lease to its session; here renewals keep expiring.
  const auto renewing = std::make_shared<test::RewritingCallables>(recorded);
  // Without this rewrite the planning report's own renewal would bind the lease and stop the
  // timer, and the expiring case could not be observed.
  renewing->after = [](const std::string& name, Value& answer) {
    if (name == "renewRunLease" && answer.is_object()) answer["sessionBoundLease"] = false;
  };
  // Wraps the same recorder as the fixture's gateway, so callsOf still sees the renewals made
  // through it.
  const auto expiring =
      std::make_shared<RivuHostGatewayImpl>(renewing, installStore, noEnvironment());
  for (const bool sessionBound : {false, true}) {
    SCOPED_TRACE(sessionBound ? "session-bound" : "expiring");
    // The counts below are absolute for one pass, so calls of the previous pass must go.
    recorded->calls.clear();
    // Holding preparation open keeps the run from reporting further phases; beyond the planning
    // report, only the timer can then add a renewal.
    road->hold.emplace();
    RivuRunLease claimed = lease;
    claimed.sessionBoundLease = sessionBound;
    const auto run = executor(claimed, expiring);
    const Future<> execution = run->start();
    EXPECT_EQ(run->start(), execution);  // one execution
    ASSERT_TRUE(test::spinUntil([&] { return road->prepared > 0; }));
    EXPECT_EQ(callsOf("renewRunLease"), 1u);  // the planning report
    // One second short of the interval, so the count must stay at 1. The next second reaches 120
    // and makes it 2 for an expiring lease, and 240 seconds make it 3; a session-bound lease stays
    // at 1 throughout.
    advance(seconds(119));
    flushEvents();
    EXPECT_EQ(callsOf("renewRunLease"), 1u);
    advance(seconds(1));
    // A session-bound lease expects no further call, so there is nothing to wait for; the flush
    // that follows gives an unwanted renewal the chance to show up.
    ASSERT_TRUE(test::spinUntil([&] { return recorded->calls.size() > 1 || sessionBound; }));
    flushEvents();
    EXPECT_EQ(callsOf("renewRunLease"), sessionBound ? 1u : 2u);
    advance(seconds(120));
    flushEvents();
    // The result is dropped on purpose: the expectation below repeats the comparison and reports
    // the actual count on a timeout.
    test::spinUntil([&] { return callsOf("renewRunLease") == (sessionBound ? 1u : 3u); },
                    std::chrono::milliseconds(500));
    EXPECT_EQ(callsOf("renewRunLease"), sessionBound ? 1u : 3u);
    // Lets the road finish, which ends the run as released and leaves no execution behind for the
    // next pass.
    road->hold->complete();
    runTask(awaitExecution(execution));
    EXPECT_TRUE(run->state().end.released());
    road->hold.reset();
    // Otherwise the next pass would take the old count for its own arrival in preparation and
    // check the renewals too early.
    road->prepared = 0;
  }
  // On the embedded backend a renewal binds the lease to its session: the timer stops.
  recorded->calls.clear();
  road->hold.emplace();
  const auto bound = executor(lease);
  const Future<> execution = bound->start();
  ASSERT_TRUE(test::spinUntil([&] { return road->prepared > 0; }));
  EXPECT_TRUE(bound->state().claim.lease.sessionBoundLease);
  // Two full intervals, which would bring the count to 3 if the timer were still running.
  advance(seconds(240));
  flushEvents();
  EXPECT_EQ(callsOf("renewRunLease"), 1u);
  road->hold->complete();
  runTask(awaitExecution(execution));
}

TEST_F(FoundationActiveRunExecutorTest, AFailedRenewalInAPhaseReportLosesTheLeaseWithoutFailing) {
  // Another session took the run while it was being prepared.
  road->onPrepare = [this] {
    // The raised fence and the other session make the held lease stale, and the expiry 600 seconds
    // ahead makes the takeover a live one. The hook runs after the planning report, so it is a
    // later report that meets the new holder.
    seedRun("run-1", Value{{"phase", "claimed"},
                           {"leaseSessionId", "another-session"},
                           {"leaseHostId", "another-host"},
                           {"leaseFence", lease.fence + 1},
                           {"leaseExpiresAtIso8601", (clock.now() + seconds(600)).toIso8601()}});
  };
  const auto run = executor(lease);
  // A lost lease completes the execution normally; an exception here would fail the test.
  runTask(awaitExecution(run->start()));
  // Losing the lease is an end of its own: the run is settled for this executor, yet not finished,
  // because its outcome now belongs to the other session.
  EXPECT_TRUE(run->state().end.leaseLost());
  EXPECT_FALSE(run->state().end.finished());
  EXPECT_TRUE(run->state().end.settled().isDone());
  EXPECT_EQ(callsOf("failRun"), 0u);
  EXPECT_THAT(sink->lines(), ::testing::Contains(::testing::HasSubstr(
                                 "Trevix Rivu lost the fenced lease for run-1")));
  EXPECT_THAT([&] { run->assertDeliveryAuthority(); },
              test::ThrowsCode("invalid_state", "The fenced run lease is no longer valid."));
  // The first end wins: nothing else is recorded afterwards.
  EXPECT_FALSE(run->state().end.markFinished());
  EXPECT_FALSE(run->state().end.finished());
}

TEST_F(FoundationActiveRunExecutorTest, AnExhaustedProviderHandsTheRunOnInsteadOfFailingIt) {
  std::vector<std::string> handedOn;
  // Only notes the run's id and leaves the backend's record alone, so the same lease can serve the
  // second executor below.
  exhaustionRecovery = [&handedOn](std::shared_ptr<FoundationActiveRunExecutor> run)
      -> QCoro::Task<void> {
    handedOn.push_back(run->state().context.run.id);
    co_return;
  };
  road->failAt = ScriptedRoad::Step::Work;
  // This error and the later one share the code provider_turn_failed; only the text differs, so it
  // is the text that marks the provider as exhausted.
  road->error = std::make_exception_ptr(Error("provider_turn_failed", "insufficient_quota"));
  const auto run = executor(lease);
  runTask(awaitExecution(run->start()));
  EXPECT_EQ(handedOn, std::vector<std::string>{"run-1"});
  EXPECT_EQ(callsOf("failRun"), 0u);
  // Any other failure of the provider still fails the run.
  handedOn.clear();
  road->error = std::make_exception_ptr(Error("provider_turn_failed", "The model crashed."));
  const auto other = executor(lease);
  runTask(awaitExecution(other->start()));
  EXPECT_TRUE(handedOn.empty());
  // The first run added no failRun call, so this one belongs to the second.
  EXPECT_EQ(callsOf("failRun"), 1u);
}

TEST_F(FoundationActiveRunExecutorTest, ASourceRefreshTriesTransientFailuresAgainTwice) {
  // One scripted series of refusals and its outcome: `renewals` counts the attempts in total, the
  // first included, and `applied` says whether the requested revision was taken over.
  struct RefreshCase {
    const char* name;
    std::vector<std::string> refusals;  // the first renewals' refusal codes
    std::size_t renewals;
    bool applied;
  };
  // Two retries follow the first attempt. Two transient refusals leave the third attempt to
  // succeed, three use up all the attempts, and permission-denied is not transient, so it ends the
  // refresh after one.
  const std::vector<RefreshCase> cases = {
      {"two transient failures", {"unavailable", "deadline-exceeded"}, 3, true},
      {"three transient failures", {"unavailable", "unavailable", "resource-exhausted"}, 3, false},
      {"a refusal", {"permission-denied"}, 1, false},
  };
  for (const RefreshCase& refresh : cases) {
    SCOPED_TRACE(refresh.name);
    std::size_t attempts = 0;
    const auto refusing = std::make_shared<test::RewritingCallables>(recorded);
    refusing->before = [&](const std::string& name) {
      if (name != "renewRunLease") return;
      // The counter moves on before the lookup, hence the index minus one. With two refusals,
      // attempts 1 and 2 throw entries 0 and 1, and attempt 3 passes through to the backend.
      if (attempts++ < refresh.refusals.size()) {
        throw CallableError(refresh.refusals[attempts - 1], "");
      }
    };
    const auto run = executor(
        lease, std::make_shared<RivuHostGatewayImpl>(refusing, installStore, noEnvironment()));
    // Revision 2 is the one expected to be applied below; the request for revision 1 arrives while
    // this refresh is under way and starts no second one.
    FoundationWorkerTurns::requestSourceInstructionRefresh(run, 2);
    FoundationWorkerTurns::requestSourceInstructionRefresh(run, 1);  // one refresh at a time
    ASSERT_TRUE(test::spinUntil([&] { return attempts == 1; }));
    // Tried again after 0.5 s, then after 1 s more.
    const std::size_t expected = refresh.renewals;
    for (std::size_t attempt = 2; attempt <= expected; ++attempt) {
      // Gives 500 ms before attempt 2 and 1000 ms before attempt 3. Stopping 1 ms short and then
      // adding it shows that the retry comes neither early nor late.
      const auto wait = std::chrono::milliseconds(500 * (attempt - 1));
      flushEvents();  // the failed renewal has set its timer
      advance(wait - std::chrono::milliseconds(1));
      flushEvents();
      EXPECT_EQ(attempts, attempt - 1);
      advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(test::spinUntil([&] { return attempts == attempt; }));
    }
    // The refresh clears this field when it is over, whatever the outcome; the applied revision
    // and the lease's end are settled only then.
    ASSERT_TRUE(
        test::spinUntil([&] { return !run->state().configuration.sourceInstructionRefresh; }));
    EXPECT_EQ(attempts, expected);
    EXPECT_EQ(run->state().configuration.appliedSourceScopeRevision,
              refresh.applied ? std::optional<std::int64_t>(2) : std::nullopt);
    // Giving up ends this executor's hold on the run as a lost lease, for used-up retries and for
    // an outright refusal alike.
    EXPECT_EQ(run->state().end.leaseLost(), !refresh.applied);
    if (!refresh.applied) {
      EXPECT_THAT(sink->lines(), ::testing::Contains(::testing::HasSubstr(
                                     "Trevix Rivu ticket direction awaits source recovery for "
                                     "run-1")));
    }
  }
}

TEST_F(FoundationActiveRunExecutorTest, AFailureIsReportedWithTheCodeOfItsStage) {
  struct FailureCase {
    const char* name;
    ScriptedRoad::Step at;
    std::exception_ptr error;
    const char* code;
  };
  // With the three spaces added below, the message has 4003 characters, which tests both the limit
  // on its length and the trimming of its end.
  const std::string longText(4000, 'x');
  // Errors with a meaning of their own keep their code in either stage: a lost connection, an
  // unready source, a host refusal. The rest take the code of the stage, so the same "odd" error
  // gives host_execution_failed from work and candidate_delivery_failed from integrate.
  const std::vector<FailureCase> cases = {
      {"connection lost before delivery", ScriptedRoad::Step::Prepare,
       std::make_exception_ptr(AgentConnectionException("gone")), "provider_connection_lost"},
      {"connection lost in delivery", ScriptedRoad::Step::Integrate,
       std::make_exception_ptr(AgentConnectionException("gone")), "provider_connection_lost"},
      {"source not ready", ScriptedRoad::Step::Prepare,
       std::make_exception_ptr(RivuSourceReadinessException(
           std::string(RivuSourceReadinessException::kConfigurationMissing), "No folder.")),
       "source_configuration_missing"},
      {"anything before delivery", ScriptedRoad::Step::Work,
       std::make_exception_ptr(Error("odd", longText + "   ")), "host_execution_failed"},
      {"anything in delivery", ScriptedRoad::Step::Integrate,
       std::make_exception_ptr(Error("odd", "Broken.")), "candidate_delivery_failed"},
      {"a host refusal in delivery keeps its code", ScriptedRoad::Step::Integrate,
       std::make_exception_ptr(
           RivuPlatformFoundationException("candidate_source_invalid", "No file changes.")),
       "candidate_source_invalid"},
      {"a host refusal before delivery keeps its code", ScriptedRoad::Step::Work,
       std::make_exception_ptr(
           RivuPlatformFoundationException("candidate_source_invalid", "No file changes.")),
       "candidate_source_invalid"},
      {"a state error in delivery", ScriptedRoad::Step::Integrate,
       std::make_exception_ptr(PlatformStateError("Mismatch.")), "candidate_delivery_failed"},
  };
  int number = 0;
  for (const FailureCase& failureCase : cases) {
    SCOPED_TRACE(failureCase.name);
    // Each case needs its own run, because the one before has ended as failed.
    const std::string runId = "run-f" + std::to_string(++number);
    seedRun(runId);
    RivuRunLease claimed = runTask(gateway->claimRun(
        *launch, RivuRunClaim{.organizationId = kOrganization,
                              .runId = runId,
                              .idempotencyKey = "claim:" + launch->sessionId() + ":" + runId}));
    road->failAt = failureCase.at;
    road->error = failureCase.error;
    FoundationRunContext context;
    context.run.id = runId;
    // Built here because executor() is tied to run-1.
    const auto run = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{
            .hostGateway = gateway, .client = nullptr, .road = road, .log = log, .clock = &clock},
        *launch, std::move(context), claimed);
    runTask(awaitExecution(run->start()));
    EXPECT_TRUE(run->state().end.finished());
    // The qualification is needed: the local variable hides the fixture's method of the same name.
    const Value stored = this->stored(runPath(runId));
    EXPECT_EQ(stored.value("phase", ""), "failed");
    EXPECT_EQ(stored.value("failureCode", ""), failureCase.code);
    const std::string message = stored.value("failureMessage", "");
    // The bound holds for all the cases, but only the 4003-character message has to be shortened
    // to meet it.
    EXPECT_LE(message.size(), 3500u);
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message.back(), ' ');
  }
}

// A squash into managed main this machine intends, or made without the backend's record, is
// resolved by start-up recovery: until then the run is neither released nor failed, and any
// release says that it keeps local work.
TEST_F(FoundationActiveRunExecutorTest, AHeldIntegrationIntentKeepsTheRunClaimedUntilRecorded) {
  // Never started: the release and the failure are called directly, so the refusals come from
  // these methods and not from the road.
  const auto run = executor(lease);
  run->state().delivery.pendingLocalIntegration = FoundationPendingLocalIntegration{
      .organizationId = kOrganization, .runId = "run-1", .authorizationId = "authorization-1"};
  // The pause reaches the same guard as any other release while the intent is unrecorded. Only the
  // message is matched, the code being left open.
  EXPECT_THAT(run->releaseLease("Paused by a project member.", {.paused = true}),
              test::FailsWithCode(::testing::_,
                                  "Trevix Rivu will not release an unresolved local integration "
                                  "intent."));
  EXPECT_THAT(run->failRun("host_execution_failed", "Broken."),
              test::FailsWithCode(::testing::_,
                                  "Trevix Rivu will not fail an unresolved local integration "
                                  "intent."));
  // Both refusals come before any backend call, so the stored run keeps its claim.
  EXPECT_EQ(callsOf("releaseRunLease") + callsOf("failRun"), 0u);
  EXPECT_FALSE(run->state().isFinished());

  // Recorded by the backend: a cancel is still refused, a release goes through and keeps the work.
  run->state().delivery.localIntegrationRecorded = true;
  EXPECT_THAT(run->failRun("cancelled_by_member", "Cancelled.", true),
              test::FailsWithCode(::testing::_,
                                  "Trevix Rivu will not fail an unresolved local integration "
                                  "intent."));
  runTask(run->releaseLease("Waiting to retry integration.", {}));
  EXPECT_TRUE(run->state().end.released());
  ASSERT_EQ(callsOf("releaseRunLease"), 1u);
  for (const auto& call : recorded->calls) {
    // The caller passed empty options, so the flag comes from the pending integration the executor
    // holds.
    if (call.name == "releaseRunLease") EXPECT_EQ(call.payload.value("retainsLocalWork", false), true);
  }
}

TEST_F(FoundationActiveRunExecutorTest, AnInstructionForAnotherProviderHandsTheRunOn) {
  // A member's newer instruction chose another provider while this Mac holds the run.
  Value held = stored(runPath("run-1"));
  // Changes a copy of the stored run and writes it back whole, which keeps the fields of the claim
  // and with them the validity of the lease.
  held["steeringInstructionId"] = "m7";
  held["steeringInstruction"] = "Use a blue heading.";
  held["steeringProvider"] = "claude";
  seed(runPath("run-1"), held);
  FoundationRunContext context;
  context.run.id = "run-1";
  context.run.organizationId = kOrganization;
  context.run.projectId = kProject;
  context.run.ticketId = kTicket;
  // The client's provider is codex while the stored instruction asks for claude; this mismatch is
  // what triggers the hand-off.
  const auto client = std::make_shared<test::FakeAgentClient>("codex", clock);
  const auto run = std::make_shared<FoundationActiveRunExecutor>(
      FoundationActiveRunExecutor::Services{
          .hostGateway = gateway, .client = client, .road = road, .log = log, .clock = &clock},
      *launch, std::move(context), lease);
  // No checkpoints are needed because the hand-off comes before any turn. The release function is
  // the road's own, so the lease goes back through the ordinary path.
  const auto turns = std::make_shared<FoundationWorkerTurns>(FoundationWorkerTurns::Services{
      .checkpoints = nullptr, .release = &FoundationTicketRunRoad::release});
  const RivuRepositoryMaterializationDescriptor descriptor =
      RivuRepositoryMaterializationDescriptor::create(
          "main", "https://github.com/octo/widgets.git", "repo-1", false,
          RivuWorkspaceRootDescriptor::fromManagedPaths(
              RivuManagedPaths{"/tmp/support", "/tmp/cache", "/tmp/runtime"}, "workspace"));
  const FoundationPreparedRun prepared{.context = run->state().context,
                                       .descriptor = descriptor,
                                       .ticketLane = descriptor.ticketLane("abc", kTicket, "run-1"),
                                       .projectDirectory = "/work/lane",
                                       .client = client};
  // False tells the caller that no implementation came out of this and the run must not go on to
  // integration.
  EXPECT_FALSE(runTask(turns->implementSourceTurns(run, false, prepared)));
  // No turn ran here: the lease went back with the hand-off's reason.
  EXPECT_TRUE(run->state().end.released());
  // No thread id means that no conversation was opened with the wrong provider.
  EXPECT_FALSE(run->state().worker.threadId);
  const Value after = stored(runPath("run-1"));
  EXPECT_EQ(after.value("releaseReason", ""), FoundationWorkerTurns::kProviderHandOff);
  // An absent and a null session both read as null here, and either leaves the run without a
  // holder.
  EXPECT_EQ(after.value("leaseSessionId", Value()), Value());
}

TEST_F(FoundationActiveRunExecutorTest, TheWorkersTicketHooksStayWithinItsDirection) {
  const auto telemetry = std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  // A second ticket in the same project, so its refusal cannot be put down to a missing ticket;
  // its state is checked again at the end.
  seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
           "/tickets/other",
       Value{{"id", "other"}, {"rivu", "TR-2"}, {"title", "Other"}, {"state", "planned"}});
  FoundationRunContext context;
  context.run.id = "run-1";
  context.run.organizationId = kOrganization;
  context.run.projectId = kProject;
  context.run.ticketId = kTicket;
  // The ticket hooks get the foundation and conversation gateways, both over the fixture's
  // backend. No client is set, since the hooks are called directly and no turn runs.
  const auto run = std::make_shared<FoundationActiveRunExecutor>(
      FoundationActiveRunExecutor::Services{
          .hostGateway = gateway,
          .foundationGateway = RivuFoundationGatewayImpl::create(backend, clock, telemetry),
          .road = road,
          .log = log,
          .clock = &clock,
          .conversationGateway = std::make_shared<RivuProjectConversationGatewayImpl>(
              backend, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry))},
      *launch, std::move(context), lease);
  struct HookCase {
    const char* name;
    bool control;  // the ticket control, else the action
    Value arguments;
    const char* code;
    // Null where only the code is checked.
    const char* message;
  };
  // The first three cases are turned away for their form: a disposition handled elsewhere, a
  // proposal id, a missing quote. The last two are well formed but lack authority: "cancel TR-2"
  // names the other ticket correctly, yet no member said it in this run's direction, and being the
  // run's own ticket does not help an invented quote.
  const std::vector<HookCase> cases = {
      {"a merge", false, Value{{"disposition", "ticketMerge"}, {"ticketId", kTicket}},
       "invalid_state", "Use ticket controls for administration and proposals for new work."},
      {"a proposal's revision", false,
       Value{{"disposition", "createTicket"}, {"proposalId", "draft-1"}}, "invalid_state",
       "Revise a pending proposal from its conversation."},
      {"a steering without a quote", false,
       Value{{"disposition", "ticketSteering"}, {"ticketId", "other"}, {"instruction", "Go."}},
       "format", "directive_quote is required."},
      {"another ticket the run's direction does not name", true,
       Value{{"ticket", "other"}, {"action", "cancel"}, {"directive_quote", "cancel TR-2"}},
       "permission-denied", nullptr},
      {"a quote nobody gave", true,
       Value{{"ticket", kTicket}, {"action", "pause"}, {"directive_quote", "pause everything"}},
       "permission-denied", nullptr},
  };
  for (const HookCase& hook : cases) {
    SCOPED_TRACE(hook.name);
    // Only the chosen branch is evaluated, so each case makes a single request.
    QCoro::Task<Value> task = hook.control
                                  ? run->workerActions().controlProjectTicket(hook.arguments)
                                  : run->workerActions().applyProjectTicketAction(hook.arguments);
    if (hook.message) {
      EXPECT_THAT(std::move(task), test::FailsWithCode(hook.code, hook.message));
    } else {
      EXPECT_THAT(std::move(task), test::FailsWithCode(hook.code));
    }
  }
  // Checked once after all the cases: neither the steering nor the cancel aimed at this ticket has
  // changed its state.
  EXPECT_EQ(stored("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" +
                   kProject + "/tickets/other")
                .value("state", ""),
            "planned");
}

}  // namespace foundation_active_run_executor_test
}  // namespace trevix
