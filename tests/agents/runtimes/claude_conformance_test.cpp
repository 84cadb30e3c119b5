// The Claude client and the tool bridge against real peers, pinned by the committed lock file and
// installed into the build tree by the claude_cli_install test: the Claude command-line tool for
// what works without an account or a network, and the official MCP client library listing and
// calling the bridge's tools. The tool's home is a temporary folder and its outgoing traffic is
// pointed at a closed loopback port.

#include "agents/runtimes/agent_tool_bridge.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/claude/claude_rivu_client.h"
#include "agents/runtimes/model_catalog_conformance.h"
#include "base/clock.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::runTask;
using test::spinUntil;
using test::writeFile;

class ClaudeConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(folder / "status");
    std::string status;
    std::getline(in, status);
    ASSERT_FALSE(status.empty()) << "the Claude command-line tool was not set up: run the "
                                    "claude_cli_install test first (ctest does so on its own)";
    if (status != "installed") GTEST_SKIP() << "Claude command-line tool " << status;
    executable = (folder / "node_modules/@anthropic-ai/claude-code-linux-x64/claude").string();
    ClaudeRivuClientSettings settings;
    settings.clock = &clock;
    settings.processes = &processes;
    settings.executable = executable;
    settings.environment = environment();
    settings.temporaryFolder = home.path().string();
    settings.diagnostics = [this](const std::string& line) { diagnostics.push_back(line); };
    client = ClaudeRivuClient::create(std::move(settings));
  }

  void TearDown() override {
    if (client) runTask(client->dispose());
  }

  ProcessEnvironment environment() const {
    ProcessEnvironment variables = currentProcessEnvironment();
    variables["HOME"] = home.path().string();
    for (const char* proxy :
         {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
      variables[proxy] = "http://127.0.0.1:9";
    }
    variables.erase("NO_PROXY");
    variables.erase("no_proxy");
    variables.erase("ANTHROPIC_API_KEY");
    variables["DISABLE_AUTOUPDATER"] = "1";
    return variables;
  }

  template <typename T>
  T run(QCoro::Task<T> task) {
    return runTask(std::move(task), std::chrono::seconds(90));
  }

  // Runs `executable` with `arguments` to its end: its exit code and both outputs together.
  std::pair<int, std::string> runToEnd(const std::string& executable,
                                       std::vector<std::string> arguments) {
    RivuParentWatchedProcess::StartOptions options;
    options.environment = environment();
    ChildProcessHandle process =
        runTask(processes.start(executable, std::move(arguments), options));
    std::string output;
    const auto collect = [&output](const QByteArray& bytes) { output += bytes.toStdString(); };
    QObject::connect(process.get(), &ChildProcess::standardOutputRead, process.get(), collect);
    QObject::connect(process.get(), &ChildProcess::standardErrorRead, process.get(), collect);
    process->closeStandardInput();
    if (!spinUntil([&] { return process->isComplete(); }, std::chrono::seconds(60))) {
      return {-1, "did not end within 60 seconds"};
    }
    return {process->exitCode().value_or(-1), output};
  }

  // Points the client at the tool as run by an unprivileged user: the tool itself when this
  // test is one, else a wrapper that drops to "nobody", with the home and `worktree` handed over
  // to it. An empty answer when no such user can be made here, with the reason in `why`.
  std::optional<std::string> unprivilegedTool(const fs::path& worktree, std::string& why) {
    if (::geteuid() != 0) return executable;
    const fs::path setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) {
      why = "no unprivileged user can be made: /usr/bin/setpriv is missing";
      return std::nullopt;
    }
    constexpr uid_t kNobody = 65534;
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const auto handOver = [](const fs::path& root) {
      if (::lchown(root.c_str(), kNobody, kNobody) != 0) return false;
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
      }
      return true;
    };
    const fs::path toolHome = home / "nobody";
    fs::create_directories(toolHome);
    if (!handOver(toolHome) || !handOver(worktree)) {
      why = "no unprivileged user can be made: its folders cannot be handed over";
      return std::nullopt;
    }
    unprivilegedHome = toolHome;
    // The build tree may be closed to other users: a copy of the tool beside the home then.
    for (const fs::path& tool : {fs::path(executable), home / "claude"}) {
      if (tool != fs::path(executable) && !fs::exists(tool)) {
        std::error_code linked;
        fs::create_hard_link(executable, tool, linked);
        if (linked) fs::copy_file(executable, tool);
      }
      const fs::path wrapper = home / "claude-as-nobody";
      writeFile(wrapper, "#!/bin/sh\nexec " + setpriv.string() +
                             " --reuid=65534 --regid=65534 --clear-groups -- '" + tool.string() +
                             "' \"$@\"\n");
      fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
      const auto [code, output] = runToEnd(wrapper.string(), {"--version"});
      if (code == 0) return wrapper.string();
      why = "the unprivileged user cannot run the tool: " + output;
    }
    return std::nullopt;
  }

  const fs::path folder = TREVIX_CLAUDE_CLI_DIR;
  test::TempDir home;
  ManualClock clock;
  PsProcessTable table{clock};
  RivuParentWatchedProcess processes{clock, table};
  std::string executable;
  std::optional<fs::path> unprivilegedHome;
  std::vector<std::string> diagnostics;
  std::shared_ptr<ClaudeRivuClient> client;
};

