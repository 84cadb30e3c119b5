// A ticket of a repository on the code host, from its claim to its end: the worker's turns
// through the Codex stand-in, checkpoints pushed to a bare origin with their draft pull request,
// the candidate reconciled with newer main and validated in the warm lane, then integrated through
// its pull request by the embedded backend against the code host peer, main published and the run
// completed with its ticket lane retired.

#include "agents/runs/code_host_peer.h"
#include "agents/runs/codex_stand_in_client.h"
#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_remote_lane_handoff.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/hosted_ticket_fixture.h"
#include "agents/runs/foundation_run_delivery.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_publication.h"
#include "agents/runs/foundation_run_reconciliation.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_ticket_run_road.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/runs/rewriting_callables.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/turns/foundation_build_slot.h"
#include "backend/contract/backend_paths.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/code_host/rivu_git_hub_pull_request_service.h"
#include "platform/git/git_lane_fixture.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/scoped_environment.h"
#include "support/code_host_stand_in.h"
#include "support/error_matchers.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_pull_request_delivery_test {

using test::git;
using test::runTask;
using ::testing::HasSubstr;
using ::testing::Not;

// One worker turn: writes `path` with `content` in the lane, then reports ready (unless `ready`
// is false) and ends with `text`.
struct WorkerTurn {
  std::string path;
  std::string content;
  bool ready = true;
  // Used twice for a ready turn, as the summary of its finish report and as its final message. A
  // turn that isn't ready sends just the message.
  std::string text = "Done.";
};

// The scripted agent: one thread, and the given turns in order, the last one repeated.
Value workerScenario(const std::vector<WorkerTurn>& turns) {
  const auto notify = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  // Builds a rule that answers one request method with a fixed result. It sets no `times`, unlike
  // the rules for all but the last turn below.
  const auto answer = [](const char* method, Value result) {
    return Value{{"method", method},
                 {"actions", Value::array({Value{{"result", std::move(result)}}})}};
  };
  // Start and resume both answer with thread `th-1`, so the notifications below match the client's
  // thread whichever way it opened it.
  Value rules = Value::array({answer("initialize", Value{{"userAgent", "stand-in"}}),
                              answer("thread/start", Value{{"thread", {{"id", "th-1"}}}}),
                              answer("thread/resume", Value{{"thread", {{"id", "th-1"}}}}),
                              answer("thread/name/set", Value::object())});
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const WorkerTurn& turn = turns[i];
    // Ids count from one: the first turn is `turn-1` with message `m1`, the second `turn-2` with
    // `m2`. A repeated last turn sends the same ids again.
    const std::string id = "turn-" + std::to_string(i + 1);
    // The order matters: the client learns the turn's id from the result before notifications
    // mention it, and the file is written before the turn reports ready, so whoever acts on the
    // report finds the change in the lane.
    Value actions =
        Value::array({Value{{"result", {{"turn", {{"id", id}}}}}},
                      notify("turn/started", Value{{"threadId", "th-1"}, {"turn", {{"id", id}}}}),
                      Value{{"writeFile", turn.path}, {"content", turn.content}}});
    if (turn.ready) {
      // The finish report is a request from the agent to the client, hence the id. `ready` comes
      // with empty lists of remaining requirements and delivery actions, so the report itself
      // leaves nothing open.
      actions.push_back(Value{{"send",
                               {{"id", "$next"},
                                {"method", "item/tool/call"},
                                {"params",
                                 {{"threadId", "th-1"},
                                  {"turnId", id},
                                  {"tool", "trevix_finish_work"},
                                  {"arguments",
                                   {{"state", "ready"},
                                    {"summary", turn.text},
                                    {"remainingRequirements", Value::array()},
                                    {"requiredDeliveryActionIds", Value::array()}}}}}}}});
      // Holds back the rest of the turn until the client has answered the tool call; otherwise the
      // turn could complete while its report is still being handled.
      actions.push_back(Value{{"awaitReply", true}});
    }
    actions.push_back(notify("item/completed", Value{{"threadId", "th-1"},
                                                     {"turnId", id},
                                                     {"item",
                                                      {{"type", "agentMessage"},
                                                       {"id", "m" + std::to_string(i + 1)},
                                                       {"phase", "final_answer"},
                                                       {"text", turn.text}}}}));
    actions.push_back(
        notify("turn/completed",
               Value{{"threadId", "th-1"}, {"turn", {{"id", id}, {"status", "completed"}}}}));
    Value rule{{"method", "turn/start"}, {"actions", std::move(actions)}};
    // Rules for the same method are used in order. With two turns the first rule serves one
    // `turn/start` and the second serves the rest, so a test can script two turns and still have
    // seven requested.
    if (i + 1 < turns.size()) rule["times"] = 1;
    rules.push_back(std::move(rule));
  }
  return Value{{"appServer", {{"rules", std::move(rules)}}}};
}

class PullRequestDeliveryTest : protected test::CodeHostStandIn, public test::HostGatewayTest {
 protected:
  // Without `codeHostMerges` the backend has no code host: the machine's tokens are then minted
  // by a scripted backend, and the backend itself cannot merge.
  explicit PullRequestDeliveryTest(bool codeHostMerges = true)
      : HostGatewayTest(codeHostMerges ? backendConfiguration() : EmbeddedBackendConfiguration()),
        m_codeHostMerges(codeHostMerges) {}

