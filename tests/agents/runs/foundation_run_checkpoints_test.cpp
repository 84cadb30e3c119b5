/*
 * Runs FoundationRunCheckpoints against real git repositories in a temporary folder, with scripted
 * code host replies and the gateway fixture's backend. The fixture seeds an origin, claims a run
 * and prepares its ticket lane; a test then edits the lane, asks for a checkpoint and compares the
 * origin's branch, the stored run and the executor's state. Replies have to be scripted before the
 * checkpoint that uses them, in the order of its requests. The tests cover the push and its draft
 * pull request, the order of concurrent checkpoints, steering acknowledgements, a refused push and
 * an already kept checkpoint. The last test needs none of this: it checks the limitation texts on
 * hand-made states.
 */
#include "agents/runs/foundation_run_checkpoints.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_preparation.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "platform/code_host/rivu_git_hub_pull_request_service.h"
#include "platform/git/git_lane_fixture.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "support/code_host_stand_in.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"
#include "agents/runs/rewriting_callables.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_run_checkpoints_test {

using test::git;
using test::runTask;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs git for real and keeps every command on its way, environment included.
class RecordingCommandRunner final : public RivuPlatformCommandRunner {
 public:
  RecordingCommandRunner(Clock& clock, ProcessTable& table) : m_runner(clock, table) {}
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    // Copied before the move below, which may leave the command empty.
    commands.push_back(command);
    return m_runner.run(std::move(command));
  }
  std::vector<RivuPlatformCommand> commands;

 private:
  RivuProcessCommandRunner m_runner;
};

