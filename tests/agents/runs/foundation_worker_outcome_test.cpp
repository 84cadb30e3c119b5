/*
 * Tests the tools with which a worker reports how its work ended and changes project settings, by
 * calling them with JSON arguments and reading the answers. Hooks supplied by the tests take the
 * place of the run: one receives an accepted outcome, others validate delivery actions, confirm
 * readiness or name an owed configuration change. The first tests follow the rules and the order
 * in which they apply. The later ones compare the tool list, the definitions and the answer texts
 * with literals or golden files, so a change in wording shows up as a failure.
 */
#include "agents/runs/foundation_worker_outcome.h"

#include "agents/runs/foundation_project_configuration.h"
#include "agents/runs/foundation_run_text.h"
#include "base/error.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_worker_outcome_test {

using test::runTask;

// Builds finish arguments. The summary is padded with blanks so that a recorded "Done." proves
// trimming. Without `actions` the delivery key is left out altogether, while a null Value puts a
// JSON null there; the cases below expect both to record no delivery IDs.
Value finishOf(std::string state, Value remaining = Value::array(),
               std::optional<Value> actions = std::nullopt) {
  Value map{{"state", std::move(state)},
            {"summary", "  Done.  "},
            {"remainingRequirements", std::move(remaining)}};
  if (actions) map["requiredDeliveryActionIds"] = *actions;
  return map;
}

