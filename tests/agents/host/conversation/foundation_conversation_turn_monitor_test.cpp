/*
 * Feeds hand-made agent events to a turn monitor and checks how it folds them into one final
 * result. The fixture starts the monitor through makeMonitor(), which keeps the pending future in
 * outcome, and records the callbacks in its fields; tests then emit events through a fake client
 * and look at both. A completed turn normally settles the future, but held publication or steering
 * can put that off. Losing the agent settles it as failed, with the text received so far.
 */
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"

#include "agents/host/conversation/foundation_conversation_reply_parser.h"
#include "agents/support/fake_agent_client.h"
#include "base/error.h"
#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using Monitor = FoundationConversationTurnMonitor;
using test::FakeAgentClient;

// Sets the thread id last, so it overrides one already in the parameters. A test that wants
// another thread has to change the finished event.
AgentEvent monitorEvent(std::string method, Value params) {
  params["threadId"] = "thread-1";
  return AgentEvent{.method = std::move(method), .params = std::move(params)};
}

AgentEvent turnStarted(const std::string& turnId) {
  return monitorEvent("turn/started", {{"turn", {{"id", turnId}}}});
}

AgentEvent turnCompleted(const std::string& turnId, Value items = Value::array()) {
  return monitorEvent("turn/completed",
                      {{"turn", {{"id", turnId}, {"status", "completed"}, {"items", items}}}});
}

// An empty item id leaves the key out instead of sending an empty string, which is how the tests
// reach the handling of messages without an id. An empty turn id is still sent as written.
AgentEvent messageDelta(const std::string& turnId, const std::string& itemId,
                        const std::string& delta) {
  Value params = {{"turnId", turnId}, {"delta", delta}};
  if (!itemId.empty()) params["itemId"] = itemId;
  return monitorEvent("item/agentMessage/delta", std::move(params));
}

AgentEvent messageCompleted(const std::string& turnId, const std::string& itemId,
                            const std::string& text) {
  Value item = {{"type", "agentMessage"}, {"text", text}};
  if (!itemId.empty()) item["id"] = itemId;
  return monitorEvent("item/completed", {{"turnId", turnId}, {"item", item}});
}

class FoundationConversationTurnMonitorTest : public test::ManualClockTest {
 protected:
  // Starts the monitor at once and stores its future in outcome, so a second call replaces the
  // earlier result. The held and unapplied flags are read each time the monitor asks, which lets a
  // test flip them in mid-turn.
  std::shared_ptr<Monitor> makeMonitor() {
    Monitor::Callbacks callbacks{
        .messages = [this](const auto& messages) { messageCounts.push_back(messages.size()); },
        .activity = [this](const std::string& activity) { activities.push_back(activity); },
        .prose = [this](const std::string& text) { prose.push_back(text); },
        .thinking = [this] { ++thinking; },
        .publicationHeld = [this] { return held; },
        .unappliedSteering = [this] { return unapplied; },
    };
    auto monitor = Monitor::create(client, "thread-1", std::move(callbacks));
    outcome = monitor->start();
    return monitor;
  }
  const FoundationAgentTurnResult& result() const { return outcome.result(); }

  std::shared_ptr<FakeAgentClient> client = std::make_shared<FakeAgentClient>("codex", clock);
  Future<FoundationAgentTurnResult> outcome;
  std::vector<std::size_t> messageCounts;
  std::vector<std::string> activities;
  std::vector<std::string> prose;
  int thinking = 0;
  bool held = false;
  bool unapplied = false;
};