std::string checkpointsFileText(const std::filesystem::path& path) {
  // Binary mode reads the bytes unchanged, since the secret search also walks through files of git
  // that are not text.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// CodeHostStandIn comes first in the base list, so it is already constructed when
// backendConfiguration() is evaluated for HostGatewayTest. Swapping the bases would change that
// order.
class FoundationRunCheckpointsTest : protected test::CodeHostStandIn,
                                     public test::HostGatewayTest {
 protected:
  FoundationRunCheckpointsTest() : HostGatewayTest(backendConfiguration()) {}

  void SetUp() override {
    HostGatewayTest::SetUp();
    const std::filesystem::path seedFolder = temp.path() / "seed";
    std::filesystem::create_directories(seedFolder);
    // The origin is bare, so it has no work tree that a push to a branch could clash with. Both
    // repositories start on main, so the seed's push fills the branch the origin's HEAD names.
    git(temp.path(), {"init", "--quiet", "--bare", "--initial-branch=main", origin().string()});
    git(seedFolder, {"init", "--quiet", "--initial-branch=main"});
    test::writeFile(seedFolder / "README.md", "hello\n");
    git(seedFolder, {"add", "README.md"});
    git(seedFolder, {"commit", "--quiet", "-m", "Initial commit"});
    git(seedFolder, {"push", "--quiet", origin().string(), "main"});
    seedRun("run-1");
  }

  std::filesystem::path origin() const { return temp.path() / "origin.git"; }

  // The repository as the backend keeps it: on the code host when `connected`.
  void seedRepository(bool connected) {
    Value repository{{"name", "widgets"}, {"defaultBranch", "main"}};
    // Without the provider fields the backend knows the repository as a local one, which matches a
    // context that has no provider ids.
    if (connected) {
      repository["sourceControlProvider"] = "github";
      repository["providerRepositoryId"] = kRepositoryId;
      repository["providerInstallationId"] = kInstallationId;
    }
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/repositories/repo-1",
         repository);
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"name", "Project"}, {"repositoryId", "repo-1"}});
  }

  // A claimed run whose ticket lane is prepared on the origin's main line.
  std::shared_ptr<FoundationActiveRunExecutor> preparedExecutor(
      bool connected, std::shared_ptr<RivuHostGateway> hosts = nullptr) {
    // The repository and project are seeded before the run is claimed. The claim goes through the
    // fixture's own gateway even when `hosts` is given, so a replacement gateway sees just the
    // calls that the executor's checkpoints make.
    seedRepository(connected);
    const RivuHostLaunchIdentity launch = registeredLaunch();
    const RivuRunLease lease = runTask(gateway->claimRun(
        launch, RivuRunClaim{.organizationId = kOrganization,
                             .runId = "run-1",
                             .idempotencyKey = "claim:" + launch.sessionId() + ":run-1"}));
    FoundationRunContext context;
    context.project.id = kProject;
    context.project.organizationId = kOrganization;
    context.repository.id = "repo-1";
    context.repository.defaultBranch = "main";
    if (connected) {
      context.repository.providerRepositoryId = kRepositoryId;
      context.repository.providerInstallationId = kInstallationId;
    }
    // Code and title return in the results: the commit message becomes "WEB-12: Fix the parser"
    // and the pull request title "WEB-12 - Fix the parser".
    context.ticket.code = "WEB-12";
    context.ticket.ticket.id = kTicket;
    context.ticket.ticket.title = "Fix the parser";
    context.run.id = "run-1";
    auto executor = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = hosts ? hosts : gateway,
                                              .foundationGateway = foundation,
                                              .log = log,
                                              .clock = &clock},
        launch, std::move(context), lease);

    const RivuRepositoryMaterializationDescriptor descriptor =
        RivuRepositoryMaterializationDescriptor::create(
            "main", origin().string(), "repo-1", false,
            RivuWorkspaceRootDescriptor::fromManagedPaths(
                RivuManagedPaths{(temp.path() / "support").string(),
                                 (temp.path() / "cache").string(),
                                 (temp.path() / "runtime").string()},
                "workspace"));
    // The repository has to be materialized first, because its revision is what the lane is
    // prepared on and what the checkpoint later reports as its base commit.
    const RivuRepositoryOperationResult materialized =
        runTask(orchestrator->materializeRepository(descriptor), std::chrono::seconds(60));
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void and this
    // one returns the executor.
    EXPECT_TRUE(materialized.succeeded()) << materialized.failureMessage().value_or("");
    const RivuRepositoryLaneDescriptor lane =
        descriptor.ticketLane("web-12-fix-the-parser", kTicket, "run-1");
    const RivuRepositoryOperationResult laneReady = runTask(
        orchestrator->prepareTicketLane(*materialized.revision(), descriptor, lane),
        std::chrono::seconds(60));
    EXPECT_TRUE(laneReady.succeeded()) << laneReady.failureMessage().value_or("");
    // Checkpoints read the lane from the executor's state, so the helper fills in what a full
    // preparation would have left there. remoteConnected follows `connected` and decides whether a
    // checkpoint is pushed and given a draft.
    executor->state().lane.preparedRun =
        FoundationPreparedRun{.context = executor->state().context,
                              .descriptor = descriptor,
                              .ticketLane = lane,
                              .baseRevision = *materialized.revision(),
                              .projectDirectory = lane.sourceDirectory(),
                              .remoteConnected = connected};
    return executor;
  }
  std::filesystem::path laneDirectory(const FoundationActiveRunExecutor& executor) const {
    return executor.state().lane.preparedRun->ticketLane.sourceDirectory();
  }

  // Head and base name the same repository id, so the pull request does not come from a fork. The
  // caller passes the sha because the recorded draft has to carry the commit that was pushed.
  static Value pullRequestJson(const std::string& branch, const std::string& sha) {
    return Value{{"number", 7},
                 {"html_url", "https://github.com/octo/widgets/pull/7"},
                 {"created_at", "2026-12-16T12:00:00Z"},
                 {"draft", true},
                 {"state", "open"},
                 {"head", {{"ref", branch}, {"sha", sha}, {"repo", {{"id", 42}}}}},
                 {"base", {{"ref", "main"}, {"repo", {{"id", 42}}}}}};
  }
  Reply freshTokenReply() const {
    // The expiry is counted from the fixture's clock, the same clock the pull request service
    // gets, so the token has an hour left whatever the real time is.
    return json(201, Value{{"token", kToken},
                           {"expires_at", (clock.now() + std::chrono::hours(1)).toIso8601()}});
  }

  static FoundationRunCheckpoints::Request request(std::string summary) {
    return FoundationRunCheckpoints::Request{.nextAction = "Validate the candidate.",
                                             .summary = std::move(summary)};
  }

  // Members are built in this order and destroyed in reverse. The folder therefore outlives the
  // others, and the runner, the orchestrator and the checkpoints each follow what they are built
  // from.
  test::TempDir temp;
  PsProcessTable processTable{clock};
  RecordingCommandRunner runner{clock, processTable};
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(runner, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuGitHubPullRequestService> pullRequests =
      std::make_shared<RivuGitHubPullRequestService>(
          clock, RivuGitHubPullRequestService::Settings{.apiBaseAddress = api.address(),
                                                        .webOrigin = "https://github.com"});
  std::shared_ptr<FoundationRunCheckpoints> checkpoints =
      std::make_shared<FoundationRunCheckpoints>(
          FoundationRunCheckpoints::Services{.orchestrator = orchestrator,
                                             .pullRequests = pullRequests});
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  // The test reads these lines back to look for the credential in the log.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
};