  void SetUp() override {
    // The base goes first because the steps below seed its backend and script its callables.
    HostGatewayTest::SetUp();
    test::useHostFolders(environment, temp.path());
    RivuCacheRetentionWorker::prepareCacheRoot(clock, (temp.path() / "cache").string(), false);

    // `peer` was given the paths of `scratch` and `origin.git` when the fixture was constructed,
    // but they come into being here. Both must exist before its first commit, which gives the
    // origin a `main` to start tickets from.
    std::filesystem::create_directories(temp.path() / "scratch");
    git(temp.path(), {"init", "--quiet", "--bare", "--initial-branch=main", origin().string()});
    peer.commitToMain("README.md", "widgets\n", "Initial commit");

    const std::string organization = "ostrel/v2/organizations/" + std::string(kOrganization);
    seed(organization + "/repositories/repo-1", Value{{"name", "widgets"},
                                                      {"defaultBranch", "main"},
                                                      {"remoteUrl", origin().string()},
                                                      {"sourceControlProvider", "github"},
                                                      {"providerRepositoryId", kRepositoryId},
                                                      {"providerInstallationId", kInstallationId}});
    seed(organization + "/projects/" + kProject,
         Value{{"name", "Project"}, {"repositoryId", "repo-1"}});
    seed(ticketPath(), Value{{"title", "Add notes"}, {"state", "queued"}});
    // The expiry is worked out inside the callback, at each call, so a token minted after a test
    // has advanced the clock still has an hour left.
    if (!m_codeHostMerges) {
      callables->script("mintGitHubInstallationToken", [this](const Value&) {
        return Value{{"repositoryId", "repo-1"},
                     {"token", kToken},
                     {"expiresAtIso8601", (clock.now() + std::chrono::hours(1)).toIso8601()}};
      });
    }
  }
  void TearDown() override {
    // Ends the agent's client while the rest of the fixture is still alive. It is null when a test
    // stopped before creating one.
    if (client) runTask(client->dispose());
    HostGatewayTest::TearDown();
  }

  std::filesystem::path origin() const { return temp.path() / "origin.git"; }

  void createClient(const std::vector<WorkerTurn>& turns) {
    client = test::codexStandInClient(clock, processes, temp.path(), workerScenario(turns));
  }

  std::shared_ptr<FoundationTicketRunRoad> makeRoad() {
    // Each call builds its own preparation, checkpoints, build slot and validation, but shares the
    // fixture's orchestrator, attachments, pull request service and runner. A second launch in one
    // test thus starts with fresh objects over the same folders on disk.
    return std::make_shared<FoundationTicketRunRoad>(FoundationTicketRunRoad::Services{
        .preparation =
            std::make_shared<FoundationRunPreparation>(FoundationRunPreparation::Services{
                .repositoryAttachments = attachments,
                .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
                .orchestrator = orchestrator,
                .tipGateway = nullptr}),
        .checkpoints =
            std::make_shared<FoundationRunCheckpoints>(FoundationRunCheckpoints::Services{
                .orchestrator = orchestrator, .pullRequests = pullRequests}),
        .orchestrator = orchestrator,
        .buildSlot = std::make_shared<FoundationBuildSlot>(clock, temp.path() / "build"),
        .sourceValidation =
            std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
                .runner = runner,
                .authenticator = std::make_shared<FoundationCheckRecordAuthenticator>(
                    std::make_shared<InMemoryHostSecretStore>()),
                .gitExecutable = {}}),
        .clock = &clock,
        .hostAccountId = kAccount});
  }

  // The queued run (with `extra` over it) claimed by this machine, its executor ready to start.
  std::shared_ptr<FoundationActiveRunExecutor> claimedExecutor(
      const Value& extra, const std::vector<WorkerTurn>& turns) {
    // The run must be stored before the launch below claims it.
    seedRun("run-1", extra);
    return executorOfNewLaunch(turns);
  }

  // A new launch of this machine claims the run as the backend holds it.
  std::shared_ptr<FoundationActiveRunExecutor> executorOfNewLaunch(
      const std::vector<WorkerTurn>& turns) {
    // The client of an earlier launch is shut down before `createClient` replaces it. On the first
    // launch of a test there is none.
    if (client) runTask(client->dispose());
    // Replaces the fixture's identity, so callbacks that read `launch` later see the newest launch
    // and not the one they were set up under.
    launch = registeredLaunch();
    // The key contains the session id, so a claim by a later session isn't taken for a repeat of
    // the earlier one. The claim goes through the fixture's own gateway even when `runHosts` is
    // set.
    const RivuRunLease lease = runTask(gateway->claimRun(
        launch, RivuRunClaim{.organizationId = kOrganization,
                             .runId = "run-1",
                             .idempotencyKey = "claim:" + launch.sessionId() + ":run-1"}));
    // Filled by hand with the values that `SetUp` stored. Changing an id in one place without the
    // other would leave the executor working on a project or repository that the backend doesn't
    // hold.
    FoundationRunContext context;
    context.project.id = kProject;
    context.project.organizationId = kOrganization;
    context.project.repositoryId = "repo-1";
    context.repository.id = "repo-1";
    context.repository.organizationId = kOrganization;
    context.repository.defaultBranch = "main";
    context.repository.remoteUrl = origin().string();
    context.repository.providerRepositoryId = kRepositoryId;
    context.repository.providerInstallationId = kInstallationId;
    context.ticket.code = "WEB-12";
    context.ticket.ticket.id = kTicket;
    context.ticket.ticket.title = "Add notes";
    // Read after the claim, so the executor starts from the run with whatever the claim wrote to
    // it.
    context.run = RivuRun::fromMap(stored(runPath("run-1")));
    createClient(turns);
    // The fixture without a code host needs the scripted callables here, since they answer the
    // token request that its backend can't.
    const std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
        m_codeHostMerges ? backend : withScriptedCallables(), clock,
        std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
    // `runHosts` is read at this point. A test that wants to intercept the run's host calls must
    // set it before it asks for an executor.
    return std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = runHosts ? runHosts : gateway,
                                              .foundationGateway = foundation,
                                              .client = client,
                                              .road = makeRoad(),
                                              .log = log,
                                              .clock = &clock,
                                              .repositoryAttachments = attachments,
                                              .runner = runner},
        launch, std::move(context), lease);
  }

  // Runs the executor to its end; the run document as the backend then holds it.
  Value walk(const std::shared_ptr<FoundationActiveRunExecutor>& executor) {
    // Wraps the executor's future in a task that `runTask` can drive. The future is a parameter
    // and not a capture, so it lives in the coroutine's own frame. The run is read from the
    // backend afterwards, which shows what was stored and not what the executor believes.
    runTask([](Future<> run) -> QCoro::Task<void> { co_await run; }(executor->start()),
            std::chrono::seconds(120));
    return stored(runPath("run-1"));
  }

  // Joined into one text so that a failed assertion on a run can print the log beside the stored
  // document.
  std::string logged() const {
    std::string lines;
    for (const std::string& line : sink->lines()) lines += line + "\n";
    return lines;
  }
  // The stand-in's received requests of one method, oldest first.
  std::vector<Value> received(const std::string& method) const {
    std::vector<Value> requests;
    std::ifstream in(temp.path() / "stand-in.log");
    for (std::string line; std::getline(in, line);) {
      const std::optional<Value> entry = tryParseJson(line);
      if (entry && entry->value("kind", "") == "received" &&
          (*entry)["message"].value("method", "") == method) {
        requests.push_back((*entry)["message"]["params"]);
      }
    }
    return requests;
  }
  // Looks through the calls recorded since the fixture was set up, in any launch, whether or not
  // they succeeded.
  bool called(const std::string& name) const {
    for (const auto& call : recorded->calls) {
      if (call.name == name) return true;
    }
    return false;
  }

  // The bases are initialised before this member, so the constructor has to choose their
  // configuration from its parameter and not from here.
  bool m_codeHostMerges;
  // Declared ahead of the members that keep paths inside it, so the folder outlives them: members
  // are destroyed in reverse order.
  test::TempDir temp;
  test::ScopedEnvironment environment;
  // The watched processes and the command runner are both built on this table and on the clock, so
  // it has to come before them.
  PsProcessTable processTable{clock};
  RivuParentWatchedProcess processes{clock, processTable};
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*runner, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<RivuGitHubPullRequestService> pullRequests =
      std::make_shared<RivuGitHubPullRequestService>(
          clock, RivuGitHubPullRequestService::Settings{.apiBaseAddress = api.address(),
                                                        .webOrigin = "https://github.com"});
  test::CodeHostPeer peer{api, clock, temp.path() / "origin.git", temp.path() / "scratch"};
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  // Null until `createClient`; `TearDown` and the next launch both test for that.
  std::shared_ptr<CodexAppServerClient> client;
  // Holds empty strings until `executorOfNewLaunch` registers a launch.
  RivuHostLaunchIdentity launch{"", "", ""};
  // The run's host gateway when a test has a hand on its calls; the fixture's otherwise.
  std::shared_ptr<RivuHostGateway> runHosts;
};

