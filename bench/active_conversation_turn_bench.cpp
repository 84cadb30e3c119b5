// From a claimed conversation turn to its provider turn started, on a repository of FILES files
// whose managed main lane is already there, by step: source preparation (the lane found and
// checked, the project folder resolved), thread resolution (the provider thread resumed or
// started, the context loaded), and the turn's start (the prompt built and accepted by the
// provider). The provider is the Codex stand-in, one app-server process shared by every round
// as the host's client is; the backend is an in-process stub that answers at once, so the
// figures are the host's own. Each round is measured with a thread to resume and without.
// Goal: the whole road within 1 s warm. A timed program, not a test.
//
// Release, 10,000 files, 7 rounds, pinned to cores 1-7 under a load of 13 to 16: new thread
// 13.5 ms (preparation 7.9, thread 3.9, turn start 2.6), resumed thread 18.9 ms (6.5, 3.9,
// 5.2); the first round, which starts the app-server, 64 ms.
//
//   trevix_active_conversation_turn_bench [--rounds N] [FILES]   (default: 10000 files, 7 rounds)

#include "agents/host/conversation/foundation_active_conversation_turn.h"
#include "bench_support.h"

#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "agents/support/unscripted_conversation_gateway.h"
#include "agents/turns/conversation_tool_fakes.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/value.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

// Answers every call the road makes at once; what a turn publishes is dropped.
class InstantTurnGateway final : public test::UnscriptedProjectConversationGateway {
 public:
  // An empty history, returned without suspending, so loading the context adds no backend time to
  // the thread step.
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadContextMessages(
      std::optional<std::int64_t>, RivuProjectConversationTurnLease, int) const override {
    co_return std::vector<RivuProjectConversationMessage>{};
  }
  QCoro::Task<RivuProjectConversationMessage> completeTurn(
      RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
      RivuConversationTurnCompletion) const override {
    co_return RivuProjectConversationMessage{};
  }
  // The reason is printed because measure() itself only reports that a turn did not get through. A
  // failure without a message prints as an empty one.
  QCoro::Task<void> failTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                             RivuConversationTurnFailure failure) const override {
    std::fprintf(stderr, "turn failed: %s\n", failure.failureMessage.value_or("").c_str());
    co_return;
  }
  QCoro::Task<void> publishAssistantMessages(std::string, RivuHostLaunchIdentity,
                                             std::vector<RivuAssistantMessage>,
                                             std::optional<std::string>,
                                             std::optional<RivuProjectConversationTurnLease>,
                                             std::optional<RivuRunLease>) const override {
    co_return;
  }
  QCoro::Task<void> streamTurn(RivuHostLaunchIdentity, RivuProjectConversationTurnLease,
                               RivuConversationTurnPublication) const override {
    co_return;
  }
};