TEST_F(FoundationRunCheckpointsTest, APushedCheckpointIsRecordedWithItsDraftPullRequest) {
  const auto run = preparedExecutor(true);
  run->state().claim.currentStep = "Implementing.";
  run->state().worker.workerOutcome = FoundationWorkerOutcome{"ready", "Done."};
  test::writeFile(laneDirectory(*run) / "src" / "parser.txt", "fixed\n");
  api.script(freshTokenReply());  // the push
  api.script(freshTokenReply());  // the draft pull request
  api.script(repositoryReply());
  api.script(json(200, Value::array()));  // no open pull request of the branch yet
  // The code host refuses to create the draft after the push has succeeded. The checkpoint must
  // still be returned and recorded, with the refusal kept beside it in the state.
  api.script(json(403, Value{{"message", "Resource not accessible by integration"}}));
  // The blanks around the summary are there to be trimmed: the handoff must hold "Fixed." alone.
  const RivuRunCheckpoint made =
      runTask(checkpoints->checkpoint(run, request("  Fixed.  ")), std::chrono::seconds(60));

  const std::string branch = "trevix/web-12-fix-the-parser";
  // Read from the origin and not from the lane, so the comparison proves that the commit arrived
  // there.
  const std::string pushed = git(origin(), {"rev-parse", "refs/heads/" + branch});
  EXPECT_EQ(made.commitSha, pushed);
  EXPECT_EQ(made.branch, branch);
  EXPECT_EQ(made.baseCommitSha, run->state().lane.preparedRun->baseRevision);
  EXPECT_EQ(made.message, "WEB-12: Fix the parser");
  EXPECT_EQ(made.paths, std::vector<std::string>{"src/parser.txt"});
  ASSERT_TRUE(made.handoff);
  EXPECT_EQ(made.handoff->summary, "Fixed.");
  EXPECT_EQ(made.handoff->nextAction, "Validate the candidate.");
  EXPECT_EQ(made.handoff->currentStep, "Implementing.");
  EXPECT_EQ(made.handoff->workerOutcome, "ready");
  ASSERT_TRUE(run->state().lane.latestCheckpoint);
  EXPECT_EQ(run->state().lane.latestCheckpoint->id, made.id);
  EXPECT_TRUE(run->state().lane.latestCheckpointPushed);
  // The backend's copy is checked as well as the executor's state, as a checkpoint must reach
  // both.
  const RivuRun stored = RivuRun::fromMap(this->stored(runPath("run-1")));
  ASSERT_EQ(stored.checkpoints.size(), 1u);
  EXPECT_EQ(stored.checkpoints[0].commitSha, pushed);
  // The checkpoint stands; the refused draft is what keeps the run from delivery.
  EXPECT_FALSE(run->state().lane.draftPullRequest);
  ASSERT_TRUE(run->state().lane.draftPullRequestFailure);
  EXPECT_THAT(*FoundationRunCheckpoints::limitationAfterCheckpoint(run->state(), made,
                                                                   *run->state().lane.preparedRun),
              HasSubstr("could not open or verify its draft pull request"));

  // Again, with work the agent committed itself, and the code host answering: the draft is
  // opened for exactly that commit, recorded, and the earlier failure cleared.
  test::writeFile(laneDirectory(*run) / "src" / "lexer.txt", "new\n");
  git(laneDirectory(*run), {"add", "--all"});
  // With the work already committed the lane has nothing left to commit, so the checkpoint has to
  // take this commit as it stands. The expectation that next.commitSha equals head would fail if
  // another commit were put on top.
  git(laneDirectory(*run), {"commit", "--quiet", "-m", "Lexer"});
  const std::string head = git(laneDirectory(*run), {"rev-parse", "HEAD"});
  api.script(freshTokenReply());
  api.script(freshTokenReply());
  api.script(repositoryReply());
  api.script(json(200, Value::array()));
  // The reply needs the sha of the head, which is why the commit is made and read before the
  // replies are scripted.
  api.script(json(201, pullRequestJson(branch, head)));
  const RivuRunCheckpoint next =
      runTask(checkpoints->checkpoint(run, request("More.")), std::chrono::seconds(60));
  EXPECT_EQ(next.commitSha, head);
  EXPECT_EQ(git(origin(), {"rev-parse", "refs/heads/" + branch}), head);
  ASSERT_TRUE(run->state().lane.draftPullRequest);
  EXPECT_EQ(run->state().lane.draftPullRequest->pullRequestNumber, 7);
  EXPECT_EQ(run->state().lane.draftPullRequest->headSha, head);
  EXPECT_FALSE(run->state().lane.draftPullRequestFailure);
  EXPECT_EQ(FoundationRunCheckpoints::limitationAfterCheckpoint(run->state(), next,
                                                                *run->state().lane.preparedRun),
            std::nullopt);
  // Creating the pull request is the last request of the second checkpoint, so its body is the
  // last one received.
  const Value created = *tryParseJson(api.requests().back().body.toStdString());
  EXPECT_EQ(created["draft"], true);
  EXPECT_EQ(created["head"], branch);
  EXPECT_EQ(created["title"], "WEB-12 - Fix the parser");
  EXPECT_EQ(created["body"], FoundationRunCheckpoints::draftPullRequestBody("WEB-12"));
  EXPECT_EQ(api.unscripted(), 0);

  // The credential went to git through the environment of its remote commands only: in no
  // argument, payload, log line or file of the Mac.
  const std::string encoded = base64Encode(std::string("x-access-token:") + kToken);
  bool headerSeen = false;
  for (const RivuPlatformCommand& command : runner.commands) {
    for (const std::string& argument : command.arguments()) {
      EXPECT_THAT(argument, Not(HasSubstr(kToken))) << command.label();
      EXPECT_THAT(argument, Not(HasSubstr(encoded))) << command.label();
    }
    for (const auto& [key, value] : command.environment()) {
      if (value.find(encoded) != std::string::npos) headerSeen = true;
    }
  }
  // Shows that the credential really was handed to git. Without this the searches that expect to
  // find nothing would also pass if it had never been used.
  EXPECT_TRUE(headerSeen);
  for (const std::string& secret : {std::string(kToken), encoded}) {
    for (const auto& call : recorded->calls) {
      EXPECT_THAT(call.payload.dump(), Not(HasSubstr(secret))) << call.name;
    }
    for (const std::string& line : sink->lines()) EXPECT_THAT(line, Not(HasSubstr(secret)));
    // The walk covers the whole temporary folder, with the origin, the lane and the managed
    // support, cache and runtime folders in it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
      if (!entry.is_regular_file()) continue;
      EXPECT_THAT(checkpointsFileText(entry.path()), Not(HasSubstr(secret))) << entry.path();
    }
  }
}