TEST(FoundationWorkerToolsTest, TheFinishToolRecordsOnlyAnOutcomeItsRulesAccept) {
  const std::string useful = "Report ready, incomplete, blocked, or stopped with a useful summary.";
  const std::string listEvery = "List every unfinished accepted requirement";
  const std::string atMost20 = "Use at most 20 nonempty remaining requirements";
  const std::string actionIds = "Use at most 20 configured delivery action IDs";
  const std::string stopped = "This source execution is stopped; no outcome was accepted.";
  Value twenty = Value::array();
  // Twenty entries, "Part 0" to "Part 19", are the longest list accepted; the copy with one more
  // is refused for its length.
  for (int i = 0; i < 20; ++i) twenty.push_back("Part " + std::to_string(i));
  Value twentyOne = twenty;
  twentyOne.push_back("One more");
  Value sameIds = Value::array();
  // Twenty-one copies of one ID are still refused, so the limit of 20 counts entries as given,
  // before duplicates are dropped.
  for (int i = 0; i < 21; ++i) sameIds.push_back("deploy");
  struct FinishCase {
    const char* name;
    std::optional<Value> arguments;
    bool stopped;  // a member paused or stopped the execution
    // Empty means that the call has to be refused and nothing may be recorded.
    std::optional<FoundationWorkerOutcome> recorded;
    std::string text;  // the start of the result's text
  };
  // The limits are tried on both sides: 20 and 21 requirements, 2000 and 2001 characters. Accepted
  // texts are trimmed, and " deploy ", "a.b_c-1", "deploy" become the two IDs deploy and a.b_c-1
  // in first-seen order. The refusal of ready quotes the remaining work as it was given, hence the
  // two blanks before "Add the footer". Arguments may also arrive as JSON text, but they have to
  // amount to an object.
  const std::vector<FinishCase> cases = {
      {"ready", finishOf("ready"), false, FoundationWorkerOutcome{"ready", "Done."},
       "Recorded ready for validation."},
      {"blocked with requirements, as JSON text",
       Value(R"({"state": "blocked", "summary": "Needs a key.",
                 "remainingRequirements": ["  The signing key is missing. "]})"),
       false, FoundationWorkerOutcome{"blocked", "Needs a key.", {"The signing key is missing."}},
       "Recorded blocked. The source"},
      {"delivery ids trimmed once, in order", finishOf("ready", Value::array(),
                                                       Value::array({" deploy ", "a.b_c-1", "deploy"})),
       false,
       FoundationWorkerOutcome{"ready", "Done.", {}, std::vector<std::string>{"deploy", "a.b_c-1"}},
       "Recorded ready"},
      {"null delivery ids are absent", finishOf("ready", Value::array(), Value(nullptr)), false,
       FoundationWorkerOutcome{"ready", "Done."}, "Recorded ready"},
      {"twenty requirements", finishOf("incomplete", twenty), false,
       FoundationWorkerOutcome{"incomplete", "Done.",
                               twenty.get<std::vector<std::string>>()},
       "Recorded incomplete."},
      {"a requirement of 2000 characters", finishOf("stopped", Value::array({std::string(2000, 'r')})),
       false, FoundationWorkerOutcome{"stopped", "Done.", {std::string(2000, 'r')}},
       "Recorded stopped."},
      {"a blank summary", Value{{"state", "ready"}, {"summary", " "}, {"remainingRequirements", {}}},
       false, std::nullopt, useful},
      {"an unknown state", finishOf("done"), false, std::nullopt, useful},
      {"no requirement list", Value{{"state", "ready"}, {"summary", "Done."}}, false, std::nullopt,
       listEvery},
      {"a requirement that is no text", finishOf("blocked", Value::array({1})), false,
       std::nullopt, listEvery},
      {"twenty-one requirements", finishOf("blocked", twentyOne), false, std::nullopt, atMost20},
      {"a requirement of 2001 characters",
       finishOf("blocked", Value::array({std::string(2001, 'r')})), false, std::nullopt, atMost20},
      {"a blank requirement", finishOf("blocked", Value::array({"  "})), false, std::nullopt,
       atMost20},
      {"ready while work remains", finishOf("ready", Value::array({" Add the footer", "Link it"})),
       false, std::nullopt,
       "Ready is refused while accepted work remains:  Add the footer; Link it. Finish it or "
       "report blocked/incomplete with the exact reason."},
      {"twenty-one ids of one action", finishOf("ready", Value::array(), sameIds), false,
       std::nullopt, actionIds},
      {"an id with a blank inside", finishOf("ready", Value::array(), Value::array({"de ploy"})),
       false, std::nullopt, actionIds},
      {"an id starting with a dot", finishOf("ready", Value::array(), Value::array({".deploy"})),
       false, std::nullopt, actionIds},
      {"no object", Value::array({1}), false, std::nullopt, "Tool arguments must be an object."},
      {"no arguments", std::nullopt, false, std::nullopt, "Tool arguments must be an object."},
      {"a finish after a member's pause", finishOf("ready"), true, std::nullopt, stopped},
      {"a blocked finish after a member's pause", finishOf("blocked"), true, std::nullopt, stopped},
  };
  for (const FinishCase& finishCase : cases) {
    SCOPED_TRACE(finishCase.name);
    std::optional<FoundationWorkerOutcome> recorded;
    // The outcome hook alone is set, so the accepted case with delivery IDs also shows that the
    // tool works without a validator. An Error thrown here comes back as a failed result carrying
    // its message, not as an exception to the caller.
    FoundationWorkerTools tools(FoundationWorkerTools::Hooks{
        .acceptOutcome = [&](FoundationWorkerOutcome outcome) {
          if (finishCase.stopped) throw Error("invalid_state", stopped);
          recorded = std::move(outcome);
        }});
    const AgentDynamicToolResult result =
        runTask(tools.call("trevix_finish_work", finishCase.arguments));
    // Success and recording have to agree: a tool that reports success without handing over an
    // outcome fails here, and so does the reverse.
    EXPECT_EQ(result.success, finishCase.recorded.has_value());
    EXPECT_EQ(recorded, finishCase.recorded);
    // Several cases give just the opening words, so the start is compared; the golden table
    // further down holds whole answers.
    EXPECT_TRUE(result.text.starts_with(finishCase.text)) << result.text;
  }
}

