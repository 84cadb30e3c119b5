/*
 * Drives the client against a scripted app server and checks both directions of the JSON-RPC
 * traffic. A test lists rules that answer requests by method, creates the client, and then
 * compares what the server received, what it got back for its own requests, and which events the
 * client published. The cases run from handshake, time-outs and exits through threads, turns,
 * steering and tool calls to the exec fallback and disposal. Rules are tried in order, and one
 * with a count gives way to the next once used up, which is how a script changes its answer.
 */
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/codex_test_fixture.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::awaitReply;
using test::failure;
using test::notify;
using test::result;
using test::rule;
using test::serverRequest;

// Extra fields land beside the thread object and not inside it: a model given here becomes
// answer.model, where the client looks for what the server chose.
Value threadStarted(const char* id, Value extra = Value::object()) {
  Value answer{{"thread", {{"id", id}}}};
  answer.update(extra);
  return result(answer);
}

// The fixed model, effort and folder reappear in the expected parameters of several tests, so a
// change here has to be made there too.
AgentThreadStart threadRequest(const char* sandbox, AgentToolHandler handler = {}) {
  AgentThreadStart request;
  request.developerInstructions = "Work carefully.";
  request.model = "gpt-5.6-terra";
  request.reasoningEffort = "medium";
  request.workingDirectory = "/work/project";
  request.sandbox = sandbox;
  request.toolHandler = std::move(handler);
  return request;
}

// Model, effort, tier and instructions stay at their defaults, so whatever a sent turn says about
// them comes from the thread or from the client.
AgentTurnStart turnRequest(std::string threadId, std::string prompt) {
  AgentTurnStart request;
  request.threadId = std::move(threadId);
  request.prompt = std::move(prompt);
  return request;
}

class CodexAppServerClientTest : public test::CodexClientTest {};

TEST_F(CodexAppServerClientTest, HandshakeNamesTheClientThenConfirmsInitialization) {
  // The handshake needs no rule: the server answers initialize with an empty script.
  script(Value::array());
  createClient();
  EXPECT_FALSE(client->isConnected());
  run(client->initialize());
  EXPECT_TRUE(client->isConnected());
  EXPECT_TRUE(client->sharesLocalFiles());
  // The initialized message is a notification without an answer, so initialize() can return before
  // the server has logged it.
  ASSERT_TRUE(waitFor([&] { return received("initialized").size() == 1; }));
  // The text is compared whole, which fixes the order of the keys as well as their values. The
  // handshake takes request id 1.
  EXPECT_EQ(
      toJson(received("initialize").at(0)),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"rivu","title":"Trevix Rivu","version":"1.0.0"},"capabilities":{"experimentalApi":true}}})");
  EXPECT_EQ(toJson(received("initialized").at(0)),
            R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  EXPECT_EQ(logged("argv").at(0)["argv"], Value::array({"app-server", "--stdio"}));
}

TEST_F(CodexAppServerClientTest, TwoConcurrentInitializeCallsShareOneHandshake) {
  script(Value::array());
  createClient();
  // Both calls are under way before either is awaited. The second has to join the first, otherwise
  // two processes would start and the argv log would hold two entries.
  const Future<void> first = toFuture(client->initialize());
  const Future<void> second = toFuture(client->initialize());
  std::vector<Future<void>> both{first, second};
  run(whenAll(both));
  EXPECT_EQ(received("initialize").size(), 1u);
  EXPECT_EQ(logged("argv").size(), 1u);
}

TEST_F(CodexAppServerClientTest, AnAnswerAfterTheTimeOutIsIgnored) {
  // The first rule serves one request and answers after 300 ms of real time; the second serves the
  // requests after it. The ids late and fresh tell which answer reached the caller.
  script(Value::array(
      {rule("model/list",
            Value::array({Value{{"sleepMs", 300}}, result(Value{{"data", {{{"id", "late"}}}}})}),
            1),
       rule("model/list", Value::array({result(Value{{"data", {{{"id", "fresh"}}}}})}))}));
  createClient();
  run(client->initialize());
  const Future<std::vector<Value>> late = toFuture(client->listModels());
  // The request must have reached the server before time moves, so that what times out is a sent
  // request whose answer is still to come.
  ASSERT_TRUE(waitFor([&] { return received("model/list").size() == 1; }));
  // Virtual time jumps over the whole limit at once, so the call fails long before the real 300 ms
  // have passed.
  clock.advance(CodexAppServerClient::kRequestTimeout);
  ASSERT_TRUE(waitFor([&] { return late.isDone(); }));
  EXPECT_THAT([&] { late.result(); },
              test::ThrowsCode(::testing::_, "Codex app-server did not answer model/list."));
  // The late answer may arrive while this request is waiting. It carries the id of the request
  // that was given up, so it must not complete this one.
  const auto models = run(client->listModels());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["id"], "fresh");
}

TEST_F(CodexAppServerClientTest, StrayOutputBecomesEventsWithoutDisturbingRequests) {
  // The third list holds output that belongs to no request, so it mixes with the ordinary traffic.
  script(
      Value::array({rule("model/list", Value::array({result(Value{{"data", Value::array()}})}))}),
      Value::array(),
      Value::array({Value{{"raw", "Starting the server"}}, Value{{"raw", "[1, 2]"}},
                    Value{{"stderr", "a warning"}}}));
  createClient();
  EXPECT_TRUE(run(client->listModels()).empty());
  ASSERT_TRUE(waitFor([&] { return !eventsNamed("stderr").empty(); }));
  // The text [1, 2] is valid JSON but no message object. It yields no stdout event, which leaves
  // the plain text line as the single one.
  ASSERT_EQ(eventsNamed("stdout").size(), 1u);
  EXPECT_EQ(eventsNamed("stdout")[0].params["body"], "Starting the server");
  EXPECT_EQ(eventsNamed("stderr")[0].params["body"], "a warning");
}

