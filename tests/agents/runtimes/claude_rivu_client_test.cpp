#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/claude_test_fixture.h"
#include "agents/runtimes/provider_account_key.h"
#include "base/error.h"
#include "platform/process_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace trevix {
namespace {

using test::ClaudeClientTest;
using test::concat;
using test::resultLine;
using test::spinUntil;
using test::textTurnLines;
using test::writeFile;

// ---- command lines ----------------------------------------------------------------------------

struct ArgumentCase {
  // Also becomes the suffix of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  ClaudeSession session;
  bool bridge;
  // Picks between "--session-id", which creates the session, and "--resume", which continues it.
  bool resume;
  std::vector<std::string> expected;
};

class ClaudeTurnArgumentsTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ClaudeTurnArgumentsTest, BuildsTheCommandLineForTheSandbox) {
  const auto& c = GetParam();
  const std::optional<std::string> bridge =
      c.bridge ? std::optional<std::string>("{\"mcpServers\":{}}") : std::nullopt;
  EXPECT_EQ(ClaudeRivuClient::turnArguments(c.session, bridge, c.resume), c.expected);
}

// The whole vector is compared, so the order of the flags counts too. Read-only also runs with
// "bypassPermissions"; what holds it back is the list of disallowed tools. Workspace-write instead
// names the tools it allows, loads no setting sources, and has the fast mode merged into its
// sandbox settings. Only "priority" turns fast mode on: "flex" and an unset tier both give false.
// Blank developer instructions add no flag, and others are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Sandboxes, ClaudeTurnArgumentsTest,
    ::testing::Values(
        ArgumentCase{"full_access_fast",
                     {.threadId = "s",
                      .model = "opus",
                      .effort = "high",
                      .developerInstructions = "  ",
                      .sandbox = "danger-full-access",
                      .serviceTier = "priority"},
                     true,
                     false,
                     {"-p", "--output-format", "stream-json", "--verbose",
                      "--include-partial-messages", "--permission-mode", "bypassPermissions",
                      "--settings", "{\"fastMode\":true}", "--mcp-config", "{\"mcpServers\":{}}",
                      "--session-id", "s", "--model", "opus", "--effort", "high"}},
        ArgumentCase{
            "read_only_resumed",
            {.threadId = "s",
             .developerInstructions = " Be brief. ",
             .sandbox = "read-only",
             .serviceTier = "flex"},
            false,
            true,
            {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
             "--permission-mode", "bypassPermissions", "--settings", "{\"fastMode\":false}",
             "--disallowedTools", "Bash,Edit,Write,NotebookEdit,Agent,Task,SendMessage", "--resume",
             "s", "--append-system-prompt", "Be brief."}},
        ArgumentCase{"workspace_write",
                     {.threadId = "s",
                      .sandboxSettings = "{\"sandbox\":{\"enabled\":true}}",
                      .sandbox = "workspace-write"},
                     true,
                     true,
                     {"-p",
                      "--output-format",
                      "stream-json",
                      "--verbose",
                      "--include-partial-messages",
                      "--permission-mode",
                      "acceptEdits",
                      "--settings",
                      "{\"sandbox\":{\"enabled\":true},\"fastMode\":false}",
                      "--setting-sources",
                      "",
                      "--strict-mcp-config",
                      "--mcp-config",
                      "{\"mcpServers\":{}}",
                      "--tools",
                      "Bash,Read,Edit,Write,Glob,Grep,WebSearch,WebFetch",
                      "--no-chrome",
                      "--disallowedTools",
                      "Agent,Task,SendMessage",
                      "--mcp-config",
                      "{\"mcpServers\":{}}",
                      "--resume",
                      "s"}}),
    [](const auto& test) { return std::string(test.param.name); });

// Without settings for its sandbox an isolated session gets no command line at all. The call
// throws rather than falling back to a run with fewer limits.
TEST(ClaudeTurnArguments, AWorkspaceWriteSessionNeedsSandboxSettings) {
  const ClaudeSession session{.threadId = "s", .sandbox = "workspace-write"};
  try {
    ClaudeRivuClient::turnArguments(session, std::nullopt, false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "Claude cannot run an isolated Worker without worktree sandbox settings.");
  }
}