TEST_F(FoundationRunCheckpointsTest, CheckpointsRunOneAfterAnotherAndAFailureDoesNotStopTheNext) {
  auto rewriting = std::make_shared<test::RewritingCallables>(recorded);
  std::vector<std::string> calls;
  bool refused = false;
  rewriting->before = [&](const std::string& name) {
    // The name is noted before the throw, so the refused call is in the list too.
    calls.push_back(name);
    if (name == "checkpointRun" && !refused) {
      refused = true;
      throw Error("unavailable", "The backend is away.");
    }
  };
  // The run is not connected, so the code host needs no scripted replies. The executor gets a
  // gateway over the rewriting callables, and the claim made by the helper does not show up in
  // `calls`.
  const auto run = preparedExecutor(
      false, std::make_shared<RivuHostGatewayImpl>(rewriting, installStore, noEnvironment()));
  test::writeFile(laneDirectory(*run) / "notes.txt", "one\n");

  // Both asked at once: the second starts only once the first has failed.
  const Future<RivuRunCheckpoint> first = toFuture(checkpoints->checkpoint(run, request("A")));
  const Future<RivuRunCheckpoint> second = toFuture(checkpoints->checkpoint(run, request("B")));
  ASSERT_TRUE(test::spinUntil([&] { return first.isDone() && second.isDone(); },
                              std::chrono::seconds(60)));
  EXPECT_TRUE(first.hasError());
  ASSERT_FALSE(second.hasError());
  // Each checkpoint renews the lease and then records itself. Had the two overlapped, both
  // renewals could stand before the first checkpointRun. The second pair also shows that the
  // failure of the first did not block the queue.
  EXPECT_EQ(calls, (std::vector<std::string>{"renewRunLease", "checkpointRun", "renewRunLease",
                                             "checkpointRun"}));
  EXPECT_EQ(second.result().handoff->summary, "B");
  ASSERT_TRUE(run->state().lane.latestCheckpoint);
  EXPECT_EQ(run->state().lane.latestCheckpoint->id, second.result().id);

  // Without a code host: nothing pushed, no draft attempted, no limitation.
  EXPECT_FALSE(run->state().lane.latestCheckpointPushed);
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(git(origin(), {"branch", "--list", "trevix/*"}).empty());
  EXPECT_EQ(FoundationRunCheckpoints::limitationAfterCheckpoint(run->state(), second.result(),
                                                                *run->state().lane.preparedRun),
            std::nullopt);
}