TEST_F(CodexAppServerClientTest, ALineLongerThanTheLimitEndsTheTransportSayingSo) {
  // The line of 5000 characters goes well past the limit of 1024 set below, and no answer follows
  // it. The request can end only through the closing of the transport.
  script(
      Value::array({rule("model/list", Value::array({Value{{"raw", std::string(5000, 'x')}}}))}));
  CodexAppServerClientSettings bounded = settings();
  bounded.maxOutputLineBytes = 1024;
  createClient(std::move(bounded));
  EXPECT_THAT(
      [&] { run(client->listModels()); },
      test::ThrowsCode(
          ::testing::_,
          "The AI provider connection was interrupted: Codex app-server wrote an output line "
          "longer than 1024 bytes."));
  ASSERT_EQ(eventsNamed("process/exited").size(), 1u);
  // The event carries the bare reason, while the failed request wraps the same reason in a
  // sentence about the interrupted connection.
  EXPECT_EQ(eventsNamed("process/exited")[0].params["error"],
            "Codex app-server wrote an output line longer than 1024 bytes.");
  EXPECT_FALSE(client->isConnected());
}

TEST_F(CodexAppServerClientTest, AnExitFailsPendingRequestsAndTheNextCallStartsAgain) {
  // The exit rule counts for one request, so the process started afterwards answers the same
  // method normally.
  script(
      Value::array({rule("model/list", Value::array({Value{{"exit", 3}}}), 1),
                    rule("model/list", Value::array({result(Value{{"data", Value::array()}})}))}));
  createClient();
  EXPECT_THAT(
      [&] { run(client->listModels()); },
      test::ThrowsCode(::testing::_,
                       "The AI provider connection was interrupted: Codex exited with code 3."));
  ASSERT_EQ(eventsNamed("process/exited").size(), 1u);
  // An ordinary exit reports its code and no error text, unlike the overlong line, whose event has
  // an error.
  EXPECT_EQ(eventsNamed("process/exited")[0].params, (Value{{"exitRivu", 3}}));
  EXPECT_FALSE(client->isConnected());
  // No explicit initialize() is needed after the exit. The call starts a new process and repeats
  // the handshake, hence two initialize requests in the log.
  EXPECT_TRUE(run(client->listModels()).empty());
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(received("initialize").size(), 2u);
}

TEST_F(CodexAppServerClientTest, ThreadsAndTurnsSendTheirParametersInOrder) {
  // The server answers with another model and effort than the thread asks for: gpt-5.6-sol and
  // high in place of gpt-5.6-terra and medium. The later turn shows which pair the client keeps.
  script(
      Value::array({rule("thread/start",
                         Value::array({threadStarted("th-1", Value{{"model", "gpt-5.6-sol"},
                                                                   {"reasoningEffort", "high"}})})),
                    rule("turn/start", Value::array({result(Value{{"turn", {{"id", "turn-1"}}}})})),
                    rule("thread/name/set", Value::array({result(Value::object())}))}));
  createClient();
  AgentThreadStart start = threadRequest("read-only");
  start.serviceTier = "priority";
  start.tools = {AgentDynamicTool{"trevix_action", "Acts.", Value{{"type", "object"}}}};
  EXPECT_EQ(run(client->startThread(std::move(start))), "th-1");
  // These are the requested values, since the server's choice is not known until this request is
  // answered.
  EXPECT_EQ(
      toJson(received("thread/start").at(0)["params"]),
      R"({"cwd":"/work/project","model":"gpt-5.6-terra","config":{"model_reasoning_effort":"medium"},"serviceTier":"priority","approvalPolicy":"never","sandbox":"read-only","developerInstructions":"Work carefully.","dynamicTools":[{"type":"function","name":"trevix_action","description":"Acts.","inputSchema":{"type":"object"}}]})");

  // A prompt of two spaces is sent unchanged, while a blank thread name further down is dropped.
  AgentTurnStart turn = turnRequest("th-1", "  ");
  turn.developerInstructions = "Answer briefly.";
  run(client->startTurn(std::move(turn)));
  // Developer instructions on a turn travel inside a collaboration mode, which also has to name a
  // model and an effort. Both are the ones the server reported, not the ones requested.
  EXPECT_EQ(
      toJson(received("turn/start").at(0)["params"]),
      R"({"threadId":"th-1","input":[{"type":"text","text":"  "}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"},"collaborationMode":{"mode":"default","settings":{"model":"gpt-5.6-sol","reasoning_effort":"high","developer_instructions":"Answer briefly."}}})");
  // No turn/started notification is scripted, so the id must come from the answer to turn/start.
  EXPECT_EQ(run(client->activeTurnId("th-1")), "turn-1");

  // The blank name sends nothing and the second is trimmed, so a single request reaches the
  // server.
  run(client->setThreadName("   ", "th-1"));
  run(client->setThreadName(" Trevix Rivu project conversation ", "th-1"));
  ASSERT_EQ(received("thread/name/set").size(), 1u);
  EXPECT_EQ(received("thread/name/set")[0]["params"]["name"], "Trevix Rivu project conversation");
}

