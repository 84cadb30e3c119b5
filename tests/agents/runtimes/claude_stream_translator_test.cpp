/*
 * Feeds JSON lines to the stream translator and checks the thread events it emits and the state it
 * keeps. The fixture's callbacks gather events and rate limit reports in vectors, and small
 * builders make the input lines. Text from a complete assistant message is first held as pending:
 * a later message or tool call turns it into commentary, and a result line supplies the final
 * answer. The usage tests follow token counts across messages, sub-agents and the closing result,
 * where repeated, negative and huge numbers each have their own rule.
 */
#include "agents/runtimes/claude/claude_stream_translator.h"

#include "base/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace trevix {
namespace {

using std::chrono::seconds;

// Gives each test a fresh translator for thread "th" and turn "tu", so no pending text, errors or
// counts carry over from one test to the next.
class ClaudeStreamTranslatorTest : public ::testing::Test {
 protected:
  ClaudeStreamTranslatorTest()
      : translator(
            "th", "tu",
            [this](std::string method, Value params) {
              events.push_back({std::move(method), std::move(params)});
            },
            [this](const Value& info) { rateLimits.push_back(info); }) {}

  // Serialises the value first because the translator takes raw text lines. Tests that care about
  // the activity time or about malformed text call handleLine directly.
  void feed(const Value& line, Duration at = seconds(1)) {
    translator.handleLine(toJson(line), at);
  }
  void feedAll(const std::vector<Value>& lines) {
    for (const auto& line : lines) feed(line);
  }
  // "method id" per event, for order checks.
  std::vector<std::string> outline() const {
    std::vector<std::string> out;
    for (const auto& [method, params] : events) {
      std::string id;
      // Start and completion events carry the id inside "item", deltas carry it as "itemId". An
      // event with neither is listed by its method alone.
      if (params.contains("item")) id = params["item"]["id"].get<std::string>();
      if (params.contains("itemId")) id = params["itemId"].get<std::string>();
      out.push_back(method + (id.empty() ? "" : " " + id));
    }
    return out;
  }
  // Keeps just the token usage payloads, in the order they were emitted, so a test can compare
  // successive totals.
  std::vector<Value> usages() const {
    std::vector<Value> out;
    for (const auto& [method, params] : events) {
      if (method == "thread/tokenUsage/updated") out.push_back(params["tokenUsage"]);
    }
    return out;
  }

  static Value stream(Value event, Value parent = Value()) {
    Value line{{"type", "stream_event"}, {"event", std::move(event)}};
    // The parent id is what marks a line as coming from a sub-agent, so the key is left out
    // entirely for the main agent.
    if (!parent.is_null()) line["parent_tool_use_id"] = parent;
    return line;
  }
  // Builds a complete message, as opposed to the partial pieces made by stream(). Messages that
  // must count as separate need different ids.
  static Value assistant(Value content, const char* id = "m1") {
    return Value{{"type", "assistant"}, {"message", {{"id", id}, {"content", std::move(content)}}}};
  }
  static Value text(const char* t) { return Value{{"type", "text"}, {"text", t}}; }
  static Value toolUse(const char* id) {
    return Value{{"type", "tool_use"}, {"id", id}, {"name", "run"}, {"input", Value::object()}};
  }