TEST_F(FoundationConversationTurnMonitorTest, FoldsTheTurnAndIgnoresOtherThreadsAndTurns) {
  const auto monitor = makeMonitor();
  client->emit(turnStarted("t1"));
  client->emit(monitorEvent("item/reasoning/textDelta", {{"turnId", "t1"}, {"delta", "hm"}}));
  client->emit(messageDelta("t1", "m1", "Hel"));
  client->emit(messageDelta("t1", "m1", "lo"));
  // Neither of these completions may end the turn: the first has the right turn but thread-2, the
  // second the right thread but turn t0.
  AgentEvent otherThread = turnCompleted("t1");
  otherThread.params["threadId"] = "thread-2";
  client->emit(otherThread);
  client->emit(turnCompleted("t0"));
  client->emit(monitorEvent("item/started", {{"turnId", "t1"}, {"item", {{"type", "commandExecution"}, {"id", "c1"}}}}));
  ASSERT_FALSE(outcome.isDone());
  EXPECT_EQ(thinking, 1);
  // The prose callback carries the text so far, not the new piece: the deltas "Hel" and "lo" give
  // "Hel" and then "Hello". The same two deltas yield a single "typing" activity.
  EXPECT_EQ(prose, (std::vector<std::string>{"Hel", "Hello"}));
  EXPECT_TRUE(monitor->workItemStarted());
  EXPECT_EQ(activities, (std::vector<std::string>{"typing", "working"}));

  client->emit(turnCompleted("t1"));
  ASSERT_TRUE(outcome.isDone());
  EXPECT_EQ(result(), (FoundationAgentTurnResult{.status = "completed", .text = "Hello", .error = {}}));
  EXPECT_FALSE(client->hasEventListener());
}