// The tool lists neither our utility model nor the collaboration fallback; a model of a listed
// family takes that family's model, and efforts fit the model that runs.
TEST_F(CodexAppServerClientTest, ModelsAndEffortsAreFittedToTheToolsListAndTheRecordNamesThem) {
  const auto efforts = [](std::vector<std::string> names) {
    Value list = Value::array();
    for (auto& name : names) list.push_back(Value{{"reasoningEffort", name}});
    return list;
  };
  // The first model is the default and offers ultra. The second belongs to the luna family and
  // ends at max, so a request for ultra has to be lowered there.
  const Value catalog{
      {"data",
       {{{"id", "gpt-6.3-astra"},
         {"isDefault", true},
         {"supportedReasoningEfforts", efforts({"low", "medium", "ultra"})}},
        {{"id", "gpt-5.6-luna"},
         {"supportedReasoningEfforts", efforts({"low", "medium", "high", "max"})}}}}};
  // The text $params.threadId is filled in from the request being answered. One turn/start rule
  // can thus serve both threads, giving each turn the id of its thread.
  script(Value::array(
      {rule("model/list", Value::array({result(catalog)})),
       rule("thread/start", Value::array({threadStarted("th-1")}), 1),
       rule("thread/start", Value::array({threadStarted("th-2")})),
       rule("turn/start", Value::array({result(Value{{"turn", {{"id", "$params.threadId"}}}})})),
       rule("thread/name/set",
            Value::array({result(Value::object()),
                          notify("turn/completed", Value{{"threadId", "$params.threadId"},
                                                         {"turn",
                                                          {{"id", "$params.threadId"},
                                                           {"status", "completed"}}}})}))}));
  createClient();
  AgentThreadStart luna = threadRequest("read-only");
  // The list has no gpt-7-luna, so the thread runs on gpt-5.6-luna. That model does not offer
  // ultra, and the effort becomes max.
  luna.model = "gpt-7-luna";
  luna.reasoningEffort = "ultra";
  ASSERT_EQ(run(client->startThread(std::move(luna))), "th-1");
  const Value started = received("thread/start").at(0)["params"];
  EXPECT_EQ(started["model"], "gpt-5.6-luna");
  EXPECT_EQ(started["config"]["model_reasoning_effort"], "max");
  AgentTurnStart deeper = turnRequest("th-1", "go");
  // The turn's own effort is fitted as well, against the model the thread really runs on and not
  // the name first asked for.
  deeper.reasoningEffort = "ultra";
  run(client->startTurn(std::move(deeper)));
  EXPECT_EQ(received("turn/start").at(0)["params"]["effort"], "max");

  AgentThreadStart unnamed = threadRequest("read-only");
  // With no model named and none in the server's answer, the collaboration mode takes the entry
  // marked as default.
  unnamed.model = "";
  ASSERT_EQ(run(client->startThread(std::move(unnamed))), "th-2");
  AgentTurnStart collaboration = turnRequest("th-2", "go");
  collaboration.developerInstructions = "x";
  run(client->startTurn(std::move(collaboration)));
  EXPECT_EQ(received("turn/start").at(1)["params"]["collaborationMode"]["settings"]["model"],
            "gpt-6.3-astra");
  // Naming the thread serves as a trigger here: its rule sends the completion notification after
  // the answer, at a moment the test chooses.
  run(client->setThreadName("named", "th-2"));
  ASSERT_TRUE(waitFor([&] { return !eventsNamed("turn/completed").empty(); }));
  // The scripted notification names no model, so the client must have added the one the turn ran
  // on.
  EXPECT_EQ(eventsNamed("turn/completed")[0].params["turn"]["model"], "gpt-6.3-astra");
  // The list was read once for the process.
  EXPECT_EQ(received("model/list").size(), 1u);
}

TEST_F(CodexAppServerClientTest, ACollaborationModeWithoutAnyModelNamesTheFallbackModel) {
  // No rule offers a model list, and neither the request nor the thread's answer names a model.
  // That leaves the client's built-in fallback as the last source.
  script(
      Value::array({rule("thread/start", Value::array({threadStarted("th-1")})),
                    rule("turn/start", Value::array({result(Value{{"turn", {{"id", "t"}}}})}))}));
  createClient();
  AgentThreadStart start = threadRequest("workspace-write");
  start.model = "";
  run(client->startThread(std::move(start)));
  AgentTurnStart turn = turnRequest("th-1", "go");
  turn.developerInstructions = "x";
  run(client->startTurn(std::move(turn)));
  const Value params = received("turn/start").at(0)["params"];
  // The fallback appears inside the collaboration settings, where a model is required, and is not
  // forced on the turn itself.
  EXPECT_FALSE(params.contains("model"));
  EXPECT_EQ(params["collaborationMode"]["settings"]["model"], "gpt-5.4");
  // The sandbox name workspace-write becomes a policy object. It has no extra writable roots, no
  // network, and excludes both temporary folders.
  EXPECT_EQ(params["sandboxPolicy"], (Value{{"type", "workspaceWrite"},
                                            {"writableRoots", Value::array()},
                                            {"networkAccess", false},
                                            {"excludeSlashTmp", true},
                                            {"excludeTmpdirEnvVar", true}}));
}

