/*
 * Feeds scripted agent events to a turn monitor through a fake client and checks how the turn
 * ends: its result, its work transcript and whether it still listens. Small builders fill in the
 * thread and turn ids, so a case spells out just what it varies. A monitor is started before
 * anything is emitted, because starting is what subscribes it to the client. The table covers
 * turns ended by events; the tests after it end the stream itself, dispose the monitor early, and
 * check the length limit on transcripts.
 */
#include "agents/runs/foundation_agent_turn_monitor.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/clock.h"
#include "base/text.h"
#include "models/rivu_assistant_message.h"
#include "agents/support/fake_agent_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_agent_turn_monitor_test {

// The monitor under test is bound to this thread, and the builders stamp it on events that name no
// other.
constexpr const char* kThread = "thread-1";

// Adds the thread id only when the caller gave none, which lets a case send an event for
// "thread-2" through the same builder.
AgentEvent event(const char* method, Value params) {
  if (!params.contains("threadId")) params["threadId"] = kThread;
  return AgentEvent{method, std::move(params)};
}
AgentEvent turnStarted(const char* turn) {
  return event("turn/started", {{"turn", {{"id", turn}}}});
}
// A null item leaves the itemId key out altogether instead of sending a null value, which is how
// the case without item ids is made.
AgentEvent delta(const char* item, const char* text, const char* phase = nullptr) {
  Value params{{"turnId", "turn-1"}, {"delta", text}};
  if (item) params["itemId"] = item;
  if (phase) params["phase"] = phase;
  return event("item/agentMessage/delta", std::move(params));
}
// Null phase or text drops that key, so a started item can arrive without text, as it does in the
// first case.
AgentEvent agentItem(const char* method, const char* id, const char* phase, const char* text) {
  Value item{{"type", "agentMessage"}, {"id", id}};
  if (phase) item["phase"] = phase;
  if (text) item["text"] = text;
  return event(method, {{"turnId", "turn-1"}, {"item", std::move(item)}});
}
// The id defaults to the current turn, so passing an empty object tests a missing status and not a
// foreign turn.
AgentEvent turnCompleted(Value turn) {
  if (!turn.contains("id")) turn["id"] = "turn-1";
  return event("turn/completed", {{"turn", std::move(turn)}});
}

// The result lists status, final text, error and errorRivu in that order. An empty transcript is
// still compared with the monitor's own, but then the callback is not checked.
struct MonitorCase {
  const char* name;
  std::vector<AgentEvent> events;
  FoundationAgentTurnResult result;
  std::string transcript;
};