TEST_F(ClaudeConformanceTest, TheToolPassesTheVersionGateOfAnIsolatedWorker) {
  run(client->initialize());
  EXPECT_TRUE(client->isConnected());
  const fs::path worktree = fs::canonical(home.path()) / "worktree";
  fs::create_directories(worktree);
  ASSERT_EQ(std::system(("git init -q '" + worktree.string() + "'").c_str()), 0);
  const std::string threadId = run(client->startThread(
      AgentThreadStart{.workingDirectory = worktree.string(), .sandbox = "workspace-write"}));
  EXPECT_TRUE(ClaudeRivuClient::isSessionIdentifier(threadId));
}

// The isolated worker's settings require the tool's operating-system sandbox, which it refuses to
// start without (bubblewrap and socat, from scripts/setup). Run as an unprivileged user, a real
// worker turn's command line gets past that check and stops at the missing sign-in.
TEST_F(ClaudeConformanceTest, AnIsolatedWorkerTurnGetsPastItsSandboxToTheSignIn) {
  const fs::path worktree = home / "worktree";
  fs::create_directories(worktree);
  ASSERT_EQ(std::system(("git init -q '" + worktree.string() + "'").c_str()), 0);
  std::string why;
  const std::optional<std::string> tool = unprivilegedTool(worktree, why);
  if (!tool) GTEST_SKIP() << why;
  ClaudeRivuClientSettings settings;
  settings.clock = &clock;
  settings.processes = &processes;
  settings.executable = *tool;
  ProcessEnvironment variables = environment();
  if (unprivilegedHome) variables["HOME"] = unprivilegedHome->string();
  settings.environment = variables;
  settings.temporaryFolder = home.path().string();
  auto worker = ClaudeRivuClient::create(std::move(settings));
  std::vector<AgentEvent> events;
  const StreamSubscription subscription =
      worker->events().listen([&events](const AgentEvent& e) { events.push_back(e); });

  // The best tier's fixed name is not in the tool's list: the model that runs is its family's.
  const std::string best(agent_vendor::kClaudeModels.best);
  const std::string threadId =
      run(worker->startThread(AgentThreadStart{.model = best,
                                               .reasoningEffort = "max",
                                               .workingDirectory = worktree.string(),
                                               .sandbox = "workspace-write"}));
  run(worker->startTurn(AgentTurnStart{
      .model = best, .prompt = "Say hello.", .reasoningEffort = "max", .threadId = threadId}));
  const auto completed = [&]() -> const AgentEvent* {
    for (const auto& e : events) {
      if (e.method == agent_event::kTurnCompleted) return &e;
    }
    return nullptr;
  };
  ASSERT_TRUE(spinUntil([&] { return completed() != nullptr; }, std::chrono::seconds(90)));
  const Value turn = completed()->params["turn"];
  const std::string error = turn.value("error", std::string());
  // The tool checks its sandbox's dependencies by starting its own bundled ripgrep; once, on a
  // heavily loaded machine, that start failed and it refused the sandbox. Nothing of ours is
  // involved, so that refusal skips rather than fails.
  if (error.find("dependencies are missing") != std::string::npos &&
      error.find("ripgrep") != std::string::npos) {
    run(worker->dispose());
    GTEST_SKIP() << "the tool could not start its own ripgrep for its sandbox check: " << error;
  }
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_NE(error.find("Not logged in"), std::string::npos) << error;
  EXPECT_EQ(error.find("sandbox"), std::string::npos) << error;
  const std::string model = turn.value("model", std::string());
  EXPECT_NE(model, best);
  EXPECT_EQ(AgentModelCatalog::familyOf(model), AgentModelCatalog::familyOf(best)) << model;
  run(worker->dispose());
}