TEST_F(CodexAppServerClientTest, ResumeUnarchivesAndReportsThreadsThatAreGone) {
  // The rules follow the expected course: the first resume fails as archived, unarchive succeeds,
  // and the repeated resume is answered. From then on resuming fails with a thread that is not
  // found.
  script(Value::array(
      {rule("thread/resume", Value::array({failure("thread th-1 is archived")}), 1),
       rule("thread/unarchive", Value::array({result(Value::object())})),
       rule("thread/resume", Value::array({result(Value{{"model", "gpt-5.6-luna"}})}), 1),
       rule("thread/resume", Value::array({failure("thread not found: th-2")})),
       rule("turn/start", Value::array({failure("no rollout found for thread id th-2")}))}));
  createClient();
  AgentThreadResume resume;
  resume.threadId = "th-1";
  resume.sandbox = "read-only";
  run(client->resumeThread(resume));
  EXPECT_EQ(received("thread/unarchive").at(0)["params"], (Value{{"threadId", "th-1"}}));
  // The same request object is used again with another thread id, which works because
  // resumeThread() was given a copy or left it unchanged.
  resume.threadId = "th-2";
  EXPECT_THROW(run(client->resumeThread(resume)), AgentThreadNotFoundException);
  // The server words a lost thread differently for a resume and for a turn, yet both must become
  // the same exception type.
  EXPECT_THROW(run(client->startTurn(turnRequest("th-2", "x"))), AgentThreadNotFoundException);
  // An error answer shows that the server is working, so it must not switch the client to the
  // fallback.
  EXPECT_FALSE(client->isExecFallbackActive());
}

TEST_F(CodexAppServerClientTest, ARefusedAuthorityAfterTheStartInterruptsTheTurn) {
  script(
      Value::array({rule("thread/start", Value::array({threadStarted("th-1")})),
                    rule("turn/start", Value::array({result(Value{{"turn", {{"id", "turn-1"}}}})})),
                    rule("turn/interrupt", Value::array({failure("interrupt failed")}))}));
  createClient();
  run(client->startThread(threadRequest("read-only")));
  AgentTurnStart turn = turnRequest("th-1", "x");
  // The check throws once the server has already begun turn-1. Without an interrupt that turn
  // would run on with nobody entitled to it.
  turn.assertAuthority = [] { throw Error("lease_lost", "The turn lease was lost."); };
  // The caller sees the lost lease and not the failed interrupt, because the lease is the reason
  // the turn ended.
  EXPECT_THAT([&] { run(client->startTurn(std::move(turn))); }, test::ThrowsCode("lease_lost"));
  EXPECT_EQ(received("turn/interrupt").at(0)["params"],
            (Value{{"threadId", "th-1"}, {"turnId", "turn-1"}}));

  AgentTurnStart refusedEarly = turnRequest("th-1", "y");
  // This hook runs before the request is written. Throwing there means nothing has to be
  // interrupted, and the count of turn/start requests stays at 1.
  refusedEarly.beforeNativeTurnStarted = [] { throw Error("stopped", "Stopped."); };
  EXPECT_THROW(run(client->startTurn(std::move(refusedEarly))), Error);
  EXPECT_EQ(received("turn/start").size(), 1u);
}

TEST_F(CodexAppServerClientTest, AnInterruptRefusedForAnotherTurnIsRetriedWithThatTurn) {
  // The failure text is the client's one source for the turn that is really active: it has to take
  // turn-9 out of the message, since no notification mentions that id.
  script(Value::array(
      {rule("thread/start", Value::array({threadStarted("th-1")})),
       rule("turn/start", Value::array({result(Value{{"turn", {{"id", "turn-1"}}}})})),
       rule("turn/interrupt",
            Value::array({failure("expected active turn id `turn-1` but found `turn-9`")}), 1),
       rule("turn/interrupt", Value::array({result(Value::object())}))}));
  createClient();
  run(client->startThread(threadRequest("read-only")));
  run(client->startTurn(turnRequest("th-1", "x")));
  run(client->interruptTurn("th-1"));
  const auto interrupts = received("turn/interrupt");
  // Exactly two requests: the first with the id the client knew, the second with the one the
  // server named. The retry is answered, so no third follows.
  ASSERT_EQ(interrupts.size(), 2u);
  EXPECT_EQ(interrupts[0]["params"]["turnId"], "turn-1");
  EXPECT_EQ(interrupts[1]["params"]["turnId"], "turn-9");
}