// The plain road from claim to completion: one worker turn, newer main absent, merging authorised
// by `mergeWhenReady`. The other tests each change one of these conditions.
TEST_F(PullRequestDeliveryTest, AnAuthorizedTicketIsMergedThroughItsPullRequestAndCompleted) {
  const auto executor =
      claimedExecutor(Value{{"mergeWhenReady", true}}, {{"notes/hello.txt", "Hello, notes.\n"}});
  const Value run = walk(executor);
  ASSERT_EQ(run.value("phase", ""), "completed") << run.dump() << logged();
  EXPECT_TRUE(executor->state().end.finished());

  // The code host merged the validated checkpoint once, and main is that merge everywhere.
  ASSERT_EQ(peer.merges, 1);
  const std::string main = git(origin(), {"rev-parse", "refs/heads/main"});
  EXPECT_EQ(*peer.mergeSha, main);
  EXPECT_EQ(git(origin(), {"show", main + ":notes/hello.txt"}), "Hello, notes.");
  const Value work = test::workCheckpoints(run);
  ASSERT_EQ(work.size(), 1u) << run.dump();
  EXPECT_EQ(test::executionStarts(run), 1u);
  // Two revisions have to be kept apart: the candidate is the commit that the worker's checkpoint
  // pushed, and the integrated revision is the merge the code host made of it. The main lane
  // follows the merge.
  EXPECT_EQ(run.value("candidateRevision", ""), work[0].value("commitSha", ""));
  EXPECT_EQ(run.value("integratedRevision", ""), main);
  EXPECT_EQ(run.value("mainLaneRevision", ""), main);
  const std::optional<FoundationPreparedRun>& prepared = executor->state().lane.preparedRun;
  ASSERT_TRUE(prepared);
  EXPECT_EQ(git(prepared->descriptor.mainLane().sourceDirectory(), {"rev-parse", "HEAD"}), main);

  // The validation evidence and both delivery keys name the validation's digest.
  const std::string digest = run.value("candidateValidationDigest", "");
  // With an empty digest the keys expected below would shrink to their bare prefixes and could
  // match keys that name no validation.
  ASSERT_FALSE(digest.empty());
  std::vector<std::string> keys;
  for (const auto& call : recorded->calls) {
    if (call.name == "prepareRunPullRequest" || call.name == "integrateRunPullRequest") {
      keys.push_back(call.payload.value("idempotencyKey", ""));
    }
  }
  // Comparing the whole list also fixes the order and the count: readiness before integration,
  // each called once.
  EXPECT_EQ(keys, (std::vector<std::string>{"candidate-ready:" + digest, "integration:" + digest}));
  // The lane is retired at the candidate, the last commit made in it, and not at the merge.
  EXPECT_EQ(run.value("ticketLaneRetiredRevision", ""), run.value("candidateRevision", ""));

  // The completed lane's cleanup was claimed and done by this machine: the lane is gone.
  const Value cleanup = stored("ostrel/v2/organizations/" + std::string(kOrganization) +
                               "/completedLaneCleanups/" + run.value("completionCleanupId", ""));
  EXPECT_EQ(cleanup.value("status", ""), "completed") << cleanup.dump() << logged();
  // `prepared` refers to the executor's state, which is still alive here, so the lane's path can
  // be looked up after the lane itself has gone.
  EXPECT_FALSE(std::filesystem::exists(prepared->ticketLane.sourceDirectory()));
}