// Final text is trimmed and a completed message replaces what streamed: "Do" followed by a
// completed "  Done.  " gives "Done.", while "Half " and "way. " with no completion give "Half
// way.". Commentary goes to the transcript instead, its messages joined by a blank line. In the
// case with turn items, "a" is commentary, "b" and "c" have no phase and count as final text, so
// the later "Last." wins; the command and the bare string add nothing.
const std::vector<MonitorCase>& monitorCases() {
  static const std::vector<MonitorCase> cases = {
      {"a completed final message is the turn's text",
       {turnStarted("turn-1"), agentItem("item/started", "m1", "final_answer", nullptr),
        delta("m1", "Do"), agentItem("item/completed", "m1", "final_answer", "  Done.  "),
        turnCompleted({{"status", "completed"}})},
       {"completed", "Done.", std::nullopt, std::nullopt},
       ""},
      {"a final message that only streamed is read from its buffer",
       {turnStarted("turn-1"), delta("m1", "Half "), delta("m1", "way. "),
        turnCompleted({{"status", "completed"}})},
       {"completed", "Half way.", std::nullopt, std::nullopt},
       ""},
      {"deltas without an item id gather under the current message",
       {turnStarted("turn-1"), delta(nullptr, "one "), delta(nullptr, "two"),
        turnCompleted({{"status", "completed"}})},
       {"completed", "one two", std::nullopt, std::nullopt},
       ""},
      {"commentary that streamed before its start is kept when the start shows its phase",
       {turnStarted("turn-1"), delta("c1", "Reading the parser."),
        agentItem("item/started", "c1", "commentary", nullptr),
        agentItem("item/completed", "c2", "commentary", "Editing the lexer."),
        turnCompleted({{"status", "completed"}})},
       {"completed", "", std::nullopt, std::nullopt},
       "Reading the parser.\n\nEditing the lexer."},
      {"the turn's items give commentary and, failing all else, the last final text",
       {turnStarted("turn-1"),
        turnCompleted(
            {{"status", "completed"},
             {"items",
              {{{"type", "agentMessage"}, {"id", "a"}, {"phase", "commentary"}, {"text", "Plan."}},
               {{"type", "agentMessage"}, {"id", "b"}, {"text", "First."}},
               {{"type", "agentMessage"}, {"id", "c"}, {"text", "Last."}},
               {{"type", "commandExecution"}, {"id", "d"}, {"text", "ls"}},
               "not an item"}}})},
       {"completed", "Last.", std::nullopt, std::nullopt},
       "Plan."},
      {"events of an earlier turn are ignored once the turn is known",
       {turnStarted("turn-1"),
        event("turn/completed", {{"turn", {{"id", "turn-0"}, {"status", "completed"}}}}),
        agentItem("item/completed", "m1", "final_answer", "Current."),
        turnCompleted({{"status", "interrupted"}, {"error", "Stopped."}, {"errorRivu", "stop"}})},
       {"interrupted", "Current.", "Stopped.", "stop"},
       ""},
      {"a completion without a status fails the turn",
       {turnStarted("turn-1"), turnCompleted(Value::object())},
       {"failed", "", std::nullopt, std::nullopt},
       ""},
      {"another thread's events do not reach the turn, but its process exit does",
       {turnStarted("turn-1"), agentItem("item/completed", "m1", "final_answer", "Mine."),
        event("turn/completed", {{"threadId", "thread-2"}, {"turn", {{"status", "completed"}}}}),
        event("process/exited", {{"threadId", "thread-2"}, {"error", "killed"}})},
       {"disconnected", "Mine.", "The AI provider connection was interrupted: killed",
        std::nullopt},
       ""},
  };
  return cases;
}

TEST(FoundationAgentTurnMonitorTest, EventSequencesEndInTheirResults) {
  for (const MonitorCase& monitorCase : monitorCases()) {
    SCOPED_TRACE(monitorCase.name);
    ManualClock clock;
    auto client = std::make_shared<test::FakeAgentClient>("codex", clock);
    std::vector<std::string> transcripts;
    // The callback writes to transcripts by reference, so that vector is declared before the
    // monitor and outlives it.
    FoundationAgentTurnMonitor monitor(
        client,
        {.onWorkTranscript = [&](const std::string& text) { transcripts.push_back(text); }},
        kThread);
    const Future<FoundationAgentTurnResult> result = monitor.start();
    for (const AgentEvent& sent : monitorCase.events) client->emit(sent);
    // No event loop runs between the last emit and this check, so the events must be handled
    // synchronously. A failure leaves the whole test, not just this case.
    ASSERT_TRUE(result.isDone());
    EXPECT_EQ(result.result(), monitorCase.result);
    EXPECT_EQ(monitor.workTranscript(), monitorCase.transcript);
    if (!monitorCase.transcript.empty()) {
      ASSERT_FALSE(transcripts.empty());
      // Earlier reports may hold partial text; the last one has to match the finished transcript.
      EXPECT_EQ(transcripts.back(), monitorCase.transcript);
    }
    EXPECT_FALSE(client->hasEventListener());  // a finished turn stops listening
  }
}