// The interrupted turn completes before the interrupt is answered, and the interrupt itself fails:
// the steering goes on, and a late tool call of the replaced turn is refused.
TEST_F(CodexAppServerClientTest, SteeringSurvivesACompletionThatRacesTheInterrupt) {
  // The server sends this before it answers the interrupt, so the client learns that the turn is
  // over while its own request is still open.
  const Value completed{{"threadId", "th-1"},
                        {"turn", {{"id", "turn-1"}, {"status", "interrupted"}}}};
  // The second turn's script first sends a tool call that still names turn-1, waits for the reply,
  // and then calls the same tool for turn-2. Waiting between the two keeps the replies in a known
  // order.
  script(Value::array(
      {rule("thread/start", Value::array({threadStarted("th-1")})),
       rule("turn/start",
            Value::array({result(Value{{"turn", {{"id", "turn-1"}}}}),
                          notify("turn/started",
                                 Value{{"threadId", "th-1"}, {"turn", {{"id", "turn-1"}}}})}),
            1),
       rule("turn/interrupt",
            Value::array({notify("turn/completed", completed), failure("no active turn")})),
       rule("turn/start",
            Value::array(
                {result(Value{{"turn", {{"id", "turn-2"}}}}),
                 serverRequest("item/tool/call", Value{{"threadId", "th-1"},
                                                       {"turnId", "turn-1"},
                                                       {"tool", "echo"},
                                                       {"arguments", {{"a", 1}}}}),
                 awaitReply(),
                 serverRequest("item/tool/call",
                               Value{{"threadId", "th-1"}, {"turnId", "turn-2"}, {"tool", "echo"}}),
                 awaitReply()}))}));
  createClient();
  std::vector<std::string> calls;
  // The handler notes each call it receives, which later proves that the refused call never got
  // this far.
  AgentThreadStart start = threadRequest(
      "read-only", [&calls](std::string tool, auto) -> QCoro::Task<AgentDynamicToolResult> {
        calls.push_back(tool);
        co_return AgentDynamicToolResult{true, "ran " + tool};
      });
  start.serviceTier = "default";
  run(client->startThread(std::move(start)));
  AgentTurnStart turn = turnRequest("th-1", "first");
  turn.serviceTier = "default";
  run(client->startTurn(std::move(turn)));
  int authorityChecks = 0;
  AgentTurnSteer steer;
  steer.threadId = "th-1";
  steer.prompt = "second";
  // The check is counted and never refuses, so steering runs to its end.
  steer.assertAuthority = [&authorityChecks] { ++authorityChecks; };
  run(client->steerTurn(std::move(steer)));
  // Authority is asked for three times in one steer, since it can be lost during any of the waits.
  // A change in the number of steps that ask will show here.
  EXPECT_EQ(authorityChecks, 3);
  const auto starts = received("turn/start");
  ASSERT_EQ(starts.size(), 2u);
  // The steer names no service tier and no sandbox. The tier and the read-only policy are carried
  // over from what the thread and its first turn were given.
  EXPECT_EQ(
      toJson(starts[1]["params"]),
      R"({"threadId":"th-1","input":[{"type":"text","text":"second"}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"},"serviceTier":"default"})");
  EXPECT_EQ(run(client->activeTurnId("th-1")), "turn-2");
  ASSERT_TRUE(waitFor([&] { return replies().size() == 2; }));
  const auto answers = replies();
  // The late call gets a proper reply with success false. Leaving it without one would keep the
  // server waiting, and the call for turn-2 would not be sent.
  EXPECT_EQ(answers[0]["result"]["contentItems"][0]["text"],
            "This provider response was superseded by a newer user instruction.");
  EXPECT_EQ(answers[0]["result"]["success"], false);
  EXPECT_EQ(answers[1]["result"],
            (Value{{"contentItems", {{{"type", "inputText"}, {"text", "ran echo"}}}},
                   {"success", true}}));
  // One entry for two calls: the superseded one was answered by the client without running the
  // handler.
  EXPECT_EQ(calls, (std::vector<std::string>{"echo"}));
}

TEST_F(CodexAppServerClientTest, SteeringAnIdleThreadStartsANewTurnAtOnce) {
  // The client has started no turn on this thread, and thread/read confirms that the server has
  // none either.
  script(Value::array(
      {rule("thread/start", Value::array({threadStarted("th-1")})),
       rule("thread/read",
            Value::array({result(Value{{"thread", {{"status", {{"type", "idle"}}}}}})})),
       rule("turn/start", Value::array({result(Value{{"turn", {{"id", "t2"}}}})}))}));
  createClient();
  run(client->startThread(threadRequest("danger-full-access")));
  AgentTurnSteer steer;
  steer.threadId = "th-1";
  steer.prompt = "again";
  run(client->steerTurn(std::move(steer)));
  // With no turn to stop, an interrupt would only be refused, so steering goes straight to the new
  // turn.
  EXPECT_TRUE(received("turn/interrupt").empty());
  const Value params = received("turn/start").at(0)["params"];
  // The server's answer to thread/start named no model, so the values of the thread request still
  // hold and are sent with the turn.
  EXPECT_EQ(params["model"], "gpt-5.6-terra");
  EXPECT_EQ(params["effort"], "medium");
  EXPECT_EQ(params["sandboxPolicy"], (Value{{"type", "dangerFullAccess"}}));
}