void waitForTurn(const Future<void>& run) {
  QEventLoop loop;
  while (!run.isDone()) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Lists, for each request method, the actions that answer it. Starting and resuming give the same
// thread id, th-1, so the one turn/start rule, whose notifications name th-1, serves both kinds of
// round. That rule holds a whole turn: the result, then started, one final answer and completed,
// so a run can finish without further input.
Value benchScenario() {
  // Wraps a notification as a "send" action, in contrast to the "result" actions that answer the
  // request itself.
  const auto notify = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  return Value{
      {"appServer",
       {{"rules",
         Value::array(
             {Value{{"method", "initialize"},
                    {"actions", Value::array({Value{{"result", {{"userAgent", "bench"}}}}})}},
              Value{{"method", "thread/start"},
                    {"actions",
                     Value::array({Value{{"result", {{"thread", {{"id", "th-1"}}}}}}})}},
              Value{{"method", "thread/resume"},
                    {"actions",
                     Value::array({Value{{"result", {{"thread", {{"id", "th-1"}}}}}}})}},
              Value{{"method", "turn/start"},
                    {"actions",
                     Value::array(
                         {Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                          notify("turn/started",
                                 Value{{"threadId", "th-1"}, {"turn", {{"id", "turn-1"}}}}),
                          notify("item/completed",
                                 Value{{"threadId", "th-1"},
                                       {"turnId", "turn-1"},
                                       {"item",
                                        {{"type", "agentMessage"},
                                         {"id", "a1"},
                                         {"phase", "final_answer"},
                                         {"text", "Answered."}}}}),
                          notify("turn/completed",
                                 Value{{"threadId", "th-1"},
                                       {"turn", {{"id", "turn-1"},
                                                 {"status", "completed"}}}})})}}})}}}};
}

// Milliseconds for three steps that follow on from one another. Each begins where the one before
// ended, so total() is the time from the start of preparation to the provider turn's start.
struct TurnSteps {
  double preparation = 0;
  double thread = 0;
  double turnStart = 0;
  double total() const { return preparation + thread + turnStart; }
};

int runActiveTurnBench(int rounds, int files) {
  // Declared first and so destroyed last, after the client, the storage and the other objects that
  // work with paths below it.
  const bench::TemporaryRoot temporary("active-turn");
  const fs::path& root = temporary.path();
  for (const auto& [name, folder] :
       {std::pair<const char*, const char*>{"HOME", "home"},
        {"TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", "support"},
        {"TREVIX_RIVU_CACHE_DIRECTORY", "cache"},
        {"TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", "runtime"}}) {
    // These have to be set before the storage resolves its folders and before
    // currentProcessEnvironment() is read further down, so that this process and the app-server
    // both use the temporary folders. The last argument replaces values already set.
    fs::create_directories(root / folder);
    ::setenv(name, (root / folder).c_str(), 1);
  }
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before the app-server starts and needs it.
    std::ofstream(root / "scenario.json") << toJson(benchScenario());
  }

  // The clock and the process objects are handed on by reference or pointer, to the client among
  // others, so they are declared ahead of their users and outlive them.
  SystemClock clock;
  DebugLog log(clock, std::make_shared<MemoryLogSink>());
  PsProcessTable processTable(clock);
  RivuParentWatchedProcess processes(clock, processTable);
  auto runner = std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  auto storage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>();
  const RivuHostLaunchIdentity identity("bench-host", "bench-session", "bench-proof");

  // The lane, as materialisation leaves it.
  RivuWorkspaceRootDescriptor workspace(RivuWorkspaceRootDescriptor::Fields{});
  {
    // The organization and repository ids are those of the leases in measure(). If they differed,
    // the lane filled below would not be the one the turns look for.
    Future<RivuWorkspaceRootDescriptor> resolving =
        toFuture(storage->resolveWorkspaceDescriptor(identity, "org", "repo"));
    // Polls without sleeping, so it also notices a future that completes without an event to wake
    // the loop.
    QEventLoop loop;
    while (!resolving.isDone()) loop.processEvents(QEventLoop::AllEvents);
    workspace = resolving.result();
  }
  const fs::path lane = fs::path(workspace.repositoriesDirectory()) / "repo" / "lanes" / "main";
  fs::create_directories(lane);
  bench::git(lane, "init --quiet --initial-branch=main");
  for (int i = 0; i < files; ++i) {
    // Spreads the files over at most 100 folders: file 123 becomes src23/f123, and 10,000 files
    // make 100 in each folder. Each file's text holds its own number, so Git stores a separate
    // object for each one.
    const fs::path file = lane / ("src" + std::to_string(i % 100)) / ("f" + std::to_string(i));
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "line " << i << '\n';
  }
  bench::git(lane, "add --all");
  // The author is given on the command line because HOME now points to a new, empty folder, where
  // Git finds no personal settings. Committing leaves the lane with a valid HEAD and no pending
  // changes.
  bench::git(lane, "-c user.name=bench -c user.email=bench@example.com commit --quiet -m files");

  CodexAppServerClientSettings settings;
  settings.clock = &clock;
  settings.processes = &processes;
  settings.executable = TREVIX_CODEX_STAND_IN;
  settings.remoteServerUrl = "";
  ProcessEnvironment variables = currentProcessEnvironment();
  // Set only in the copy meant for the app-server, not in this process's own environment.
  variables["TREVIX_CODEX_STAND_IN_SCENARIO"] = (root / "scenario.json").string();
  settings.environment = variables;
  settings.temporaryFolder = root.string();
  // Created once, outside measure(), so that only the first turn pays for starting the app-server.
  const std::shared_ptr<CodexAppServerClient> client =
      CodexAppServerClient::create(std::move(settings));
  const auto gateway = std::make_shared<InstantTurnGateway>();
  // The tools are offered, never called: a foundation gateway that reads nothing.
  const std::shared_ptr<RivuFoundationGateway> noFoundation =
      std::make_shared<test::FakeToolFoundation>();
  const auto attachments = std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  const auto orchestrator = std::make_shared<RivuGitRepositoryOrchestrator>(
      *runner, clock, RivuRepositoryIntegrationLock());

  // Resolves symbolic links in the path, for the stored binding's repoPath. canonical() fails on a
  // path that does not exist, so the lane has to be made first.
  const std::string projectDirectory = fs::canonical(lane).string();
  // Gives each turn its own message id across all calls of measure(). With 7 rounds the cold turn
  // is m-1, the new-thread turns are m-2 to m-8 and the resumed ones m-9 to m-15.
  int message = 0;
  // Runs one complete turn and returns its step times. Client, repository and gateway are shared
  // between calls; the lease, the context cache and the turn are made anew.
  const auto measure = [&](bool resume) {
    RivuProjectConversationTurnLease lease;
    lease.organizationId = "org";
    lease.projectId = "project";
    lease.repositoryId = "repo";
    lease.pathInRepository = ".";
    lease.conversationId = "main";
    lease.messageId = "m-" + std::to_string(++message);
    lease.messageBody = "How is the source laid out?";
    lease.provider = "codex";
    lease.workTier = "normal";
    lease.reasoningLevel = "medium";
    lease.hostId = "bench-host";
    lease.sessionId = "bench-session";
    lease.leaseToken = "token";
    lease.messageConversationSequence = 1;
    std::optional<FoundationConversationThreadBinding> stored;
    // The binding names the thread id the scenario answers with, the lease's provider and the
    // lane's own path. Without it the setup gets an empty optional, and the turn has no thread to
    // resume.
    if (resume) {
      stored = FoundationConversationThreadBinding{.provider = "codex",
                                                   .threadId = "th-1",
                                                   .repoPath = projectDirectory,
                                                   .contextVersion = 3};
    }
    // The context cache is new for each turn, so no round gains from context that an earlier one
    // loaded.
    FoundationActiveConversationTurnSetup setup{
        .source = {.repositoryAttachments = attachments,
                   .workspaceStorage = storage,
                   .orchestrator = orchestrator,
                   .runner = runner,
                   .foundation = noFoundation},
        .client = client,
        .contextCache = std::make_shared<FoundationConversationContextCache>(noFoundation),
        .foundation = noFoundation,
        .conversations = gateway,
        .identity = identity,
        .lease = lease,
        .storedBinding = stored};
    const auto turn = FoundationActiveConversationTurn::create(std::move(setup), clock, log);
    // Empty until the step is reached, which lets the check after the run tell a step that never
    // happened from a fast one.
    std::optional<BenchClock::time_point> prepared;
    std::optional<BenchClock::time_point> threadReady;
    std::optional<BenchClock::time_point> turnStarted;
    // Both signals are hooked up before the turn is set going, so neither can pass without its
    // time being taken.
    turn->thread().threadReadySignal().whenDone([&threadReady] { threadReady = BenchClock::now(); });
    turn->thread().providerTurnReadySignal().whenDone([&turnStarted] { turnStarted = BenchClock::now(); });
    // Taken after the turn is created, so filling the lease and building the setup do not count as
    // preparation.
    const auto start = BenchClock::now();
    // Asked for ahead of turn->start() so that the end of preparation can be timed by itself.
    turn->thread().prepareTurn().whenDone([&prepared] { prepared = BenchClock::now(); });
    const Future<void> run = turn->start();
    // Waits for the whole run, though the last measured moment is the provider turn's start. The
    // shared client is then done with this turn before the next begins, and the callbacks above
    // still find their local variables.
    waitForTurn(run);
    // The three times are dereferenced below, so each must be present. A turn that has not
    // finished is rejected too, even with all its times taken.
    if (!prepared || !threadReady || !turnStarted || !turn->end().finished()) {
      std::fprintf(stderr, "the turn did not reach its provider turn\n");
      std::exit(1);
    }
    const auto ms = [](auto from, auto to) {
      return std::chrono::duration<double, std::milli>(to - from).count();
    };
    // Neighbouring spans share a time point. With preparation done at 7.9 ms, the thread ready at
    // 11.8 and the turn started at 14.4, the steps are 7.9, 3.9 and 2.6 ms.
    return TurnSteps{.preparation = ms(start, *prepared),
                     .thread = ms(*prepared, *threadReady),
                     .turnStart = ms(*threadReady, *turnStarted)};
  };

  // Kept out of the medians and printed separately. The default 7 rounds therefore run 15 turns:
  // this one, 7 with a new thread and 7 resumed.
  const TurnSteps cold = measure(false);
  std::printf("files %d, rounds %d (the first, cold: %.1f ms, app-server started)\n", files,
              rounds, cold.total());
  for (const bool resume : {false, true}) {
    std::vector<double> preparation, thread, turnStart, total;
    for (int round = 0; round < rounds; ++round) {
      const TurnSteps steps = measure(resume);
      preparation.push_back(steps.preparation);
      thread.push_back(steps.thread);
      turnStart.push_back(steps.turnStart);
      // Totals are collected per round, and their median need not equal the sum of the step
      // medians. In the figures at the top, 7.9, 3.9 and 2.6 add up to 14.4, while the new-thread
      // total is 13.5.
      total.push_back(steps.total());
    }
    // The goal is checked against the unrounded median: exactly 1000 is met, while 1000.04 prints
    // as 1000.0 and is missed.
    std::printf(
        "%-14s preparation %7.1f ms  thread %7.1f ms  turn start %7.1f ms  total %7.1f ms  "
        "(goal 1000 ms: %s)\n",
        resume ? "resumed thread" : "new thread", bench::median(preparation), bench::median(thread),
        bench::median(turnStart), bench::median(total), bench::median(total) <= 1000 ? "met" : "missed");
  }
  {
    // Waited for here, while the clock, the process objects and the event loop that the client
    // relies on still exist.
    Future<void> disposing = toFuture(client->dispose());
    QEventLoop loop;
    while (!disposing.isDone()) loop.processEvents(QEventLoop::AllEvents);
  }
  // Git may still tidy the lane's objects in the background: what it holds is left behind.
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  // The work runs inside the callback because its event loops and child processes need the
  // QCoreApplication named here.
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_active_conversation_turn_bench", {}, [](auto arguments) {
        return trevix::runActiveTurnBench(arguments.rounds, arguments.files);
      });
}