TEST_F(FoundationRunCheckpointsTest, OnlyTheLeasesOwnSteeringInstructionIsAcknowledgedAway) {
  // Seeded before the run is claimed, since the lease takes its steering instruction from the
  // stored run.
  seedRun("run-1", Value{{"steeringInstructionId", "steer-1"},
                         {"steeringInstruction", "Keep the old parser."}});
  const auto run = preparedExecutor(false);
  test::writeFile(laneDirectory(*run) / "notes.txt", "one\n");

  FoundationRunCheckpoints::Request other = request("A");
  other.acknowledgedSteeringInstructionId = "steer-9";
  runTask(checkpoints->checkpoint(run, other), std::chrono::seconds(60));
  // A foreign id is noted as acknowledged, but the lease still holds steer-1, so the instruction
  // that is pending is not lost.
  EXPECT_EQ(run->state().lane.acknowledgedSteeringInstructionId, "steer-9");
  EXPECT_EQ(run->state().claim.lease.steeringInstructionId, "steer-1");

  FoundationRunCheckpoints::Request own = request("B");
  own.acknowledgedSteeringInstructionId = "steer-1";
  runTask(checkpoints->checkpoint(run, own), std::chrono::seconds(60));
  EXPECT_EQ(run->state().lane.acknowledgedSteeringInstructionId, "steer-1");
  // The matching id clears the instruction and its id from the lease, and the id from the stored
  // run as well.
  EXPECT_FALSE(run->state().claim.lease.steeringInstructionId);
  EXPECT_FALSE(run->state().claim.lease.steeringInstruction);
  EXPECT_FALSE(stored(runPath("run-1")).contains("steeringInstructionId"));
}

