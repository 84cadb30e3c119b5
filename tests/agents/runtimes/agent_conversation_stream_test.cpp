/*
 * Checks how a conversation stream folds agent events into ordered messages and a single activity
 * word. Small builders make the events, and the table test feeds each row through accept before
 * comparing the final messages and activity. The later tests cover what a row cannot express:
 * tracked tool ids, the pointer that accept returns, malformed input, a change of turn and a very
 * long message. Each test builds its own stream, so only the order of events within a test
 * matters.
 */
#include "agents/runtimes/agent_conversation_stream.h"
#include "base/error.h"
#include "models/rivu_assistant_message.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

// The thread is filled in only when absent, which lets a row name another thread. The streams here
// are all built for "th".
AgentEvent event(std::string method, Value params) {
  if (!params.contains("threadId")) params["threadId"] = "th";
  return AgentEvent{std::move(method), std::move(params)};
}

// Without a turn the event carries no turnId, and the stream then folds it whatever its current
// turn is.
AgentEvent delta(const char* item, const char* text, const char* turn = nullptr) {
  Value params{{"itemId", item}, {"delta", text}};
  if (turn) params["turnId"] = turn;
  return event("item/agentMessage/delta", std::move(params));
}

AgentEvent item(const char* method, const char* id, const char* type, Value extra = {}) {
  Value item{{"id", id}, {"type", type}};
  // The default extra is null and has nothing to merge. An object is merged last, so its fields
  // win over id and type.
  if (extra.is_object()) item.update(extra);
  return event(method, Value{{"item", item}});
}

// One row: events folded in order, then the expected messages ("id:seq:phase:text:done") and
// activity.
struct FoldCase {
  const char* name;
  std::vector<AgentEvent> events;
  std::vector<std::string> messages;
  // This is the word after the last event only. A late delta to a completed message leaves it at
  // thinking, not typing.
  const char* activity;
};

std::string describe(const RivuAssistantMessage& m) {
  return m.id + ":" + std::to_string(m.sequence) + ":" + m.phase + ":" + m.text + ":" +
         (m.completed ? "done" : "open");
}

class AgentConversationStreamFoldTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(AgentConversationStreamFoldTest, FoldsEventsIntoMessagesAndActivity) {
  AgentConversationStream stream("th");
  for (const auto& e : GetParam().events) stream.accept(e);
  std::vector<std::string> described;
  for (const auto& m : stream.orderedMessages()) described.push_back(describe(m));
  EXPECT_EQ(described, GetParam().messages);
  EXPECT_EQ(stream.activity(), GetParam().activity);
}

