/*
 * Runs worker turns against a scripted client and checks the requests sent, the state left in the
 * run and the errors raised. A test sets the fixture's members, then calls executor(), which
 * builds a run from them, and passes that run with prepared() to the shared turns object. Single
 * turns go through runWorkerTurnOnce; the reconnection test uses runWorkerTurn, which waits and
 * tries again after a lost provider. Where work is queued or timed, the tests drain the Qt event
 * loop and move a manual clock instead of sleeping.
 */
#include "agents/runs/foundation_worker_turns.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runs/scripted_worker_client.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/turns/agent_preview_access.h"
#include "agents/usage/usage_attribution_registry.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_managed_paths.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_worker_turns_test {

using test::runTask;
using test::ScriptedWorkerClient;

// The members are the inputs of the next executor(), so a test must set them before that call.
// Table tests replace the client for a case where they need empty request lists; the others clear
// the lists by hand.
class FoundationWorkerTurnTest : public ::testing::Test {
 protected:
  // Builds a claimed run as it stands just before its first worker turn: context and lease first,
  // then the executor, then the phase and the prepared lane, which need the executor's state.
  std::shared_ptr<FoundationActiveRunExecutor> executor(bool stopped) {
    FoundationRunContext context;
    context.ticket.code = "WEB-12";
    context.ticket.ticket.title = "Fix the parser";
    context.ticket.ticket.description = "It drops the last token.";
    context.run.id = "run-1";
    context.run.projectId = "project-1";
    context.run.ticketId = "ticket-1";
    // Comes back as configuredTokenBudget in the usage attribution of the worker's thread.
    context.ticket.ticket.planTokenBudget = 4000;
    context.run.workTier = runTier;
    context.ticket.ticket.workerModel = workerModel;
    context.project.pathInRepository = projectPath;
    RivuRunLease lease;
    lease.sessionBoundLease = true;  // valid for the whole launch
    // The work profile is passed as a callback that reads the fixture's member at each call, so a
    // test can change the profile after the run was made. The recoveries and the preview access
    // are taken at this point instead, and setting them later does not reach this run.
    auto made = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{
            .client = client,
            .clock = &clock,
            .usage = usage,
            .ticketWorkProfile = [this] { return profile; },
            .providerExhaustionRecovery = hooks.providerExhaustionRecovery,
            .providerAuthenticationRecovery = hooks.providerAuthenticationRecovery,
            .preview = preview},
        RivuHostLaunchIdentity("host", "session", "proof"), std::move(context), lease);
    if (stopped) made->state().requestStop();
    made->state().claim.phase = RivuRunPhase::working;  // reported by the executor before the turns
    made->state().lane.preparedRun = prepared(*made);   // a ready report needs the prepared lane
    return made;
  }
  // Each call builds the value anew from the same temporary folder and ids, so separate calls name
  // the same lane. Tests rely on this when they compare a path from one call with a path the turn
  // got from another.
  FoundationPreparedRun prepared(const FoundationActiveRunExecutor& run) {
    const RivuRepositoryMaterializationDescriptor descriptor =
        test::workerTestDescriptor(temp.path());
    return FoundationPreparedRun{.context = run.state().context,
                                 .descriptor = descriptor,
                                 .ticketLane = descriptor.ticketLane("abc", "ticket-1", "run-1"),
                                 .projectDirectory = "/work/lane",
                                 .client = client};
  }
  // Handling one event can queue another, as when a resumed coroutine schedules its next step, so
  // a single pass may not be enough. The fixed number of rounds ends even if nothing was queued,
  // and no real time is spent waiting.
  static void flushLoop() {
    for (int round = 0; round < 4; ++round) QCoreApplication::processEvents();
  }

  test::TempDir temp;
  ManualClock clock;
  std::shared_ptr<ScriptedWorkerClient> client = std::make_shared<ScriptedWorkerClient>();
  std::shared_ptr<UsageAttributionRegistry> usage = std::make_shared<UsageAttributionRegistry>();
  RivuTicketWorkProfile profile;
  // executor() reads just the two provider recoveries from here; setting another field of it
  // changes nothing.
  FoundationActiveRunExecutor::Services hooks;  // provider recoveries of the next executor
  std::optional<std::string> runTier;      // the claimed run's work tier
  std::optional<std::string> workerModel;  // the ticket's
  std::string projectPath;                 // the project's folder in its repository
  std::shared_ptr<AgentPreviewAccess> preview;  // none: a host without a preview host
  // One object serves all runs of a test. What the tests check about a single run is kept in that
  // run's state().
  std::shared_ptr<FoundationWorkerTurns> turns =
      std::make_shared<FoundationWorkerTurns>(FoundationWorkerTurns::Services{});
};