// The host killed between recording the candidate's validation and preparing its pull request,
// as the backend sees it: a later launch of the Mac registered before the next call. That launch
// claims the run, validates the same checkpoint again (its checks now reused, so with other
// results than the recorded ones) and delivers it.
TEST_F(PullRequestDeliveryTest, ALaunchThatEndedRightAfterRecordingItsValidationIsDeliveredByTheNext) {
  const auto first =
      claimedExecutor(Value{{"mergeWhenReady", true}}, {{"notes/hello.txt", "Hello, notes.\n"}});
  // Two flags let the callback act on the call after the recording: `recordCandidateValidation`
  // sets the first and passes untouched, the next call of another name replaces the active
  // session, and `killed` keeps that to a single time.
  bool validationRecorded = false;
  bool killed = false;
  recorded->onCall = [&](const std::string& name) {
    if (killed) return;
    if (name == "recordCandidateValidation") {
      validationRecorded = true;
    } else if (validationRecorded) {
      killed = true;
      // Replacing the device's active session makes this launch an outdated one for the backend.
      // The executor object itself keeps running and has to end by what the backend then tells it.
      const std::string device = contract::accountDevicePath(kAccount, launch.hostId());
      Value host = stored(device);
      host["activeSessionId"] = "a-later-launch";
      seed(device, host);
    }
  };
  walk(first);
  // The callback refers to locals of this test, so it is removed as soon as the first launch has
  // ended.
  recorded->onCall = nullptr;
  // If no call followed the recording, the interruption didn't happen and the rest of the test
  // would prove nothing.
  ASSERT_TRUE(killed) << logged();
  const Value left = stored(runPath("run-1"));
  ASSERT_EQ(test::workCheckpoints(left).size(), 1u) << left.dump();
  const std::string checkpointId = test::workCheckpoints(left)[0].value("id", "");
  // The state left for the next launch: the validation is recorded under the checkpoint's id with
  // `-main-preview` appended, and nothing has been merged.
  ASSERT_EQ(left.value("candidateValidationId", ""), checkpointId + "-main-preview");
  ASSERT_EQ(peer.merges, 0);

  advance(std::chrono::minutes(1));  // the restart takes its time
  const Value run = walk(executorOfNewLaunch({{"notes/hello.txt", "Hello, notes.\n"}}));
  ASSERT_EQ(run.value("phase", ""), "completed") << run.dump() << logged();
  EXPECT_EQ(peer.merges, 1);
  EXPECT_EQ(git(origin(), {"show", "refs/heads/main:notes/hello.txt"}), "Hello, notes.");
  // The recorder spans both launches, so the list holds the calls of each in order.
  std::vector<std::string> validations;
  for (const auto& call : recorded->calls) {
    if (call.name == "recordCandidateValidation") {
      validations.push_back(call.payload.value("validationId", ""));
    }
  }
  // The same validation id is sent twice and then a longer one with a further suffix. The first is
  // already taken by a record with other results, so the run ends up naming the third.
  ASSERT_EQ(validations.size(), 3u);
  EXPECT_EQ(validations[1], validations[0]);
  EXPECT_TRUE(validations[2].starts_with(checkpointId + "-main-preview-")) << validations[2];
  EXPECT_EQ(run.value("candidateValidationId", ""), validations[2]);
}

TEST_F(PullRequestDeliveryTest, ACandidateForReviewWaitsWithoutAReleaseOrAMerge) {
  // The run carries no `mergeWhenReady`, which is what makes it stop in review after its readiness
  // is prepared.
  const auto executor = claimedExecutor(Value::object(), {{"notes/hello.txt", "Hello.\n"}});
  const Value run = walk(executor);
  // `released()` is the executor's own end state. The checks below show that it got there without
  // a `releaseRunLease` call.
  EXPECT_TRUE(executor->state().end.released());
  EXPECT_EQ(run.value("phase", ""), "reviewing") << run.dump() << logged();
  EXPECT_FALSE(run.value("candidateReadyId", "").empty());
  EXPECT_FALSE(called("releaseRunLease"));
  EXPECT_FALSE(called("integrateRunPullRequest"));
  EXPECT_EQ(peer.merges, 0);

  // The lane was retired at the pushed checkpoint for any machine to take over; this executor
  // rebuilds it exactly there when it has to work in it again, once.
  FoundationActiveRunState& state = executor->state();
  ASSERT_TRUE(state.lane.remoteLaneRetired);
  // Both are copied out of the state, because the rebuild below changes that state and the results
  // are compared with the values from before.
  const FoundationPreparedRun before = *state.lane.preparedRun;
  const RivuRunCheckpoint checkpoint = *state.lane.latestCheckpoint;
  EXPECT_FALSE(std::filesystem::exists(before.ticketLane.sourceDirectory()));
  FoundationRemoteLaneHandoff handoff(orchestrator);
  const FoundationPreparedRun rebuilt =
      runTask(handoff.rematerializeRetiredRemoteTicketLane(executor, checkpoint, before),
              std::chrono::seconds(60));
  EXPECT_FALSE(state.lane.remoteLaneRetired);
  // The rebuilt lane stands at the pushed commit, while its base stays the one the checkpoint
  // recorded: the work in between still counts as the ticket's change.
  EXPECT_EQ(git(rebuilt.ticketLane.sourceDirectory(), {"rev-parse", "HEAD"}), checkpoint.commitSha);
  EXPECT_EQ(rebuilt.baseRevision, checkpoint.baseCommitSha);
  // The flag is false by now, so this second call has nothing to rebuild and gives back the same
  // base.
  const FoundationPreparedRun again =
      runTask(handoff.rematerializeRetiredRemoteTicketLane(executor, checkpoint, rebuilt));
  EXPECT_EQ(again.baseRevision, rebuilt.baseRevision);
}

TEST_F(PullRequestDeliveryTest, NewerMainIsMergedIntoTheTicketBranchBeforeValidation) {
  // The draft opens once the worker's first checkpoint is pushed, so main moves after the ticket
  // has branched. The test on `drafts` limits this to the first draft; otherwise a later one would
  // move main again. The guide is a different file from the worker's, so the merge needs no worker
  // turn.
  peer.onDraftOpened = [this] {
    if (peer.drafts == 1) peer.commitToMain("docs/guide.txt", "Guide.\n", "Add the guide");
  };
  const auto executor =
      claimedExecutor(Value{{"mergeWhenReady", true}}, {{"notes/hello.txt", "Hello, notes.\n"}});
  const Value run = walk(executor);
  ASSERT_EQ(run.value("phase", ""), "completed") << run.dump() << logged();
  // A second checkpoint carries the merge of newer main; that one was validated and merged.
  const Value work = test::workCheckpoints(run);
  // The first entry is the worker's own checkpoint, the second the merge of main into the ticket
  // branch.
  ASSERT_EQ(work.size(), 2u) << run.dump();
  const Value& merged = work[1];
  EXPECT_EQ(merged["handoff"].value("nextAction", ""),
            FoundationRunReconciliation::kIntegrateSameBranch);
  EXPECT_EQ(run.value("candidateRevision", ""), merged.value("commitSha", ""));
  // Main must hold both files, which shows that neither side was lost when the branch took in the
  // newer main.
  const std::string main = git(origin(), {"rev-parse", "refs/heads/main"});
  EXPECT_EQ(git(origin(), {"show", main + ":docs/guide.txt"}), "Guide.");
  EXPECT_EQ(git(origin(), {"show", main + ":notes/hello.txt"}), "Hello, notes.");
  EXPECT_EQ(git(origin(), {"log", "-1", "--format=%s", merged.value("commitSha", "")}),
            "WEB-12: integrate latest default branch");
}