TEST(FoundationWorkerToolsTest, AReadyReportWaitsForItsChecksAndAnOwedConfiguration) {
  // Starts with an earlier outcome so that a refused call can be seen to leave it untouched.
  std::optional<FoundationWorkerOutcome> recorded =
      FoundationWorkerOutcome{"incomplete", "Earlier."};
  std::vector<std::vector<std::string>> validated;
  // The blocker hook reads this variable by reference, so clearing it later changes what the same
  // tools object answers.
  std::optional<std::string> owed = "the source root apps/web";
  bool confirmed = false;
  FoundationWorkerTools tools(FoundationWorkerTools::Hooks{
      .acceptOutcome = [&](FoundationWorkerOutcome outcome) { recorded = std::move(outcome); },
      .validateDeliveryActionIds = [&](std::vector<std::string> ids) -> QCoro::Task<void> {
        validated.push_back(ids);
        // The IDs are noted before the throw, so refused calls count in `validated` as well.
        // front() needs a list that is not empty, which holds because a finish without IDs does
        // not reach this hook.
        if (ids.front() == "unknown") throw Error("invalid_argument", "No such action: unknown.");
        co_return;
      },
      .confirmReadiness = [&]() -> QCoro::Task<void> {
        confirmed = true;
        co_return;
      },
      .configurationBlocker = [&] { return owed; }});
  // An owed configuration change refuses ready and keeps the earlier outcome.
  AgentDynamicToolResult result =
      runTask(tools.call("trevix_finish_work", finishOf("ready", Value::array(),
                                                        Value::array({"deploy"}))));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.text,
            "This ticket still owes a project configuration change: the source root apps/web. "
            "Apply it with trevix_project_configure, or report incomplete or blocked with that "
            "exact operation and its error.");
  EXPECT_EQ(recorded->summary, "Earlier.");
  // Readiness is not confirmed while a configuration change is owed; that check comes first.
  EXPECT_FALSE(confirmed);
  // An id the catalog does not know is refused before anything else.
  result = runTask(tools.call("trevix_finish_work",
                              finishOf("blocked", Value::array({"x"}), Value::array({"unknown"}))));
  // The configuration is still owed at this point, yet the answer is the validator's own message.
  EXPECT_EQ(result.text, "No such action: unknown.");
  EXPECT_EQ(recorded->summary, "Earlier.");
  // Once nothing is owed, ready is confirmed on the lane and recorded.
  owed.reset();
  result = runTask(tools.call("trevix_finish_work", finishOf("ready")));
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(recorded->state, "ready");
  // One entry from each of the first two calls. The first shows that IDs are validated even when
  // the owed configuration then refuses ready; the last call named no IDs and added nothing.
  EXPECT_EQ(validated.size(), 2u);
}

TEST(FoundationWorkerToolsTest, TheToolListFollowsTheCatalogAndTheGrant) {
  const std::vector<AgentDynamicTool> plain = FoundationWorkerTools::specificationsFor(false);
  const std::vector<AgentDynamicTool> granted = FoundationWorkerTools::specificationsFor(true);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.back().name, "trevix_finish_work");
  // The grant adds exactly one tool, placed after the finish tool.
  EXPECT_EQ(granted.size(), plain.size() + 1);
  EXPECT_EQ(granted.back().name, "trevix_project_configure");
  for (const AgentDynamicTool& tool : plain) EXPECT_FALSE(tool.name.starts_with("trevix_sketch"));
  const Value& schema = plain.back().inputSchema;
  // Arrays compare in order. The schema requires the delivery IDs although the tool itself accepts
  // arguments without them, as the finish cases above show.
  EXPECT_EQ(schema["required"], Value::array({"state", "summary", "remainingRequirements",
                                              "requiredDeliveryActionIds"}));
  std::vector<std::string> properties;
  for (const auto& [name, value] : schema["properties"].items()) properties.push_back(name);
  // This order is neither alphabetical nor that of the required list, so the test depends on Value
  // keeping members in the order they were inserted.
  EXPECT_EQ(properties, (std::vector<std::string>{"state", "summary", "requiredDeliveryActionIds",
                                                  "remainingRequirements"}));
  EXPECT_EQ(schema["additionalProperties"], false);

  // Without the grant the configuration tool refuses whatever it is asked.
  FoundationWorkerTools tools(FoundationWorkerTools::Hooks{});
  // The request also lacks its source root, but the answer speaks of the grant, so the grant is
  // checked before the arguments.
  const AgentDynamicToolResult refused = runTask(
      tools.call("trevix_project_configure", Value{{"operation", "sourceRoot"}}));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.text,
            "This ticket does not carry the project configuration grant, so no project record "
            "can be changed from source work.");
}

std::string workerGolden(const char* name) {
  return test::readFile(std::filesystem::path(TREVIX_RUNS_WORKER_GOLDEN) / name);
}

// Gives the form the golden files hold: members in the order written here, two blanks of
// indentation and a final newline. Changing any of these means changing both files.
std::string definitionOf(const AgentDynamicTool& tool) {
  return Value{{"name", tool.name},
               {"description", tool.description},
               {"inputSchema", tool.inputSchema}}
             .dump(2) +
         "\n";
}

TEST(FoundationWorkerToolsTest, TheWorkersOwnToolsMatchTheirGoldenFilesToTheByte) {
  EXPECT_EQ(definitionOf(FoundationWorkerTools::finishWorkTool()),
            workerGolden("finish_work_tool.json"));
  EXPECT_EQ(definitionOf(FoundationWorkerTools::projectConfigureTool()),
            workerGolden("project_configure_tool.json"));
}