TEST_F(CodexAppServerClientTest, ToolCallsReachTheThreadsHandlerAndFailuresBecomeResults) {
  // The three calls built with this differ in what is wrong: the first reaches a handler that
  // throws, the second names an empty tool, and the third names a thread this client does not
  // have.
  const auto call = [](const char* thread, const char* tool) {
    return serverRequest("item/tool/call",
                         Value{{"threadId", thread}, {"turnId", "t"}, {"tool", tool}});
  };
  script(Value::array(
      {rule("thread/start", Value::array({threadStarted("th-1")})),
       rule("turn/start", Value::array({result(Value{{"turn", {{"id", "t"}}}}),
                                        call("th-1", "boom"), awaitReply(), call("th-1", ""),
                                        awaitReply(), call("th-9", "echo"), awaitReply()}))}));
  createClient();
  run(client->startThread(
      threadRequest("read-only", [](std::string, auto) -> QCoro::Task<AgentDynamicToolResult> {
        throw AgentStateError("The ticket is archived.");
        // Never reached, but a co_return makes the lambda a coroutine. The exception then arises
        // when the task is awaited and not when the handler is called.
        co_return AgentDynamicToolResult{};
      })));
  run(client->startTurn(turnRequest("th-1", "x")));
  ASSERT_TRUE(waitFor([&] { return replies().size() == 3; }));
  const auto answers = replies();
  const std::string unregistered =
      "Trevix Rivu did not register this database tool for the thread.";
  // The message of the exception becomes the text of the result, so the model can read why the
  // tool failed. The turn itself goes on.
  EXPECT_EQ(answers[0]["result"]["contentItems"][0]["text"], "The ticket is archived.");
  EXPECT_EQ(answers[0]["result"]["success"], false);
  // An empty tool name and an unknown thread get the same answer, and neither runs the handler.
  EXPECT_EQ(answers[1]["result"]["contentItems"][0]["text"], unregistered);
  EXPECT_EQ(answers[2]["result"]["contentItems"][0]["text"], unregistered);
  // The reply must repeat the id the server chose for its request, here 1000, or the server could
  // not match the two.
  EXPECT_EQ(answers[0]["id"], 1000);
  // Calls the client answers itself are not also published as events.
  EXPECT_TRUE(eventsNamed("item/tool/call").empty());
}

