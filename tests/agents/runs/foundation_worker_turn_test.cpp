/*
 * Runs a worker turn against a scripted agent client and checks what it leaves behind. The fixture
 * builds an executor for a fixed ticket and a prepared lane; FoundationWorkerTurn::run takes both
 * and drives the client, which records each request, calls the thread's tool handler and then
 * emits the events that end the turn. The worker's report ends up in run->state(), while requests
 * and tool results stay in the client, so the tests compare both sides. A thread must be started
 * before a turn, since startTurn takes its handler from the newest recorded thread.
 */
#include "agents/runs/foundation_worker_turn.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runtimes/agent_client.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_managed_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_worker_turn_test {

using test::runTask;

// An agent whose one turn calls the finish tool and then completes with a final message.
class ScriptedWorkerClient final : public AgentClient {
 public:
  std::string backend() const override { return "codex"; }
  AgentCapabilities capabilities() const override { return {}; }
  Stream<AgentEvent> events() const override { return m_events.stream(); }
  bool isConnected() const override { return true; }
  bool sharesLocalFiles() const override { return true; }
  bool isAwaitingSignIn() const override { return false; }
  QCoro::Task<void> initialize() override { co_return; }
  QCoro::Task<void> dispose() override { co_return; }
  // The calls that throw here are plain functions, not coroutines, so the error leaves at the call
  // itself and not at the co_await. A turn that began to probe, resume or steer would thus fail
  // the test instead of going on with a made-up answer.
  QCoro::Task<AgentBackendStatus> probeStatus() override { throw unused(); }
  QCoro::Task<AgentBackendStatus> install() override { throw unused(); }
  QCoro::Task<AgentBackendStatus> signIn() override { throw unused(); }
  QCoro::Task<AgentBackendStatus> waitForSignIn() override { throw unused(); }
  QCoro::Task<void> cancelSignIn() override { throw unused(); }
  QCoro::Task<std::vector<Value>> listModels() override { throw unused(); }
  QCoro::Task<Value> readAccountRateLimits() override { throw unused(); }
  QCoro::Task<void> resumeThread(AgentThreadResume) override { throw unused(); }
  QCoro::Task<void> steerTurn(AgentTurnSteer) override { throw unused(); }
  QCoro::Task<void> interruptTurn(std::string) override { throw unused(); }
  QCoro::Task<std::optional<std::string>> activeTurnId(std::string) override { throw unused(); }
  QCoro::Task<void> archiveThread(std::string) override { throw unused(); }
  QCoro::Task<void> setThreadName(std::string, std::string) override { throw unused(); }

  // The whole request is kept because startTurn needs its toolHandler later and the tests read its
  // working directory and tools. The id is fixed, and the events emitted by startTurn carry the
  // same one.
  QCoro::Task<std::string> startThread(AgentThreadStart request) override {
    threads.push_back(request);
    co_return "thread-1";
  }
  QCoro::Task<void> startTurn(AgentTurnStart request) override {
    turns.push_back(request);
    request.assertAuthority();  // as the client does before the provider starts the turn
    // back() needs at least one recorded thread. When a second turn reuses the thread, it still
    // yields the first request and its handler.
    const AgentThreadStart& thread = threads.back();
    QCoro::Task<AgentDynamicToolResult> calling =
        thread.toolHandler("trevix_finish_work", finishArguments);
    // The tool call is finished before any event goes out, so the worker's report has been handled
    // by the time the turn is announced as completed. A refused report comes back as a result with
    // success false.
    toolResults.push_back(co_await std::move(calling));
    emit("turn/started", Value{{"threadId", "thread-1"}, {"turn", {{"id", "turn-1"}}}});
    // The text of this message is what the test expects back in the turn's result, next to the
    // status taken from turn/completed.
    emit("item/completed", Value{{"threadId", "thread-1"},
                                 {"turnId", "turn-1"},
                                 {"item",
                                  {{"type", "agentMessage"},
                                   {"id", "m1"},
                                   {"phase", "final_answer"},
                                   {"text", "Implemented."}}}});
    emit("turn/completed", Value{{"threadId", "thread-1"},
                                 {"turn", {{"id", "turn-1"}, {"status", "completed"}}}});
  }

  // Read again on every turn, so a test can change what the worker reports between two turns of
  // the same client.
  Value finishArguments = Value{
      {"state", "ready"}, {"summary", "The parser is fixed."}, {"remainingRequirements", Value::array()}};
  std::vector<AgentThreadStart> threads;
  std::vector<AgentTurnStart> turns;
  std::vector<AgentDynamicToolResult> toolResults;

 private:
  static Error unused() { return Error("unused", "Not part of these tests."); }
  void emit(const char* method, Value params) { m_events.add(AgentEvent{method, std::move(params)}); }