TEST_F(ClaudeConformanceTest, AFullAccessTurnRefusedToRootSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tool refuses full access only to root";
  std::vector<AgentEvent> events;
  const StreamSubscription subscription =
      client->events().listen([&events](const AgentEvent& e) { events.push_back(e); });
  const std::string threadId = run(client->startThread(
      AgentThreadStart{.workingDirectory = home.path().string(), .sandbox = "danger-full-access"}));
  run(client->startTurn(AgentTurnStart{.prompt = "Say hello.", .threadId = threadId}));
  ASSERT_TRUE(spinUntil([&] { return !events.empty() && events.back().method == "turn/completed"; },
                        std::chrono::seconds(90)));
  const Value turn = events.back().params["turn"];
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_EQ(turn.value("error", std::string())
                .rfind("Claude Rivu refuses full access when it runs as root or through sudo.", 0),
            0u)
      << turn;
}

TEST_F(ClaudeConformanceTest, EveryModelAndEffortOurCatalogAsksForIsOneTheToolLists) {
  std::vector<RivuModelOption> options;
  for (const auto& model : run(client->listModels())) {
    options.push_back(RivuModelOption::fromMap(model));
  }
  test::expectCatalogFitsTheTool("claude", options, {});
}

TEST_F(ClaudeConformanceTest, ASignedOutToolReportsSignedOut) {
  // The real tool answers a signed-out "auth status" with exit code 1 and its JSON.
  EXPECT_EQ(run(client->probeStatus()), (AgentBackendStatus{"claude", true, false, {}}));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("auth status failed: exited with status 1"), std::string::npos);
}

TEST_F(ClaudeConformanceTest, TheMcpClientLibraryListsAndCallsBridgeTools) {
  const char* node = "/usr/bin/node";
  if (!fs::exists(node)) GTEST_SKIP() << "node is not installed";
  std::vector<std::pair<std::string, Value>> calls;
  AgentToolBridge bridge(
      clock,
      {AgentDynamicTool{
          "lookup", "Looks a key up.",
          Value{{"type", "object"}, {"properties", {{"key", {{"type", "string"}}}}}}}},
      [&calls](std::string name,
               std::optional<Value> arguments) -> QCoro::Task<AgentDynamicToolResult> {
        calls.emplace_back(name, arguments.value_or(Value()));
        co_return AgentDynamicToolResult{true, "found"};
      });
  const std::string configuration = bridge.start();
  RivuParentWatchedProcess::StartOptions options;
  options.environment = environment();
  options.workingDirectory = folder.string();
  ChildProcessHandle process = runTask(processes.start(
      node, {(folder / "mcp_client.mjs").string(), configuration, "lookup", "{\"key\":\"k\"}"},
      options));
  std::string output;
  QObject::connect(process.get(), &ChildProcess::standardOutputRead, process.get(),
                   [&output](const QByteArray& bytes) { output += bytes.toStdString(); });
  process->closeStandardInput();
  ASSERT_TRUE(spinUntil([&] { return process->isComplete(); }, std::chrono::seconds(60)));
  const Value answer = parseJson(output);
  ASSERT_FALSE(answer.contains("error")) << answer;
  ASSERT_EQ(answer["tools"].size(), 1u);
  EXPECT_EQ(answer["tools"][0]["name"], "lookup");
  EXPECT_EQ(answer["call"]["content"][0]["text"], "found");
  EXPECT_EQ(answer["call"].value("isError", Value(false)), false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, (Value{{"key", "k"}}));
}

}  // namespace
}  // namespace trevix