// Every refusal and acknowledgement the worker's own tools can answer, one line each, as the
// worker reads them.
TEST(FoundationWorkerToolsTest, TheToolsAnswersMatchTheirGoldenTableToTheByte) {
  using Fixed = FoundationRunText::Fixed;
  // Nothing is owed at first, so the ready call further down can be recorded.
  std::optional<std::string> owed;
  FoundationWorkerTools tools(FoundationWorkerTools::Hooks{
      .acceptOutcome = [](FoundationWorkerOutcome) {},
      .configurationBlocker = [&] { return owed; }});
  std::string table;
  // One answer per line: name, tab, text. Rows have to be added in the golden file's order,
  // because the table is compared as one string.
  const auto row = [&table](const std::string& name, const std::string& text) {
    table += name + "\t" + text + "\n";
  };
  const auto finish = [&](Value arguments) {
    return runTask(tools.call(FoundationWorkerTools::kFinishWork, std::move(arguments))).text;
  };
  Value many = Value::array();
  for (int i = 0; i < 21; ++i) many.push_back("Part");
  row("unknown state", finish(finishOf("done")));
  row("no requirement list", finish(Value{{"state", "ready"}, {"summary", "Done."}}));
  row("too many requirements", finish(finishOf("blocked", many)));
  row("ready while work remains", finish(finishOf("ready", Value::array({" Add it ", "Link"}))));
  row("invalid action id", finish(finishOf("ready", Value::array(), Value::array({".x"}))));
  row("ready recorded", finish(finishOf("ready")));
  row("blocked recorded", finish(finishOf("blocked", Value::array({"A key."}))));
  // Set only now, after the ready row: the hook sees the new value at once, and the same finish
  // call that was just recorded is refused.
  owed = "set project p source root to web was rejected: No.";
  row("configuration owed", finish(finishOf("ready")));
  row("no grant", runTask(tools.call(FoundationWorkerTools::kProjectConfigure,
                                     Value{{"operation", "sourceRoot"}}))
                      .text);
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, Value>>{
           {"unknown operation", Value{{"operation", "rename"}}},
           {"no source root", Value{{"operation", "sourceRoot"}}},
           {"no checkout path", Value{{"operation", "rivuFolder"}}},
           {"source root outside", Value{{"operation", "sourceRoot"}, {"source_root", "../x"}}}}) {
    // fromMap reports bad arguments by throwing, so the error's message becomes the row. If the
    // arguments were taken instead, the row would read "accepted" and the comparison would show
    // it, rather than a line missing.
    try {
      FoundationProjectConfigurationRequest::fromMap(arguments, "p");
      row(name, "accepted");
    } catch (const Error& error) {
      row(name, error.message());
    }
  }
  const auto root = FoundationProjectConfigurationRequest::fromMap(
      Value{{"operation", "sourceRoot"}, {"source_root", "apps/web"}}, "p");
  const auto folder = FoundationProjectConfigurationRequest::fromMap(
      Value{{"operation", "rivuFolder"}, {"checkout_path", "/code/w"}}, "p");
  // Arguments that form no object leave the operation unknown, so this row covers the wording that
  // cannot name it; the next passes a readable request with the same error.
  row("unnamed rejection", FoundationProjectConfigurationRequest::describeRejection(
                               Value("[]"), std::make_exception_ptr(Error("x", "No.")), "p"));
  row("named rejection", FoundationProjectConfigurationRequest::describeRejection(
                             Value{{"operation", "rivuFolder"}, {"checkout_path", "/code/w"}},
                             std::make_exception_ptr(Error("x", "No.")), "p"));
  // Both acknowledgements come straight from result objects: a change with its earlier value, then
  // a request whose setting was already in place.
  row("applied", FoundationProjectConfigurationResult{.request = root, .previousValue = "."}.audit());
  row("matched", FoundationProjectConfigurationResult{.request = folder, .alreadyApplied = true}
                     .audit());
  // These texts are fetched directly, without bringing about the situations they describe. For the
  // filled ones the list supplies the values to insert.
  row("foreign project", FoundationRunText::fixed(Fixed::targetProjectRefusal));
  row("unreadable project", FoundationRunText::filled(Fixed::projectUnreadable, {"p"}));
  row("root not applied", FoundationRunText::filled(Fixed::sourceRootNotApplied, {".", "web"}));
  row("folder not applied", FoundationRunText::filled(Fixed::codeFolderNotApplied, {"none", "/w"}));
  row("protected folder", FoundationRunText::fixed(Fixed::codeFolderProtected));
  row("unrelated folder", FoundationRunText::fixed(Fixed::codeFolderForeign));
  EXPECT_EQ(table, workerGolden("tool_answers.txt"));
}

}  // namespace foundation_worker_outcome_test
}  // namespace trevix