TEST_F(PullRequestDeliveryTest, SteeringThatArrivesDuringValidationIsAppliedBeforeDelivery) {
  // A member's newer instruction reaches the run once its candidate's evidence is recorded.
  const auto rewriting = std::make_shared<test::RewritingCallables>(recorded);
  // Acts after the first recorded validation. The second candidate's validation passes through
  // here too, and the check for an existing instruction id keeps the same instruction from being
  // stored again.
  rewriting->after = [this](const std::string& name, Value&) {
    if (name != "recordCandidateValidation" ||
        stored(runPath("run-1")).contains("steeringInstructionId")) {
      return;
    }
    // The instruction is stored before the run points to it, so the run doesn't name a document
    // that isn't there yet.
    seed(runPath("run-1") + "/steeringInstructions/instr-9",
         Value{{"sequence", 1},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"sourceMessageId", "msg-9"},
               {"sourceConversationId", "project"},
               {"instruction", "Use a blue heading."}});
    // Reads the run anew, changes two fields and writes it back whole. Starting from an older copy
    // would wipe out the validation that was just recorded.
    Value run = stored(runPath("run-1"));
    run["steeringInstructionId"] = "instr-9";
    run["steeringInstruction"] = "Use a blue heading.";
    seed(runPath("run-1"), run);
  };
  // Set before the executor is made, since that is when it picks its host gateway.
  runHosts = std::make_shared<RivuHostGatewayImpl>(rewriting, installStore, noEnvironment());
  const auto executor = claimedExecutor(
      Value{{"mergeWhenReady", true}},
      {{"notes/hello.txt", "Hello.\n"}, {"notes/blue.txt", "Blue.\n", true, "Blue heading."}});
  const Value run = walk(executor);
  ASSERT_EQ(run.value("phase", ""), "completed") << run.dump() << logged();
  // The first candidate was validated but not delivered; the steered one was.
  const Value work = test::workCheckpoints(run);
  // One checkpoint for each turn: the first holds the greeting alone, the second the work done on
  // the instruction.
  ASSERT_EQ(work.size(), 2u) << run.dump();
  EXPECT_EQ(run.value("candidateRevision", ""), work[1].value("commitSha", ""));
  EXPECT_EQ(executor->state().lane.acknowledgedSteeringInstructionId, "instr-9");
  const std::vector<Value> turns = received("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  // The prompt's opening tells a steering turn from a plain continuation of the ticket.
  EXPECT_TRUE(
      turns[1]["input"][0]
          .value("text", "")
          .starts_with(FoundationRunText::fixed(FoundationRunText::Fixed::steeringPromptOpening)));
  EXPECT_EQ(git(origin(), {"show", "refs/heads/main:notes/blue.txt"}), "Blue.");
  // Two candidates were validated, but a single merge shows that the first was held back.
  EXPECT_EQ(peer.merges, 1);
}