TEST(ClaudeSessionIds, MintedIdsAreVersionFourUuids) {
  const std::string id = ClaudeRivuClient::mintSessionId();
  EXPECT_TRUE(ClaudeRivuClient::isSessionIdentifier(id));
  // In the 8-4-4-4-12 layout index 14 is the version digit (8+1+4+1), and index 19 is the variant
  // digit, which must be 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // Surrounding spaces and either letter case are accepted, but a path in front is not. That
  // matters because the identifier also names the transcript file that a resume looks for.
  EXPECT_TRUE(ClaudeRivuClient::isSessionIdentifier(" 0A1B2C3D-0000-4000-8000-ABCDEFabcdef "));
  EXPECT_FALSE(ClaudeRivuClient::isSessionIdentifier("not-a-session"));
  EXPECT_FALSE(ClaudeRivuClient::isSessionIdentifier("../0a1b2c3d-0000-4000-8000-abcdefabcdef"));
}

// ---- turns against the stand-in ---------------------------------------------------------------

TEST_F(ClaudeClientTest, ATurnCallsToolsThroughTheBridgeAndEndsWithTheAnswer) {
  // The first turn speaks, calls a tool through the bridge and then gives its result. The second
  // only gives a result, which is enough to see how a later turn is started.
  script(Value::array(
      {concat(textTurnLines("m1", "Checking."),
              Value::array(
                  {Value{{"callTool",
                          {{"id", "toolu_1"}, {"name", "lookup"}, {"arguments", {{"key", "k"}}}}}},
                   resultLine(" The answer. ")})),
       Value::array({resultLine("Again.")})}));
  createClient();
  // The handler keeps a reference to this list, so the list has to outlive the turn that calls the
  // tool.
  std::vector<std::pair<std::string, Value>> calls;
  AgentThreadStart start;
  start.tools = {AgentDynamicTool{"lookup", "Looks a key up.", Value{{"type", "object"}}}};
  start.toolHandler = [&calls](
                          std::string name,
                          std::optional<Value> arguments) -> QCoro::Task<AgentDynamicToolResult> {
    calls.emplace_back(name, arguments.value_or(Value()));
    co_return AgentDynamicToolResult{true, "value-of-k"};
  };
  start.model = "opus";
  start.sandbox = "danger-full-access";
  start.workingDirectory = dir.path().string();
  const std::string threadId = run(client->startThread(start));
  EXPECT_TRUE(ClaudeRivuClient::isSessionIdentifier(threadId));

  run(client->startTurn(
      AgentTurnStart{.model = "opus", .prompt = "Find k.", .threadId = threadId}));
  ASSERT_TRUE(waitForCompletedTurns(1));
  ASSERT_EQ(calls.size(), 1u) << toJson(eventsNamed("turn/completed")[0].params) << "\n"
                              << toJson(Value(logged("toolAnswer")));
  EXPECT_EQ(calls[0].first, "lookup");
  EXPECT_EQ(calls[0].second, (Value{{"key", "k"}}));
  const auto answers = logged("toolAnswer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0]["body"].get<std::string>().find("value-of-k"), std::string::npos);

  std::vector<std::string> methods;
  for (const auto& e : events) methods.push_back(e.method);
  EXPECT_EQ(methods.front(), "turn/started");
  EXPECT_EQ(methods.back(), "turn/completed");
  // The items arrive in the order of the script: the text spoken before the tool call counts as
  // commentary, then comes the tool call, and the final answer is last. The answer's text is the
  // trimmed result line, but its identifier comes from message m1.
  const auto completed = eventsNamed("item/completed");
  ASSERT_GE(completed.size(), 3u);
  EXPECT_EQ(completed[0].params["item"]["phase"], "commentary");
  EXPECT_EQ(completed[1].params["item"]["id"], "toolu_1");
  EXPECT_EQ(completed.back().params["item"], (Value{{"id", "claude-m1"},
                                                    {"type", "agentMessage"},
                                                    {"text", "The answer."},
                                                    {"phase", "final_answer"}}));
  const Value turn = eventsNamed("turn/completed")[0].params["turn"];
  EXPECT_EQ(turn["status"], "completed");
  // The turn's own list holds just the final answer, without the commentary and the tool call,
  // which were reported only as events.
  EXPECT_EQ(
      turn["items"],
      Value::array({{{"id", "claude-m1"}, {"type", "agentMessage"}, {"text", "The answer."}}}));
  const std::string turnId = turn["id"].get<std::string>();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The part after the thread's identifier is left open.
  EXPECT_EQ(turnId.rfind("claude-turn-" + threadId + "-", 0), 0u);

  // The first turn creates the session, the next resumes it.
  run(client->startTurn(AgentTurnStart{.prompt = "More.", .threadId = threadId}));
  ASSERT_TRUE(waitForCompletedTurns(2));
  const auto turns = logged("turn");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["prompt"], "Find k.");
  EXPECT_EQ(turns[0]["cwd"], std::filesystem::canonical(dir.path()).string());
  const auto argv = [](const Value& entry) {
    return entry["argv"].get<std::vector<std::string>>();
  };
  const auto has = [](const std::vector<std::string>& args, const std::string& a,
                      const std::string& b) {
    // Writing i + 1 < size keeps the loop out of an empty list; size() - 1 would wrap around
    // there, as the type is unsigned.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == a && args[i + 1] == b) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(argv(turns[0]), "--session-id", threadId));
  EXPECT_TRUE(has(argv(turns[1]), "--resume", threadId));
  EXPECT_TRUE(has(argv(turns[0]), "--model", "opus"));
  // The bridge's token never travels on the command line.
  for (const auto& a : argv(turns[0])) EXPECT_EQ(a.find("Bearer"), std::string::npos) << a;
}

struct ExitCase {
  const char* name;
  Value actions;
  std::string error;
};

// The client fixture is already a test class, so only the parameter interface is added.
// TestWithParam would bring in a second test base.
class ClaudeFailedTurnTest : public ClaudeClientTest,
                             public ::testing::WithParamInterface<ExitCase> {};

// A failing process does not make startTurn throw. The failure arrives later as a turn/completed
// event with the status "failed", and no item is reported as completed.
TEST_P(ClaudeFailedTurnTest, ReportsTheFailureInTurnCompleted) {
  script(Value::array({GetParam().actions}));
  createClient();
  const std::string threadId = run(client->startThread(AgentThreadStart{.sandbox = "read-only"}));
  run(client->startTurn(AgentTurnStart{.prompt = "Go.", .threadId = threadId}));
  ASSERT_TRUE(waitForCompletedTurns(1));
  const Value turn = eventsNamed("turn/completed")[0].params["turn"];
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_EQ(turn["error"], GetParam().error);
  EXPECT_EQ(turn["items"], Value::array());
  EXPECT_TRUE(eventsNamed("item/completed").empty());
}

// The error text comes from the best source there is. Standard-error lines are trimmed, blank ones
// dropped and the rest joined, so "first", "  " and " second " give "first\nsecond". A silent
// process is described by its exit status. The refusal to root gets an explanation placed before
// the tool's own line. An error result fails the turn although the script sets no exit code. A bad
// usage count fails it without waiting for the process, which would otherwise hang.
INSTANTIATE_TEST_SUITE_P(
    Exits, ClaudeFailedTurnTest,
    ::testing::Values(
        ExitCase{"stderr_lines",
                 Value::array({Value{{"stderr", "first"}}, Value{{"stderr", "  "}},
                               Value{{"stderr", " second "}}, Value{{"exit", 1}}}),
                 "first\nsecond"},
        ExitCase{"silent", Value::array({Value{{"exit", 1}}}), "Claude exited with status 1."},
        ExitCase{"full_access_refused_to_root",
                 Value::array({Value{{"stderr",
                                      "--dangerously-skip-permissions cannot be used with "
                                      "root/sudo privileges for security reasons"}},
                               Value{{"exit", 1}}}),
                 "Claude Rivu refuses full access when it runs as root or through sudo. Start "
                 "Trevix Rivu as a normal user.\n--dangerously-skip-permissions cannot be used "
                 "with root/sudo privileges for security reasons"},
        ExitCase{"error_result_exit_zero",
                 Value::array({Value{{"line",
                                      {{"type", "result"},
                                       {"subtype", "error_during_execution"},
                                       {"is_error", true}}}}}),
                 "Claude turn ended as error_during_execution."},
        ExitCase{
            "bad_usage_ends_the_process_at_once",
            Value::array({Value{{"line",
                                 {{"type", "assistant"},
                                  {"message", {{"id", "m"}, {"usage", {{"input_tokens", "x"}}}}}}}},
                          Value{{"hang", true}}}),
            "Claude reported a usage count \"input_tokens\" that is not a number."}),
    [](const auto& test) { return std::string(test.param.name); });

// The limit is 2700 seconds since the last output, not since the start. The two steps of 2000 add
// up to 4000, yet the turn survives because output arrives after each of them.
TEST_F(ClaudeClientTest, TheWatchdogStopsOnlyASilentProcess) {
  script(Value::array(
      {Value::array({Value{{"awaitFile", "one"}}, Value{{"line", {{"type", "system"}}}},
                     Value{{"raw", "not json"}}, Value{{"awaitFile", "two"}},
                     Value{{"stderr", "still working"}}, Value{{"hang", true}}})}));
  createClient();
  const std::string threadId = run(client->startThread(AgentThreadStart{.sandbox = "read-only"}));
  run(client->startTurn(AgentTurnStart{.prompt = "Go.", .threadId = threadId}));
  using std::chrono::seconds;
  // A JSON line after 2000 s and a standard-error line 2000 s later keep the turn alive.
  advanceWatchdog(seconds(2000));
  const auto pending = [&] { return clock.pendingTimerCount(); };
  writeFile(dir / "one", "");
  ASSERT_TRUE(waitFor([&] { return !logged("turn").empty(); }));
  // The condition is never true, so this is a plain pause in real time. It lets the output reach
  // the client before the clock moves on; otherwise the next 2000 seconds could be added to the
  // first and trip the limit.
  spinUntil([] { return false; }, std::chrono::milliseconds(300));
  advanceWatchdog(seconds(2000));
  writeFile(dir / "two", "");
  spinUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(eventsNamed("turn/completed").empty());
  (void)pending;
  // One second short of the limit, counted from the standard-error line, must leave the turn
  // running. The single second after it ends the turn.
  advanceWatchdog(seconds(2699));
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(eventsNamed("turn/completed").empty());
  advanceWatchdog(seconds(1));
  ASSERT_TRUE(waitForCompletedTurns(1));
  const Value turn = eventsNamed("turn/completed")[0].params["turn"];
  EXPECT_EQ(turn["status"], "failed");
  // This code tells a timeout apart from other failures without reading the message.
  EXPECT_EQ(turn["errorRivu"], "provider_inactivity_timeout");
  EXPECT_NE(turn["error"].get<std::string>().find(
                "Claude stopped producing output for 2700 seconds. Its process was stopped."),
            std::string::npos);
}

TEST_F(ClaudeClientTest, InterruptEndsTheTurnOnce) {
  script(Value::array({Value::array({Value{{"hang", true}}})}));
  createClient();
  const std::string threadId = run(client->startThread(AgentThreadStart{.sandbox = "read-only"}));
  run(client->interruptTurn(threadId));  // idle: nothing
  run(client->startTurn(AgentTurnStart{.prompt = "Go.", .threadId = threadId}));
  const auto started = eventsNamed("turn/started");
  ASSERT_EQ(started.size(), 1u);
  const std::string turnId = started[0].params["turn"]["id"].get<std::string>();
  // No wait is needed here: the turn is announced and active by the time startTurn returns.
  EXPECT_EQ(run(client->activeTurnId(threadId)), turnId);
  run(client->interruptTurn(threadId));
  // The second call finds no active turn and has to do nothing. The pause after it gives the ended
  // process time to exit, so that a second completion caused by the exit would show up in the
  // count.
  run(client->interruptTurn(threadId));
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  const auto completed = eventsNamed("turn/completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].params["turnId"], turnId);
  EXPECT_EQ(completed[0].params["turn"]["status"], "interrupted");
  EXPECT_TRUE(completed[0].params["turn"].contains("startedAt"));
  EXPECT_FALSE(run(client->activeTurnId(threadId)));
}

// Steering cannot speak to the running process, so it ends that process and starts another turn
// with the new prompt. The first turn hangs on purpose, which means only the steering can finish
// it.
TEST_F(ClaudeClientTest, SteeringReplacesTheProcessWithANewTurn) {
  script(Value::array(
      {Value::array({Value{{"hang", true}}}), Value::array({resultLine("Steered.")})}));
  createClient();
  const std::string threadId = run(client->startThread(AgentThreadStart{.sandbox = "read-only"}));
  run(client->startTurn(AgentTurnStart{.prompt = "Go.", .threadId = threadId}));
  // Waits until the first process has logged its prompt. If it were replaced before that, the log
  // would hold one turn and the checks on the second entry would fail.
  ASSERT_TRUE(waitFor([&] { return logged("turn").size() == 1; }));
  run(client->steerTurn(AgentTurnSteer{.prompt = "Stop that.", .threadId = threadId}));
  ASSERT_TRUE(waitForCompletedTurns(1));
  const auto started = eventsNamed("turn/started");
  ASSERT_EQ(started.size(), 2u);
  const auto completed = eventsNamed("turn/completed");
  // Two turns start but only one completes, and it is the second. The replaced turn gets no
  // completion of its own, so a listener has to follow the newer identifier.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].params["turnId"], started[1].params["turn"]["id"]);
  EXPECT_EQ(completed[0].params["turn"]["status"], "completed");
  const auto turns = logged("turn");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1]["prompt"], ClaudeRivuClient::steeringPrompt("Stop that."));
  // The user's words come last, after a lead-in that asks for the state to be checked, since the
  // replaced process may have left work half done.
  EXPECT_NE(turns[1]["prompt"].get<std::string>().find("check its state first.\n\nStop that."),
            std::string::npos);
}