// A delta can open a message before any start event, with the phase commentary. Text in the
// completion replaces the joined deltas, while a completion without text keeps them. Once turn A
// has started, the delta for turn B is dropped and uses up no sequence number, so m2 gets 0 and
// m3, which names no turn, gets 1. A running tool outranks typing. Sequence follows first
// appearance, so B stays ahead of A although A completes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentConversationStreamFoldTest,
    ::testing::Values(
        FoldCase{
            "delta_before_start", {delta("m1", "Hel")}, {"m1:0:commentary:Hel:open"}, "typing"},
        FoldCase{"final_text_replaces_deltas",
                 {delta("m1", "Hel"), delta("m1", "lo"),
                  item("item/completed", "m1", "agentMessage",
                       Value{{"text", "Hello, world"}, {"phase", "final_answer"}})},
                 {"m1:0:final_answer:Hello, world:done"},
                 "thinking"},
        FoldCase{"completion_without_text_keeps_deltas",
                 {delta("m1", "a"), delta("m1", "b"), item("item/completed", "m1", "agentMessage")},
                 {"m1:0:commentary:ab:done"},
                 "thinking"},
        FoldCase{
            "late_delta_appends_to_a_completed_message",
            {item("item/completed", "m1", "agentMessage", Value{{"text", "x"}}), delta("m1", "y")},
            {"m1:0:commentary:xy:done"},
            "thinking"},
        FoldCase{"other_turn_ignored_no_turn_folded",
                 {event("turn/started", Value{{"turn", {{"id", "A"}}}}), delta("m1", "a", "B"),
                  delta("m2", "b", "A"), delta("m3", "c")},
                 {"m2:0:commentary:b:open", "m3:1:commentary:c:open"},
                 "typing"},
        FoldCase{"tool_item_keeps_working",
                 {item("item/started", "cmd", "commandExecution"), delta("m1", "a")},
                 {"m1:0:commentary:a:open"},
                 "working"},
        FoldCase{"tool_done_back_to_thinking",
                 {item("item/started", "cmd", "commandExecution"),
                  item("item/completed", "cmd", "commandExecution")},
                 {},
                 "thinking"},
        FoldCase{"reasoning_is_thinking",
                 {delta("m1", "a"), item("item/started", "r1", "reasoning")},
                 {"m1:0:commentary:a:open"},
                 "thinking"},
        FoldCase{"summary_delta_is_thinking",
                 {delta("m1", "a"), event("item/reasoning/summaryTextDelta", Value::object())},
                 {"m1:0:commentary:a:open"},
                 "thinking"},
        FoldCase{"other_thread_ignored",
                 {event("turn/started", Value{{"threadId", "other"}, {"turn", {{"id", "A"}}}}),
                  delta("m1", "a", "B")},
                 {"m1:0:commentary:a:open"},
                 "typing"},
        FoldCase{"order_of_first_appearance",
                 {delta("B", "b"), delta("A", "a"), item("item/completed", "A", "agentMessage"),
                  delta("B", "c")},
                 {"B:0:commentary:bc:open", "A:1:commentary:a:done"},
                 "typing"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AgentConversationStreamTest, ToolItemsAreTrackedAndMalformedTextFails) {
  AgentConversationStream stream("th");
  stream.accept(item("item/started", "cmd", "commandExecution"));
  EXPECT_EQ(stream.activeToolIds(), (std::set<std::string>{"cmd"}));
  // An empty item id yields no message and a null return, whereas a delta that is not text is an
  // error.
  EXPECT_EQ(stream.accept(delta("", "x")), nullptr);
  EXPECT_THROW(
      stream.accept(event("item/agentMessage/delta", Value{{"itemId", "m"}, {"delta", 5}})), Error);
}

TEST(AgentConversationStreamTest, OwnerCompletesOpenMessagesWhenSteeringStartsANewTurn) {
  AgentConversationStream stream("th");
  stream.accept(event("turn/started", Value{{"turn", {{"id", "A"}}}}));
  stream.accept(delta("m1", "partial", "A"));
  // This comes before the turn changes. Once the stream is on turn B, a delta from turn A is
  // ignored, as the last check shows, so m1 is closed here with the text it has.
  stream.completeOpenMessages();
  stream.setTurnId("B");
  stream.accept(delta("m2", "next", "B"));
  const auto messages = stream.orderedMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].completed);
  // Numbering runs on across turns: m1 took 0 in turn A, so m2 gets 1 rather than starting again.
  EXPECT_EQ(messages[1].sequence, 1);
  EXPECT_EQ(stream.accept(delta("m3", "old", "A")), nullptr);
}

TEST(AgentConversationStreamTest, OneLongMessageFromManyDeltasKeepsEveryCharacter) {
  AgentConversationStream stream("th");
  const std::string piece = "0123456789";
  const AgentStreamMessage* last = nullptr;
  // Each call overwrites the pointer, so only the one from the final delta is read. 20,000 deltas
  // of 10 characters make 200,000, and the last piece starts at 199,990.
  for (int i = 0; i < 20'000; ++i) last = stream.accept(delta("m1", piece.c_str()));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text.size(), 200'000u);
  EXPECT_EQ(last->text.substr(199'990), piece);
}

}  // namespace
}  // namespace trevix