  StreamController<AgentEvent> m_events{StreamKind::Broadcast};
};

class FoundationWorkerTurnTest : public ::testing::Test {
 protected:
  // The stop is requested on the finished executor, so a stopped run differs from a normal one in
  // that request alone and has the same lease.
  std::shared_ptr<FoundationActiveRunExecutor> executor(bool stopped) {
    FoundationRunContext context;
    context.ticket.code = "WEB-12";
    context.ticket.ticket.title = "Fix the parser";
    context.ticket.ticket.description = "It drops the last token.";
    context.run.id = "run-1";
    RivuRunLease lease;
    lease.sessionBoundLease = true;  // valid for the whole launch
    auto made = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.client = client, .clock = &clock},
        RivuHostLaunchIdentity("host", "session", "proof"), std::move(context), lease);
    if (stopped) made->state().requestStop();
    return made;
  }
  // Each call builds the descriptor and lane again from the same temporary folder and ids, so the
  // copy stored in the run and the one passed to the turn describe the same lane. The project
  // directory is a fixed text that the test looks for as the thread's working directory.
  FoundationPreparedRun prepared(const FoundationActiveRunExecutor& run) {
    const RivuRepositoryMaterializationDescriptor descriptor =
        RivuRepositoryMaterializationDescriptor::create(
            "main", "https://github.com/octo/widgets.git", "repo-1", false,
            RivuWorkspaceRootDescriptor::fromManagedPaths(
                RivuManagedPaths{(temp.path() / "support").string(),
                                 (temp.path() / "cache").string(),
                                 (temp.path() / "runtime").string()},
                "workspace"));
    return FoundationPreparedRun{.context = run.state().context,
                                 .descriptor = descriptor,
                                 .ticketLane = descriptor.ticketLane("abc", "ticket-1", "run-1"),
                                 .projectDirectory = "/work/lane",
                                 .client = client};
  }

  test::TempDir temp;
  ManualClock clock;
  std::shared_ptr<ScriptedWorkerClient> client = std::make_shared<ScriptedWorkerClient>();
};

TEST_F(FoundationWorkerTurnTest, OneTurnCarriesTheTicketAndRecordsTheWorkersOutcome) {
  const auto run = executor(false);
  run->state().preparedRun = prepared(*run);  // a ready report needs the prepared lane
  const FoundationAgentTurnResult result =
      runTask(FoundationWorkerTurn::run(run, prepared(*run)));
  // Stops the test if the tool was not called, as front() on an empty vector is undefined.
  ASSERT_FALSE(client->toolResults.empty());
  EXPECT_TRUE(client->toolResults.front().success) << client->toolResults.front().text;
  EXPECT_EQ(result, (FoundationAgentTurnResult{"completed", "Implemented.", std::nullopt,
                                               std::nullopt}));
  EXPECT_EQ(run->state().lastTurnResult, result);
  EXPECT_EQ(run->state().threadId, "thread-1");
  ASSERT_EQ(client->threads.size(), 1u);
  EXPECT_EQ(client->threads[0].workingDirectory, "/work/lane");
  EXPECT_EQ(client->threads[0].tools.back().name, "trevix_finish_work");
  ASSERT_EQ(client->turns.size(), 1u);
  // The prompt is the code, a colon and the title, then a blank line and the description, all from
  // the context built in executor().
  EXPECT_EQ(client->turns[0].prompt, "WEB-12: Fix the parser\n\nIt drops the last token.");
  EXPECT_EQ(run->state().workerOutcome,
            (FoundationWorkerOutcome{"ready", "The parser is fixed."}));

  // The next turn reuses the thread and starts with no outcome of its own.
  client->finishArguments = Value{{"state", "maybe"}, {"summary", "?"}};
  runTask(FoundationWorkerTurn::run(run, prepared(*run)));
  EXPECT_EQ(client->threads.size(), 1u);
  EXPECT_EQ(client->turns.size(), 2u);
  // The ready outcome of the first turn must be gone: the tool refuses the state "maybe", and a
  // leftover would make this turn look ready as well.
  EXPECT_FALSE(run->state().workerOutcome);
  EXPECT_FALSE(client->toolResults.back().success);
}

TEST_F(FoundationWorkerTurnTest, AStoppedRunStartsNoProviderTurn) {
  const auto run = executor(true);
  EXPECT_THAT(FoundationWorkerTurn::run(run, prepared(*run)),
              test::FailsWithCode("invalid_state", "The fenced run lease is no longer valid."));
  // The client stores a turn before it asserts authority but a tool result after it, so the empty
  // list shows that no turn got past that check.
  EXPECT_TRUE(client->toolResults.empty());
  EXPECT_FALSE(run->state().workerOutcome);
}

}  // namespace foundation_worker_turn_test
}  // namespace trevix