TEST_F(FoundationRunCheckpointsTest, AnUnpushedCheckpointIsKeptOnTheMacAndNotRecorded) {
  const auto run = preparedExecutor(true);
  // The origin refuses every push.
  test::writeFile(origin() / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
  // Git skips a hook that is not executable, and the push would then go through.
  std::filesystem::permissions(origin() / "hooks" / "pre-receive",
                               std::filesystem::perms::owner_all);
  test::writeFile(laneDirectory(*run) / "notes.txt", "one\n");
  // One token is enough: the push fails, and the draft pull request that would need a second one
  // is never reached.
  api.script(freshTokenReply());
  // Claiming the run has already made calls, so the loop below starts at this count and looks at
  // those of the checkpoint alone.
  const std::size_t sent = recorded->calls.size();
  EXPECT_THAT(checkpoints->checkpoint(run, request("A")),
              test::FailsWithCode(std::string(CheckpointPushFailure::kCode)));
  for (std::size_t i = sent; i < recorded->calls.size(); ++i) {
    EXPECT_NE(recorded->calls[i].name, "checkpointRun");
  }
  EXPECT_FALSE(run->state().lane.latestCheckpoint);
  // Checks the mapping apart from the run: a push failure must keep its own code when it is turned
  // into a run failure.
  EXPECT_EQ(FoundationRunFailure::of(std::make_exception_ptr(CheckpointPushFailure("x")), false)
                .code,
            "checkpoint_push_failed");

  // A finished run makes no checkpoint at all.
  run->state().end.markReleased();
  // The state holds no checkpoint here, so a released run has nothing to answer with and fails.
  // The next test has one kept and gets it back instead.
  EXPECT_THAT(checkpoints->checkpoint(run, request("B")),
              test::FailsWithCode("invalid_state", "The run lease is no longer checkpointable."));
}

// Covers the two states in which a request makes no new checkpoint although one exists. Both rows
// must answer with the kept one and leave the state as it was.
TEST_F(FoundationRunCheckpointsTest, TheKeptCheckpointIsAnsweredAgainAndStaysWithTheRun) {
  const RivuRunCheckpoint kept{.id = "checkpoint-1",
                               .sequence = 1,
                               .branch = "trevix/web-12-fix-the-parser",
                               .commitSha = "0123456789abcdef0123456789abcdef01234567",
                               .message = "Fixed the parser.",
                               .paths = {"src/parser.cpp"}};
  const struct {
    const char* name;
    std::function<void(FoundationActiveRunState&)> arrange;
  } rows[] = {
      {"recovering local edits", [](auto& state) { state.lane.preservingLocalEdits = true; }},
      {"finished", [](auto& state) { state.end.markReleased(); }},
  };
  const RivuHostLaunchIdentity launch = registeredLaunch();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The context and lease are empty and no lane is prepared, so the answer can come just from
    // the checkpoint placed in the state.
    const auto run = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{
            .hostGateway = gateway, .foundationGateway = foundation, .log = log, .clock = &clock},
        launch, FoundationRunContext{}, RivuRunLease{});
    run->state().lane.latestCheckpoint = kept;
    row.arrange(run->state());
    // Two different summaries must give the same answer, so neither request may alter the kept
    // checkpoint or its handoff.
    for (const char* summary : {"A", "B"}) {
      EXPECT_EQ(runTask(checkpoints->checkpoint(run, request(summary))).toMap(), kept.toMap());
    }
    ASSERT_TRUE(run->state().lane.latestCheckpoint);
    EXPECT_EQ(run->state().lane.latestCheckpoint->toMap(), kept.toMap());
  }
}