// The caller gets the thrown error, and listeners still get an end to the turn: it is reported as
// interrupted, so nobody is left waiting on a turn that was already announced.
TEST_F(ClaudeClientTest, ARefusedAuthorityInterruptsTheStartedTurn) {
  script(Value::array({Value::array({Value{{"hang", true}}})}));
  createClient();
  const std::string threadId = run(client->startThread(AgentThreadStart{.sandbox = "read-only"}));
  AgentTurnStart turn{.prompt = "Go.", .threadId = threadId};
  turn.assertAuthority = [] { throw Error("lease_lost", "The lease is gone."); };
  EXPECT_THROW(run(client->startTurn(turn)), Error);
  ASSERT_TRUE(waitForCompletedTurns(1));
  EXPECT_EQ(eventsNamed("turn/completed")[0].params["turn"]["status"], "interrupted");
}

TEST_F(ClaudeClientTest, ResumeAcceptsOnlyUuidsWithAStoredTranscript) {
  script(Value::array({Value::array({resultLine("ok")})}));
  createClient();
  const std::string stored = "0a1b2c3d-0000-4000-8000-abcdefabcdef";
  // The name of the project folder is arbitrary here: the transcript is found by its identifier,
  // whatever project it was stored under.
  writeFile(dir / "home" / ".claude" / "projects" / "-some-project" / (stored + ".jsonl"), "{}\n");
  // This file makes sure that "plain" is refused for its form and not because its transcript is
  // missing.
  writeFile(dir / "home" / ".claude" / "projects" / "-some-project" / "plain.jsonl", "{}\n");
  // Returns the description of the refusal, or "resumed" if there was none. Any other kind of
  // exception escapes and fails the test.
  const auto cause = [&](const std::string& id) {
    try {
      run(client->resumeThread(AgentThreadResume{.sandbox = "read-only", .threadId = id}));
    } catch (const AgentThreadNotFoundException& e) {
      return describeException(std::make_exception_ptr(e));
    }
    return std::string("resumed");
  };
  EXPECT_NE(cause("plain").find("The identifier is not a Claude session."), std::string::npos);
  EXPECT_NE(cause("1a1b2c3d-0000-4000-8000-abcdefabcdef")
                .find("Claude Rivu holds no transcript for this session."),
            std::string::npos);
  EXPECT_EQ(cause(stored), "resumed");
  run(client->startTurn(AgentTurnStart{.prompt = "Hi.", .threadId = stored}));
  ASSERT_TRUE(waitForCompletedTurns(1));
  const auto argv = logged("turn")[0]["argv"].get<std::vector<std::string>>();
  // A thread that was resumed continues the stored session on its first turn already, and the
  // read-only sandbox given with the resume still limits the tools.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--disallowedTools"), argv.end());
}