TEST_F(FoundationWorkerTurnTest, OneTurnCarriesItsPromptAndRecordsTheWorkersOutcome) {
  const auto run = executor(false);
  const FoundationAgentTurnResult result =
      runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", true, true));
  // Needed before front(), which is undefined on an empty vector.
  ASSERT_FALSE(client->toolResults.empty());
  EXPECT_TRUE(client->toolResults.front().success) << client->toolResults.front().text;
  EXPECT_EQ(result, (FoundationAgentTurnResult{"completed", "Implemented.", std::nullopt,
                                               std::nullopt}));
  EXPECT_EQ(run->state().worker.lastTurnResult, result);
  EXPECT_EQ(run->state().worker.threadId, "thread-1");
  ASSERT_EQ(client->threads.size(), 1u);
  // The worker runs with full access in the ticket's own lane, with the catalog and finish tool.
  EXPECT_EQ(client->threads[0].workingDirectory, prepared(*run).ticketLane.sourceDirectory());
  EXPECT_EQ(client->threads[0].sandbox, "danger-full-access");
  EXPECT_EQ(client->threads[0].tools.back().name, "trevix_finish_work");
  EXPECT_EQ(client->names, std::vector<std::string>{"WEB-12: Fix the parser"});
  ASSERT_EQ(client->turns.size(), 1u);
  const std::string& input = client->turns[0].prompt;
  // The caller's prompt comes first and the history heading follows it directly. The finish rule
  // and the delivery catalog come later in the same text, and the catalog reads [] because this
  // run has no delivery actions.
  EXPECT_TRUE(input.starts_with("Do the ticket." +
                                FoundationRunText::fixed(FoundationRunText::Fixed::historyHeading)));
  EXPECT_NE(input.find("\n\n" + FoundationRunText::fixed(FoundationRunText::Fixed::finishRule) +
                       "\n\nConfigured delivery actions available to finish this accepted work: "
                       "[]."),
            std::string::npos);
  EXPECT_TRUE(client->turns[0].developerInstructions->starts_with(
      FoundationRunText::fixed(FoundationRunText::Fixed::coordinatorPreamble)));
  EXPECT_EQ(run->state().worker.workerOutcome,
            (FoundationWorkerOutcome{"ready", "The parser is fixed."}));
  // The thread's usage belongs to this run's worker.
  EXPECT_EQ(usage->resolve("thread-1"),
            (UsageAttribution{.projectId = "project-1",
                              .ticketId = "ticket-1",
                              .jobId = "run-1",
                              .role = "worker",
                              .model = client->threads[0].model,
                              .backend = "codex",
                              .configuredTokenBudget = 4000}));

  // The next turn reuses the thread and starts with no outcome of its own.
  client->finishArguments = Value{{"state", "maybe"}, {"summary", "?"}};
  // The first flag is false here, and a turn without an outcome is then not followed by a
  // question: the two calls make two turns in all. With true, a missing outcome leads to one more
  // turn.
  runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Again.", false, true));
  EXPECT_EQ(client->threads.size(), 1u);
  EXPECT_EQ(client->turns.size(), 2u);
  // The refused report must not leave the ready outcome of the first turn in place, or the run
  // would still count as ready.
  EXPECT_FALSE(run->state().worker.workerOutcome);
  EXPECT_FALSE(client->toolResults.back().success);
}

