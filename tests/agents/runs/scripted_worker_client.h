/*
 * Plays the provider's side of a worker conversation in memory, with no process behind it. A
 * started thread leaves its whole request in `threads`, and a later turn takes the tool handler
 * from there, calls it as the provider would and then emits the turn's events to the listeners of
 * the stub base. A test sets the public fields before the turn begins, since `startTurn` reads
 * them as it runs, and looks at the recorded requests and tool answers afterwards. A turn needs an
 * earlier `startThread` on the same client, because resuming records only the id.
 */
#pragma once

// A scripted agent client for the worker's tests: it records the threads and turns it is asked
// for and answers each turn from its script, on the test's event loop.

#include "agents/runtimes/agent_exceptions.h"
#include "agents/support/stub_agent_client.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_managed_paths.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

// An agent whose turns call the finish tool (unless told to declare nothing) and then complete
// with a final message.
class ScriptedWorkerClient final : public StubAgentClient {
 public:
  QCoro::Task<void> resumeThread(AgentThreadResume request) override {
    resumed.push_back(request.threadId);
    co_return;
  }
  QCoro::Task<void> interruptTurn(std::string threadId) override {
    interrupted.push_back(threadId);
    co_return;
  }
  QCoro::Task<void> setThreadName(std::string name, std::string) override {
    names.push_back(name);
    co_return;
  }

  QCoro::Task<std::string> startThread(AgentThreadStart request) override {
    threads.push_back(request);
    // Counted after the push, so the first thread is "thread-1".
    co_return "thread-" + std::to_string(threads.size());
  }
  QCoro::Task<void> startTurn(AgentTurnStart request) override {
    // Recorded before the scripted failures, so refused attempts count too: with
    // `connectionLosses` at 2, the third attempt is the first to get through and `turns` then
    // holds three requests.
    turns.push_back(request);
    if (connectionLosses > 0) {
      --connectionLosses;
      throw AgentConnectionException("the app-server exited");
    }
    // Cleared before the throw, so the next attempt passes. Connection losses are used up first;
    // with both set, this one waits for them.
    if (forgetThreadOnce) {
      forgetThreadOnce = false;
      throw AgentThreadNotFoundException(request.threadId, "no rollout found");
    }
    request.assertAuthority();  // as the client does before the provider starts the turn
    // Runs once authority is confirmed, but before the finish tool is called or any event goes
    // out.
    if (duringTurn) duringTurn(request);
    // The latest started thread supplies the handler, whichever thread id the request names.
    const AgentThreadStart& thread = threads.back();
    // Null arguments make a turn that declares nothing: no tool call, and `toolResults` stays as
    // it was.
    if (finishArguments.is_null()) {
      emitTurn(request.threadId);
      co_return;
    }
    QCoro::Task<AgentDynamicToolResult> calling =
        thread.toolHandler("trevix_finish_work", finishArguments);
    // The tool's answer is awaited before any turn event, so listeners see the turn complete only
    // after the declaration was handled; if the handler throws, no events follow.
    toolResults.push_back(co_await std::move(calling));
    emitTurn(request.threadId);
  }
  void emitTurn(const std::string& threadId) {
    emit("turn/started", Value{{"threadId", threadId}, {"turn", {{"id", "turn-1"}}}});
    emit("item/completed", Value{{"threadId", threadId},
                                 {"turnId", "turn-1"},
                                 {"item",
                                  {{"type", "agentMessage"},
                                   {"id", "m1"},
                                   {"phase", "final_answer"},
                                   {"text", "Implemented."}}}});
    // The status and the error are set independently; the "error" key is left out unless a test
    // gives one.
    Value turn{{"id", "turn-1"}, {"status", turnStatus}};
    if (turnError) turn["error"] = *turnError;
    emit("turn/completed", Value{{"threadId", threadId}, {"turn", std::move(turn)}});
  }

  Value finishArguments = Value{{"state", "ready"},
                                {"summary", "The parser is fixed."},
                                {"remainingRequirements", Value::array()}};
  std::vector<AgentThreadStart> threads;
  std::vector<AgentTurnStart> turns;
  std::vector<AgentDynamicToolResult> toolResults;
  std::vector<std::string> interrupted;
  std::vector<std::string> names;
  bool forgetThreadOnce = false;
  int connectionLosses = 0;
  std::string turnStatus = "completed";
  std::optional<std::string> turnError;
  std::vector<std::string> resumed;
  std::function<void(const AgentTurnStart&)> duringTurn;

 private:
  // Hides the base's one-argument `emit`, hence the qualified call inside.
  void emit(const char* method, Value params) {
    StubAgentClient::emit(AgentEvent{method, std::move(params)});
  }
};

// The descriptor of a code-host repository whose managed folders lie under `root`.
inline RivuRepositoryMaterializationDescriptor workerTestDescriptor(
    const std::filesystem::path& root) {
  // Only the folders depend on `root`; branch, address and repository id are fixed, so two
  // descriptors made from different roots differ by location alone.
  return RivuRepositoryMaterializationDescriptor::create(
      "main", "https://github.com/octo/widgets.git", "repo-1", false,
      RivuWorkspaceRootDescriptor::fromManagedPaths(
          RivuManagedPaths{(root / "support").string(), (root / "cache").string(),
                           (root / "runtime").string()},
          "workspace"));
}

}  // namespace trevix::test