// Starting a thread first runs the tool's version check. When that fails, its trimmed
// standard-error text goes into the message, and the client stays unconnected.
TEST_F(ClaudeClientTest, AToolThatFailsItsVersionCheckIsUnavailable) {
  script(Value::array(), Value{{"versionExit", 3}, {"versionStderr", " broken install "}});
  createClient();
  try {
    run(client->startThread(AgentThreadStart{.sandbox = "read-only"}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              std::string("Claude Rivu is unavailable at ") + TREVIX_CLAUDE_STAND_IN +
                  ": broken install. Install it or set TREVIX_RIVU_CLAUDE_EXECUTABLE.");
  }
  EXPECT_FALSE(client->isConnected());
}

// Unlike an interrupt, disposing reports nothing about the turn it ends. The event count is taken
// while the turn is running and must be the same after the process has had time to exit.
TEST_F(ClaudeClientTest, DisposeStopsRunningTurnsSilently) {
  script(Value::array({Value::array({Value{{"hang", true}}})}));
  createClient();
  const std::string threadId = run(client->startThread(AgentThreadStart{.sandbox = "read-only"}));
  run(client->startTurn(AgentTurnStart{.prompt = "Go.", .threadId = threadId}));
  ASSERT_TRUE(waitFor([&] { return logged("turn").size() == 1; }));
  const std::size_t before = events.size();
  run(client->dispose());
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(events.size(), before);
  EXPECT_FALSE(client->isConnected());
}

}  // namespace
}  // namespace trevix