TEST_F(FoundationWorkerTurnTest, TheWorkTierChoosesTheModelAndEffortOfThreadAndTurns) {
  // Differs from each default in both model and effort, so a match can come from nowhere but the
  // profile.
  const RivuWorkTierAssignment chosen{.model = "gpt-5.6-luna-custom", .reasoning = "minimal"};
  struct Case {
    std::optional<std::string> runTier;
    std::optional<std::string> workerModel;
    bool profiled;  // the profile assigns `chosen` to codex's "simple" tier
    RivuWorkTierAssignment expected;
  };
  const RivuWorkTierAssignment simpleDefault{.model = "gpt-5.6-luna", .reasoning = "low"};
  // The claimed tier wins over the ticket's worker model: "complex" with "simple" gives
  // gpt-5.6-sol at high effort. A profile entry counts for its own tier alone: with "simple"
  // assigned, a "normal" run keeps gpt-5.6-terra at medium.
  const std::vector<Case> cases = {
      {"simple", std::nullopt, false, simpleDefault},
      {"complex", "simple", false, {.model = "gpt-5.6-sol", .reasoning = "high"}},
      // Without a claimed tier the ticket's worker model names it.
      {std::nullopt, "gpt-5.6-terra", false, {.model = "gpt-5.6-terra", .reasoning = "medium"}},
      {"simple", std::nullopt, true, chosen},
      {"normal", std::nullopt, true, {.model = "gpt-5.6-terra", .reasoning = "medium"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runTier.value_or("-") + " / " + c.workerModel.value_or("-"));
    // A new client per case starts with empty lists, so the exact counts of threads and turns
    // below hold for each row.
    client = std::make_shared<ScriptedWorkerClient>();
    profile = c.profiled ? RivuTicketWorkProfile{}.withAssignment(chosen, "codex", "simple")
                         : RivuTicketWorkProfile{};
    runTier = c.runTier;
    workerModel = c.workerModel;
    const auto run = executor(false);
    runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", false, true));
    // A profile changed while the run works does not reach it.
    profile = RivuTicketWorkProfile{}.withAssignment(
        RivuWorkTierAssignment{.model = "later", .reasoning = "high"}, "codex",
        FoundationWorkerTurns::workTier(run->state()));
    runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Again.", false, true));
    ASSERT_EQ(client->threads.size(), 1u);
    EXPECT_EQ(client->threads[0].model, c.expected.model);
    EXPECT_EQ(client->threads[0].reasoningEffort, c.expected.reasoning);
    // Both turns are compared, the one before the profile changed and the one after it, while the
    // single thread shows that the second turn did not start over.
    ASSERT_EQ(client->turns.size(), 2u);
    for (const AgentTurnStart& turn : client->turns) {
      EXPECT_EQ(turn.model, c.expected.model);
      EXPECT_EQ(turn.reasoningEffort, c.expected.reasoning);
    }
  }
}

TEST_F(FoundationWorkerTurnTest, AFailedTurnIsHandedToTheProviderRecoveryItNames) {
  struct Case {
    std::string error;
    std::optional<bool> signInAnswer;
    bool handedOn;
    std::vector<std::string> recoveries;
  };
  // The error text chooses the recovery. The usage limit goes to the exhaustion hook and the
  // expired token to the sign-in hook, while "The model crashed." reaches neither, so its sign-in
  // answer of true is not used.
  const std::vector<Case> cases = {
      {"You've hit your usage limit.", std::nullopt, true, {"exhausted"}},
      {"refresh_token_expired", true, true, {"sign-in"}},
      // A sign-in recovery that gives no answer leaves the failed turn to its caller.
      {"refresh_token_expired", std::nullopt, false, {"sign-in"}},
      {"The model crashed.", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> recoveries;
    // Both hooks have to be in place before executor() runs, because it takes them over at that
    // point. Each notes its name, so the list shows which recovery ran and how often.
    hooks.providerExhaustionRecovery =
        [&recoveries](std::shared_ptr<FoundationActiveRunExecutor>) -> QCoro::Task<void> {
      recoveries.push_back("exhausted");
      co_return;
    };
    hooks.providerAuthenticationRecovery =
        [&recoveries, answer = c.signInAnswer](
            std::shared_ptr<FoundationActiveRunExecutor>) -> QCoro::Task<std::optional<bool>> {
      recoveries.push_back("sign-in");
      co_return answer;
    };
    client = std::make_shared<ScriptedWorkerClient>();
    client->turnStatus = "failed";
    client->turnError = c.error;
    const auto run = executor(false);
    if (c.handedOn) {
      // Once a recovery has taken over, the call ends with this exception and gives no result, so
      // a caller cannot mistake the failed turn for one it still has to handle.
      EXPECT_THROW(
          runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", true, true)),
          FoundationRunControlHandled);
    } else {
      const FoundationAgentTurnResult result =
          runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", true, true));
      // With no recovery taking over, the failure comes back as an ordinary result with the
      // provider's text unchanged.
      EXPECT_EQ(result.status, "failed");
      EXPECT_EQ(result.error, c.error);
    }
    // Comparing the whole list also catches a recovery that ran twice, and one that ran for an
    // error that is not its own.
    EXPECT_EQ(recoveries, c.recoveries);
  }
}

TEST_F(FoundationWorkerTurnTest, DeclaredDeliveryActionsMustBeInTheRunsCatalog) {
  struct Case {
    std::vector<std::string> declared;
    std::optional<std::string> refusal;
  };
  // An ID named twice is accepted. One unknown ID refuses the whole report, and the message lists
  // the unknown ones in declared order: from nope, deploy, later it names nope and later and
  // leaves out deploy.
  const std::vector<Case> cases = {
      {{"deploy"}, std::nullopt},
      {{"deploy", "publish", "deploy"}, std::nullopt},
      {{"nope", "deploy", "later"},
       "Unknown configured delivery actions: nope, later. Use the available catalog; do not "
       "invent action IDs."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared.front());
    client = std::make_shared<ScriptedWorkerClient>();
    client->finishArguments = Value{{"state", "ready"},
                                    {"summary", "Deploy the notes."},
                                    {"remainingRequirements", Value::array()},
                                    {"requiredDeliveryActionIds", c.declared}};
    const auto run = executor(false);
    // Set after executor(), which makes a run without actions, and before the turn, which both
    // shows this catalog in the prompt and checks the report against it.
    run->state().delivery.deliveryActions =
        Value::array({Value{{"id", "deploy"},
                            {"command", Value::array({"/bin/true"})},
                            {"description", "Ship it."}},
                      Value{{"id", "publish"},
                            {"command", Value::array({"/bin/true"})},
                            {"pathPrefixes", Value::array({"web/"})}}});
    runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", false, true));
    // With the first flag false, a refused report is not followed by another turn, so exactly one
    // result is expected in the refused case too.
    ASSERT_EQ(client->toolResults.size(), 1u);
    EXPECT_EQ(client->toolResults[0].success, !c.refusal) << client->toolResults[0].text;
    if (c.refusal) EXPECT_NE(client->toolResults[0].text.find(*c.refusal), std::string::npos);
    // A refused report leaves no outcome at all, even though its state was "ready" and one of its
    // IDs was known.
    EXPECT_EQ(run->state().worker.workerOutcome.has_value(), !c.refusal);
    // The worker is shown what it may choose from.
    EXPECT_NE(client->turns[0].prompt.find(
                  R"(Configured delivery actions available to finish this accepted work: )"
                  R"([{"id":"deploy","description":"Ship it."},)"
                  R"({"id":"publish","pathPrefixes":["web/"]}].)"),
              std::string::npos);
  }
}

TEST_F(FoundationWorkerTurnTest, ATurnThatDeclaresNothingIsAskedForItsOutcomeExactlyOnce) {
  const auto run = executor(false);
  client->finishArguments = Value();
  runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", true, true));
  // The first turn carries the ticket prompt and the second asks for the missing outcome. The
  // second declares nothing either, and the count of two shows that the question is not repeated.
  ASSERT_EQ(client->turns.size(), 2u);
  EXPECT_TRUE(client->turns[1].prompt.starts_with(
      FoundationRunText::fixed(FoundationRunText::Fixed::missingOutcomePrompt)));
  EXPECT_FALSE(run->state().worker.workerOutcome);
  // Without an outcome the run counts as not ready, although its turns ended without an error.
  EXPECT_EQ(FoundationWorkerTurns::workerReadinessFailure(run->state()),
            FoundationWorkerTurns::kNotReportedReady);
}

TEST_F(FoundationWorkerTurnTest, AThreadTheProviderForgotIsReplacedByAFreshOne) {
  const auto run = executor(false);
  client->forgetThreadOnce = true;
  runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", true, true));
  // The second thread takes the place of the first in the run's state, so later turns go to
  // thread-2 and not to the one the provider no longer knows.
  ASSERT_EQ(client->threads.size(), 2u);
  EXPECT_EQ(run->state().worker.threadId, "thread-2");
  ASSERT_EQ(client->turns.size(), 2u);
  // The fresh thread has none of the earlier conversation, so the full prompt is sent again, with
  // the note added directly after it.
  EXPECT_TRUE(client->turns[1].prompt.starts_with(
      "Do the ticket." + FoundationRunText::fixed(FoundationRunText::Fixed::freshThreadNote)));
  EXPECT_TRUE(run->state().worker.workerOutcome);
}

TEST_F(FoundationWorkerTurnTest, ANewerInstructionInterruptsTheRunningTurnOnce) {
  const auto run = executor(false);
  FoundationActiveRunState& state = run->state();
  struct SteeringCase {
    const char* name;
    std::optional<std::string> leased;  // the lease's steering instruction
    std::optional<std::string> applied;  // the one the running turn carries
    std::size_t interruptions;
  };
  // A turn is interrupted when the lease names an instruction other than the one it carries: s2
  // against s1 gives one interruption, s1 against s1 none, and no instruction at all none.
  const std::vector<SteeringCase> cases = {
      {"a newer instruction", "s2", "s1", 1},
      {"the instruction the turn carries", "s1", "s1", 0},
      {"no instruction", std::nullopt, std::nullopt, 0},
  };
  for (const SteeringCase& steering : cases) {
    SCOPED_TRACE(steering.name);
    client->interrupted.clear();
    state.claim.lease.steeringInstructionId = steering.leased;
    // Asked again during the turn, as a later renewal does: still one interruption at most.
    client->duringTurn = [](const AgentTurnStart& started) { started.assertAuthority(); };
    // One run serves all the cases, so every steering field is set again for each. Without the
    // reset, the mark left by the first case would still be there when the later ones expect none.
    state.worker.steeringWindowOpen = true;
    state.worker.appliedSteeringInstructionId = steering.applied;
    state.worker.steeringInterruptionInstructionId.reset();
    runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", false, true));
    // Drained before counting, so that an interruption still waiting in the event loop is seen,
    // and a second one as well.
    flushLoop();
    EXPECT_EQ(client->interrupted.size(), steering.interruptions);
    EXPECT_EQ(state.worker.steeringInterruptionInstructionId.has_value(),
              steering.interruptions > 0);
  }
}

TEST_F(FoundationWorkerTurnTest, ARenewedLeaseWithANewerInstructionInterruptsTheTurn) {
  const auto run = executor(false);
  run->state().worker.steeringWindowOpen = true;
  // Each renewal starts from the lease the run holds now and changes just the fields under test,
  // so the rest of the lease stays valid.
  client->duringTurn = [&](const AgentTurnStart&) {
    RivuRunLease renewed = run->state().claim.lease;
    renewed.steeringInstructionId = "s9";
    renewed.steeringInstruction = "Use a blue heading.";
    run->acceptRenewedLease(renewed);
    run->acceptRenewedLease(renewed);  // the next renewal carries it again
  };
  runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", false, true));
  flushLoop();
  // The same lease was accepted twice, yet there is one entry: the stored instruction id s9 marks
  // that this instruction has already caused its interruption.
  EXPECT_EQ(client->interrupted, std::vector<std::string>{"thread-1"});
  EXPECT_EQ(run->state().worker.steeringInterruptionInstructionId, "s9");
  // A lease that asks to pause leaves the turn to member control.
  client->interrupted.clear();
  run->state().worker.steeringInterruptionInstructionId.reset();
  run->state().worker.appliedSteeringInstructionId =
      "s9";  // the next turn carries that instruction
  // s10 is newer than the applied s9 and would count as steering by itself. The pause request in
  // the same lease takes precedence.
  client->duringTurn = [&](const AgentTurnStart&) {
    RivuRunLease renewed = run->state().claim.lease;
    renewed.steeringInstructionId = "s10";
    renewed.controlRequest = RivuRunControlAction::pause;
    run->acceptRenewedLease(renewed);
  };
  runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", false, true));
  flushLoop();
  // No steering interruption: the member's pause stops the turn itself, once.
  EXPECT_FALSE(run->state().worker.steeringInterruptionInstructionId);
  // The one interruption looks the same as a steering one in the client's list. The empty steering
  // id and the recorded pause show that it came from the member's request.
  EXPECT_EQ(run->control().controlAction, RivuRunControlAction::pause);
  EXPECT_EQ(client->interrupted, std::vector<std::string>{"thread-1"});
}

TEST_F(FoundationWorkerTurnTest, ALostProviderIsReconnectedAfterTwoAndFourSeconds) {
  struct LossCase {
    int losses;
    bool recovers;
  };
  // Two losses use up both waits and the third turn completes. With three losses the third turn is
  // lost too, and the call ends with an error instead of a third wait.
  for (const LossCase loss : {LossCase{2, true}, LossCase{3, false}}) {
    SCOPED_TRACE(loss.losses);
    // The same client serves both cases, so the lists are emptied by hand to let the counts start
    // at zero.
    client->turns.clear();
    client->resumed.clear();
    client->connectionLosses = loss.losses;
    const auto run = executor(false);
    // Started as a future and not with runTask, which would have to finish the turn before the
    // test could move the clock.
    const Future<FoundationAgentTurnResult> turn =
        toFuture(turns->runWorkerTurn(run, prepared(*run), "Do the ticket."));
    flushLoop();
    EXPECT_EQ(client->turns.size(), 1u);
    // Each wait is checked one millisecond before its end and then at its end: 1999 + 1 = 2000 ms
    // for the first and 3999 + 1 = 4000 ms for the second, which starts after the second loss.
    clock.advance(std::chrono::milliseconds(1999));
    flushLoop();
    EXPECT_EQ(client->turns.size(), 1u);  // nothing before the first wait ends
    clock.advance(std::chrono::milliseconds(1));
    flushLoop();
    EXPECT_EQ(client->turns.size(), 2u);
    clock.advance(std::chrono::milliseconds(3999));
    flushLoop();
    EXPECT_EQ(client->turns.size(), 2u);
    clock.advance(std::chrono::milliseconds(1));
    flushLoop();
    EXPECT_EQ(client->turns.size(), 3u);
    // Each reconnection resumed the run's own thread.
    const std::string thread = run->state().worker.threadId.value_or("");
    // Two reconnections give two entries in both cases, since the first turn needs none. The id is
    // read from the run, so the check does not depend on which id the client gave out.
    EXPECT_EQ(client->resumed, (std::vector<std::string>{thread, thread}));
    // Asserted before result() is read, as the outcome must be there without any further wait.
    ASSERT_TRUE(turn.isDone());
    if (loss.recovers) {
      EXPECT_EQ(turn.result().status, "completed");
    } else {
      EXPECT_THAT([&] { turn.result(); },
                  test::ThrowsCode("agent_connection_interrupted"));
    }
  }
}

TEST_F(FoundationWorkerTurnTest, DeliveryInstructionsNameTheArtifactFolderOnceTheRunIsPrepared) {
  const auto run = executor(false);
  // This ID is not in the run's catalog, which is empty. The text therefore shows [] as available
  // and still lists "deploy-web" as retained.
  run->state().delivery.requiredDeliveryActionIds = {"deploy-web"};
  const std::string retained =
      "Configured delivery actions available to finish this accepted work: []. Declare the "
      "required IDs in trevix_finish_work.requiredDeliveryActionIds; the coordinator runs them "
      "from integrated main and waits for verified availability. Already retained required "
      "actions: [\"deploy-web\"]. An available configured action is not an unfinished source "
      "requirement and does not need a separate release capability grant. ";
  // The folder is built from the cache root, "artifacts" and the run's id, so each run has its
  // own, and it lies under the cache root and not in the ticket's checkout.
  const std::string artifacts =
      (std::filesystem::path(run->state().lane.preparedRun->descriptor.cacheRootDirectory()) /
       "artifacts" / "run-1")
          .string();
  EXPECT_EQ(FoundationWorkerTurns::configuredDeliveryInstructions(run->state()),
            retained + "Retained local artifact directory: \"" + artifacts +
                "\". Only requested build outputs and their verification receipts may be "
                "written there; source edits remain in this ticket checkout. This directory "
                "survives ticket worktree cleanup. Do not copy signing credentials into it.");
  // Without a prepared lane there is no cache root to build the path from, so the artifact
  // sentences are dropped and the rest of the text stays the same.
  run->state().lane.preparedRun.reset();
  EXPECT_EQ(FoundationWorkerTurns::configuredDeliveryInstructions(run->state()), retained);
}

// Reads a folder's preview manifest as the preview host does: none without the file, a format
// error for one that is not a JSON object, or the failure it was told to raise.
class ManifestPreviewAccess final : public AgentPreviewAccess {
 public:
  QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor,
                                       RivuFoundationProject, RivuRepository,
                                       std::string) override {
    co_return;
  }
  QCoro::Task<std::optional<std::vector<Value>>> readDeclaredSurfaces(std::string,
                                                                      std::string projectFolder,
                                                                      std::string,
                                                                      std::string) override {
    // Noted before a failure is raised, so the test can check the folder in the failing case as
    // well.
    folders.push_back(projectFolder);
    if (failure) throw *failure;
    const std::filesystem::path manifest =
        std::filesystem::path(projectFolder) / "trevix_rivu_previews.json";
    // No manifest gives no value, while a manifest without "surfaces" gives an empty list, so the
    // two stay distinct for the caller.
    if (!std::filesystem::exists(manifest)) co_return std::nullopt;
    // With exceptions turned off, malformed text such as "[1, 2" gives a discarded value instead
    // of a parse error. That value is not an object, so broken JSON and valid JSON of another kind
    // end in the same format error.
    const Value parsed = Value::parse(test::readFile(manifest), nullptr, false);
    if (!parsed.is_object()) throw Error("format_error", "The manifest is not a JSON object.");
    co_return parsed.value("surfaces", std::vector<Value>{});
  }

  std::optional<Error> failure;
  std::vector<std::string> folders;
};

TEST_F(FoundationWorkerTurnTest, AReadyReportNeedsAValidPreviewDeclarationInItsLane) {
  // The message of the format error is set into the middle of this text, after "project root: ",
  // so the worker learns what is wrong along with how to repair it.
  const std::string repair =
      "Repair trevix_rivu_previews.json in the selected project root: The manifest is not a JSON "
      "object. Use schemaVersion 1 and exactly one surface with id, name, adapterKey, rootPath "
      "and presentation. For web, configure the actual developmentExecutable, "
      "developmentArguments and a loopback localUrl such as http://127.0.0.1:0. Bind the server "
      "to TREVIX_PREVIEW_HOST/TREVIX_PREVIEW_PORT or the supplied {trevixHost}/{trevixPort} "
      "argument placeholders. Repair the source before reporting ready; the coordinator will "
      "verify startup.";
  struct Case {
    const char* name;
    bool previewHost;
    std::optional<std::string> manifest;  // written in the project's folder of the lane
    std::optional<Error> failure;         // raised by the preview host
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"a lane without a manifest", true, std::nullopt, std::nullopt, std::nullopt},
      {"a valid manifest", true, R"({"schemaVersion": 1, "surfaces": []})", std::nullopt,
       std::nullopt},
      {"an invalid manifest", true, "[1, 2", std::nullopt, repair},
      // Only a format error is the worker's to repair; any other failure passes unchanged.
      {"an unavailable preview host", true, std::nullopt,
       Error("unavailable", "The preview host is restarting."), "The preview host is restarting."},
      // A host without a preview host declares no surface in any folder.
      {"no preview host", false, "[1, 2", std::nullopt, std::nullopt},
  };
  // Given with a trailing slash, while the folder expected below has none, so the path has to
  // reach the preview access without it.
  projectPath = "apps/web/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<ScriptedWorkerClient>();
    const auto access = std::make_shared<ManifestPreviewAccess>();
    access->failure = c.failure;
    // Has to be chosen before executor(), which hands it to the run.
    preview = c.previewHost ? std::shared_ptr<AgentPreviewAccess>(access) : nullptr;
    const auto run = executor(false);
    const std::filesystem::path folder =
        std::filesystem::path(prepared(*run).ticketLane.sourceDirectory()) / "apps" / "web";
    std::filesystem::create_directories(folder);
    // All the cases share one lane folder, so a manifest left by the case before would otherwise
    // be found by a case that expects none.
    std::filesystem::remove(folder / "trevix_rivu_previews.json");
    if (c.manifest) test::writeFile(folder / "trevix_rivu_previews.json", *c.manifest);
    runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", false, true));
    ASSERT_EQ(client->toolResults.size(), 1u);
    EXPECT_EQ(client->toolResults[0].success, !c.refusal) << client->toolResults[0].text;
    // The whole text is compared, so an error that is not a format error must arrive without any
    // repair advice around it.
    if (c.refusal) EXPECT_EQ(client->toolResults[0].text, *c.refusal);
    EXPECT_EQ(run->state().worker.workerOutcome.has_value(), !c.refusal);
    // One entry means that the declaration was read once, and from the project's folder in the
    // lane and not from the lane's root. With no preview host the object was not given to the run,
    // so there is nothing to compare.
    if (c.previewHost) EXPECT_EQ(access->folders, std::vector<std::string>{folder.string()});
  }
  // The host's no-preview form passes a lane whatever it holds.
  client = std::make_shared<ScriptedWorkerClient>();
  // The last case left its manifest "[1, 2" in the same folder, so this lane still holds the text
  // that was refused when a preview access read it.
  preview = std::make_shared<NoAgentPreviewAccess>();
  const auto run = executor(false);
  runTask(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", false, true));
  ASSERT_EQ(client->toolResults.size(), 1u);
  EXPECT_TRUE(client->toolResults[0].success) << client->toolResults[0].text;
}

TEST_F(FoundationWorkerTurnTest, AStoppedRunStartsNoProviderTurn) {
  const auto run = executor(true);
  // The call must fail with the lease error before a request is sent, so the client's lists stay
  // empty and the run has no outcome.
  EXPECT_THAT(turns->runWorkerTurnOnce(run, prepared(*run), "Do the ticket.", true, true),
              test::FailsWithCode("invalid_state", "The fenced run lease is no longer valid."));
  EXPECT_TRUE(client->toolResults.empty());
  EXPECT_TRUE(client->turns.empty());
  EXPECT_FALSE(run->state().worker.workerOutcome);
}

}  // namespace foundation_worker_turns_test
}  // namespace trevix
