// The Codex client against the real command-line tool, pinned by the committed lock file and
// installed into the build tree by the codex_cli_install test. Only what works without an account
// or a network is exercised. The tool's home is a temporary folder, and its outgoing traffic is
// pointed at a closed loopback port.

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/runtimes/model_catalog_conformance.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "base/clock.h"
#include "base/text.h"
#include "models/rivu_model_option.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trevix {
namespace {

using test::runTask;
using test::spinUntil;

// Builds a new client and a new home folder for each test, then drives the client through blocking
// calls and checks what came back. Requests go out through run, which waits for the client's task
// to finish, while notifications arrive separately through the subscription and pile up in events.
// Tests that depend on a notification therefore spin until findEvent sees it. SetUp either leaves
// a usable client behind or stops the test before its body, so the bodies use the client without
// checking it.
class CodexConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path folder = TREVIX_CODEX_CLI_DIR;
    std::ifstream in(folder / "status");
    std::string status;
    std::getline(in, status);
    // A missing or unreadable status file also leaves the string empty, so this one check covers
    // both that and an empty file.
    ASSERT_FALSE(status.empty()) << "the Codex command-line tool was not set up: run the "
                                    "codex_cli_install test first (ctest does so on its own)";
    // Any word other than "installed" skips the test and becomes part of the skip message.
    if (status != "installed") GTEST_SKIP() << "Codex command-line tool " << status;
    executable = (folder / "node_modules" / ".bin" / "codex").string();
    // The tool refuses to start with a home folder that does not exist.
    std::filesystem::create_directories(home / ".codex");

    CodexAppServerClientSettings settings;
    settings.clock = &clock;
    settings.processes = &processes;
    settings.executable = executable;
    settings.remoteServerUrl = "";
    settings.diagnostics = [this](const std::string& line) { diagnostics.push_back(line); };
    settings.environment = environment();
    client = CodexAppServerClient::create(std::move(settings));
    // Listening starts before a test sends its first request, so notifications caused by that
    // request are recorded.
    subscription = client->events().listen([this](const AgentEvent& e) { events.push_back(e); });
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed or skipped, and in those cases the client
    // was never created and is still null.
    if (client) runTask(client->dispose());
  }

  // Starts from the inherited environment, so variables such as PATH survive, and overrides only
  // what would tie the tool to the user's own home or network. SetUp and the version test both use
  // it.
  ProcessEnvironment environment() const {
    ProcessEnvironment variables = currentProcessEnvironment();
    variables["HOME"] = home.path().string();
    variables["CODEX_HOME"] = (home / ".codex").string();
    // Both spellings are set because programs differ in which one they read.
    for (const char* proxy :
         {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
      variables[proxy] = "http://127.0.0.1:9";
    }
    // An inherited exemption list could let some hosts bypass the closed proxy port and reach the
    // network.
    variables.erase("NO_PROXY");
    variables.erase("no_proxy");
    return variables;
  }

  // Allows a request 60 seconds; the task is moved in, so it can be awaited only once.
  template <typename T>
  T run(QCoro::Task<T> task) {
    return runTask(std::move(task), std::chrono::seconds(60));
  }

  // Returns the oldest match, or null if there is none. The pointer refers into events, which may
  // reallocate when another notification is appended, so look the event up again after anything
  // that lets new ones arrive. An event without a threadId reads as an empty string and does not
  // match a real thread.
  const AgentEvent* findEvent(const std::string& method, const std::string& threadId) const {
    for (const auto& e : events) {
      if (e.method == method && e.params.value("threadId", std::string()) == threadId) return &e;
    }
    return nullptr;
  }

  AgentThreadStart threadRequest() const {
    AgentThreadStart request;
    request.developerInstructions = "Answer in one word.";
    request.model = std::string(agent_vendor::kCodexModels.normal);
    request.reasoningEffort = "low";
    request.workingDirectory = work.path().string();
    request.sandbox = "read-only";
    return request;
  }

  test::TempDir home;
  test::TempDir work;
  // Members are built in declaration order and destroyed in reverse. The clock comes first because
  // the table and the process starter are constructed from it, and all three outlive the client,
  // whose settings point at the clock and the starter.
  ManualClock clock;
  PsProcessTable table{clock};
  RivuParentWatchedProcess processes{clock, table};
  std::string executable;
  std::vector<std::string> diagnostics;
  std::shared_ptr<CodexAppServerClient> client;
  std::vector<AgentEvent> events;
  // Declared last so that it is destroyed first, before the events vector its callback writes to.
  StreamSubscription subscription;
};

TEST_F(CodexConformanceTest, TheToolReportsItsVersion) {
  RivuParentWatchedProcess::StartOptions options;
  options.environment = environment();
  std::vector<std::string> arguments{"--version"};
  ChildProcessHandle process = runTask(processes.start(executable, arguments, options));
  std::string output;
  // Output can come in several pieces, so they are joined and matched only after the process has
  // completed.
  QObject::connect(process.get(), &ChildProcess::standardOutputRead, process.get(),
                   [&output](const QByteArray& bytes) { output += bytes.toStdString(); });
  // Ends the tool's input, so it cannot sit waiting for more.
  process->closeStandardInput();
  ASSERT_TRUE(spinUntil([&] { return process->isComplete(); }, std::chrono::seconds(30)));
  EXPECT_EQ(process->exitCode(), 0);
  // Anchored only at the start: "codex-cli 1.2.3" and "codex-cli 1.2.3-beta" both match, while
  // "codex-cli 1.2" does not.
  EXPECT_TRUE(text::Regex(R"(^codex-cli \d+\.\d+\.\d+)").search(output)) << output;
}