// The exception's type picks the status: a lost connection gives "disconnected" and a prefixed
// message, while another error gives "failed" with its own message unchanged.
TEST(FoundationAgentTurnMonitorTest, AStreamErrorOrEndFinishesTheTurnOnce) {
  struct EndCase {
    const char* name;
    std::function<void(test::FakeAgentClient&)> end;
    const char* status;
    const char* error;
  };
  const std::vector<EndCase> cases = {
      {"a connection loss",
       [](test::FakeAgentClient& c) {
         c.failEvents(std::make_exception_ptr(AgentConnectionException("gone")));
       },
       "disconnected", "The AI provider connection was interrupted: gone"},
      {"another failure",
       [](test::FakeAgentClient& c) {
         c.failEvents(std::make_exception_ptr(Error("broken", "The stream broke.")));
       },
       "failed", "The stream broke."},
  };
  for (const EndCase& endCase : cases) {
    SCOPED_TRACE(endCase.name);
    ManualClock clock;
    auto client = std::make_shared<test::FakeAgentClient>("codex", clock);
    FoundationAgentTurnMonitor monitor(client, {}, kThread);
    const Future<FoundationAgentTurnResult> result = monitor.start();
    EXPECT_EQ(monitor.start(), result);  // subscribes once
    EXPECT_EQ(client->eventListens(), 1);
    client->emit(turnStarted("turn-1"));
    // Text completed before the stream breaks must survive into the result, whichever way it ends.
    client->emit(agentItem("item/completed", "m1", "final_answer", "So far."));
    endCase.end(*client);
    ASSERT_TRUE(result.isDone());
    EXPECT_EQ(result.result(), (FoundationAgentTurnResult{endCase.status, "So far.",
                                                          endCase.error, std::nullopt}));
  }
}

// Disposal comes before the completion event, which would otherwise finish the turn. The future
// then stays open, so a caller that disposes a monitor must not go on waiting for it.
TEST(FoundationAgentTurnMonitorTest, ADisposedMonitorStopsListeningAndLeavesItsResultOpen) {
  ManualClock clock;
  auto client = std::make_shared<test::FakeAgentClient>("codex", clock);
  FoundationAgentTurnMonitor monitor(client, {}, kThread);
  const Future<FoundationAgentTurnResult> result = monitor.start();
  monitor.dispose();
  client->emit(turnCompleted({{"status", "completed"}}));
  EXPECT_FALSE(result.isDone());
  EXPECT_FALSE(client->hasEventListener());
}

TEST(FoundationAgentTurnMonitorTest, ALongTranscriptKeepsItsTail) {
  // The limit is 16000 UTF-16 units including the marker. Here 2002 + 15998 = 18000 units are too
  // many; the ellipsis and newline take 2, which leaves exactly the 15998 of the tail.
  const std::string tail(15998, 'x');
  EXPECT_EQ(FoundationAgentTurnMonitor::boundedTail(std::string(2002, 'a') + tail),
            "\u2026\n" + tail);
  EXPECT_EQ(text::utf16Length(FoundationAgentTurnMonitor::boundedTail(std::string(20000, 'y'))),
            16000u);
  const std::string whole(16000, 'z');
  // Outer whitespace is trimmed before measuring: 16003 units shrink to 16000, which fits, so no
  // marker is added.
  EXPECT_EQ(FoundationAgentTurnMonitor::boundedTail("  " + whole + "\n"), whole);
  // A cut never splits a code point: a character outside the basic plane counts two units.
  const std::string wide = "\U0001F600";
  // The 15998 units left after the marker would begin in the middle of the emoji's surrogate pair.
  // Keeping it whole would need 2 + 2 + 15997 = 16001, so it has to go and the result is shorter
  // than the limit; hence the check for at most 16000.
  const std::string bounded =
      FoundationAgentTurnMonitor::boundedTail(std::string(10, 'b') + wide + std::string(15997, 'c'));
  EXPECT_LE(text::utf16Length(bounded), 16000u);
  EXPECT_TRUE(bounded.ends_with(std::string(15997, 'c')));
}

}  // namespace foundation_agent_turn_monitor_test
}  // namespace trevix