TEST_F(PullRequestDeliveryTest, AConflictWithNewerMainIsResolvedByTheWorkerThenReconciledAgain) {
  // Main gains the same file that the worker just added, with other text. Both sides add
  // `notes/hello.txt` and git can't choose between them.
  peer.onDraftOpened = [this] {
    if (peer.drafts == 1) peer.commitToMain("notes/hello.txt", "Hello from main.\n", "Notes");
  };
  // The second scripted turn stands for the resolution: it writes one text that serves both sides
  // and reports ready.
  const auto executor = claimedExecutor(
      Value{{"mergeWhenReady", true}},
      {{"notes/hello.txt", "Hello, notes.\n"},
       {"notes/hello.txt", "Hello, notes and main.\n", true, "Kept both greetings."}});
  const Value run = walk(executor);
  ASSERT_EQ(run.value("phase", ""), "completed") << run.dump() << logged();
  const std::vector<Value> turns = received("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  const std::string prompt = turns[1]["input"][0].value("text", "");
  EXPECT_TRUE(prompt.starts_with(
      "Continue this same Trevix Rivu ticket by resolving the latest default-branch integration "
      "inside its existing ticket worktree.\n\nTicket: WEB-12 — Add notes\n"))
      << prompt;
  EXPECT_THAT(prompt, HasSubstr("\nExact unresolved paths:\n- notes/hello.txt\n\n"));
  // The resolution was checkpointed with its paths and reconciled once more before delivery.
  const Value work = test::workCheckpoints(run);
  // A lower bound, because the reconciliation after the resolution may add a checkpoint of its
  // own.
  ASSERT_GE(work.size(), 2u) << run.dump();
  const Value& resolved = work[1];
  // The checkpoint lists just the path that was in conflict.
  EXPECT_EQ(resolved["paths"], Value::array({"notes/hello.txt"}));
  EXPECT_EQ(resolved["handoff"].value("nextAction", ""),
            FoundationRunReconciliation::kIntegrateSameBranch);
  const std::string main = git(origin(), {"rev-parse", "refs/heads/main"});
  EXPECT_EQ(git(origin(), {"show", main + ":notes/hello.txt"}), "Hello, notes and main.");
}

TEST_F(PullRequestDeliveryTest, ThreeUnresolvedConflictTurnsFailTheRun) {
  // Sets up the same clash over `notes/hello.txt` as the test before, but here the second turn
  // writes an unrelated file and sends no finish report, so the conflict stays as it was.
  peer.onDraftOpened = [this] {
    if (peer.drafts == 1) peer.commitToMain("notes/hello.txt", "Hello from main.\n", "Notes");
  };
  const auto executor =
      claimedExecutor(Value{{"mergeWhenReady", true}},
                      {{"notes/hello.txt", "Hello, notes.\n"},
                       {"notes/other.txt", "Not resolved.\n", false, "I could not decide."}});
  const Value run = walk(executor);
  EXPECT_EQ(run.value("phase", ""), "failed") << run.dump() << logged();
  EXPECT_EQ(run.value("failureCode", ""), "worker_outcome_not_ready");
  // The first turn, then three resolution attempts (each reminded once to report its outcome).
  EXPECT_EQ(received("turn/start").size(), 1u + 3u * 2u);
  EXPECT_EQ(peer.merges, 0);
}

TEST_F(PullRequestDeliveryTest, ACandidateWithoutChangesIsRepairedByTheWorker) {
  // The first turn changes nothing the branch does not already hold; the repair adds the file.
  peer.onDraftOpened = nullptr;
  // `SetUp` committed `README.md` with exactly this text, so the first turn writes a file without
  // producing a difference from main. The second turn, sent after the candidate was refused, adds
  // a real change.
  const auto executor = claimedExecutor(
      Value{{"mergeWhenReady", true}},
      {{"README.md", "widgets\n"}, {"notes/hello.txt", "Repaired.\n", true, "Added the notes."}});
  const Value run = walk(executor);
  ASSERT_EQ(run.value("phase", ""), "completed") << run.dump() << logged();
  // Guards the subtraction below: with fewer than two checkpoints the unsigned index would wrap
  // round to a huge number.
  ASSERT_GE(run["checkpoints"].size(), 2u) << run.dump();
  // The repair request is the checkpoint before the last one; the last belongs to the worker's
  // repaired file.
  const Value& repair = run["checkpoints"][run["checkpoints"].size() - 2];
  EXPECT_EQ(repair["handoff"].value("nextAction", ""),
            FoundationRunReconciliation::kRepairNextAction);
  EXPECT_THAT(repair["handoff"].value("summary", ""),
              HasSubstr("Candidate checks failed before integration: The candidate has no file "
                        "changes relative to its delivery base."));
  const std::vector<Value> turns = received("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_TRUE(
      turns[1]["input"][0]
          .value("text", "")
          .starts_with(
              "Continue this same Trevix Rivu ticket after its automated integration attempt was "
              "rejected.\n\nTicket: WEB-12 — Add notes\n"));
  EXPECT_EQ(git(origin(), {"show", "refs/heads/main:notes/hello.txt"}), "Repaired.");
}

class PullRequestWithoutCodeHostTest : public PullRequestDeliveryTest {
 protected:
  PullRequestWithoutCodeHostTest() : PullRequestDeliveryTest(false) {}
};

TEST_F(PullRequestWithoutCodeHostTest, TheRunReportsThatTheBackendCannotMerge) {
  const auto executor =
      claimedExecutor(Value{{"mergeWhenReady", true}}, {{"notes/hello.txt", "Hello.\n"}});
  const Value run = walk(executor);
  EXPECT_EQ(run.value("phase", ""), "failed") << run.dump() << logged();
  EXPECT_EQ(run.value("failureCode", ""), "candidate_delivery_failed");
  EXPECT_THAT(run.value("failureMessage", ""),
              HasSubstr("No code host is configured for this backend, so it cannot merge the pull "
                        "request."));
  // The call was made and refused, so the message comes from the backend's answer and not from a
  // check on the machine. No merge and no merge record may follow from it.
  EXPECT_TRUE(called("integrateRunPullRequest"));
  EXPECT_EQ(peer.merges, 0);
  EXPECT_TRUE(run.value("mergeRecordId", "").empty());
}

// Integrated main reaches a checkout attached on this machine whose user edited the same file:
// the worker merges the edit in an isolated lane on a fresh thread, the checkout keeps it
// uncommitted on top of integrated main, and the run's own lane, thread and checkpoint are the
// same afterwards.
TEST_F(PullRequestDeliveryTest, AnEditInTheAttachedCheckoutIsReconciledByAWorkerTurn) {
  // The user's own identity, which the checkout's recovery commits under.
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) environment.set(name, "User");
  for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
    environment.set(name, "user@example.invalid");
  }
  // A repository of its own with one commit, standing for the user's working copy. Materializing
  // it gives the managed store its default branch, and the revision returned is the base of both
  // the ticket's commit and the user's edit.
  const std::filesystem::path checkout = temp.path() / "checkout";
  std::filesystem::create_directories(checkout);
  git(checkout, {"init", "--quiet", "--initial-branch=main"});
  test::writeFile(checkout / "notes.txt", "notes\n");
  git(checkout, {"add", "--all"});
  git(checkout, {"commit", "--quiet", "-m", "Initial commit"});
  const RivuRepositoryMaterializationDescriptor descriptor =
      RivuRepositoryMaterializationDescriptor::create(
          "main", checkout.string(), "repo-1", true,
          RivuWorkspaceRootDescriptor::fromManagedPaths(
              RivuManagedPaths{(temp.path() / "support").string(), (temp.path() / "cache").string(),
                               (temp.path() / "runtime").string()},
              kOrganization));
  const RivuRepositoryOperationResult materialized =
      runTask(orchestrator->materializeRepository(descriptor), std::chrono::seconds(60));
  ASSERT_TRUE(materialized.succeeded()) << materialized.failureMessage().value_or("");
  const std::string base = *materialized.revision();

  // The ticket's change integrated into the managed default branch.
  const std::filesystem::path scratch = temp.path() / "store-commit";
  // The ticket's commit is made in a throwaway clone and pushed to a side branch. That push brings
  // the commit into the object store, where the integration below refers to it by revision.
  git(temp.path(), {"clone", "--quiet", descriptor.objectStoreDirectory(), scratch.string()});
  git(scratch, {"checkout", "--quiet", "--detach", base});
  test::writeFile(scratch / "notes.txt", "notes from the ticket\n");
  git(scratch, {"commit", "--quiet", "-am", "Ticket work"});
  const std::string candidate = git(scratch, {"rev-parse", "HEAD"});
  git(scratch, {"push", "--quiet", descriptor.objectStoreDirectory(), "HEAD:refs/heads/test/work"});
  // Base and current default are the same revision, so the candidate is integrated onto a main
  // that hasn't moved since the work began.
  const RivuRepositoryOperationResult integrated = runTask(orchestrator->integrateLocalCandidate(
      LocalIntegrationRequest{.candidateBaseRevision = base,
                              .candidateRevision = candidate,
                              .commitMessage = "WEB-12: Add notes",
                              .integrationTime = clock.now(),
                              .currentDefaultRevision = base,
                              .descriptor = descriptor,
                              .localIntegrationId = "integration-1"}));
  ASSERT_TRUE(integrated.succeeded()) << integrated.failureMessage().value_or("");
  // Meanwhile the user edited the same file without committing.
  test::writeFile(checkout / "notes.txt", "notes from the user\n");

  // The executor is claimed but not started. The publication step is called on it directly, and
  // the scripted text is what the worker writes for the conflicted file.
  const auto executor = claimedExecutor(
      Value::object(), {{"notes.txt", "notes from the user and the ticket\n", true, "Merged."}});
  FoundationActiveRunState& state = executor->state();
  // Recognisable values stand for the run's own checkpoint and thread. The checks at the end look
  // for exactly these, so a turn that left its borrowed values behind would show.
  const RivuRunCheckpoint own{.id = "cp-own", .branch = "trevix/web-12", .commitSha = candidate};
  state.lane.latestCheckpoint = own;
  state.worker.threadId = "th-run";
  state.worker.threadReady = true;
  // No checkpoint service is given: the turn on this road works in the isolated lane and isn't
  // recorded as a checkpoint of the run.
  const auto turns = std::make_shared<FoundationWorkerTurns>(FoundationWorkerTurns::Services{
      .checkpoints = nullptr, .release = &FoundationTicketRunRoad::release});
  FoundationRunPublication publication(
      FoundationRunPublication::Services{.orchestrator = orchestrator, .workerTurns = turns});
  runTask(publication.publishIntegratedMain(executor, descriptor), std::chrono::seconds(90));

  // HEAD is the integrated commit, so the user's edit wasn't committed on the way.
  EXPECT_EQ(git(checkout, {"rev-parse", "HEAD"}), *integrated.revision());
  EXPECT_EQ(test::readFile(checkout / "notes.txt"), "notes from the user and the ticket\n");
  // The blank first column means that nothing is staged, and the `M` in the second marks a change
  // in the working tree. The user's edit is as uncommitted as before, now with the ticket's text
  // merged in.
  EXPECT_EQ(git(checkout, {"status", "--porcelain"}), " M notes.txt");
  const std::vector<Value> asked = received("turn/start");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0]["input"][0].value("text", ""),
              HasSubstr("Resolve only the listed conflicts in this isolated worktree replay lane"));
  EXPECT_THAT(asked[0]["input"][0].value("text", ""), HasSubstr("\nConflicted paths: notes.txt"));
  // Its validation context is the isolated lane's and the conflict's, not the ticket lane's.
  EXPECT_THAT(asked[0]["input"][0].value("text", ""), HasSubstr("Isolated recovery directory: /"));
  EXPECT_THAT(asked[0]["input"][0].value("text", ""),
              Not(HasSubstr("Current project working directory: ")));
  // The state already named a ready thread, yet one was started: the conflict was handled outside
  // the run's own conversation.
  EXPECT_EQ(received("thread/start").size(), 1u);
  // Everything the turn borrowed is back.
  EXPECT_EQ(state.worker.threadId, "th-run");
  EXPECT_TRUE(state.worker.threadReady);
  ASSERT_TRUE(state.lane.latestCheckpoint);
  EXPECT_EQ(state.lane.latestCheckpoint->id, "cp-own");
  EXPECT_FALSE(state.lane.preparedRun);
  EXPECT_FALSE(state.lane.resolvingPublicationConflicts);
  EXPECT_FALSE(state.lane.preservingLocalEdits);
  EXPECT_FALSE(state.lane.publicationConflictContext);
}

