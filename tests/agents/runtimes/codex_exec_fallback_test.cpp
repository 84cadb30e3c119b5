#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/codex_test_fixture.h"
#include "base/crypto.h"
#include "base/text.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>

namespace trevix {
namespace {

// One thread description with its image files, and the exact argument list that must come of them.
// The lists are compared as vectors, so a flag that moves fails a case just as a missing one does.
struct ArgumentCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold just
  // letters, digits and underscores.
  const char* name;
  CodexFallbackThread thread;
  std::vector<std::string> images;
  std::vector<std::string> expected;
};

class CodexExecArgumentsTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(CodexExecArgumentsTest, BuildsTheCommandLineForTheSandbox) {
  EXPECT_EQ(CodexExecFallback::execArguments(GetParam().thread, GetParam().images),
            GetParam().expected);
}

// The resume cases differ from the new ones in more than the extra word: the sandbox goes in as a
// sandbox_mode setting instead of --sandbox, and the working directory "/w" yields no --cd.
// Instructions are trimmed and then quoted, so the padded text around Be "brief". loses its spaces
// and line break and gets escaped quotes, while instructions of blanks add no argument. The
// closing "-" makes the tool read its prompt from standard input.
INSTANTIATE_TEST_SUITE_P(
    Sandboxes, CodexExecArgumentsTest,
    ::testing::Values(
        ArgumentCase{"new_session_full_access",
                     {.threadId = "",
                      .workingDirectory = "/w",
                      .model = "m",
                      .sandbox = "danger-full-access"},
                     {},
                     {"exec", "--json", "--dangerously-bypass-approvals-and-sandbox", "--model",
                      "m", "--cd", "/w", "-"}},
        ArgumentCase{"new_session_read_only",
                     {.threadId = "",
                      .workingDirectory = "/w",
                      .modelReasoningEffort = "low",
                      .serviceTier = "priority",
                      .sandbox = "read-only"},
                     {},
                     {"exec", "--json", "--sandbox", "read-only", "--config",
                      "approval_policy=\"never\"", "--config", "model_reasoning_effort=\"low\"",
                      "--config", "service_tier=\"priority\"", "--cd", "/w", "-"}},
        ArgumentCase{"resume_workspace_write",
                     {.threadId = "s-1",
                      .workingDirectory = "/w",
                      .developerInstructions = "  Be \"brief\".\n ",
                      .sandbox = "workspace-write"},
                     {"/tmp/a.png", "/tmp/b.jpg"},
                     {"exec",
                      "resume",
                      "--json",
                      "--config",
                      "sandbox_mode=\"workspace-write\"",
                      "--config",
                      "approval_policy=\"never\"",
                      "--config",
                      "sandbox_workspace_write.exclude_slash_tmp=true",
                      "--config",
                      "sandbox_workspace_write.exclude_tmpdir_env_var=true",
                      "--config",
                      "sandbox_workspace_write.writable_roots=[]",
                      "--config",
                      "sandbox_workspace_write.network_access=false",
                      "--config",
                      "developer_instructions=\"Be \\\"brief\\\".\"",
                      "--image",
                      "/tmp/a.png",
                      "--image",
                      "/tmp/b.jpg",
                      "s-1",
                      "-"}},
        ArgumentCase{
            "resume_full_access_blank_instructions",
            {.threadId = "s-1", .developerInstructions = "   ", .sandbox = "danger-full-access"},
            {},
            {"exec", "resume", "--json", "--dangerously-bypass-approvals-and-sandbox", "s-1",
             "-"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Gives a nested brace list the type Value, so that each event is built as an object of its own
// before it joins the list around it.
Value line(Value event) {
  return event;
}

// The output of a run that creates a session. The client takes the thread's id from thread_id of
// the first event; the READY message is the answer to the initializing prompt.
Value sessionRun(const char* session) {
  return Value{{"stdout",
                {line({{"type", "thread.started"}, {"thread_id", session}}),
                 line({{"type", "item.completed"},
                       {"item", {{"id", "i0"}, {"type", "agent_message"}, {"text", "READY"}}}})}}};
}

// The output of a turn that succeeds with one message. Its usage gives 10 input tokens, 4 of them
// cached, and 5 output tokens, from which the first test below expects a total of 15.
Value answerRun(const char* text) {
  return Value{
      {"stdout",
       {line({{"type", "turn.started"}}),
        line({{"type", "item.completed"},
              {"item", {{"id", "msg-1"}, {"type", "agent_message"}, {"text", text}}}}),
        line({{"type", "turn.completed"},
              {"usage",
               {{"input_tokens", 10}, {"cached_input_tokens", 4}, {"output_tokens", 5}}}})}}};
}

// Starts every test from a client that has already given up on the app-server. fallBack has to
// come first in a test, as it writes the scenario and creates the client.
class CodexExecFallbackTest : public test::CodexClientTest {
 protected:
  // An app-server that exits at once: three failed handshakes switch the client to exec.
  void fallBack(Value execRuns, CodexAppServerClientSettings clientSettings) {
    script(Value::array(), std::move(execRuns), Value::array({Value{{"exit", 1}}}));
    createClient(std::move(clientSettings));
    // The pauses between handshakes run on the manual clock, so a plain run would wait in vain.
    // This helper moves the clock by 250 ms after the first failure and 500 ms after the second.
    runAcrossRetries(client->initialize());
    // A failed ASSERT leaves just this helper, not the test that called it, so the test's later
    // lines still run.
    ASSERT_TRUE(client->isExecFallbackActive());
  }
  void fallBack(Value execRuns) { fallBack(std::move(execRuns), settings()); }

  AgentThreadStart threadRequest(const char* sandbox) {
    AgentThreadStart request;
    request.developerInstructions = "Stay on task.";
    request.model = "gpt-5.6-luna";
    request.reasoningEffort = "low";
    request.workingDirectory = dir.path().string();
    request.sandbox = sandbox;
    return request;
  }

  // The index counts exec processes in the order they were logged. A process that has not logged
  // yet makes at() throw, so wait for it before asking.
  std::vector<std::string> execArgv(std::size_t index) const {
    const std::vector<Value> entries = logged("exec");
    std::vector<std::string> argv;
    for (const auto& a : entries.at(index)["argv"]) argv.push_back(a.get<std::string>());
    return argv;
  }

  // Accepts more completions than asked for, so a test that must rule out an extra one also checks
  // the exact count. Gives up with false after 15 seconds of real time.
  bool waitForCompletions(std::size_t count) {
    return waitFor([&] { return eventsNamed("turn/completed").size() >= count; });
  }
};

TEST_F(CodexExecFallbackTest, ASessionIsCreatedOnceAndEveryTurnResumesIt) {
  fallBack(Value::array({sessionRun("sess-1"), answerRun("All done.")}));
  EXPECT_EQ(run(client->startThread(threadRequest("workspace-write"))), "sess-1");
  // This is the run that creates the session, so it uses --sandbox and --cd. The request's
  // developer instructions are not among its arguments.
  EXPECT_EQ(execArgv(0), (std::vector<std::string>{
                             "exec",      "--json",
                             "--sandbox", "workspace-write",
                             "--config",  "approval_policy=\"never\"",
                             "--config",  "sandbox_workspace_write.exclude_slash_tmp=true",
                             "--config",  "sandbox_workspace_write.exclude_tmpdir_env_var=true",
                             "--config",  "sandbox_workspace_write.writable_roots=[]",
                             "--config",  "sandbox_workspace_write.network_access=false",
                             "--model",   "gpt-5.6-luna",
                             "--config",  "model_reasoning_effort=\"low\"",
                             "--cd",      dir.path().string(),
                             "-"}));
  // Searching backwards from position 0 can match just at the start, so a result of 0 means that
  // the text begins with these words.
  EXPECT_EQ(logged("exec").at(0)["stdin"].get<std::string>().rfind("Initialize a persistent", 0),
            0u);

  AgentTurnStart turn;
  turn.threadId = "sess-1";
  turn.prompt = "Fix the bug.";
  run(client->startTurn(std::move(turn)));
  ASSERT_EQ(eventsNamed("turn/started").size(), 1u);  // before startTurn returned
  ASSERT_TRUE(waitForCompletions(1));
  EXPECT_EQ(logged("exec").at(1)["stdin"], "Fix the bug.");
  // Entry 0 was the run that created the session; the turn is entry 1 and resumes it.
  EXPECT_EQ(execArgv(1).at(1), "resume");
  // Position 4 follows exec, resume, --json and --config. The turn itself names no sandbox: the
  // value was remembered from startThread.
  EXPECT_EQ(execArgv(1).at(4), "sandbox_mode=\"workspace-write\"");
  const auto completed = eventsNamed("turn/completed").at(0).params;
  EXPECT_EQ(completed["threadId"], "sess-1");
  EXPECT_EQ(completed["turn"]["status"], "completed");
  // The tool's agent_message is reported under the app-server's name agentMessage, so a listener
  // sees the same shape from both ways of running.
  EXPECT_EQ(completed["turn"]["items"],
            (Value::array({{{"id", "msg-1"}, {"type", "agentMessage"}, {"text", "All done."}}})));
  // Also remembered from startThread, as the turn sets no model.
  EXPECT_EQ(completed["turn"]["model"], "gpt-5.6-luna");
  const auto message = eventsNamed("item/completed").at(0).params;
  // The scripted event has no phase; the client adds it.
  EXPECT_EQ(message["item"]["phase"], "final_answer");
  const auto usage = eventsNamed("thread/tokenUsage/updated").at(0).params;
  // 10 input plus 5 output tokens. The 4 cached ones are part of the input and are not added
  // again.
  EXPECT_EQ(usage["tokenUsage"]["last"]["totalTokens"], 15);
  EXPECT_EQ(usage["tokenUsage"]["last"]["cachedInputTokens"], 4);
  EXPECT_FALSE(run(client->activeTurnId("sess-1")).has_value());
}

// A process writing without an end is stopped at the line limit and its turn fails saying so; of
// a flood of error lines only the last are kept.
TEST_F(CodexExecFallbackTest, OutputIsBoundedByLineAndErrorLinesByCount) {
  CodexAppServerClientSettings bounded = settings();
  // The noise of 5000 bytes below passes this limit, while the scripted error lines stay far under
  // it.
  bounded.maxOutputLineBytes = 1024;
  // The first run would sleep for 60 seconds after its noise, longer than the 15 seconds a wait
  // lasts, so its completion shows that the process was stopped. The second exits with code 1,
  // which makes its error lines the turn's error.
  fallBack(Value::array(
               {Value{{"noise", 5000}, {"sleepMs", 60'000}},
                Value{{"stderrRepeat", {{"line", "warning"}, {"times", 150}}}, {"exitCode", 1}}}),
           std::move(bounded));
  // Each turn has to complete before the next starts, so that event 0 belongs to the noisy run and
  // event 1 to the flooding one.
  for (int turn = 0; turn < 2; ++turn) {
    AgentTurnStart start;
    start.threadId = "sess-1";
    start.prompt = "x";
    run(client->startTurn(std::move(start)));
    ASSERT_TRUE(waitForCompletions(static_cast<std::size_t>(turn) + 1));
  }
  const auto stopped = eventsNamed("turn/completed").at(0).params["turn"];
  EXPECT_EQ(stopped["status"], "failed");
  EXPECT_EQ(stopped["error"],
            "codex exec wrote an output line longer than 1024 bytes. Its process was stopped.");
  const auto flooded = eventsNamed("turn/completed").at(1).params["turn"];
  const auto lines = text::split(flooded["error"].get<std::string>(), '\n');
  // Of 150 numbered lines the last 100 remain, so the first one kept is 150 - 100 + 1 = 51.
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "warning 51");
  EXPECT_EQ(lines.back(), "warning 150");
}

TEST_F(CodexExecFallbackTest, TokenCountsAreClampedAndTheirSumSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Each count tests another edge: the largest integer plus 7 would overflow the total, -2 lies
  // below zero, and 1e300 is a floating-point number far beyond 64 bits. They must come out as the
  // maximum, 0 and the maximum.
  fallBack(Value::array({Value{{"stdout",
                                {line({{"type", "turn.completed"},
                                       {"usage",
                                        {{"input_tokens", kMax},
                                         {"output_tokens", 7},
                                         {"cached_input_tokens", -2},
                                         {"reasoning_output_tokens", 1e300}}}})}}}}));
  AgentTurnStart turn;
  turn.threadId = "sess-1";
  turn.prompt = "x";
  run(client->startTurn(std::move(turn)));
  ASSERT_TRUE(waitForCompletions(1));
  const Value last = eventsNamed("thread/tokenUsage/updated").at(0).params["tokenUsage"]["last"];
  EXPECT_EQ(last["inputTokens"], kMax);
  EXPECT_EQ(last["cachedInputTokens"], 0);
  EXPECT_EQ(last["reasoningOutputTokens"], kMax);
  EXPECT_EQ(last["totalTokens"], kMax);
}

TEST_F(CodexExecFallbackTest, AFailedProcessFailsTheTurnWithItsErrorLines) {
  // The error arrives as an event on standard output, and its message is trimmed before it becomes
  // the turn's error.
  fallBack(Value::array({Value{
      {"stdout", {line({{"type", "error"}, {"message", " Not logged in. "}})}}, {"exitCode", 1}}}));
  AgentTurnStart turn;
  turn.threadId = "sess-1";
  turn.prompt = "x";
  run(client->startTurn(std::move(turn)));
  ASSERT_TRUE(waitForCompletions(1));
  const auto turnRecord = eventsNamed("turn/completed").at(0).params["turn"];
  EXPECT_EQ(turnRecord["status"], "failed");
  EXPECT_EQ(turnRecord["error"], "Not logged in.");
  // A turn that produced no message still carries a list, so a reader need not handle a missing
  // field.
  EXPECT_EQ(turnRecord["items"], Value::array());
}

TEST_F(CodexExecFallbackTest, AThreadWithoutARecordedSandboxRunsReadOnly) {
  fallBack(Value::array({answerRun("ok")}));
  AgentTurnStart turn;
  // No startThread was run for this id, so the client has no sandbox on record and must choose the
  // strictest of the three used here.
  turn.threadId = "sess-unknown";
  turn.prompt = "x";
  run(client->startTurn(std::move(turn)));
  ASSERT_TRUE(waitForCompletions(1));
  const auto argv = execArgv(0);
  // Looks through the whole list, as the flag would lift the sandbox wherever it stood.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--dangerously-bypass-approvals-and-sandbox"), 0);
  EXPECT_EQ(argv.at(4), "sandbox_mode=\"read-only\"");
}

TEST_F(CodexExecFallbackTest, ToolsAndResumingAStoppedTurnNeedTheAppServer) {
  fallBack(Value::array());
  AgentThreadStart start = threadRequest("read-only");
  // One tool is enough for the refusal. No run is scripted, since startThread must throw before it
  // needs one.
  start.tools = {AgentDynamicTool{"trevix_action", "", Value::object()}};
  EXPECT_THAT([&] { run(client->startThread(std::move(start))); },
              test::ThrowsCode<AgentStateError>(
                  ::testing::_, "Codex app-server is required for Trevix database tools."));
  AgentThreadResume resume;
  resume.threadId = "sess-1";
  resume.sandbox = "read-only";
  EXPECT_THROW(run(client->resumeThread(resume)), AgentStateError);
  // Interrupting a thread with no running turn is no error, and it must not report a completion
  // for a turn that was not started.
  run(client->interruptTurn("sess-1"));
  EXPECT_TRUE(eventsNamed("turn/completed").empty());
}

TEST_F(CodexExecFallbackTest, AnInterruptStopsTheProcessAndReportsTheTurnInterrupted) {
  // The run prints nothing and sleeps for longer than the test waits, so a completion can come
  // just from the interrupt.
  fallBack(Value::array({Value{{"stdout", Value::array()}, {"sleepMs", 60000}}}));
  AgentTurnStart turn;
  turn.threadId = "sess-1";
  turn.prompt = "long work";
  run(client->startTurn(std::move(turn)));
  // Waits until the process has logged its start, so that the interrupt meets a running process
  // and not one still being launched.
  ASSERT_TRUE(waitFor([&] { return logged("exec").size() == 1; }));
  run(client->interruptTurn("sess-1"));
  ASSERT_TRUE(waitForCompletions(1));
  const auto completed = eventsNamed("turn/completed").at(0).params;
  EXPECT_EQ(completed["turn"]["status"], "interrupted");
  EXPECT_EQ(completed["turnId"], eventsNamed("turn/started").at(0).params["turn"]["id"]);
  // The condition is false throughout, so this simply lets 200 ms pass. A second completion, sent
  // when the stopped process is seen to exit, would show up in that time.
  test::spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(eventsNamed("turn/completed").size(), 1u);
}

// A client dropped while its run waits (on a sign-out, say): the run's time-out and stop still
// come, and must reach nothing of the fallback that is gone.
TEST_F(CodexExecFallbackTest, ARunOutlivingItsClientTouchesNothingOfIt) {
  fallBack(Value::array({Value{{"stdout", Value::array()}, {"sleepMs", 60000}}}));
  AgentTurnStart turn;
  turn.threadId = "sess-1";
  turn.prompt = "first";
  run(client->startTurn(std::move(turn)));
  ASSERT_TRUE(waitFor([&] { return logged("exec").size() == 1; }));
  // Drops the fixture's reference without calling dispose, while the process is still asleep. The
  // fixture's destructor then finds no client and skips its own dispose.
  client.reset();
  // Three steps, because a timer armed in answer to one step comes due in the next. The real pause
  // after each lets the callbacks run. No expectation follows: a callback that reached the
  // destroyed fallback would show as a crash or a memory checker's report.
  for (int step = 0; step < 3; ++step) {
    clock.advance(std::chrono::hours(24));
    test::spinUntil([] { return false; }, std::chrono::milliseconds(300));
  }
}

TEST_F(CodexExecFallbackTest, SteeringReplacesTheRunningProcessWithoutCompletingIt) {
  fallBack(Value::array({Value{{"stdout", Value::array()}, {"sleepMs", 60000}}, answerRun("new")}));
  AgentTurnStart turn;
  turn.threadId = "sess-1";
  turn.prompt = "first";
  run(client->startTurn(std::move(turn)));
  ASSERT_TRUE(waitFor([&] { return logged("exec").size() == 1; }));
  int checks = 0;
  AgentTurnSteer steer;
  steer.threadId = "sess-1";
  steer.prompt = "second";
  // Counts the calls by reference. The count below asks for exactly two checks in one steer, so
  // dropping either of them fails the test.
  steer.assertAuthority = [&checks] { ++checks; };
  run(client->steerTurn(std::move(steer)));
  ASSERT_TRUE(waitForCompletions(1));
  EXPECT_EQ(checks, 2);
  // The replacement process is announced as a turn of its own, with a new id.
  EXPECT_EQ(eventsNamed("turn/started").size(), 2u);
  const auto completed = eventsNamed("turn/completed");
  ASSERT_EQ(completed.size(), 1u);
  // The one completion belongs to the second turn. The replaced turn gets none, so a listener must
  // not wait for it.
  EXPECT_EQ(completed[0].params["turnId"], eventsNamed("turn/started").at(1).params["turn"]["id"]);
  EXPECT_EQ(completed[0].params["turn"]["status"], "completed");
  EXPECT_EQ(logged("exec").at(1)["stdin"], "second");
}

TEST_F(CodexExecFallbackTest, ImagesBecomeFilesThatLiveAsLongAsTheTurn) {
  fallBack(Value::array({answerRun("seen")}));
  AgentTurnStart turn;
  turn.threadId = "sess-1";
  turn.prompt = "Look.";
  // The blank entry is skipped and takes no number, so the JPEG becomes attachment 0.
  turn.images = {" ", "data:image/jpeg;base64," + base64Encode("JPEG")};
  run(client->startTurn(std::move(turn)));
  ASSERT_TRUE(waitForCompletions(1));
  const auto argv = execArgv(0);
  const auto image = std::find(argv.begin(), argv.end(), "--image");
  ASSERT_NE(image, argv.end());
  // The path is the argument right after the flag.
  const std::filesystem::path file = *(image + 1);
  EXPECT_EQ(file.filename(), "attachment-0.jpg");
  EXPECT_EQ(file.parent_path().filename().string().rfind("trevix-code-codex-images-", 0), 0u);
  // The folder must be gone by the time the completion is reported, so the check has to follow the
  // wait above.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

}  // namespace
}  // namespace trevix