namespace trevix {
namespace {

using test::ClaudeClientTest;
using test::spinUntil;

// ---- status, sign-in and model discovery ------------------------------------------------------

TEST_F(ClaudeClientTest, StatusReadsTheSignInState) {
  struct Case {
    Value authStatus;
    AgentBackendStatus expected;
  };
  const AgentBackendStatus signedOut{"claude", true, false, {}};
  // Only a clear "loggedIn": false counts as signed out. Empty output, or unreadable output with
  // exit code 1, is reported as ready, so an odd answer from the tool does not lock the user out.
  for (const auto& c :
       {Case{Value{{"stdout", "{\"loggedIn\": false}"}}, signedOut},
        Case{Value{{"stdout", "{\"loggedIn\": true}"}}, AgentBackendStatus::ready("claude")},
        Case{Value{{"stdout", ""}}, AgentBackendStatus::ready("claude")},
        Case{Value{{"stdout", "oops"}, {"exit", 1}}, AgentBackendStatus::ready("claude")}}) {
    script(Value::array(), Value{{"authStatus", c.authStatus}});
    // Every case has its own script and so its own client, which is disposed before the next
    // script is written.
    client = ClaudeRivuClient::create(settings());
    EXPECT_EQ(run(client->probeStatus()), c.expected) << c.authStatus;
    run(client->dispose());
  }
  // When the version check fails, the backend is unavailable, whatever the sign-in state might be.
  script(Value::array(), Value{{"versionExit", 1}});
  client = ClaudeRivuClient::create(settings());
  EXPECT_EQ(run(client->probeStatus()), AgentBackendStatus::unavailable("claude"));
}

TEST_F(ClaudeClientTest, ASecondSignInEndsTheFirstLoginProcess) {
  script(Value::array(), Value{{"authStatus", {{"stdout", "{\"loggedIn\": false}"}}}});
  createClient();
  const AgentBackendStatus signedOut{"claude", true, false, {}};
  const auto logins = [&] {
    std::size_t count = 0;
    // Counts every login ever started, not those still running, so it goes from 1 to 2 when the
    // second sign-in replaces the first.
    for (const auto& entry : logged("argv")) {
      if (entry["argv"] == Value::array({"auth", "login"})) ++count;
    }
    return count;
  };
  EXPECT_EQ(run(client->signIn()), signedOut);
  EXPECT_TRUE(client->isAwaitingSignIn());
  // signIn returns without waiting for the login process, so the test has to wait for its log
  // entry. Otherwise the second sign-in might end the process before it was logged.
  ASSERT_TRUE(waitFor([&] { return logins() == 1; }));
  EXPECT_EQ(run(client->signIn()), signedOut);
  EXPECT_TRUE(client->isAwaitingSignIn());
  ASSERT_TRUE(waitFor([&] { return logins() == 2; }));
  run(client->cancelSignIn());
  EXPECT_FALSE(client->isAwaitingSignIn());
  // Nobody waits for an ended login's status: the only probe is the one asked for here.
  EXPECT_EQ(run(client->probeStatus()), signedOut);
  std::size_t probes = 0;
  for (const auto& entry : logged("argv")) {
    if (entry["argv"] == Value::array({"auth", "status"})) ++probes;
  }
  // The count covers the whole log, so it also shows that neither signIn call asked the tool for
  // its status before answering "signed out".
  EXPECT_EQ(probes, 1u);
}

TEST_F(ClaudeClientTest, DisposingEndsAnOpenLoginProcess) {
  script(Value::array());
  createClient();
  run(client->signIn());
  ASSERT_TRUE(waitFor([&] { return !logged("argv").empty(); }));
  const Value login = logged("argv").back();
  ASSERT_EQ(login["argv"], Value::array({"auth", "login"}));
  run(client->dispose());
  EXPECT_FALSE(client->isAwaitingSignIn());
  // Checked right after dispose with no waiting: dispose must not finish before the login process
  // has ended.
  EXPECT_TRUE(test::isGone(login["pid"].get<int>()));
}

// Here the login process ends by itself. waitForSignIn then answers with the status as it is after
// the login, and the client no longer counts as awaiting one.
TEST_F(ClaudeClientTest, AFinishedSignInReportsTheNewStatus) {
  script(Value::array(), Value{{"loginExits", true}});
  createClient();
  run(client->signIn());
  EXPECT_EQ(run(client->waitForSignIn()), AgentBackendStatus::ready("claude"));
  EXPECT_FALSE(client->isAwaitingSignIn());
}

TEST_F(ClaudeClientTest, ModelDiscoveryAsksTheToolOnceForConcurrentCallers) {
  // The answer carries the same request_id that the client sends, as the check on the logged
  // request shows.
  const Value answer{{"type", "control_response"},
                     {"response",
                      {{"subtype", "success"},
                       {"request_id", "trevix-model-catalog"},
                       {"response", {{"models", Value::array({Value{{"value", "opus"}}})}}}}}};
  // An unrelated system line comes first, so the reader must pass over it and go on to the answer.
  script(Value::array(), Value{{"discovery", Value::array({Value{{"line", {{"type", "system"}}}},
                                                           Value{{"line", answer}}})}});
  createClient();
  // The second call is made while the first is still open, so both share one process and get equal
  // lists. The log must then show a single discovery.
  auto first = toFuture(client->listModels());
  auto second = toFuture(client->listModels());
  ASSERT_TRUE(waitFor([&] { return first.isDone() && second.isDone(); }));
  const auto models = first.result();
  EXPECT_EQ(second.result(), models);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["id"], "opus");
  const auto reads = logged("discovery");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(parseJson(reads[0]["request"].get<std::string>()),
            (Value{{"type", "control_request"},
                   {"request_id", "trevix-model-catalog"},
                   {"request", {{"subtype", "initialize"}}}}));
  EXPECT_EQ(reads[0]["argv"].get<std::vector<std::string>>(),
            ClaudeRivuClient::modelDiscoveryArguments());
}

TEST_F(ClaudeClientTest, ModelDiscoveryTimesOutAndEndsTheProcess) {
  script(Value::array(), Value{{"discovery", Value::array({Value{{"hang", true}}})}});
  createClient();
  auto read = toFuture(client->listModels());
  ASSERT_TRUE(waitFor([&] { return !logged("discovery").empty(); }));
  clock.advance(ClaudeRivuClient::kModelDiscoveryTimeout);
  // The close waits its grace on the clock too.
  while (!read.isDone()) {
    // A timer fires only if it was set before the clock moves. Each pass therefore waits for a
    // pending timer, or for the end, and then advances by 10 seconds until the close is done.
    spinUntil([&] { return read.isDone() || clock.pendingTimerCount() > 0; });
    clock.advance(std::chrono::seconds(10));
  }
  EXPECT_THROW(read.result(), AgentRequestTimedOut);
}

TEST_F(ClaudeClientTest, AWedgedVersionProbeGivesUpAfterNinetySeconds) {
  script(Value::array(), Value{{"versionHang", true}});
  createClient();
  auto start = toFuture(client->initialize());
  ASSERT_TRUE(waitFor([&] { return !logged("argv").empty(); }));
  // The probe is given up in stages, each with a timer of its own, so the clock moves in steps of
  // 30 seconds, each taken once a timer is pending.
  while (!start.isDone()) {
    spinUntil([&] { return start.isDone() || clock.pendingTimerCount() > 0; });
    clock.advance(std::chrono::seconds(30));
  }
  try {
    start.result();
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("the executable did not respond"), std::string::npos);
  }
}

}  // namespace
}  // namespace trevix

