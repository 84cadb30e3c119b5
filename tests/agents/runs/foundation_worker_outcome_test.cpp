#include "agents/runs/foundation_worker_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_worker_outcome_test {

TEST(FoundationWorkerToolsTest, TheFinishToolRecordsOnlyAUsefulOutcome) {
  struct FinishCase {
    const char* name;
    std::string tool;
    std::optional<Value> arguments;
    bool stopped;  // the execution no longer accepts outcomes
    std::optional<FoundationWorkerOutcome> recorded;
    std::string text;  // the start of the result's text
  };
  const std::string useful = "Report ready, incomplete, blocked, or stopped with a useful summary.";
  const std::vector<FinishCase> cases = {
      {"ready", "trevix_finish_work", Value{{"state", "ready"}, {"summary", "  Done.  "}}, false,
       FoundationWorkerOutcome{"ready", "Done."}, "Recorded ready for validation."},
      {"blocked, as JSON text", "trevix_finish_work",
       Value(R"({"state": "blocked", "summary": "Needs a key."})"), false,
       FoundationWorkerOutcome{"blocked", "Needs a key."}, "Recorded blocked. The source"},
      {"a blank summary", "trevix_finish_work", Value{{"state", "ready"}, {"summary", " "}}, false,
       std::nullopt, useful},
      {"an unknown state", "trevix_finish_work", Value{{"state", "done"}, {"summary", "x"}}, false,
       std::nullopt, useful},
      {"no object", "trevix_finish_work", Value::array({1}), false, std::nullopt,
       "Tool arguments must be an object."},
      {"no arguments", "trevix_finish_work", std::nullopt, false, std::nullopt,
       "Tool arguments must be an object."},
      {"a stopped execution", "trevix_finish_work",
       Value{{"state", "ready"}, {"summary", "Done."}}, true, std::nullopt,
       "This source execution is stopped; no outcome was accepted."},
      {"another tool", "trevix_other", Value::object(), false, std::nullopt,
       "Unknown Trevix Rivu tool: trevix_other"},
  };
  for (const FinishCase& finishCase : cases) {
    SCOPED_TRACE(finishCase.name);
    std::optional<FoundationWorkerOutcome> recorded;
    const AgentDynamicToolResult result = FoundationWorkerTools::handle(
        finishCase.tool, finishCase.arguments, [&](FoundationWorkerOutcome outcome) {
          if (finishCase.stopped) {
            throw std::runtime_error("This source execution is stopped; no outcome was accepted.");
          }
          recorded = std::move(outcome);
        });
    EXPECT_EQ(result.success, finishCase.recorded.has_value());
    EXPECT_EQ(recorded, finishCase.recorded);
    EXPECT_TRUE(result.text.starts_with(finishCase.text)) << result.text;
  }
}

TEST(FoundationWorkerToolsTest, TheFinishToolAsksForAStateAndASummary) {
  const AgentDynamicTool tool = FoundationWorkerTools::finishWorkTool();
  EXPECT_EQ(tool.name, "trevix_finish_work");
  EXPECT_EQ(tool.inputSchema["required"], Value::array({"state", "summary"}));
  EXPECT_EQ(tool.inputSchema["properties"]["state"]["enum"],
            Value::array({"ready", "incomplete", "blocked", "stopped"}));
  EXPECT_EQ(tool.inputSchema["additionalProperties"], false);
}

}  // namespace foundation_worker_outcome_test
}  // namespace trevix