  // Both vectors are declared before the translator, so they are built before it and destroyed
  // after it. Its callbacks write into them through the captured fixture pointer.
  std::vector<std::pair<std::string, Value>> events;
  std::vector<Value> rateLimits;
  ClaudeStreamTranslator translator;
};

TEST_F(ClaudeStreamTranslatorTest, TextBeforeAToolCallBecomesCommentaryUnderItsStreamedId) {
  // The block start already carries "Look", so it yields a start and a first delta, and "ing."
  // yields the second. The complete message then repeats the text as "Looking." without a further
  // delta. Likewise tool-1 appears in a stream block and in a complete message but is started
  // once.
  feedAll({
      stream({{"type", "message_start"}, {"message", {{"id", "m1"}}}}),
      stream({{"type", "content_block_start"},
              {"index", 0},
              {"content_block", {{"type", "text"}, {"text", "Look"}}}}),
      stream({{"type", "content_block_delta"},
              {"index", 0},
              {"delta", {{"type", "text_delta"}, {"text", "ing."}}}}),
      assistant(Value::array({text("Looking.")})),
      stream({{"type", "content_block_start"},
              {"index", 1},
              {"content_block", {{"type", "tool_use"}, {"id", "tool-1"}, {"name", "run"}}}}),
      assistant(Value::array({toolUse("tool-1")})),
      Value{{"type", "user"},
            {"message",
             {{"content", Value::array({{{"type", "tool_result"}, {"tool_use_id", "tool-1"}}})}}}},
  });
  // The id claude-m1 is started twice: once when streaming begins, and again just before the
  // commentary is completed.
  EXPECT_EQ(outline(),
            (std::vector<std::string>{"item/started claude-m1", "item/agentMessage/delta claude-m1",
                                      "item/agentMessage/delta claude-m1", "item/started tool-1",
                                      "item/started claude-m1", "item/completed claude-m1",
                                      "item/completed tool-1"}));
  EXPECT_EQ(events[3].second["item"]["name"], "run");
  EXPECT_EQ(events[3].second["item"]["type"], "dynamicToolCall");
  // Compares the whole object, so an added or missing field fails as well as a wrong value.
  EXPECT_EQ(events[5].second["item"], (Value{{"id", "claude-m1"},
                                             {"type", "agentMessage"},
                                             {"text", "Looking."},
                                             {"phase", "commentary"}}));
  EXPECT_EQ(events[0].second["threadId"], "th");
  EXPECT_EQ(events[0].second["turnId"], "tu");
  // Once the text has gone out as commentary it must not linger, or it could be taken for the
  // answer too.
  EXPECT_FALSE(translator.pendingText);
}

TEST_F(ClaudeStreamTranslatorTest, TwoTextsInARowLeaveTheSecondAsTheAnswer) {
  // The text of message b pushes out that of message a, which is emitted trimmed as "first". The
  // two blocks of b are joined with nothing between them, giving "second".
  feedAll({assistant(Value::array({text(" first ")}), "a"),
           assistant(Value::array({text("sec"), text("ond")}), "b")});
  EXPECT_EQ(outline(),
            (std::vector<std::string>{"item/started claude-a", "item/completed claude-a"}));
  EXPECT_EQ(events[0].second["item"]["text"], "first");
  EXPECT_EQ(translator.pendingText, "second");
  EXPECT_EQ(translator.pendingItemId, "claude-b");
  // Pending text is not yet the final text, since no result line has arrived.
  EXPECT_FALSE(translator.finalText);
}

TEST_F(ClaudeStreamTranslatorTest, ThinkingBlocksStreamUnderTheirIndex) {
  // Thinking blocks are named after the turn and the block index, here "tu" and 2, not after a
  // message id. The last delta has empty text and no index, and it must produce no event.
  feedAll({stream({{"type", "content_block_start"},
                   {"index", 2},
                   {"content_block", {{"type", "thinking"}}}}),
           stream({{"type", "content_block_delta"},
                   {"index", 2},
                   {"delta", {{"type", "thinking_delta"}, {"thinking", "hmm"}}}}),
           stream({{"type", "content_block_delta"},
                   {"delta", {{"type", "thinking_delta"}, {"thinking", ""}}}})});
  EXPECT_EQ(outline(), (std::vector<std::string>{"item/started claude-thinking-tu-2",
                                                 "item/reasoning/textDelta claude-thinking-tu-2"}));
  EXPECT_EQ(events[0].second["item"]["type"], "reasoning");
  EXPECT_FALSE(events[0].second["item"].contains("name"));
}

struct ResultCase {
  const char* name;
  Value line;
  // Compared in order: the headline first, then the listed errors, then the result text.
  std::vector<std::string> errors;
  std::optional<std::string> finalText;
};

// Joins the existing fixture with the parameter interface alone, because TestWithParam would bring
// in a second Test base class.
class ClaudeResultLineTest : public ClaudeStreamTranslatorTest,
                             public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ClaudeResultLineTest, CollectsTheErrorsAndTheAnswer) {
  feed(GetParam().line);
  EXPECT_EQ(translator.errors, GetParam().errors);
  EXPECT_EQ(translator.finalText, GetParam().finalText);
  // Even an empty usage object on a result line produces one usage event, and it is marked final.
  ASSERT_EQ(usages().size(), 1u);
  EXPECT_EQ(usages()[0]["isFinal"], true);
}