namespace trevix {
namespace {

using test::ClaudeClientTest;

TEST_F(ClaudeClientTest, TheUsageScreenFeedsTheWindowsAndNamesTheAccountByDigest) {
  // The usage screen is read as an ordinary run with a prompt, so it plays the first turn of the
  // script and is logged as a turn. The account's address comes from the status answer instead.
  script(
      Value::array({Value::array(
          {Value{{"line",
                  {{"type", "result"},
                   {"is_error", false},
                   {"result", "Current session: 37% used\nCurrent week (all): 58% used"}}}}})}),
      Value{{"authStatus", {{"stdout", "{\"loggedIn\": true, \"email\": \" A@Example.com\"}"}}}});
  createClient();
  const Value report = run(client->readAccountRateLimits());
  EXPECT_EQ(report["accountKey"], *ProviderAccountKey::fromEmail("claude", Value("a@example.com")));
  ASSERT_EQ(report["windows"].size(), 2u);
  // The screen tells how much is used and the report how much is left: 100 - 58 = 42.
  EXPECT_EQ(report["windows"][1]["remainingPercent"], 42.0);
  const auto updates = eventsNamed("account/rateLimits/updated");
  ASSERT_EQ(updates.size(), 1u);
  // The caller and the listeners get the same reading: the event repeats the returned windows and
  // their time.
  EXPECT_EQ(updates[0].params["windows"], report["windows"]);
  EXPECT_EQ(updates[0].params["observedAtIso8601"], report["observedAtIso8601"]);
  const auto argv = logged("turn")[0]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv, (std::vector<std::string>{"-p", "/usage", "--output-format", "json",
                                            "--max-turns", "0", "--no-session-persistence"}));
}

}  // namespace
}  // namespace trevix
