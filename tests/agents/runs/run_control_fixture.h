#pragma once

// A claimed run whose worker turn is running when the test stops it: an agent whose turn ends
// only when it is interrupted (or never, when told so), a road that prepares a lane descriptor,
// starts that turn and records the checkpoints asked of it, and executors over the host gateway
// of the embedded backend.

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_local_ticket_live_turns.h"
#include "agents/runtimes/agent_client.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_managed_paths.h"
#include "support/host_gateway_fixture.h"
#include "agents/runs/rewriting_callables.h"
#include "agents/support/stub_agent_client.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

// Turns end when interrupted, with status "interrupted" and `finalText`, unless `silent`.
class StoppableTurnClient final : public StubAgentClient {
 public:
  using StubAgentClient::StubAgentClient;

  QCoro::Task<void> interruptTurn(std::string threadId) override {
    interrupted.push_back(threadId);
    if (!silent) {
      emit(AgentEvent{
          "turn/completed",
          Value{{"threadId", threadId}, {"turn", {{"id", "turn-1"}, {"status", "interrupted"}}}}});
    }
    co_return;
  }
  QCoro::Task<std::string> startThread(AgentThreadStart) override { co_return "thread-1"; }
  QCoro::Task<void> startTurn(AgentTurnStart) override { co_return; }

  bool silent = false;
  std::vector<std::string> interrupted;
};

// Prepares a descriptor, then runs one worker turn that lasts until the provider ends it; a run
// stopped meanwhile waits for its end. Checkpoints are recorded, not made.
class WorkingTurnRoad final : public FoundationRunRoad {
 public:
  struct Checkpoint {
    std::string nextAction;
    std::string summary;
  };

  QCoro::Task<void> prepare(std::shared_ptr<FoundationActiveRunExecutor> executor) override {
    const RivuRepositoryMaterializationDescriptor descriptor =
        RivuRepositoryMaterializationDescriptor::create(
            "main", "https://github.com/octo/widgets.git", "repo-1", false,
            RivuWorkspaceRootDescriptor::fromManagedPaths(
                RivuManagedPaths{"/tmp/support", "/tmp/cache", "/tmp/runtime"}, "workspace"));
    FoundationActiveRunState& state = executor->state();
    state.lane.preparedRun =
        FoundationPreparedRun{.context = state.context,
                              .descriptor = descriptor,
                              .ticketLane = descriptor.ticketLane("abc", state.context.run.ticketId,
                                                                  state.context.run.id),
                              .projectDirectory = "/work/lane",
                              .client = executor->services().client};
    co_return;
  }
  QCoro::Task<bool> work(std::shared_ptr<FoundationActiveRunExecutor> executor) override {
    FoundationActiveRunState& state = executor->state();
    const auto ended = std::make_shared<Completer<>>();
    const std::string threadId = "thread-" + state.context.run.id;
    StreamSubscription subscription = executor->services().client->events().listen(
        [ended, threadId, weak = std::weak_ptr(executor)](const AgentEvent& event) {
          const auto owner = weak.lock();
          if (!owner || event.method != "turn/completed" ||
              event.params.value("threadId", "") != threadId) {
            return;
          }
          owner->state().worker.lastTurnResult =
              FoundationAgentTurnResult{.status = "interrupted", .text = "Half the notes."};
          ended->tryComplete();
        });
    state.worker.threadId = threadId;
    state.worker.lastTurnResult.reset();
    state.worker.turnActive = true;
    ++turns;
    // The turn ends when the provider says so, or the run ends first.
    state.end.settled().whenDone([ended] { ended->tryComplete(); });
    const Future<> end = ended->future();
    co_await end;
    subscription.cancel();
    if (state.stopRequested()) {
      const Future<> settled = state.end.settled();
      co_await settled;
    }
    co_return false;
  }
  QCoro::Task<void> integrate(std::shared_ptr<FoundationActiveRunExecutor>) override { co_return; }
  QCoro::Task<void> checkpoint(std::shared_ptr<FoundationActiveRunExecutor> executor,
                               std::string nextAction, std::string summary) override {
    checkpoints.push_back(Checkpoint{nextAction, summary});
    if (checkpointFailure) throw Error("checkpoint_failed", "The lane is gone.");
    executor->state().lane.latestCheckpointPushed = pushes;
    co_return;
  }