// With is_error set, the headline comes from the subtype unless that is "success" or absent; then
// the trimmed terminal_reason is used, and a blank one is dropped. Result text of a failed turn
// serves both as an error line and as the final text. An error entry that is an object is written
// out as JSON, as in {"a":1}.
INSTANTIATE_TEST_SUITE_P(
    Results, ClaudeResultLineTest,
    ::testing::Values(ResultCase{"success",
                                 {{"type", "result"},
                                  {"subtype", "success"},
                                  {"is_error", false},
                                  {"result", " Done. "},
                                  {"usage", Value::object()}},
                                 {},
                                 "Done."},
                      ResultCase{"max_turns",
                                 {{"type", "result"},
                                  {"subtype", "error_max_turns"},
                                  {"is_error", true},
                                  {"errors", Value::array({"too many"})},
                                  {"result", " partial "},
                                  {"usage", Value::object()}},
                                 {"Claude turn ended as error_max_turns.", "too many", "partial"},
                                 "partial"},
                      ResultCase{"failed_with_reason",
                                 {{"type", "result"},
                                  {"subtype", "success"},
                                  {"is_error", true},
                                  {"terminal_reason", "quota "},
                                  {"result", "  out of credit "},
                                  {"usage", Value::object()}},
                                 {"Claude turn failed: quota.", "out of credit"},
                                 "out of credit"},
                      ResultCase{"failed_without_reason",
                                 {{"type", "result"},
                                  {"is_error", true},
                                  {"terminal_reason", " "},
                                  {"errors", Value::array({Value{{"a", 1}}})},
                                  {"usage", Value::object()}},
                                 {"Claude turn failed.", "{\"a\":1}"},
                                 std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

// The message text is folded into the error line after its code and is not kept as pending, so a
// billing notice cannot pass for the agent's answer.
TEST_F(ClaudeStreamTranslatorTest, AnAssistantErrorBecomesOneErrorLine) {
  Value line = assistant(Value::array({text("Credit balance too low")}));
  line["error"] = "billing_error";
  feed(line);
  EXPECT_EQ(translator.errors, (std::vector<std::string>{"billing_error: Credit balance too low"}));
  EXPECT_FALSE(translator.pendingText);
}

TEST_F(ClaudeStreamTranslatorTest, SubAgentLinesOnlyRaiseUsage) {
  // Three of these lines carry usage and each raises the totals. The text delta under tool-9
  // carries none and its text must not surface.
  feedAll({stream({{"type", "message_start"},
                   {"message", {{"id", "main"}, {"usage", {{"input_tokens", 10}}}}}}),
           stream({{"type", "message_start"},
                   {"message", {{"id", "sub"}, {"usage", {{"input_tokens", 5}}}}}},
                  "tool-9"),
           stream({{"type", "content_block_delta"},
                   {"delta", {{"type", "text_delta"}, {"text", "hidden"}}}},
                  "tool-9"),
           stream({{"type", "message_delta"},
                   {"usage", {{"output_tokens", 7.9}, {"cache_read_input_tokens", 3}}}},
                  "tool-9")});
  // The isSidechain flag hides a complete message in the same way as a parent id does.
  Value sidechain = assistant(Value::array({text("also hidden")}), "side");
  sidechain["isSidechain"] = true;
  feed(sidechain);
  for (const auto& [method, params] : events) EXPECT_EQ(method, "thread/tokenUsage/updated");
  const auto all = usages();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all.back().contains("isFinal"));
  // Input is 10 from main plus 5 from sub plus 3 cached, making 18, so cached tokens count as
  // input too. Output 7.9 is cut to 7, and the total is 18 + 7 = 25. The message_delta has no
  // input count, and the earlier 5 stays in place.
  EXPECT_EQ(all.back()["last"], (Value{{"inputTokens", 18},
                                       {"cachedInputTokens", 3},
                                       {"cacheWriteInputTokens", 0},
                                       {"outputTokens", 7},
                                       {"reasoningOutputTokens", 0},
                                       {"totalTokens", 25}}));
  EXPECT_FALSE(translator.pendingText);
}

TEST_F(ClaudeStreamTranslatorTest, RepeatedCountsOfOneMessageAreNotCountedAgain) {
  const Value usage{{"input_tokens", 4}, {"output_tokens", 1}};
  // Counts are running figures for a message, not increments. The same 4 and 1 arrive three times
  // for m, the total stays 5, and unchanged totals emit no further event.
  feedAll({stream({{"type", "message_start"}, {"message", {{"id", "m"}, {"usage", usage}}}}),
           stream({{"type", "message_delta"}, {"usage", usage}}),
           Value{{"type", "assistant"},
                 {"message", {{"id", "m"}, {"usage", usage}, {"content", Value::array()}}}}});
  ASSERT_EQ(usages().size(), 1u);
  EXPECT_EQ(usages()[0]["last"]["totalTokens"], 5);
}

// A tool's counts are clamped: never below 0, and sums saturate instead of overflowing.
TEST_F(ClaudeStreamTranslatorTest, UsageCountsAreClampedAndTheirSumsSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  feedAll({Value{{"type", "assistant"},
                 {"message",
                  {{"id", "a"},
                   {"usage", {{"input_tokens", kMax}, {"output_tokens", -3}}},
                   {"content", Value::array()}}}},
           Value{{"type", "assistant"},
                 {"message",
                  {{"id", "b"},
                   {"usage", {{"input_tokens", 5}, {"cache_creation_input_tokens", 1e30}}},
                   {"content", Value::array()}}}},
           Value{{"type", "result"},
                 {"subtype", "success"},
                 {"usage", {{"input_tokens", -1}, {"cache_read_input_tokens", 2.5}}}}});
  const auto all = usages();
  ASSERT_EQ(all.size(), 3u);
  // Message a gives the largest 64-bit value for input, and its output of -3 becomes 0. Message b
  // adds 5 and a cache write of 1e30, which is clamped to the same maximum, so the sums stay at
  // that maximum instead of wrapping round to negative.
  EXPECT_EQ(all[0]["last"]["inputTokens"], kMax);
  EXPECT_EQ(all[0]["last"]["outputTokens"], 0);
  EXPECT_EQ(all[1]["last"]["inputTokens"], kMax);
  EXPECT_EQ(all[1]["last"]["cacheWriteInputTokens"], kMax);
  EXPECT_EQ(all[1]["last"]["totalTokens"], kMax);
  // The result line's own counts replace the sums gathered so far: input -1 becomes 0, cached 2.5
  // is cut to 2, and 0 + 2 gives 2.
  EXPECT_EQ(all[2]["last"]["inputTokens"], 2);
  EXPECT_EQ(all[2]["last"]["cachedInputTokens"], 2);
}

// Out-of-range numbers are clamped, but text in place of a number is an error that leaves
// handleLine as an exception.
TEST_F(ClaudeStreamTranslatorTest, AUsageCountThatIsNotANumberRaises) {
  EXPECT_THROW(feed(stream({{"type", "message_start"},
                            {"message", {{"id", "m"}, {"usage", {{"input_tokens", "many"}}}}}})),
               Error);
}

TEST_F(ClaudeStreamTranslatorTest, OnlyJsonObjectsCountAsActivity) {
  // Plain text, an array and a cut-off object are ignored without throwing. Each has its own time,
  // so a line wrongly counted as activity would show in lastActivity.
  translator.handleLine("plain words", seconds(5));
  translator.handleLine("[1, 2]", seconds(6));
  translator.handleLine("{\"type\":", seconds(7));
  EXPECT_EQ(translator.lastActivity, Duration::zero());
  // An object counts as activity even when it yields no event, as this init line shows.
  translator.handleLine(R"({"type": "system", "subtype": "init"})", seconds(8));
  EXPECT_EQ(translator.lastActivity, seconds(8));
  EXPECT_TRUE(events.empty());
}

TEST_F(ClaudeStreamTranslatorTest, RateLimitEventsGoToTheirSink) {
  // The sink receives just the inner rate_limit_info object, not the whole line, so status sits at
  // its top level.
  feed(Value{{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "allowed"}}}});
  ASSERT_EQ(rateLimits.size(), 1u);
  EXPECT_EQ(rateLimits[0]["status"], "allowed");
}

}  // namespace
}  // namespace trevix