TEST_F(FoundationConversationTurnMonitorTest, OnlyTheFallBacksStripRouteEnvelopes) {
  const std::string reply = "Done.\n" + std::string(FoundationConversationReplyParser::kOpeningSentinel) +
                            "{\"disposition\":\"conversationOnly\"}" +
                            std::string(FoundationConversationReplyParser::kClosingSentinel);
  struct Case {
    const char* name;
    std::vector<AgentEvent> events;
    std::string finalText;
  };
  // "Done.\n" is six characters long, so substr(6) is the rest of the reply with its envelope, and
  // the two id-less deltas join to the full text. In the turn items case the blank second message
  // does not displace the first.
  const Case cases[] = {
      {"completed message with an item id", {messageCompleted("t1", "m1", reply), turnCompleted("t1")}, reply},
      {"id-less completed item", {messageCompleted("t1", "", reply), turnCompleted("t1")}, "Done."},
      {"turn items", {turnCompleted("t1", Value::array({{{"type", "agentMessage"}, {"text", reply}}, {{"type", "agentMessage"}, {"text", " "}}}))}, "Done."},
      {"id-less deltas", {messageDelta("t1", "", "Done.\n"), messageDelta("t1", "", reply.substr(6)), turnCompleted("t1")}, "Done."},
      {"no message at all", {turnCompleted("t1")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto monitor = makeMonitor();
    for (const AgentEvent& e : c.events) client->emit(e);
    ASSERT_TRUE(outcome.isDone());
    EXPECT_EQ(result().text, c.finalText);
  }
}

// A completion that arrives while held is true must be kept, not lost. Settling it does nothing
// until the flag drops; then the future finishes with the text already gathered.
TEST_F(FoundationConversationTurnMonitorTest, HoldsACompletionWhilePublicationIsHeld) {
  const auto monitor = makeMonitor();
  client->emit(turnStarted("t1"));
  client->emit(messageCompleted("t1", "m1", "Answer"));
  held = true;
  client->emit(turnCompleted("t1"));
  EXPECT_FALSE(outcome.isDone());
  monitor->settleHeldCompletion();  // still held
  EXPECT_FALSE(outcome.isDone());
  held = false;
  monitor->settleHeldCompletion();
  ASSERT_TRUE(outcome.isDone());
  EXPECT_EQ(result().text, "Answer");
}

TEST_F(FoundationConversationTurnMonitorTest, ASteeredFollowUpTurnTakesOverTheStream) {
  const auto monitor = makeMonitor();
  client->emit(turnStarted("t1"));
  client->emit(messageDelta("t1", "m1", "Working on"));
  monitor->beginSteering("t1");
  EXPECT_TRUE(monitor->assistantMessages().at(0).completed);
  client->emit(messageDelta("t1", "m1", " the old turn"));  // ignored in steering mode
  client->emit(messageDelta("", "m1", " no turn id"));      // ignored once steering began
  client->emit(turnCompleted("t1"));                         // the steered turn's end is held
  EXPECT_FALSE(outcome.isDone());
  EXPECT_EQ(monitor->assistantMessages().at(0).text, "Working on");

  // After steering, the newly started turn becomes the one that is followed. Its completion
  // settles the future with "New answer", while the message cut off in t1 stays in the list, which
  // makes two.
  client->emit(turnStarted("t2"));
  client->emit(messageCompleted("t2", "m2", "New answer"));
  client->emit(turnCompleted("t2"));
  ASSERT_TRUE(outcome.isDone());
  EXPECT_EQ(result().text, "New answer");
  EXPECT_EQ(monitor->assistantMessages().size(), 2u);
}

TEST_F(FoundationConversationTurnMonitorTest, CancelledSteeringReplaysTheHeldCompletion) {
  const auto monitor = makeMonitor();
  client->emit(turnStarted("t1"));
  client->emit(messageCompleted("t1", "m1", "Old answer"));
  monitor->beginSteering("t1");
  client->emit(turnCompleted("t1"));
  EXPECT_FALSE(outcome.isDone());
  // Withdrawing the steering has to release t1's end by itself, as no further event is sent.
  monitor->cancelSteering();
  ASSERT_TRUE(outcome.isDone());
  EXPECT_EQ(result().text, "Old answer");
}

TEST_F(FoundationConversationTurnMonitorTest, EndsInFailureWhenTheProviderGoesAway) {
  const std::string disconnected(Monitor::kDisconnectedText);
  struct Case {
    const char* name;
    std::function<void(FakeAgentClient&)> end;
    std::string error;
  };
  const Case cases[] = {
      {"process exited", [](FakeAgentClient& c) { c.emit(AgentEvent{.method = "process/exited", .params = Value::object()}); }, disconnected},
      {"stream ended", [](FakeAgentClient& c) { c.closeEvents(); }, disconnected},
      {"stream error", [](FakeAgentClient& c) { c.failEvents(std::make_exception_ptr(Error("broken", "Pipe broke."))); }, "Pipe broke."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its client in some way, so the next one needs a new client, set before
    // makeMonitor() passes this field to the monitor.
    client = std::make_shared<FakeAgentClient>("codex", clock);
    const auto monitor = makeMonitor();
    client->emit(turnStarted("t1"));
    client->emit(messageDelta("t1", "", "Partial"));
    c.end(*client);
    ASSERT_TRUE(outcome.isDone());
    // The partial text survives the failure, and only the stream error case brings its own
    // message.
    EXPECT_EQ(result(), (FoundationAgentTurnResult{.status = "failed", .text = "Partial", .error = c.error}));
  }
}

TEST_F(FoundationConversationTurnMonitorTest, TracksContextCompaction) {
  const auto monitor = makeMonitor();
  client->emit(turnStarted("t1"));
  const Value compaction = {{"type", "contextCompaction"}, {"id", "k1"}};
  client->emit(monitorEvent("item/started", {{"turnId", "t1"}, {"item", compaction}}));
  ASSERT_TRUE(monitor->isPreparingContext());
  // The future is copied while preparation is under way, so that it can still be checked once the
  // monitor has left that state.
  const Future<void> preparing = *monitor->contextPreparation();
  client->emit(monitorEvent("thread/compacted", {{"turnId", "t1"}}));
  EXPECT_FALSE(monitor->isPreparingContext());
  EXPECT_TRUE(preparing.isDone());
  // A compaction item does not count as work, unlike the commandExecution item in the first test.
  EXPECT_FALSE(monitor->workItemStarted());
}

}  // namespace
}  // namespace trevix