  int turns = 0;
  std::vector<Checkpoint> checkpoints;
  bool checkpointFailure = false;
  bool pushes = false;
};

class RunControlTest : public HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    launch = registeredLaunch();
  }
  // Lets every run end: refusals stop and retry timers and interruption waits run out.
  void TearDown() override {
    script->before = nullptr;
    for (int round = 0; round < 40 && !allEnded(); ++round) {
      advance(std::chrono::seconds(5));
      flushEvents();
    }
    EXPECT_TRUE(allEnded());
    HostGatewayTest::TearDown();
  }
  bool allEnded() const {
    return std::all_of(executions.begin(), executions.end(),
                       [](const auto& entry) { return entry.second.isDone(); });
  }

  // A queued run of its own ticket "ticket-<run id>", as the backend stores them.
  void seedOwnTicketRun(const std::string& runId, const Value& extra = Value::object()) {
    const std::string ticketId = "ticket-" + runId;
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
             "/tickets/" + ticketId,
         Value{{"id", ticketId},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"title", "A ticket"},
               {"state", "queued"},
               {"currentRunId", runId}});
    Value fields{{"ticketId", ticketId}};
    for (const auto& [key, value] : extra.items()) fields[key] = value;
    seedRun(runId, fields);
  }
  // A claimed run of its own ticket, its executor started and working on its turn.
  std::shared_ptr<FoundationActiveRunExecutor> workingRun(const std::string& runId) {
    seedOwnTicketRun(runId);
    RivuRunLease lease = runTask(gateway->claimRun(
        *launch, RivuRunClaim{.organizationId = kOrganization,
                              .runId = runId,
                              .idempotencyKey = "claim:" + launch->sessionId() + ":" + runId}));
    FoundationRunContext context;
    context.run = RivuRun::fromMap(stored(runPath(runId)));
    const auto executor = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = hosts,
                                              .foundationGateway = foundation,
                                              .client = client,
                                              .road = road,
                                              .log = log,
                                              .clock = &clock,
                                              .localLiveTurns = liveTurns},
        *launch, std::move(context), std::move(lease));
    const int before = road->turns;
    executions[runId] = executor->start();
    EXPECT_TRUE(spinUntil([&] { return road->turns > before; }));
    return executor;
  }
  // The run as stored, handed to its executor as the scheduler's observation would.
  void observe(const std::shared_ptr<FoundationActiveRunExecutor>& executor) {
    executor->synchronizeControl(RivuRun::fromMap(stored(runPath(executor->state().context.run.id))));
  }
  void requestControl(const std::shared_ptr<FoundationActiveRunExecutor>& executor,
                      RivuRunControlAction action) {
    const RivuRun& run = executor->state().context.run;
    runTask(foundation->controlTicketRun(RivuTicketRunControl{
        .action = action,
        .idempotencyKey = "member-control-" + run.id + "-" + std::string(enumName(action)),
        .organizationId = kOrganization,
        .projectId = kProject,
        .runId = run.id,
        .ticketId = run.ticketId}));
  }
  std::vector<Value> payloadsOf(const std::string& name) const {
    std::vector<Value> payloads;
    for (const auto& call : recorded->calls) {
      if (call.name == name) payloads.push_back(call.payload);
    }
    return payloads;
  }
  bool ended(const std::string& runId) { return executions.at(runId).isDone(); }

  std::optional<RivuHostLaunchIdentity> launch;
  std::shared_ptr<RewritingCallables> script = std::make_shared<RewritingCallables>(recorded);
  std::shared_ptr<RivuHostGatewayImpl> hosts =
      std::make_shared<RivuHostGatewayImpl>(script, installStore, noEnvironment());
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<StoppableTurnClient> client = std::make_shared<StoppableTurnClient>();
  std::shared_ptr<WorkingTurnRoad> road = std::make_shared<WorkingTurnRoad>();
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  // Where the runs show their live state on this Mac.
  std::shared_ptr<FoundationLocalTicketLiveTurns> liveTurns =
      std::make_shared<FoundationLocalTicketLiveTurns>();
  std::map<std::string, Future<>> executions;
};

}  // namespace trevix::test