TEST_F(CodexConformanceTest, TheHandshakeAndTheModelCatalogWorkWithoutAnAccount) {
  run(client->initialize());
  EXPECT_TRUE(client->isConnected());
  // Without this check, a client that had switched to its fallback could go unnoticed.
  EXPECT_FALSE(client->isExecFallbackActive());
  EXPECT_TRUE(run(client->probeStatus()).isReady());

  const std::vector<Value> models = run(client->listModels());
  ASSERT_FALSE(models.empty());
  std::vector<RivuModelOption> options;
  for (const auto& model : models) options.push_back(RivuModelOption::fromMap(model));
  const std::vector<std::string> catalog = TicketWorkCatalog::modelsFor(options);
  // Equal sizes mean that turning the options into catalog names dropped none of them.
  EXPECT_EQ(catalog.size(), options.size());
  // The vendor names our tiers ask for are ones the tool offers.
  for (const auto name : {agent_vendor::kCodexModels.best, agent_vendor::kCodexModels.normal,
                          agent_vendor::kCodexModels.simple}) {
    // The name must come back unchanged, so a tier name that gets mapped to another model fails
    // here.
    EXPECT_EQ(TicketWorkCatalog::catalogModelId(name, options), name);
    EXPECT_NE(std::find(catalog.begin(), catalog.end(), name), catalog.end()) << name;
  }
  for (const auto& option : options) {
    EXPECT_TRUE(TicketWorkCatalog::offersAssignment({option.id, "high"}, "codex", options))
        << option.id;
  }
  EXPECT_TRUE(diagnostics.empty());
}

TEST_F(CodexConformanceTest, EveryModelAndEffortOurCatalogAsksForIsOneTheToolLists) {
  std::vector<RivuModelOption> options;
  // No explicit initialize comes first, so this also relies on listModels working on a client that
  // has just been created.
  for (const auto& model : run(client->listModels())) {
    options.push_back(RivuModelOption::fromMap(model));
  }
  test::expectCatalogFitsTheTool("codex", options,
                                 {std::string(agent_vendor::kCodexCollaborationFallbackModel)});
}

TEST_F(CodexConformanceTest, AThreadStartsAndAMissingOneIsReportedAsGone) {
  const std::string threadId = run(client->startThread(threadRequest()));
  EXPECT_FALSE(threadId.empty());
  run(client->setThreadName("Trevix Rivu project conversation", threadId));
  // A thread that has been started and named but given no turn has no active turn.
  EXPECT_FALSE(run(client->activeTurnId(threadId)).has_value());

  AgentThreadResume resume;
  // Has the shape of a real identifier, and the home folder is new, so the lookup fails because
  // the thread is absent and not because the text is malformed.
  resume.threadId = "01a00000-0000-7000-8000-000000000000";
  resume.workingDirectory = work.path().string();
  resume.sandbox = "read-only";
  EXPECT_THROW(run(client->resumeThread(resume)), AgentThreadNotFoundException);
  // A missing thread is an ordinary answer from the tool and must not push the client into its
  // fallback.
  EXPECT_FALSE(client->isExecFallbackActive());
}

// Offline, the tool accepts the turn and then reports every failed attempt to reach its service
// as an "error" notification of the turn; the client passes them on and can interrupt the turn.
TEST_F(CodexConformanceTest, ATurnThatNeedsTheNetworkFailsVisiblyAndCanBeInterrupted) {
  const std::string threadId = run(client->startThread(threadRequest()));
  AgentTurnStart turn;
  turn.threadId = threadId;
  turn.prompt = "Say hello.";
  turn.developerInstructions = "Answer in one word.";
  run(client->startTurn(std::move(turn)));
  // Read before waiting for the error, so the identifier is there to compare with the one the
  // notification carries.
  const auto turnId = run(client->activeTurnId(threadId));
  ASSERT_TRUE(turnId.has_value());

  // Must be an assertion that stops the test, since the result of the next lookup is dereferenced.
  ASSERT_TRUE(
      spinUntil([&] { return findEvent("error", threadId) != nullptr; }, std::chrono::seconds(60)));
  const AgentEvent* failure = findEvent("error", threadId);
  EXPECT_EQ(failure->params.value("turnId", std::string()), *turnId);
  EXPECT_FALSE(failure->params["error"].value("message", std::string()).empty());
  EXPECT_NE(findEvent("turn/started", threadId), nullptr);

  // Interrupting comes after the first error has been seen, and the status below then has to be
  // "interrupted", which tells this ending apart from a turn that gave up by itself.
  run(client->interruptTurn(threadId));
  ASSERT_TRUE(spinUntil([&] { return findEvent("turn/completed", threadId) != nullptr; },
                        std::chrono::seconds(30)));
  EXPECT_EQ(findEvent("turn/completed", threadId)->params["turn"]["status"], "interrupted");
  // The record says which model ran.
  EXPECT_EQ(findEvent("turn/completed", threadId)->params["turn"]["model"],
            std::string(agent_vendor::kCodexModels.normal));
  // Once the turn has completed, the client must no longer report it as active.
  EXPECT_FALSE(run(client->activeTurnId(threadId)).has_value());
}

TEST_F(CodexConformanceTest, RateLimitsNeedAnAccount) {
  // The call is wrapped in a lambda so that the matcher can run it and catch the exception. The
  // wildcard accepts any code, leaving the exception type and the message text as the actual
  // check.
  EXPECT_THAT([&] { run(client->readAccountRateLimits()); },
              test::ThrowsCode<AgentStateError>(::testing::_,
                                                ::testing::HasSubstr("authentication required")));
}

}  // namespace
}  // namespace trevix
