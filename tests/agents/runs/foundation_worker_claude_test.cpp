/*
 * Runs one worker turn against a scripted Claude client and checks that a finish tool call made by
 * the model ends up as the run's outcome. The script supplies text, a tool call and a result; the
 * call goes through the client's tool bridge and changes the state of the active run. The test
 * then checks that state, the turn's status and the answer logged for the tool.
 */
#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/runtimes/claude_test_fixture.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_managed_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace trevix {
namespace foundation_worker_claude_test {

// The worker's finish tool reached through the Claude client's tool bridge.
class FoundationWorkerClaudeTest : public test::ClaudeClientTest {};

TEST_F(FoundationWorkerClaudeTest, TheFinishToolIsReachedThroughTheToolBridge) {
  // The state and summary given here are the values expected back in the worker outcome at the
  // end.
  const Value finish{{"state", "ready"},
                     {"summary", "Added the notes."},
                     {"remainingRequirements", Value::array()}};
  // The outer array holds a single turn, joined from the text lines, the tool call and the closing
  // result, so the tool is called before the turn ends.
  script(Value::array({test::concat(
      test::textTurnLines("m1", "Working."),
      Value::array({Value{{"callTool",
                           {{"id", "toolu_1"}, {"name", "trevix_finish_work"}, {"arguments", finish}}}},
                    test::resultLine("Added the notes.")}))}));
  createClient();
  FoundationRunContext context;
  context.ticket.code = "WEB-12";
  context.ticket.ticket.title = "Add notes";
  context.run.id = "run-1";
  RivuRunLease lease;
  lease.sessionBoundLease = true;  // valid for the whole launch
  // The context is moved into the executor here, so later code must read it from
  // `run->state().context` and not from the local.
  const auto run = std::make_shared<FoundationActiveRunExecutor>(
      FoundationActiveRunExecutor::Services{.client = client, .clock = &clock},
      RivuHostLaunchIdentity("host", "session", "proof"), std::move(context), lease);
  const RivuRepositoryMaterializationDescriptor descriptor =
      RivuRepositoryMaterializationDescriptor::create(
          "main", "https://github.com/octo/widgets.git", "repo-1", false,
          RivuWorkspaceRootDescriptor::fromManagedPaths(
              RivuManagedPaths{(dir.path() / "support").string(), (dir.path() / "cache").string(),
                               (dir.path() / "runtime").string()},
              "workspace"));
  const FoundationPreparedRun prepared{.context = run->state().context,
                                       .descriptor = descriptor,
                                       .ticketLane = descriptor.ticketLane("abc", "ticket-1", "run-1"),
                                       .projectDirectory = (dir.path() / "lane").string(),
                                       .client = client};
  // Creates the lane's source directory on disk, with any missing parents, before the turn starts.
  std::filesystem::create_directories(prepared.ticketLane.sourceDirectory());
  // The phase and the prepared run are written straight into the state, so the turn can start
  // without a claim or preparation step being run by the test.
  run->state().claim.phase = RivuRunPhase::working;
  run->state().lane.preparedRun = prepared;
  const auto turns = std::make_shared<FoundationWorkerTurns>(FoundationWorkerTurns::Services{});
  // The local `run` hides the fixture's method of the same name, so the explicit `this->` is
  // needed to call it.
  const FoundationAgentTurnResult result =
      this->run(turns->runWorkerTurnOnce(run, prepared, "Add the notes.", false, true));
  EXPECT_EQ(result.status, "completed");
  // Asserted rather than expected, because the next checks dereference the outcome.
  ASSERT_TRUE(run->state().worker.workerOutcome);
  EXPECT_EQ(run->state().worker.workerOutcome->state, "ready");
  EXPECT_EQ(run->state().worker.workerOutcome->summary, "Added the notes.");
  const auto answers = logged("toolAnswer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0]["body"].get<std::string>().find("Recorded ready for validation."),
            std::string::npos);
}

}  // namespace foundation_worker_claude_test
}  // namespace trevix