TEST(FoundationRunCheckpointLimitsTest, TheLimitationFollowsTheCheckpointAndItsDraft) {
  const auto checkpointOf = [](std::vector<std::string> paths, std::string outcome,
                               std::vector<std::string> actions, std::string commit) {
    RivuRunHandoff handoff;
    handoff.workerOutcome = std::move(outcome);
    handoff.requiredDeliveryActionIds = std::move(actions);
    // The base is fixed as "base". A case that passes "base" as its commit therefore has no commit
    // of its own, while "c1" stands for one.
    return RivuRunCheckpoint{.commitSha = std::move(commit),
                             .baseCommitSha = "base",
                             .paths = std::move(paths),
                             .handoff = std::make_shared<const RivuRunHandoff>(handoff)};
  };
  const RivuRepositoryMaterializationDescriptor descriptor =
      RivuRepositoryMaterializationDescriptor::create(
          "main", "https://github.com/octo/widgets.git", "repo-1", false,
          RivuWorkspaceRootDescriptor::fromManagedPaths(
              RivuManagedPaths{"/var/empty/support", "/var/empty/cache", "/var/empty/runtime"},
              "workspace"));
  const std::string noDraft =
      "The source checkpoint was pushed, but no identity-matched draft pull request was "
      "recorded. Trevix Rivu did not integrate or report the ticket complete.";
  struct LimitCase {
    const char* name;
    RivuRunCheckpoint checkpoint;
    bool connected;
    std::optional<std::string> draftFailure;
    bool draftRecorded;
    std::optional<std::int64_t> runDraftNumber;
    std::optional<std::string> limitation;
  };
  // The stored failure "Forbidden." appears inside the text, so the cause reaches the reader of
  // the limitation.
  const std::string failed =
      "The source checkpoint was pushed, but Trevix Rivu could not open or verify its draft pull "
      "request: Forbidden. Review, candidate validation, evidence, merge, and default-branch tip "
      "verification remain pending. Trevix Rivu did not report the ticket complete.";
  // A local run has no limitation, even with a draft failure. On a connected one, changed paths
  // need a draft, either recorded in the state or numbered on the run, and a failure outweighs the
  // number. Without paths a draft is needed when there are delivery actions and the commit differs
  // from the base: "c1" against "base" gives the text, "base" against "base" gives none.
  const std::vector<LimitCase> cases = {
      {"changes, local", checkpointOf({"a"}, "ready", {}, "c1"), false, "Forbidden.", false,
       std::nullopt, std::nullopt},
      {"changes, no draft", checkpointOf({"a"}, "ready", {}, "c1"), true, std::nullopt, false,
       std::nullopt, noDraft},
      {"changes, draft on the run", checkpointOf({"a"}, "ready", {}, "c1"), true, std::nullopt,
       false, 7, std::nullopt},
      {"changes, draft recorded", checkpointOf({"a"}, "ready", {}, "c1"), true, std::nullopt,
       true, std::nullopt, std::nullopt},
      {"failed draft beats the run's number", checkpointOf({"a"}, "ready", {}, "c1"), true,
       "Forbidden.", false, 7, failed},
      {"no paths", checkpointOf({}, "ready", {}, "c1"), true, std::nullopt, false, std::nullopt,
       std::nullopt},
      {"delivery only, at its base", checkpointOf({}, "ready", {"deploy"}, "base"), true,
       std::nullopt, false, std::nullopt, std::nullopt},
      {"delivery only, own commit", checkpointOf({}, "ready", {"deploy"}, "c1"), true,
       std::nullopt, false, std::nullopt, noDraft},
  };
  for (const LimitCase& limitCase : cases) {
    SCOPED_TRACE(limitCase.name);
    FoundationRunContext context;
    context.run.draftPullRequestNumber = limitCase.runDraftNumber;
    FoundationActiveRunState state(std::move(context), RivuRunLease{});
    state.lane.draftPullRequestFailure = limitCase.draftFailure;
    // An empty record is enough, as the limitation depends on a draft being present and not on its
    // fields.
    if (limitCase.draftRecorded) state.lane.draftPullRequest = RivuDraftPullRequestRecord{};
    const FoundationPreparedRun prepared{.descriptor = descriptor,
                                         .ticketLane = descriptor.ticketLane("b", "t", "r"),
                                         .remoteConnected = limitCase.connected};
    EXPECT_EQ(FoundationRunCheckpoints::limitationAfterCheckpoint(state, limitCase.checkpoint,
                                                                  prepared),
              limitCase.limitation);
  }
  // No paths, a delivery action and the outcome "ready" make a delivery-only checkpoint. With
  // "incomplete" and the rest unchanged it is not one.
  EXPECT_TRUE(FoundationRunCheckpoints::isRequiredDeliveryOnlyCheckpoint(
      checkpointOf({}, "ready", {"deploy"}, "c1")));
  EXPECT_FALSE(FoundationRunCheckpoints::isRequiredDeliveryOnlyCheckpoint(
      checkpointOf({}, "incomplete", {"deploy"}, "c1")));
}

}  // namespace foundation_run_checkpoints_test
}  // namespace trevix
