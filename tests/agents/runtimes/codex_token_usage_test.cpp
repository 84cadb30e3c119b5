#include "agents/runtimes/codex/codex_token_usage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace trevix {
namespace {

Value report(const char* thread, const char* turn, std::int64_t total, std::int64_t last) {
  return Value{{"threadId", thread},
               {"turnId", turn},
               {"tokenUsage",
                {{"total", {{"inputTokens", total}, {"totalTokens", total}}},
                 {"last", {{"inputTokens", last}, {"totalTokens", last}, {"extra", "kept"}}},
                 {"modelContextWindow", 1000}}}};
}

std::int64_t lastTotal(const Value& params) {
  return params["tokenUsage"]["last"]["totalTokens"].get<std::int64_t>();
}

TEST(CodexTokenUsageTest, RewritesLastIntoTheUsageOfTheWholeTurn) {
  struct Step {
    const char* turn;
    bool started;  // a "turn/started" comes first
    std::int64_t total;
    std::int64_t last;
    std::int64_t expected;
  };
  // The first report of a turn without known totals takes total minus last as its baseline; a
  // report that goes backwards keeps the turn's highest; a new turn starts from the thread's
  // totals; a report of a new process, whose counts restart below them, falls back to total
  // minus last.
  const Step steps[] = {
      {"t1", false, 1000, 200, 200}, {"t1", false, 1500, 500, 700}, {"t1", false, 1400, 100, 700},
      {"t2", true, 1700, 200, 200},  {"t3", false, 300, 300, 300},  {"t3", false, 450, 150, 450},
  };
  CodexTokenUsage usage;
  for (const auto& step : steps) {
    if (step.started) usage.turnStarted("th", step.turn);
    const Value normalized = usage.normalized(report("th", step.turn, step.total, step.last));
    EXPECT_EQ(lastTotal(normalized), step.expected) << step.turn << " total " << step.total;
    EXPECT_EQ(normalized["tokenUsage"]["last"]["extra"], "kept");
    EXPECT_EQ(normalized["tokenUsage"]["modelContextWindow"], 1000);
    EXPECT_EQ(normalized["tokenUsage"]["last"].size(), 7u);
  }
  const auto final = usage.finalUsage("th", "t3");
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ((*final)["tokenUsage"]["isFinal"], true);
  EXPECT_EQ((*final)["tokenUsage"]["last"]["totalTokens"], 450);
  EXPECT_FALSE(usage.finalUsage("th", "unknown").has_value());
}

TEST(CodexTokenUsageTest, KeepsTheCountsOfEndedTurnsOnlyForTheLastFew) {
  CodexTokenUsage usage;
  std::int64_t total = 0;
  for (int turn = 0; turn < 40; ++turn) {
    const std::string id = "t" + std::to_string(turn);
    usage.turnStarted("th", id);
    total += 100;
    usage.normalized(report("th", id.c_str(), total, 100));
    usage.turnEnded("th", id);
    usage.turnEnded("th", id);  // told twice: still one ended turn
  }
  EXPECT_EQ(usage.keptTurns(), CodexTokenUsage::kEndedTurnsKept);
  // The latest ended turn still gives its final usage and takes a late report; the oldest is gone.
  ASSERT_TRUE(usage.finalUsage("th", "t39"));
  EXPECT_EQ((*usage.finalUsage("th", "t39"))["tokenUsage"]["last"]["totalTokens"], 100);
  EXPECT_EQ(lastTotal(usage.normalized(report("th", "t39", total + 50, 150))), 150);
  EXPECT_FALSE(usage.finalUsage("th", "t0"));
  // A turn in progress keeps its counts however many others end.
  usage.turnStarted("th", "running");
  usage.normalized(report("th", "running", total + 300, 300));
  for (int turn = 40; turn < 60; ++turn) usage.turnEnded("th", "t" + std::to_string(turn));
  EXPECT_TRUE(usage.finalUsage("th", "running"));
}

TEST(CodexTokenUsageTest, LeavesReportsOfAnotherShapeAlone) {
  CodexTokenUsage usage;
  const Value shapes[] = {
      Value{{"threadId", "th"}, {"tokenUsage", {{"total", {}}, {"last", {}}}}},
      Value{{"threadId", "th"}, {"turnId", "t"}, {"tokenUsage", {{"last", Value::object()}}}},
      Value{{"threadId", "th"},
            {"turnId", "t"},
            {"tokenUsage", {{"total", {{"totalTokens", "12"}}}, {"last", Value::object()}}}},
  };
  for (const auto& shape : shapes) EXPECT_EQ(usage.normalized(shape), shape);
}

TEST(CodexTokenUsageTest, ReadsCountersAsNonNegativeWholeNumbers) {
  const Value counters = CodexTokenUsage::counters(
      Value{{"inputTokens", 12.9}, {"cachedInputTokens", -4}, {"outputTokens", "7"}});
  EXPECT_EQ(
      toJson(counters),
      R"({"inputTokens":12,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":0,"reasoningOutputTokens":0,"totalTokens":0})");
  // Counts past the largest one saturate; none turns negative.
  const Value huge =
      CodexTokenUsage::counters(Value{{"inputTokens", 1e300},
                                      {"outputTokens", std::numeric_limits<std::uint64_t>::max()},
                                      {"totalTokens", 9223372036854775807}});
  EXPECT_EQ(huge["inputTokens"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(huge["outputTokens"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(huge["totalTokens"], std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace trevix