// The stand-in calls a thread's tools as the real tool does: only those the thread was given, in
// the thread and turn the server named, and the prompt's words pick the scenario's rule.
TEST_F(CodexAppServerClientTest, TheStandInCallsTheToolsItWasGivenAndReadsTheirAnswers) {
  // The arguments carry a title that the handler can hand back to the test, which shows that they
  // pass through whole.
  const Value callAction{{"callTool", "trevix_action"},
                         {"arguments", {{"disposition", "conversationOnly"}, {"ticketTitle", "T"}}}};
  const Value callUnknown{{"callTool", "trevix_unknown"}};
  // The unknown tool is called first on purpose: if it stopped the script or used up a request id,
  // the expectations on the second call would fail.
  Value ticketRule = rule("turn/start", Value::array({result(Value{{"turn", {{"id", "turn-7"}}}}),
                                                      callUnknown, callAction}));
  ticketRule["when"] = "ticket";
  // The ticket rule must stand before the general one, because the first rule that fits is used.
  // The prompt "hello" lacks the word and falls through to turn t.
  script(Value::array({rule("thread/start", Value::array({threadStarted("th-1")})), ticketRule,
                       rule("turn/start", Value::array({result(Value{{"turn", {{"id", "t"}}}})}))}));
  createClient();
  std::vector<std::pair<std::string, Value>> calls;
  AgentThreadStart start =
      threadRequest("read-only", [&](std::string tool, std::optional<Value> arguments)
                                     -> QCoro::Task<AgentDynamicToolResult> {
        calls.emplace_back(tool, arguments.value_or(Value()));
        co_return AgentDynamicToolResult{true, "Saved the proposal."};
      });
  // This list is what the server goes by when it decides whether a tool was offered, so leaving it
  // out would turn the good call into a refused one as well.
  start.tools = {AgentDynamicTool{"trevix_action", "Acts.", Value{{"type", "object"}}}};
  run(client->startThread(std::move(start)));
  run(client->startTurn(turnRequest("th-1", "hello")));
  run(client->startTurn(turnRequest("th-1", "write a ticket")));
  // The entry is written after the server has read the reply, so the handler has finished by then
  // and the checks below need no further waiting.
  ASSERT_TRUE(waitFor([&] { return !logged("toolResult").empty(); }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "trevix_action");
  EXPECT_EQ(calls[0].second["ticketTitle"], "T");
  const Value sent = replies().at(0);
  EXPECT_EQ(logged("toolNotOffered").at(0)["tool"], "trevix_unknown");
  const Value answered = logged("toolResult").at(0);
  EXPECT_EQ(answered["success"], true);
  EXPECT_EQ(answered["text"], "Saved the proposal.");
  // The first request from the server still has id 1000, so the tool that was not offered was
  // logged without any request being sent.
  EXPECT_EQ(sent["id"], 1000);
  // The second turn took over from t as the active one, since no completion was scripted for
  // either.
  EXPECT_EQ(run(client->activeTurnId("th-1")), "turn-7");
}

// One row of the approval table: the sandbox a thread starts with, the decision expected for both
// commands and file changes, and the whole result expected for a permission request.
struct ApprovalCase {
  const char* sandbox;
  const char* command;
  Value permissions;
};

class CodexApprovalTest : public test::CodexClientTest,
                          public ::testing::WithParamInterface<ApprovalCase> {};

TEST_P(CodexApprovalTest, ApprovalsFollowTheThreadsSandbox) {
  const Value asked{{"network", true}};
  const Value base{{"threadId", "th-1"}, {"turnId", "t"}};
  Value permissionParams = base;
  // Only the permission request states what it wants, so a grant can be compared with exactly this
  // value.
  permissionParams["permissions"] = asked;
  // The last request is of a kind the client has no answer for, and nothing waits for a reply to
  // it. It comes out as an event, and since it is sent after the third reply, seeing it means that
  // the three are in.
  script(Value::array(
      {rule("thread/start", Value::array({threadStarted("th-1")})),
       rule(
           "turn/start",
           Value::array({result(Value{{"turn", {{"id", "t"}}}}),
                         serverRequest("item/commandExecution/requestApproval", base), awaitReply(),
                         serverRequest("item/fileChange/requestApproval", base), awaitReply(),
                         serverRequest("item/permissions/requestApproval", permissionParams),
                         awaitReply(), serverRequest("item/other/request", base)}))}));
  createClient();
  run(client->startThread(threadRequest(GetParam().sandbox)));
  run(client->startTurn(turnRequest("th-1", "x")));
  ASSERT_TRUE(waitFor([&] { return !eventsNamed("item/other/request").empty(); }));
  const auto answers = replies();
  // Three replies for four requests: the unknown one is passed on and not answered here.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["result"], (Value{{"decision", GetParam().command}}));
  EXPECT_EQ(answers[1]["result"], (Value{{"decision", GetParam().command}}));
  EXPECT_EQ(answers[2]["result"], GetParam().permissions);
}

// The two restricted sandboxes decline and grant an empty set for the turn. Full access returns
// the permissions that were asked for and lets them last for the session.
INSTANTIATE_TEST_SUITE_P(
    Sandboxes, CodexApprovalTest,
    ::testing::Values(ApprovalCase{"read-only", "decline",
                                   Value{{"permissions", Value::object()}, {"scope", "turn"}}},
                      ApprovalCase{"workspace-write", "decline",
                                   Value{{"permissions", Value::object()}, {"scope", "turn"}}},
                      ApprovalCase{
                          "danger-full-access", "acceptForSession",
                          Value{{"permissions", {{"network", true}}}, {"scope", "session"}}}),
    [](const auto& row) {
      std::string name = row.param.sandbox;
      // GoogleTest accepts letters, digits and underscores in such names, so read-only becomes
      // read_only.
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(CodexAppServerClientTest, UsageIsPerTurnAndTheFinalUsageComesBeforeTheCompletion) {
  // The total and the last figures differ on purpose, 1000 against 200 tokens, so a report built
  // from the wrong one is noticed.
  const Value usage{
      {"threadId", "th-1"},
      {"turnId", "t"},
      {"tokenUsage",
       {{"total", {{"inputTokens", 900}, {"outputTokens", 100}, {"totalTokens", 1000}}},
        {"last", {{"inputTokens", 150}, {"outputTokens", 50}, {"totalTokens", 200}}}}}};
  // The server sends one usage report, then the completion. The second report the test expects is
  // the client's own.
  script(Value::array(
      {rule("thread/start", Value::array({threadStarted("th-1")})),
       rule("turn/start",
            Value::array(
                {result(Value{{"turn", {{"id", "t"}}}}),
                 notify("turn/started", Value{{"threadId", "th-1"}, {"turn", {{"id", "t"}}}}),
                 notify("thread/tokenUsage/updated", usage),
                 notify("turn/completed",
                        Value{{"threadId", "th-1"},
                              {"turn", {{"id", "t"}, {"status", "completed"}}}})}))}));
  createClient();
  run(client->startThread(threadRequest("read-only")));
  run(client->startTurn(turnRequest("th-1", "x")));
  ASSERT_TRUE(waitFor([&] { return !eventsNamed("turn/completed").empty(); }));
  std::vector<std::string> order;
  for (const auto& e : events) {
    // A find that starts at 0 and returns 0 means the method begins with turn/. Other events are
    // left out so that they cannot upset the order compared below.
    if (e.method.rfind("turn/", 0) == 0 || e.method == "thread/tokenUsage/updated") {
      order.push_back(e.method);
    }
  }
  // The final usage must come before the completion, because a listener may close its record of
  // the turn when it sees that event.
  EXPECT_EQ(order, (std::vector<std::string>{"turn/started", "thread/tokenUsage/updated",
                                             "thread/tokenUsage/updated", "turn/completed"}));
  const auto reports = eventsNamed("thread/tokenUsage/updated");
  EXPECT_EQ(reports[0].params["tokenUsage"]["last"]["totalTokens"], 200);
  // The client's report takes the 200 tokens of the last figures, marks them as final, and fills
  // the counters the server left out with 0. The first report passes through as it came.
  EXPECT_EQ(reports[1].params, (Value{{"threadId", "th-1"},
                                      {"turnId", "t"},
                                      {"tokenUsage",
                                       {{"isFinal", true},
                                        {"last",
                                         {{"inputTokens", 150},
                                          {"cachedInputTokens", 0},
                                          {"cacheWriteInputTokens", 0},
                                          {"outputTokens", 50},
                                          {"reasoningOutputTokens", 0},
                                          {"totalTokens", 200}}}}}}));
}

TEST_F(CodexAppServerClientTest, ModelsFollowTheCursorAndRateLimitsNameTheAccountByKey) {
  // The first page holds one model, a stray number and the cursor c1. The second has an empty
  // cursor, which ends the paging just as a missing one would.
  script(Value::array(
      {rule("model/list",
            Value::array({result(Value{{"data", {{{"id", "a"}}, 5}}, {"nextCursor", "c1"}})}), 1),
       rule("model/list",
            Value::array({result(Value{{"data", {{{"id", "b"}}}}, {"nextCursor", ""}})})),
       rule("account/read",
            Value::array({result(Value{{"account", {{"email", "Dev@Example.com"}}}})})),
       rule("account/rateLimits/read",
            Value::array({result(Value{{"rateLimits", {{"primary", {{"usedPercent", 10}}}}}})}))}));
  createClient();
  const auto models = run(client->listModels());
  // Two models from three entries: the number 5 is not an object and is dropped.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1]["id"], "b");
  EXPECT_EQ(received("model/list")[1]["params"], (Value{{"cursor", "c1"}}));
  const Value limits = run(client->readAccountRateLimits());
  EXPECT_EQ(limits["rateLimits"]["primary"]["usedPercent"], 10);
  // The key is a hash over a fixed prefix, the provider name and the account's e-mail in lower
  // case. Two spellings of one address that differ in case thus give the same key.
  EXPECT_EQ(limits["accountKey"], sha256Hex("trevix-provider-v1:codex:dev@example.com"));
  EXPECT_EQ(received("account/read")[0]["params"], (Value{{"refreshToken", false}}));
}

TEST_F(CodexAppServerClientTest, TheHandshakeFailsThreeTimesThenTheExecFallbackTakesOver) {
  // The process exits with code 1 whatever is asked of it, so no attempt gets through the
  // handshake.
  script(Value::array(), Value::array(), Value::array({Value{{"exit", 1}}}));
  createClient();
  const AgentBackendStatus status = runAcrossRetries(client->probeStatus());
  EXPECT_TRUE(client->isExecFallbackActive());
  EXPECT_TRUE(client->isConnected());
  EXPECT_TRUE(status.isReady());
  // Three failed attempts give a line each, and the switch to the fallback adds the fourth.
  ASSERT_EQ(diagnostics.size(), 4u);
  // Only the beginning is compared, as the rest of the line holds the error text of that attempt.
  EXPECT_EQ(
      diagnostics[0].rfind("Trevix Rivu Codex app-server initialization attempt 1 failed: ", 0),
      0u);
  EXPECT_EQ(diagnostics[3].rfind("Trevix Rivu Codex app-server unavailable; using codex exec: ", 0),
            0u);
  const auto fallback = eventsNamed("transport/fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].params["body"], "Codex app-server unavailable; using codex exec --json.");
  // Three started processes match the three attempts; the calls below do not start the app server
  // again.
  EXPECT_EQ(logged("argv").size(), 3u);
  // Calls that the fallback has nothing to answer with return empty results, so callers need not
  // know which transport is active.
  EXPECT_NO_THROW(run(client->listTurns("x")));
  EXPECT_TRUE(run(client->listModels()).empty());
  EXPECT_TRUE(run(client->readAccountRateLimits()).empty());
}

TEST_F(CodexAppServerClientTest, AMissingToolIsNotReadyAndTakesNoFallback) {
  script(Value::array());
  CodexAppServerClientSettings s = settings();
  // The path lies in the test's own folder, where nothing creates such a file, so a tool installed
  // on the machine cannot be found by mistake.
  s.executable = (dir / "no-such-codex").string();
  createClient(std::move(s));
  const AgentBackendStatus status = runAcrossRetries(client->probeStatus());
  // This differs from a tool that starts and then fails: the fallback would need the same missing
  // executable, so the status is unavailable and not ready.
  EXPECT_EQ(status, AgentBackendStatus::unavailable("codex"));
  // Neither connected nor said to run through `codex exec`: the log names the missing tool.
  EXPECT_FALSE(client->isExecFallbackActive());
  EXPECT_FALSE(client->isConnected());
  EXPECT_TRUE(eventsNamed("transport/fallback").empty());
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_THAT(diagnostics.back(), ::testing::HasSubstr("Codex is unavailable at "));
  // The message also names the environment variable, so whoever reads the log learns how to point
  // to the tool.
  EXPECT_THAT(diagnostics.back(), ::testing::HasSubstr("TREVIX_RIVU_CODEX_EXECUTABLE"));
  for (const std::string& line : diagnostics) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("using codex exec")));
  }
  // Asked again, it looks for the tool again, and finds none.
  EXPECT_EQ(runAcrossRetries(client->signIn()), AgentBackendStatus::unavailable("codex"));
  // The sign-in ended with the missing tool, so no waiting state may remain.
  EXPECT_FALSE(client->isAwaitingSignIn());
}

TEST_F(CodexAppServerClientTest, DisposalFailsPendingRequestsAndSilencesEvents) {
  // The notice is sent 200 ms after the request, by which time the client has been disposed. The
  // request itself never gets an answer.
  script(Value::array(
      {rule("model/list",
            Value::array({Value{{"sleepMs", 200}}, notify("late/notice", Value::object())}))}));
  createClient();
  run(client->initialize());
  const Future<std::vector<Value>> pending = toFuture(client->listModels());
  // Disposal has to meet a request that is really under way, so the test waits until the server
  // has it.
  ASSERT_TRUE(waitFor([&] { return received("model/list").size() == 1; }));
  run(client->dispose());
  ASSERT_TRUE(waitFor([&] { return pending.isDone(); }));
  // The pending call ends with an error. Without that, whoever awaits it would wait forever.
  EXPECT_THAT([&] { pending.result(); },
              test::ThrowsCode(::testing::_, "Codex app-server closed."));
  // The condition never holds, so this simply runs the event loop for 300 ms. That is longer than
  // the 200 ms sleep, which gives the late notice time to arrive if it were still let through.
  test::spinUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(eventsNamed("late/notice").empty());
  client.reset();
}

}  // namespace
}  // namespace trevix