// The delivery guards that refuse before anything is asked of git or the backend.
TEST_F(PullRequestDeliveryTest, OnlyTheExactPushedCheckpointIsHandedOffAndOnlyItsReadinessTaken) {
  // The executor isn't started; the test needs the state of a claimed run, which it then sets
  // field by field.
  const auto executor = claimedExecutor(Value::object(), {{"notes.txt", "x\n"}});
  FoundationActiveRunState& state = executor->state();
  const RivuRepositoryMaterializationDescriptor descriptor =
      RivuRepositoryMaterializationDescriptor::create(
          "main", origin().string(), "repo-1", false,
          RivuWorkspaceRootDescriptor::fromManagedPaths(
              RivuManagedPaths{(temp.path() / "support").string(), (temp.path() / "cache").string(),
                               (temp.path() / "runtime").string()},
              kOrganization));
  // The base is a made-up word and the lane was not created on disk. That works because the calls
  // below end before they look at the repository.
  FoundationPreparedRun prepared{.context = state.context,
                                 .descriptor = descriptor,
                                 .ticketLane = descriptor.ticketLane("web-12", kTicket, "run-1"),
                                 .baseRevision = "base",
                                 .projectDirectory = "",
                                 .remoteConnected = true};
  const RivuRunCheckpoint pushed{.id = "cp-1", .branch = "trevix/web-12", .commitSha = "aaa"};
  FoundationRemoteLaneHandoff handoff(orchestrator);
  // Each row departs from a valid handoff in one respect: the pushed flag, the checkpoint id, the
  // commit or the branch. A check dropped from the guard would let exactly one row through.
  const struct {
    const char* name;
    bool pushedFlag;
    RivuRunCheckpoint latest;
    RivuRunCheckpoint given;
  } refusals[] = {
      {"not pushed", false, pushed, pushed},
      {"another checkpoint",
       true,
       pushed,
       {.id = "cp-2", .branch = "trevix/web-12", .commitSha = "aaa"}},
      {"another commit",
       true,
       pushed,
       {.id = "cp-1", .branch = "trevix/web-12", .commitSha = "bbb"}},
      {"another branch",
       true,
       pushed,
       {.id = "cp-1", .branch = "trevix/other", .commitSha = "aaa"}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // The rows set the flag and the latest checkpoint and leave the rest of the state as the
    // previous row left it.
    state.lane.latestCheckpointPushed = c.pushedFlag;
    state.lane.latestCheckpoint = c.latest;
    EXPECT_THAT(handoff.retireRemoteTicketLaneForCrossHostHandoff(executor, c.given, prepared),
                test::FailsWithCode("invalid_state",
                                    "Trevix Rivu will not hand off a remote run without its exact "
                                    "pushed ticket checkpoint."));
    // A refused handoff leaves the retirement pending and not done, so the state still shows that
    // it was asked for.
    EXPECT_TRUE(state.lane.remoteLaneRetirementPending);
    EXPECT_FALSE(state.lane.remoteLaneRetired);
  }
  // A run that is not on a code host has nothing to hand off.
  prepared.remoteConnected = false;
  // The flag and checkpoint left by the last row would let this handoff pass the guard, so
  // `remoteConnected` is what makes the call return without retiring the lane.
  runTask(handoff.retireRemoteTicketLaneForCrossHostHandoff(executor, pushed, prepared));
  EXPECT_FALSE(state.lane.remoteLaneRetired);

  // A readiness must name this run's ticket and exactly the validated candidate.
  const RivuCandidateValidationRecord validation{.candidateValidationId = "validation-1",
                                                 .checkpointId = "cp-1",
                                                 .candidateRevision = "aaa",
                                                 .digest = "d"};
  const RivuCandidateReadiness ready{.runId = "run-1",
                                     .ticketId = kTicket,
                                     .candidateValidationId = "validation-1",
                                     .integrationVerificationId = "verification-1",
                                     .candidateReadyId = "ready-1",
                                     .candidateRevision = "aaa"};
  // The unchanged readiness must be accepted first. Without that, the refusals below could come
  // from something other than their one change.
  FoundationRunDelivery::validateReadiness(state, ready, validation);
  // The first four changes each break a match with the run or the validation. The last two leave
  // an id blank, and the single space shows that whitespace doesn't count as an id.
  const std::function<void(RivuCandidateReadiness&)> changes[] = {
      [](RivuCandidateReadiness& r) { r.runId = "run-2"; },
      [](RivuCandidateReadiness& r) { r.ticketId = "ticket-2"; },
      [](RivuCandidateReadiness& r) { r.candidateValidationId = "validation-2"; },
      [](RivuCandidateReadiness& r) { r.candidateRevision = "bbb"; },
      [](RivuCandidateReadiness& r) { r.candidateReadyId = " "; },
      [](RivuCandidateReadiness& r) { r.integrationVerificationId = ""; },
  };
  for (const auto& change : changes) {
    // A fresh copy for each change, so that they don't add up.
    RivuCandidateReadiness other = ready;
    change(other);
    EXPECT_THAT([&] { FoundationRunDelivery::validateReadiness(state, other, validation); },
                test::ThrowsCode("invalid_state",
                                 "The server prepared a different candidate for delivery."));
  }
}

// Repair checkpoints count toward one budget across claims, from the run's last queueing on;
// the times are compared as instants whatever their fraction widths.
TEST(FoundationRepairBudgetTest, RepairCheckpointsSinceTheRunWasQueuedCount) {
  // Fills the fields that the count depends on: the creation time, the next action and the
  // summary.
  const auto checkpoint = [](std::string createdAt, std::string nextAction, std::string summary) {
    RivuRunCheckpoint made;
    made.createdAtIso8601 = std::move(createdAt);
    made.handoff = std::make_shared<const RivuRunHandoff>(
        RivuRunHandoff{.summary = std::move(summary), .nextAction = std::move(nextAction)});
    return made;
  };
  const std::string repair = FoundationRunReconciliation::kRepairNextAction;
  // The count takes a checkpoint for a repair when both its next action and this opening of its
  // summary fit; the text after the colon is free.
  const std::string failed = "Candidate checks failed before integration: broken";
  // The queue time is an inclusive bound. Queued at noon on 1 January, a checkpoint from that
  // midnight is left out and one from 2 January counts, giving 1. Half a second written as `.5`
  // and as `.500000` is one instant, so that checkpoint counts too.
  const struct {
    const char* name;
    std::optional<std::string> queuedAt;
    std::vector<std::string> createdAt;
    int counted;
  } cases[] = {
      {"no queue time counts every one",
       std::nullopt,
       {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
       2},
      {"earlier ones do not count",
       "2026-01-01T12:00:00Z",
       {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
       1},
      // As texts, "…00.000100Z" sorts before "…00.000Z": the instants decide.
      {"six fraction digits after three",
       "2026-01-01T00:00:00.000Z",
       {"2026-01-01T00:00:00.000100Z"},
       1},
      {"three fraction digits after six",
       "2026-01-01T00:00:00.000100Z",
       {"2026-01-01T00:00:00.000Z"},
       0},
      {"the same instant in both widths",
       "2026-01-01T00:00:00.5Z",
       {"2026-01-01T00:00:00.500000Z"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each row, so checkpoints from one case aren't counted in the next.
    RivuRun run;
    run.queuedAtIso8601 = c.queuedAt;
    for (const std::string& at : c.createdAt)
      run.checkpoints.push_back(checkpoint(at, repair, failed));
    // Neither another next action nor another summary is a repair.
    run.checkpoints.push_back(checkpoint("2027-01-01T00:00:00Z", "Validate.", failed));
    // Both extra checkpoints are dated after each queue time in the table, so it is their action
    // or their summary that keeps them out and not their age.
    run.checkpoints.push_back(checkpoint("2027-01-01T00:00:00Z", repair, "Something else."));
    // In the first case four checkpoints are stored and two counted: the pair from the table,
    // without the two extra ones.
    EXPECT_EQ(FoundationRunReconciliation::repairCheckpointCount(run), c.counted);
  }
}

}  // namespace foundation_pull_request_delivery_test
}  // namespace trevix
