#include "agents/runs/foundation_ticket_run_road.h"

#include "agents/runs/claim_ready_capabilities.h"
#include "agents/runs/codex_stand_in_client.h"
#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_local_ticket_live_turns.h"
#include "agents/runs/foundation_pending_local_integration_store_impl.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/runs/hosted_ticket_fixture.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "agents/turns/foundation_build_slot.h"
#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/client/embedded_document_store.h"
#include "backend/embedded/client/embedded_realtime_database.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/git/git_lane_fixture.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace trevix {
namespace foundation_ticket_run_end_to_end_test {

using test::git;
using test::runTask;

// A ticket implemented over four turns: the provider's process exits in the first, stops
// responding in the second (the client ends it), works on in the third until it is interrupted,
// and finishes the member's newer instruction in the fourth. Each turn writes a file.
Value severalTurnsScenario() {
  const auto rule = [](const char* method, Value actions, int times = -1) {
    Value made{{"method", method}, {"actions", std::move(actions)}};
    if (times >= 0) made["times"] = times;
    return made;
  };
  const auto notify = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  const auto started = [&notify](const char* turn) {
    return Value::array(
        {Value{{"result", {{"turn", {{"id", turn}}}}}},
         notify("turn/started", Value{{"threadId", "th-1"}, {"turn", {{"id", turn}}}})});
  };
  const auto write = [](const char* path) {
    return Value{{"writeFile", path}, {"content", std::string("Written to ") + path + ".\n"}};
  };
  const auto agentMessage = [&notify](const char* turn, const char* id, const char* phase,
                                      const char* text) {
    return notify(
        "item/completed",
        Value{{"threadId", "th-1"},
              {"turnId", turn},
              {"item", {{"type", "agentMessage"}, {"id", id}, {"phase", phase}, {"text", text}}}});
  };
  Value lost = started("turn-1");
  lost.push_back(write("notes/hello.txt"));
  lost.push_back(Value{{"exit", 1}});
  Value silent = started("turn-2");
  silent.push_back(write("notes/more.txt"));
  silent.push_back(agentMessage("turn-2", "m2", "commentary", "Half of the notes are written."));
  silent.push_back(
      notify("turn/completed", Value{{"threadId", "th-1"},
                                     {"turn",
                                      {{"id", "turn-2"},
                                       {"status", "failed"},
                                       {"error", "The provider stopped responding."},
                                       {"errorRivu", "provider_inactivity_timeout"}}}}));
  // Runs until it is interrupted.
  Value interrupted = started("turn-3");
  interrupted.push_back(write("notes/partial.txt"));
  Value steered = started("turn-4");
  steered.push_back(write("notes/blue.txt"));
  steered.push_back(Value{{"send",
                           {{"id", "$next"},
                            {"method", "item/tool/call"},
                            {"params",
                             {{"threadId", "th-1"},
                              {"turnId", "turn-4"},
                              {"tool", "trevix_finish_work"},
                              {"arguments",
                               {{"state", "ready"},
                                {"summary", "The notes have a blue heading."},
                                {"remainingRequirements", Value::array()}}}}}}}});
  steered.push_back(Value{{"awaitReply", true}});
  steered.push_back(agentMessage("turn-4", "m4", "final_answer", "The notes have a blue heading."));
  steered.push_back(
      notify("turn/completed",
             Value{{"threadId", "th-1"}, {"turn", {{"id", "turn-4"}, {"status", "completed"}}}}));
  return Value{
      {"appServer",
       {{"rules",
         Value::array(
             {rule("initialize", Value::array({Value{{"result", {{"userAgent", "stand-in"}}}}})),
              rule("thread/start",
                   Value::array({Value{{"result", {{"thread", {{"id", "th-1"}}}}}}})),
              rule("thread/resume",
                   Value::array({Value{{"result", {{"thread", {{"id", "th-1"}}}}}}})),
              rule("thread/read",
                   Value::array(
                       {Value{{"result",
                               {{"thread", {{"id", "th-1"}, {"status", {{"type", "idle"}}}}}}}}})),
              rule("thread/name/set", Value::array({Value{{"result", Value::object()}}})),
              rule("turn/interrupt",
                   Value::array(
                       {Value{{"result", Value::object()}},
                        notify("turn/completed",
                               Value{{"threadId", "th-1"},
                                     {"turn", {{"id", "turn-3"}, {"status", "interrupted"}}}})})),
              rule("turn/start", lost, 1), rule("turn/start", silent, 1),
              rule("turn/start", interrupted, 1), rule("turn/start", steered)})}}}};
}

// A provider lost in every turn: its process exits, or (`silent`) it stops responding and the
// client ends it. Each turn writes a file of its own.
Value lostProviderScenario(bool silent) {
  const auto turn = [silent](int number) {
    const std::string id = "turn-" + std::to_string(number);
    const std::string file = "notes/part-" + std::to_string(number) + ".txt";
    Value actions = Value::array(
        {Value{{"result", {{"turn", {{"id", id}}}}}},
         Value{{"send",
                {{"method", "turn/started"},
                 {"params", {{"threadId", "th-1"}, {"turn", {{"id", id}}}}}}}},
         Value{{"writeFile", file}, {"content", "Part " + std::to_string(number) + ".\n"}}});
    actions.push_back(silent ? Value{{"send",
                                      {{"method", "turn/completed"},
                                       {"params",
                                        {{"threadId", "th-1"},
                                         {"turn",
                                          {{"id", id},
                                           {"status", "failed"},
                                           {"error", "The provider stopped responding."},
                                           {"errorRivu", "provider_inactivity_timeout"}}}}}}}}
                             : Value{{"exit", 1}});
    return Value{{"method", "turn/start"}, {"times", 1}, {"actions", std::move(actions)}};
  };
  const auto answer = [](const char* method, Value result) {
    return Value{{"method", method},
                 {"actions", Value::array({Value{{"result", std::move(result)}}})}};
  };
  return Value{
      {"appServer",
       {{"rules",
         Value::array({answer("initialize", Value{{"userAgent", "stand-in"}}),
                       answer("thread/start", Value{{"thread", {{"id", "th-1"}}}}),
                       answer("thread/resume", Value{{"thread", {{"id", "th-1"}}}}),
                       answer("thread/read",
                              Value{{"thread", {{"id", "th-1"}, {"status", {{"type", "idle"}}}}}}),
                       answer("thread/name/set", Value::object()), turn(1), turn(2), turn(3)})}}}};
}

// The process runner, with a look at each command before it runs.
class ObservedCommandRunner final : public RivuPlatformCommandRunner {
 public:
  explicit ObservedCommandRunner(std::shared_ptr<RivuPlatformCommandRunner> target)
      : m_target(std::move(target)) {}
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    if (onRun) onRun(command);
    return m_target->run(std::move(command));
  }
  std::function<void(const RivuPlatformCommand&)> onRun;

 private:
  std::shared_ptr<RivuPlatformCommandRunner> m_target;
};

// A ticket queued by a member and claimed by this Mac from fresh reads, its road walked to its
// end; the run document as the backend then holds it.
struct WalkedRun {
  std::shared_ptr<FoundationActiveRunExecutor> executor;
  Value run;
  RivuRepositoryMaterializationDescriptor descriptor;
};

class FoundationTicketRunEndToEndTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    test::useHostFolders(environment, temp.path());
    // Claimed while empty, as the application does at start, so validation may lease its cache.
    RivuCacheRetentionWorker::prepareCacheRoot(clock, (temp.path() / "cache").string(), false);
  }
  void TearDown() override {
    if (scheduler) scheduler->dispose();
    if (client) runTask(client->dispose());
    HostGatewayTest::TearDown();
  }

  // The user's own checkout, with one commit on "main", attached to the project's repository.
  std::string attachCheckout() {
    std::vector<std::pair<std::string, std::string>> files;
    if (!deliveryCatalog.empty()) files.emplace_back("trevix_rivu_delivery.json", deliveryCatalog);
    return test::attachHostedCheckout(*attachments, temp.path() / "checkout", hostedTicket(),
                                      files);
  }
  test::HostedTicket hostedTicket() const {
    return {.accountId = kAccount,
            .organizationId = kOrganization,
            .projectId = kProject,
            .ticketId = kTicket,
            .ticketFields = Value{{"requestImages", requestImages}}};
  }

  void createClient() {
    client = test::codexStandInClient(
        clock, processes, temp.path(),
        scenario ? *scenario : test::finishingWorkerScenario(workerFinishes));
  }

  std::shared_ptr<FoundationRunRoad> makeRoad() {
    const auto preparation =
        std::make_shared<FoundationRunPreparation>(FoundationRunPreparation::Services{
            .repositoryAttachments = attachments,
            .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
            .orchestrator = orchestrator,
            .tipGateway = std::make_shared<RivuLocalManagedRepositoryTipGatewayImpl>(
                RivuLocalManagedRepositoryTipGatewayImpl::Services{
                    .documents = backend->services().documents,
                    .functions = recorded,
                    .runner = runner,
                    .lock = RivuRepositoryIntegrationLock()})});
    const auto checkpoints = std::make_shared<FoundationRunCheckpoints>(
        FoundationRunCheckpoints::Services{.orchestrator = orchestrator});
    return std::make_shared<FoundationTicketRunRoad>(FoundationTicketRunRoad::Services{
        .preparation = preparation,
        .checkpoints = checkpoints,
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

  // This Mac's scheduler, as the application composes it, for one launch.
  std::shared_ptr<FoundationRunScheduler> makeScheduler(RivuHostLaunchIdentity launch) {
    return std::make_shared<FoundationRunScheduler>(FoundationRunScheduler::Inputs{
        .agentClients = {client},
        .canClaimRuns = [] { return true; },
        .canDispatchTickets = [] { return true; },
        .currentCapabilities =
            [] { return std::optional<RivuHostCapabilities>(test::claimReadyCapabilities()); },
        .foundationGateway = foundation,
        .hostGateway = gateway,
        .currentIdentity = [launch] { return std::optional<RivuHostLaunchIdentity>(launch); },
        .scheduleMainChatChanges = [] {},
        .currentSettings = [] { return RivuWorkspaceSettings{}; },
        .sourceWorkCoordinator = std::make_shared<FoundationSourceWorkCoordinator>(),
        .road = makeRoad(),
        .log = log,
        .clock = &clock,
        .conversationGateway = std::make_shared<RivuProjectConversationGatewayImpl>(
            backend,
            std::make_shared<RivuProjectConversationRegistries>(
                clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}))),
        // The application's own store and policy, in this test's cache folder.
        .attachmentStore = std::make_shared<FoundationConversationAttachmentStoreImpl>(
            clock,
            FoundationConversationAttachmentStoreImpl::Options{
                .cacheRoot = FoundationConversationAttachmentStoreImpl::cacheRoot(),
                .downloadOrigin = std::nullopt}),
        .imagePolicy = AgentImageSourcePolicy::fromEnvironment(),
        .localLiveTurns = liveTurns});
  }

  WalkedRun walkQueuedTicket(bool mergeWhenReady);
  // A restart: a new scheduler and launch over the same folders and backend claim the run again;
  // true once the run reached `phase` and its executor ended.
  bool reclaimUntil(const std::string& runId, const std::string& phase);
  // This Mac stops after squashing, before the backend recorded the squash or heard of a release;
  // then a member asks for `action`, as the backend records it on a run some Mac still holds.
  WalkedRun stopAfterUnrecordedSquash(RivuRunControlAction action);
  std::string managedMain(const WalkedRun& walked) {
    return git(
        walked.descriptor.objectStoreDirectory(),
        {"rev-parse", std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});
  }
  std::size_t pendingRecords() {
    return FoundationPendingLocalIntegrationStoreImpl::pendingRecordFiles(
               (temp.path() / "support").string())
        .size();
  }
  // The backend cannot be reached for the first call of `callable`; true once that call failed.
  std::function<bool()> unreachableOnce(std::string callable) {
    const auto failed = std::make_shared<bool>(false);
    recorded->onCall = [callable, failed](const std::string& name) {
      if (name != callable || *failed) return;
      *failed = true;
      throw CallableError("unavailable", "");
    };
    return [failed] { return *failed; };
  }
  std::string logged() {
    std::string lines;
    for (const std::string& line : sink->lines()) lines += line + "\n";
    return lines;
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  PsProcessTable processTable{clock};
  RivuParentWatchedProcess processes{clock, processTable};
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  std::shared_ptr<ObservedCommandRunner> observedRunner =
      std::make_shared<ObservedCommandRunner>(runner);
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*observedRunner, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  // Where the runs show their live state on this Mac.
  std::shared_ptr<FoundationLocalTicketLiveTurns> liveTurns =
      std::make_shared<FoundationLocalTicketLiveTurns>();
  std::shared_ptr<CodexAppServerClient> client;
  std::shared_ptr<FoundationRunScheduler> scheduler;
  bool workerFinishes = true;
  std::optional<Value> scenario;  // the stand-in's, instead of one turn
  // Called while the run works, with its executor, as often as the test's loop turns.
  std::function<void(const std::shared_ptr<FoundationActiveRunExecutor>&)> whileRunning;
  std::string deliveryCatalog;           // committed on "main" when not empty
  Value requestImages = Value::array();  // the ticket's

  // The stand-in's received requests of one method, oldest first.
  std::vector<Value> received(const std::string& method) {
    std::vector<Value> requests;
    std::ifstream log(temp.path() / "stand-in.log");
    std::stringstream contents;
    contents << log.rdbuf();
    // The stand-in may be writing its next line: only whole lines are read.
    std::vector<std::string> lines = text::split(contents.str(), '\n');
    lines.pop_back();
    for (const std::string& line : lines) {
      const Value entry = Value::parse(line);
      if (entry.value("kind", "") == "received" && entry["message"].value("method", "") == method) {
        requests.push_back(entry["message"]["params"]);
      }
    }
    return requests;
  }
};

WalkedRun FoundationTicketRunEndToEndTest::walkQueuedTicket(bool mergeWhenReady) {
  const std::string checkout = attachCheckout();
  test::seedHostedTicket([this](const std::string& path, const Value& data) { seed(path, data); },
                         hostedTicket());
  const RivuTicketRunTransition queued = runTask(
      foundation->queueTicket(RivuTicketQueueRequest{.idempotencyKey = "queue:ticket-1:first",
                                                     .organizationId = kOrganization,
                                                     .projectId = kProject,
                                                     .ticketId = kTicket}));
  if (mergeWhenReady) {
    // The member's choice to merge once ready, as the ticket's route records it on the run.
    Value queuedRun = stored(runPath(queued.runId));
    queuedRun["mergeWhenReady"] = true;
    seed(runPath(queued.runId), queuedRun);
  }
  const RivuHostLaunchIdentity launch = registeredLaunch();
  createClient();

  // This Mac's scheduler sees the queued run through its real catalog, claims it and runs it.
  scheduler = makeScheduler(launch);
  scheduler->start();
  std::shared_ptr<FoundationActiveRunExecutor> executor;
  const bool claimed = test::spinUntil(
      [&] {
        const auto& active = scheduler->activeExecutors();
        if (const auto found = active.find(queued.runId); found != active.end()) {
          executor = found->second;
        }
        return executor != nullptr;
      },
      std::chrono::seconds(30));
  std::string claimLog;
  for (const std::string& line : sink->lines()) claimLog += line + "\n";
  EXPECT_TRUE(claimed) << claimLog;
  const bool ended = test::spinUntil(
      [&] {
        if (whileRunning && executor) whileRunning(executor);
        return !scheduler->activeExecutors().contains(queued.runId);
      },
      std::chrono::seconds(90));
  std::string logged;
  for (const std::string& line : sink->lines()) logged += line + "\n";
  EXPECT_TRUE(ended) << logged;

  const RivuWorkspaceRootDescriptor root =
      runTask(RivuRepositoryWorkspaceStorageImpl().resolveWorkspaceDescriptor(launch, kOrganization,
                                                                              "repo-1"));
  return WalkedRun{
      executor, stored(runPath(queued.runId)),
      RivuRepositoryMaterializationDescriptor::create("main", checkout, "repo-1", true, root)};
}

bool FoundationTicketRunEndToEndTest::reclaimUntil(const std::string& runId,
                                                   const std::string& phase) {
  scheduler->dispose();
  flushEvents();
  const RivuHostLaunchIdentity restarted = registeredLaunch();
  scheduler = makeScheduler(restarted);
  scheduler->start();
  return test::spinUntil(
      [&] {
        clock.advance(std::chrono::milliseconds(100));
        return stored(runPath(runId)).value("phase", std::string()) == phase &&
               !scheduler->activeExecutors().contains(runId);
      },
      std::chrono::seconds(40));
}

WalkedRun FoundationTicketRunEndToEndTest::stopAfterUnrecordedSquash(RivuRunControlAction action) {
  bool unreachable = true;
  recorded->onCall = [&unreachable](const std::string& name) {
    if (unreachable && (name == "recordLocalRunIntegration" || name == "releaseRunLease")) {
      throw CallableError("unavailable", "");
    }
  };
  // The spaced attempts to give the lease back pass on the test's clock.
  whileRunning = [this](const std::shared_ptr<FoundationActiveRunExecutor>&) {
    clock.advance(std::chrono::milliseconds(20));
  };
  const WalkedRun walked = walkQueuedTicket(true);
  recorded->onCall = nullptr;
  whileRunning = nullptr;
  EXPECT_TRUE(walked.executor);
  EXPECT_FALSE(walked.executor->state().isFinished());
  const std::string runId = walked.executor->state().context.run.id;
  Value held = stored(runPath(runId));
  held["controlRequest"] = enumName(action);
  held["controlRequestedAtIso8601"] = clock.now().toIso8601();
  seed(runPath(runId), held);
  return walked;
}

TEST_F(FoundationTicketRunEndToEndTest, AQueuedTicketRunsFromClaimToItsChangeOnTheDefaultBranch) {
  const WalkedRun walked = walkQueuedTicket(true);
  const Value& run = walked.run;
  ASSERT_TRUE(walked.executor);
  EXPECT_TRUE(walked.executor->state().end.finished());
  ASSERT_EQ(run.value("phase", std::string()), "completed") << run.dump();
  // The lane as prepared, with the new thread, then the worker's change.
  ASSERT_EQ(run["checkpoints"].size(), 2u) << run.dump();
  EXPECT_EQ(run["checkpoints"][0]["paths"], Value::array());
  EXPECT_EQ(run["checkpoints"][0]["handoff"]["nextAction"], test::kResumeCheckpointAction);
  EXPECT_EQ(run["checkpoints"][0]["handoff"]["summary"],
            "The provider thread was created before source work began.");
  EXPECT_EQ(run["checkpoints"][1]["paths"], Value::array({"notes/hello.txt"}));
  EXPECT_EQ(run["checkpoints"][1]["handoff"]["workerOutcome"], "ready");

  // The change is on the managed default branch: exactly the squash the run recorded.
  const std::filesystem::path store = walked.descriptor.objectStoreDirectory();
  const std::string main = git(
      store, {"rev-parse", std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});
  EXPECT_EQ(run.value("integratedRevision", std::string()), main);
  EXPECT_EQ(git(store, {"show", main + ":notes/hello.txt"}), "Hello, notes.");
  EXPECT_EQ(git(store, {"log", "-1", "--format=%s", main}), "Add notes");
}

TEST_F(FoundationTicketRunEndToEndTest, ALaneBuiltOnTheDefaultBranchIsIntegratedWithoutAMerge) {
  // Nothing moved under the ticket: its checkpoint was made on the default branch, so neither
  // the import of attached main nor the reconciliation before validation merges anything.
  std::vector<std::string> labels;
  observedRunner->onRun = [&labels](const RivuPlatformCommand& command) {
    labels.push_back(command.label());
  };
  const WalkedRun walked = walkQueuedTicket(true);
  observedRunner->onRun = nullptr;
  ASSERT_EQ(walked.run.value("phase", std::string()), "completed") << walked.run.dump();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "repository-merge-default-into-ticket-lane"),
            0);
  const std::filesystem::path store = walked.descriptor.objectStoreDirectory();
  const std::string main = git(
      store, {"rev-parse", std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});
  EXPECT_EQ(walked.run.value("integratedRevision", std::string()), main);
  EXPECT_EQ(git(store, {"show", main + ":notes/hello.txt"}), "Hello, notes.");
}

TEST_F(FoundationTicketRunEndToEndTest,
       ALocalIntegrationIsWrittenAheadAndDeliveredFromIntegratedMain) {
  deliveryCatalog =
      R"({"actions": [{"id": "notes", "pathPrefixes": ["notes/"], "command": ["/bin/sh", "-c", )"
      R"("printf 'TREVIX_DELIVERY_RESULT={\"verified\":true,\"revision\":\"%s\"}\\n' )"
      R"(\"$TREVIX_DELIVERY_REVISION\""]}]})";
  // What a crash at each moment would leave on disk: the record as it is then, if any.
  std::map<std::string, std::optional<Value>> onDisk;
  const auto look = [this, &onDisk](const std::string& moment) {
    const std::vector<std::filesystem::path> files =
        FoundationPendingLocalIntegrationStoreImpl::pendingRecordFiles(
            (temp.path() / "support").string());
    onDisk[moment] =
        files.empty()
            ? std::nullopt
            : std::optional(
                  FoundationPendingLocalIntegrationStoreImpl::decode(files.front()).toMap());
  };
  recorded->onCall = [&look](const std::string& name) {
    if (name == "authorizeLocalRunIntegration" || name == "recordLocalRunIntegration" ||
        name == "completeLocalRun") {
      look(name);
    }
  };
  observedRunner->onRun = [&look](const RivuPlatformCommand& command) {
    if (command.label() == "repository-advance-local-default-reference") look("squash");
  };
  const WalkedRun walked = walkQueuedTicket(true);
  recorded->onCall = nullptr;
  observedRunner->onRun = nullptr;
  ASSERT_EQ(walked.run.value("phase", std::string()), "completed") << walked.run.dump();
  const std::string main =
      git(walked.descriptor.objectStoreDirectory(),
          {"rev-parse", std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});

  // Nothing before the authorization; the intent before the branch moves; the integrated
  // revision before the backend records it; the receipts before it completes; nothing after.
  EXPECT_FALSE(onDisk.at("authorizeLocalRunIntegration"));
  const std::optional<Value>& intent = onDisk.at("squash");
  ASSERT_TRUE(intent);
  EXPECT_FALSE(intent->contains("integratedRevision"));
  EXPECT_EQ(intent->at("deliveryPaths"), Value::array({"notes/hello.txt"}));
  EXPECT_EQ(intent->at("configuredDeliveryActions")[0]["id"], "notes");
  EXPECT_TRUE(intent->contains("completionCleanupContext"));
  const std::optional<Value>& squashed = onDisk.at("recordLocalRunIntegration");
  ASSERT_TRUE(squashed);
  EXPECT_EQ(squashed->value("integratedRevision", std::string()), main);
  EXPECT_FALSE(squashed->contains("deliveryReceipts"));
  const std::optional<Value>& delivered = onDisk.at("completeLocalRun");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->value("deliveryCompletedRevision", std::string()), main);
  ASSERT_EQ(delivered->at("deliveryReceipts").size(), 1u);
  EXPECT_EQ(delivered->at("deliveryReceipts")[0]["actionId"], "notes");
  EXPECT_EQ(delivered->at("deliveryReceipts")[0]["revision"], main);
  EXPECT_TRUE(FoundationPendingLocalIntegrationStoreImpl::pendingRecordFiles(
                  (temp.path() / "support").string())
                  .empty());

  // The receipts travel with the completion.
  const auto completion =
      std::find_if(recorded->calls.begin(), recorded->calls.end(),
                   [](const auto& call) { return call.name == "completeLocalRun"; });
  ASSERT_NE(completion, recorded->calls.end());
  EXPECT_NE(completion->payload.dump().find("\"actionId\":\"notes\""), std::string::npos)
      << completion->payload.dump();
}

TEST_F(FoundationTicketRunEndToEndTest, ASquashLeftUnrecordedIsResumedWhenTheRunIsClaimedAgain) {
  // The backend cannot be reached when the squash is recorded: main holds it, unrecorded.
  const std::function<bool()> failed = unreachableOnce("recordLocalRunIntegration");
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(failed());
  ASSERT_TRUE(walked.executor);
  const std::string runId = walked.executor->state().context.run.id;
  const std::string squashed = managedMain(walked);
  EXPECT_NE(walked.run.value("phase", std::string()), "completed") << walked.run.dump();
  EXPECT_EQ(pendingRecords(), 1u);

  // After a restart, the run is claimed again: the same authorization is asked for again and
  // the squash carried through, without a new worker turn or a second squash.
  const std::size_t turns = received("turn/start").size();
  ASSERT_TRUE(reclaimUntil(runId, "completed")) << stored(runPath(runId)).dump() << logged();
  EXPECT_EQ(managedMain(walked), squashed);
  EXPECT_EQ(received("turn/start").size(), turns);
  EXPECT_EQ(pendingRecords(), 0u);
  const bool resumed =
      std::any_of(recorded->calls.begin(), recorded->calls.end(), [](const auto& call) {
        return call.name == "authorizeLocalRunIntegration" &&
               call.payload.dump().find("\"resume:") != std::string::npos;
      });
  EXPECT_TRUE(resumed);
}

TEST_F(FoundationTicketRunEndToEndTest, ARecordedMergeLeftUncompletedIsFinishedAfterARestart) {
  // The backend recorded the squash, then could not be reached when the run was completed.
  const std::function<bool()> failed = unreachableOnce("completeLocalRun");
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(failed());
  ASSERT_TRUE(walked.executor);
  const std::string runId = walked.executor->state().context.run.id;
  const std::string squashed = managedMain(walked);
  ASSERT_FALSE(walked.run.value("mergeRecordId", std::string()).empty()) << walked.run.dump();
  EXPECT_EQ(walked.run.value("publicationCommitSha", std::string()), squashed);
  EXPECT_NE(walked.run.value("phase", std::string()), "completed");
  ASSERT_EQ(pendingRecords(), 1u);
  const Value kept = FoundationPendingLocalIntegrationStoreImpl::decode(
                         FoundationPendingLocalIntegrationStoreImpl::pendingRecordFiles(
                             (temp.path() / "support").string())
                             .front())
                         .toMap();

  // Claimed again after a restart: published, delivered and completed from the recorded merge,
  // without a worker turn, a new authorization or a second record.
  const std::size_t turns = received("turn/start").size();
  const std::size_t calls = recorded->calls.size();
  ASSERT_TRUE(reclaimUntil(runId, "completed")) << stored(runPath(runId)).dump() << logged();
  EXPECT_EQ(managedMain(walked), squashed);
  EXPECT_EQ(received("turn/start").size(), turns);
  EXPECT_EQ(pendingRecords(), 0u);
  std::optional<Value> completion;
  bool recovering = false;
  for (std::size_t i = calls; i < recorded->calls.size(); ++i) {
    const auto& call = recorded->calls[i];
    EXPECT_NE(call.name, "authorizeLocalRunIntegration");
    EXPECT_NE(call.name, "recordLocalRunIntegration");
    if (call.name == "completeLocalRun") completion = call.payload;
    recovering =
        recovering || call.payload.value("currentStep", "") ==
                          "Recovering a verified merge in the managed default-branch lane.";
  }
  EXPECT_TRUE(recovering);
  // The cleanup context sent is exactly the one kept in the record.
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->at("completionCleanupContext"), kept.at("completionCleanupContext"));
  EXPECT_EQ(stored(runPath(runId)).value("integratedRevision", std::string()), squashed);
}

struct PendingControlCase {
  const char* name;
  RivuRunControlAction action;
  const char* phase;  // the run's once the recovery honoured the control
  friend void PrintTo(const PendingControlCase& control, std::ostream* out) {
    *out << control.name;
  }
};

class FoundationPendingControlRecoveryTest
    : public FoundationTicketRunEndToEndTest,
      public ::testing::WithParamInterface<PendingControlCase> {};

// The Mac stopped after squashing, before the backend recorded the squash or heard of a release;
// a member then paused or cancelled the run. Claimed again, the squash is rolled back, the record
// deleted and the control honoured, without any new work.
TEST_P(FoundationPendingControlRecoveryTest, AControlOnAnUnrecordedSquashIsHonouredAfterARestart) {
  const PendingControlCase& c = GetParam();
  const WalkedRun walked = stopAfterUnrecordedSquash(c.action);
  const std::string runId = walked.executor->state().context.run.id;
  const std::string base = walked.run.value("localIntegrationBaseRevision", std::string());
  ASSERT_FALSE(base.empty()) << walked.run.dump();
  ASSERT_NE(managedMain(walked), base);
  ASSERT_EQ(pendingRecords(), 1u);

  const std::size_t turns = received("turn/start").size();
  ASSERT_TRUE(reclaimUntil(runId, c.phase)) << stored(runPath(runId)).dump() << logged();
  EXPECT_EQ(managedMain(walked), base);
  EXPECT_EQ(pendingRecords(), 0u);
  EXPECT_EQ(received("turn/start").size(), turns);
  const Value run = stored(runPath(runId));
  if (c.action == RivuRunControlAction::cancel) {
    EXPECT_EQ(run.value("failureCode", std::string()), "cancelled_by_member");
    EXPECT_EQ(run.value("failureMessage", std::string()),
              "Cancelled after reconciling the managed local branch.");
  } else {
    EXPECT_EQ(run.value("releaseReason", std::string()),
              "Paused after reconciling the managed local branch.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, FoundationPendingControlRecoveryTest,
    ::testing::Values(PendingControlCase{"Pause", RivuRunControlAction::pause, "paused"},
                      PendingControlCase{"Cancel", RivuRunControlAction::cancel, "cancelled"}),
    [](const ::testing::TestParamInfo<PendingControlCase>& info) { return info.param.name; });

TEST_F(FoundationTicketRunEndToEndTest, AnUnreconcilableControlLeavesTheRunAndMainAsTheyAre) {
  const WalkedRun walked = stopAfterUnrecordedSquash(RivuRunControlAction::pause);
  const std::string runId = walked.executor->state().context.run.id;
  const std::string squashed = managedMain(walked);
  // Main moved, but its durable intent is gone: nothing says how to undo the squash.
  std::filesystem::remove(FoundationPendingLocalIntegrationStoreImpl::pendingRecordFiles(
                              (temp.path() / "support").string())
                              .front());

  scheduler->dispose();
  flushEvents();
  const RivuHostLaunchIdentity restarted = registeredLaunch();
  scheduler = makeScheduler(restarted);
  scheduler->start();
  const std::string preserved = "Trevix Rivu preserved pending local integration " + runId;
  const std::string why = "The managed local branch moved without its durable recovery intent.";
  ASSERT_TRUE(test::spinUntil(
      [&] {
        clock.advance(std::chrono::milliseconds(100));
        const std::string lines = logged();
        return lines.find(preserved) != std::string::npos && lines.find(why) != std::string::npos &&
               !scheduler->activeExecutors().contains(runId);
      },
      std::chrono::seconds(40)))
      << logged();
  // Neither released nor failed: the run stays with this launch and main keeps the squash.
  const Value run = stored(runPath(runId));
  EXPECT_EQ(run.value("leaseSessionId", std::string()), restarted.sessionId()) << run.dump();
  EXPECT_EQ(run.value("controlRequest", std::string()), "pause");
  EXPECT_FALSE(run.contains("failureCode"));
  EXPECT_EQ(managedMain(walked), squashed);
}

TEST_F(FoundationTicketRunEndToEndTest, ASteeringThatArrivesWhileIntegrationFailsContinuesTheRun) {
  // The second turn, the member's instruction, writes a file of its own.
  Value steerable = test::finishingWorkerScenario(true);
  Value& rules = steerable["appServer"]["rules"];
  Value second = rules[3];
  rules[3]["times"] = 1;
  second["actions"][2]["writeFile"] = "notes/steered.txt";
  rules.insert(rules.begin() + 4, second);
  scenario = steerable;
  // The backend refuses the candidate once, while a member's newer instruction reaches the run.
  bool refused = false;
  recorded->onCall = [this, &refused](const std::string& name) {
    if (name != "prepareLocalRunIntegration" || refused) return;
    refused = true;
    const std::string runId = stored(ticketPath()).value("currentRunId", std::string());
    seed(runPath(runId) + "/steeringInstructions/instr-7",
         Value{{"sequence", 1},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"sourceMessageId", "msg-7"},
               {"sourceConversationId", "project"},
               {"instruction", "Also write the steered notes."}});
    Value run = stored(runPath(runId));
    run["steeringInstructionId"] = "instr-7";
    run["steeringInstruction"] = "Also write the steered notes.";
    seed(runPath(runId), run);
    throw CallableError("failed-precondition", "The candidate changed.");
  };
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(refused);
  const Value& run = walked.run;
  ASSERT_EQ(run.value("phase", std::string()), "completed") << run.dump() << logged();
  const std::vector<Value> turns = received("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_TRUE(
      turns[1]["input"][0]
          .value("text", "")
          .starts_with(FoundationRunText::fixed(FoundationRunText::Fixed::steeringPromptOpening)));
  EXPECT_EQ(walked.executor->state().lane.acknowledgedSteeringInstructionId, "instr-7");
  EXPECT_EQ(git(walked.descriptor.objectStoreDirectory(),
                {"show", managedMain(walked) + ":notes/steered.txt"}),
            "Hello, notes.");
}

TEST_F(FoundationTicketRunEndToEndTest, TheWorkersMessagesAreSavedToItsTicketsThread) {
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_EQ(walked.run.value("phase", std::string()), "completed") << walked.run.dump();
  // A batch goes out under the id of its first message; the run's thread is the project's.
  const std::string at = "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" +
                         kProject + "/conversations/project/messages/assistant-" +
                         sha256Hex(std::string("m1\nm1")).substr(0, 40);
  const Value message = stored(at);
  ASSERT_TRUE(message.is_object()) << at;
  EXPECT_EQ(message.value("body", std::string()), "Added the notes.");
  EXPECT_EQ(message.value("assistantSequence", -1), 0);
  EXPECT_EQ(message.value("assistantMessageId", std::string()), "m1");
  EXPECT_EQ(message.value("targetTicketId", std::string()), kTicket);
  EXPECT_EQ(message.value("provider", std::string()), "codex");
}

TEST_F(FoundationTicketRunEndToEndTest, ACandidateForReviewWaitsWithItsLeaseAndMainUntouched) {
  const WalkedRun walked = walkQueuedTicket(false);
  const Value& run = walked.run;
  ASSERT_TRUE(walked.executor);
  EXPECT_TRUE(walked.executor->state().end.released());
  EXPECT_EQ(run.value("phase", std::string()), "reviewing") << run.dump();
  EXPECT_FALSE(run.value("candidateReadyId", std::string()).empty());
  // No release was sent and nothing was squashed.
  for (const auto& call : recorded->calls) {
    EXPECT_NE(call.name, "releaseRunLease");
    EXPECT_NE(call.name, "authorizeLocalRunIntegration");
  }
  const std::string main =
      git(walked.descriptor.objectStoreDirectory(),
          {"rev-parse", std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});
  EXPECT_EQ(run.value("candidateBaseRevision", std::string()), main);
}

TEST_F(FoundationTicketRunEndToEndTest, TheWorkerIsShownTheCatalogCommittedOnTheDefaultBranch) {
  deliveryCatalog =
      R"({"actions": [{"id": "deploy", "command": ["/usr/bin/true"], "capability": "x",)"
      R"( "pathPrefixes": ["functions/"], "description": "Ship the notes."}]})";
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_EQ(walked.run.value("phase", std::string()), "completed") << walked.run.dump();
  const std::vector<Value> threads = received("thread/start");
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(
      threads[0].dump().find("Configured delivery actions available to finish this accepted work: "
                             R"([{\"id\":\"deploy\",\"description\":\"Ship the notes.\",)"
                             R"(\"pathPrefixes\":[\"functions/\"]}].)"),
      std::string::npos)
      << threads[0].dump();
}

TEST_F(FoundationTicketRunEndToEndTest, RequestImagesAreStoredOnTheMacAndSentWithEachTurn) {
  const std::string bytes = "not really a png";
  requestImages.push_back(RivuAttachment{.id = "img-1",
                                         .name = "sketch.png",
                                         .mimeType = "image/png",
                                         .kind = RivuAttachmentKind::image,
                                         .byteCount = static_cast<std::int64_t>(bytes.size()),
                                         .checksumSha256 = sha256Hex(bytes),
                                         .transferLocator = "data:;base64," + base64Encode(bytes)}
                              .toMap());
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_EQ(walked.run.value("phase", std::string()), "completed") << walked.run.dump();
  const std::vector<Value> turns = received("turn/start");
  ASSERT_EQ(turns.size(), 1u);
  const Value& input = turns[0]["input"];
  ASSERT_EQ(input.size(), 2u) << input.dump();
  ASSERT_EQ(input[1].value("type", ""), "localImage") << input.dump();
  const std::string stored = input[1].value("path", "");
  EXPECT_TRUE(stored.starts_with(std::filesystem::canonical(temp.path() / "cache").string()))
      << stored;
  EXPECT_EQ(test::readFile(stored), bytes);
  EXPECT_NE(input[0].value("text", "").find("Original request image sketch.png: " + stored),
            std::string::npos);
}

TEST_F(FoundationTicketRunEndToEndTest, AnInvalidCommittedCatalogFailsTheRunBeforeAnyTurn) {
  deliveryCatalog = R"({"actions": [{"id": "deploy", "command": ["relative/tool"]}]})";
  const WalkedRun walked = walkQueuedTicket(true);
  EXPECT_EQ(walked.run.value("phase", std::string()), "failed") << walked.run.dump();
  EXPECT_NE(walked.run.value("failureMessage", std::string())
                .find("Invalid configured delivery action: deploy"),
            std::string::npos)
      << walked.run.dump();
  EXPECT_TRUE(received("turn/start").empty());
}

TEST_F(FoundationTicketRunEndToEndTest, AReadyReportWhileAGrantedConfigurationIsOwedFailsTheRun) {
  // The accepted scope gains the configuration grant once the worker has reported ready, so the
  // ready outcome slipped past the finish tool's check while the change is still owed.
  whileRunning = [](const std::shared_ptr<FoundationActiveRunExecutor>& executor) {
    FoundationActiveRunState& state = executor->state();
    if (!state.worker.workerOutcome || !state.worker.workerOutcome->isReady()) return;
    RivuRun run = state.claim.latestRun.value_or(state.context.run);
    std::vector<std::string> capabilities =
        run.requiredHostCapabilities.value_or(std::vector<std::string>{});
    const std::string grant(FoundationRunText::kConfigurationGrant);
    if (std::find(capabilities.begin(), capabilities.end(), grant) != capabilities.end()) return;
    capabilities.push_back(grant);
    run.requiredHostCapabilities = capabilities;
    state.claim.latestRun = run;
  };
  const WalkedRun walked = walkQueuedTicket(true);
  const Value& run = walked.run;
  EXPECT_EQ(run.value("phase", std::string()), "failed") << run.dump();
  EXPECT_EQ(run.value("failureCode", std::string()), "project_configuration_unapplied");
  EXPECT_EQ(run.value("failureMessage", std::string()),
            "The ticket reported ready while it still owes a project configuration change: the "
            "project configuration change named in this ticket's accepted scope has not been "
            "applied.");
  // The work was saved before the failure, and no other turn was asked for.
  const Value work = test::workCheckpoints(run);
  ASSERT_EQ(work.size(), 1u) << run.dump();
  EXPECT_EQ(work[0]["paths"], Value::array({"notes/hello.txt"}));
  EXPECT_EQ(received("turn/start").size(), 1u);
}

TEST_F(FoundationTicketRunEndToEndTest, AWorkerThatNeverReportsItsOutcomeFailsAfterOneReminder) {
  workerFinishes = false;
  const WalkedRun walked = walkQueuedTicket(true);
  const Value& run = walked.run;
  ASSERT_TRUE(walked.executor);
  EXPECT_TRUE(walked.executor->state().end.finished());
  EXPECT_EQ(run.value("phase", std::string()), "failed") << run.dump();
  EXPECT_EQ(run.value("failureCode", std::string()), "worker_outcome_not_ready");
  EXPECT_EQ(run.value("failureMessage", std::string()), FoundationWorkerTurns::kNotReportedReady);
  // The partial work was saved before the run failed.
  const Value work = test::workCheckpoints(run);
  ASSERT_EQ(work.size(), 1u) << run.dump();
  EXPECT_EQ(work[0]["paths"], Value::array({"notes/hello.txt"}));
  // Exactly two turns: the ticket, then one reminder to report the outcome.
  std::vector<std::string> prompts;
  std::ifstream log(temp.path() / "stand-in.log");
  for (std::string line; std::getline(log, line);) {
    const Value entry = Value::parse(line);
    if (entry.value("kind", "") == "received" &&
        entry["message"].value("method", "") == "turn/start") {
      prompts.push_back(entry["message"]["params"]["input"][0].value("text", ""));
    }
  }
  ASSERT_EQ(prompts.size(), 2u);
  // Each turn carries the project's tickets as references after the prompt.
  EXPECT_NE(prompts[0].find("Project ticket references in update order"), std::string::npos);
  EXPECT_NE(prompts[0].find("(id=ticket-1; state=queued; created="), std::string::npos);
  EXPECT_TRUE(prompts[0].starts_with(
      FoundationRunText::fixed(FoundationRunText::Fixed::workerPromptOpening)));
  EXPECT_TRUE(prompts[1].starts_with(
      FoundationRunText::fixed(FoundationRunText::Fixed::missingOutcomePrompt)));
}

TEST_F(FoundationTicketRunEndToEndTest, AStreamingWorkerTurnReachesTheRunsLiveRuntime) {
  // The worker streams its answer, then pauses long enough for a second of the test's clock.
  Value streaming = test::finishingWorkerScenario(true);
  Value& actions = streaming["appServer"]["rules"][3]["actions"];
  ASSERT_EQ(actions[0]["result"]["turn"].value("id", ""), "turn-1");
  const auto delta = [](const char* item, const char* text) {
    return Value{{"send",
                  {{"method", "item/agentMessage/delta"},
                   {"params",
                    {{"threadId", "th-1"},
                     {"turnId", "turn-1"},
                     {"itemId", item},
                     {"phase", "final_answer"},
                     {"delta", text}}}}}};
  };
  // Two messages: the fragment shows both, where the turn's last response is only the second.
  actions.insert(actions.begin() + 2, {delta("m0", "Reading the ticket."), delta("m1", "Writing "),
                                       delta("m1", "the notes."), Value{{"sleepMs", 1500}}});
  scenario = streaming;

  struct Shown {
    std::string activity;
    std::optional<std::string> fragment;
    std::int64_t atMillis = 0;
    std::vector<std::string> messages;  // the assistant messages' texts, in order
  };
  std::vector<Shown> local;
  StreamSubscription watching = liveTurns->stream().listen(
      [&local](const RivuProjectConversationLiveTurn& turn) {
        if (turn.conversationId != "ticket-" + std::string(kTicket)) return;
        Shown shown{turn.activity, turn.fragment, turn.updatedAt.millisecondsSinceEpoch(), {}};
        for (const RivuAssistantMessage& message :
             turn.assistantMessages.value_or(std::vector<RivuAssistantMessage>{})) {
          shown.messages.push_back(message.text);
        }
        local.push_back(std::move(shown));
      });
  std::vector<Shown> sent;
  RealtimeView initial;
  const std::int64_t watch = server->realtime()->watch(
      RealtimeQuery(RealtimeReference("ostrel/v2/conversation_runtime/" +
                                      std::string(kOrganization) + "/" + kProject + "/ticket-" +
                                      kTicket + "/turns/source")),
      RealtimeCaller::backend(),
      [&sent](RealtimeView view) {
        const Value value = toValue(view.stored);
        if (!value.is_object() || value.value("terminal", false)) return;
        Shown shown{value.value("state", ""),
                    value.contains("fragment")
                        ? std::optional<std::string>(value.value("fragment", ""))
                        : std::nullopt,
                    value.value("updatedAtMillis", std::int64_t{0}),
                    {}};
        for (const Value& message : value.value("assistantMessages", Value::array())) {
          shown.messages.push_back(message.value("text", ""));
        }
        sent.push_back(std::move(shown));
      },
      [](const BackendError&) {}, initial);
  whileRunning = [this](const std::shared_ptr<FoundationActiveRunExecutor>&) {
    clock.advance(std::chrono::milliseconds(10));
  };
  const WalkedRun walked = walkQueuedTicket(true);
  server->realtime()->unwatch(watch);
  watching.cancel();
  ASSERT_EQ(walked.run.value("phase", std::string()), "completed") << walked.run.dump();

  // On this Mac at once: "thinking" with no fragment opens the turn, then the streamed text.
  const auto thinking = std::find_if(
      local.begin(), local.end(), [](const Shown& shown) { return shown.activity == "thinking"; });
  ASSERT_NE(thinking, local.end());
  EXPECT_EQ(thinking->fragment, std::nullopt);
  EXPECT_TRUE(std::none_of(local.begin(), thinking,
                           [](const Shown& shown) { return shown.activity == "typing"; }));
  // The fragment is the run's assistant messages, each carried with the value too.
  const std::vector<std::string> streamed{"Reading the ticket.", "Writing the notes."};
  const auto typed = std::find_if(thinking, local.end(), [&streamed](const Shown& shown) {
    return shown.activity == "typing" &&
           shown.fragment == "Reading the ticket.\n\nWriting the notes." &&
           shown.messages == streamed;
  });
  ASSERT_NE(typed, local.end());
  // The turn ends back at work, showing its final answer.
  EXPECT_TRUE(std::any_of(typed, local.end(), [](const Shown& shown) {
    return shown.activity == "working" &&
           shown.fragment == "Reading the ticket.\n\nAdded the notes.";
  }));

  // The backend got the streamed text and messages too, never two updates within a second.
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&streamed](const Shown& shown) {
    return shown.activity == "typing" &&
           shown.fragment == "Reading the ticket.\n\nWriting the notes." &&
           shown.messages == streamed;
  }));
  ASSERT_LT(sent.size(), local.size());
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].atMillis - sent[i - 1].atMillis, 1000) << i;
  }
}

}  // namespace foundation_ticket_run_end_to_end_test
}  // namespace trevix

namespace trevix {
namespace foundation_ticket_run_end_to_end_test {

TEST_F(FoundationTicketRunEndToEndTest,
       ATicketIsImplementedOverSeveralTurnsWithSteeringAndReconnection) {
  scenario = severalTurnsScenario();
  bool steered = false;
  std::uintmax_t logSize = 0;
  whileRunning = [&](const std::shared_ptr<FoundationActiveRunExecutor>& executor) {
    // The reconnection waits pass on the test's clock.
    clock.advance(std::chrono::milliseconds(10));
    if (steered) return;
    // The stand-in's log is read again only once it grew.
    std::error_code unread;
    const std::uintmax_t size = std::filesystem::file_size(temp.path() / "stand-in.log", unread);
    if (unread || size == logSize) return;
    logSize = size;
    if (received("turn/start").size() < 3) return;
    // A member's newer instruction, as the ticket's steering route records it on the run; the
    // next renewal carries it to the worker, whose third turn is still running.
    steered = true;
    const std::string runId = executor->state().context.run.id;
    seed(runPath(runId) + "/steeringInstructions/instr-9",
         Value{{"sequence", 1},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"sourceMessageId", "msg-9"},
               {"sourceConversationId", "project"},
               {"instruction", "Use a blue heading."}});
    Value run = stored(runPath(runId));
    run["steeringInstructionId"] = "instr-9";
    run["steeringInstruction"] = "Use a blue heading.";
    seed(runPath(runId), run);
    launch([executor]() -> QCoro::Task<void> { co_await executor->renewCurrentLease(); },
           "renew the steered run's lease");
  };
  const WalkedRun walked = walkQueuedTicket(true);
  const Value& run = walked.run;
  ASSERT_TRUE(walked.executor);
  ASSERT_EQ(run.value("phase", std::string()), "completed") << run.dump();

  // Partial work was kept at each stop: after the silent provider, at the interruption, and the
  // ready outcome of the steering turn.
  const Value work = test::workCheckpoints(run);
  ASSERT_EQ(work.size(), 3u) << run.dump();
  EXPECT_EQ(test::executionStarts(run), 1u);
  EXPECT_EQ(work[0]["paths"], Value::array({"notes/hello.txt", "notes/more.txt"}));
  EXPECT_EQ(work[0]["handoff"]["nextAction"],
            "Continue the saved work in the same provider conversation after its unresponsive "
            "process was stopped.");
  EXPECT_EQ(work[1]["paths"],
            Value::array({"notes/hello.txt", "notes/more.txt", "notes/partial.txt"}));
  EXPECT_EQ(work[1]["handoff"]["nextAction"],
            "Apply the latest project instruction in this same ticket worktree.");
  EXPECT_EQ(work[2]["paths"], Value::array({"notes/blue.txt", "notes/hello.txt",
                                                          "notes/more.txt", "notes/partial.txt"}));
  EXPECT_EQ(work[2]["handoff"]["workerOutcome"], "ready");
  EXPECT_EQ(walked.executor->state().lane.acknowledgedSteeringInstructionId, "instr-9");

  // One thread, resumed after each loss; the running turn interrupted once; the steering prompt
  // after the interrupted one.
  EXPECT_EQ(received("thread/start").size(), 1u);
  EXPECT_EQ(received("thread/resume").size(), 2u);
  EXPECT_EQ(received("turn/interrupt").size(), 1u);
  const std::vector<Value> turns = received("turn/start");
  ASSERT_EQ(turns.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        turns[i]["input"][0]
            .value("text", "")
            .starts_with(FoundationRunText::fixed(FoundationRunText::Fixed::workerPromptOpening)));
  }
  const std::string steering = turns[3]["input"][0].value("text", "");
  EXPECT_TRUE(steering.starts_with(
      FoundationRunText::fixed(FoundationRunText::Fixed::steeringPromptOpening)));
  EXPECT_NE(steering.find("\n\nLatest project instruction:\nUse a blue heading.\n\n"),
            std::string::npos);

  // Every turn's file reached the managed default branch.
  const std::filesystem::path store = walked.descriptor.objectStoreDirectory();
  const std::string main = git(
      store, {"rev-parse", std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});
  for (const char* path :
       {"notes/hello.txt", "notes/more.txt", "notes/partial.txt", "notes/blue.txt"}) {
    EXPECT_EQ(git(store, {"show", main + ":" + path}), std::string("Written to ") + path + ".");
  }

  // The members saw the reconnection and the worker's commentary in the ticket's thread.
  const std::string runId = walked.executor->state().context.run.id;
  const auto saved = [&](const std::string& executionId, const std::string& messageId) {
    return stored("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" +
                  kProject + "/conversations/project/messages/assistant-" +
                  sha256Hex(executionId + "\n" + messageId).substr(0, 40));
  };
  const std::string milestone = "ticket-progress-" + runId + "-provider-reconnecting";
  EXPECT_EQ(saved(runId, milestone).value("body", std::string()),
            "The AI connection dropped. Reconnecting to continue the saved work.");
  EXPECT_EQ(saved("m2", "m2").value("body", std::string()), "Half of the notes are written.");
}

struct LostProviderCase {
  const char* name;
  bool silent;
  const char* failureCode;
  // The partial work kept: after each silent attempt, then before the run fails.
  std::size_t checkpoints;
  const char* announced;  // the reconnection milestone shown in the ticket's thread

  friend void PrintTo(const LostProviderCase& lost, std::ostream* out) { *out << lost.name; }
};

class FoundationLostProviderTest : public FoundationTicketRunEndToEndTest,
                                   public ::testing::WithParamInterface<LostProviderCase> {};

TEST_P(FoundationLostProviderTest, AProviderLostInEveryAttemptFailsTheRunAfterTwoReconnections) {
  const LostProviderCase& c = GetParam();
  scenario = lostProviderScenario(c.silent);
  whileRunning = [this](const std::shared_ptr<FoundationActiveRunExecutor>&) {
    clock.advance(std::chrono::milliseconds(10));  // the reconnection waits
  };
  // This Mac's live output of the run: its fragments and its assistant messages' ids.
  std::vector<std::pair<std::string, std::vector<std::string>>> shown;
  StreamSubscription watching = liveTurns->stream().listen(
      [&shown](const RivuProjectConversationLiveTurn& turn) {
        if (turn.conversationId != "ticket-" + std::string(kTicket)) return;
        std::vector<std::string> ids;
        for (const RivuAssistantMessage& message :
             turn.assistantMessages.value_or(std::vector<RivuAssistantMessage>{})) {
          ids.push_back(message.id);
        }
        shown.emplace_back(turn.fragment.value_or(""), std::move(ids));
      });
  const WalkedRun walked = walkQueuedTicket(true);
  watching.cancel();
  const Value& run = walked.run;
  ASSERT_EQ(run.value("phase", std::string()), "failed") << run.dump();
  EXPECT_EQ(run.value("failureCode", std::string()), c.failureCode);
  // Three attempts on one thread, resumed before the second and the third.
  EXPECT_EQ(received("turn/start").size(), 3u);
  EXPECT_EQ(received("thread/resume").size(), 2u);
  const std::string runId = walked.executor->state().context.run.id;
  const std::string milestone = "ticket-progress-" + runId + "-provider-reconnecting";
  EXPECT_EQ(stored("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" +
                   kProject + "/conversations/project/messages/assistant-" +
                   sha256Hex(runId + "\n" + milestone).substr(0, 40))
                .value("body", std::string()),
            c.announced);
  // The milestone showed at once in the run's live output, as a message and in the fragment.
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const auto& value) {
    return value.first.find(c.announced) != std::string::npos &&
           std::find(value.second.begin(), value.second.end(), milestone) != value.second.end();
  }));
  const Value work = test::workCheckpoints(run);
  ASSERT_EQ(work.size(), c.checkpoints) << run.dump();
  if (!c.silent) return;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(work[i]["handoff"]["nextAction"],
              "Continue the saved work in the same provider conversation after its unresponsive "
              "process was stopped.");
  }
  EXPECT_EQ(work[3]["handoff"]["nextAction"],
            "Retry from the checkpoint after resolving the provider failure.");
  EXPECT_EQ(work[2]["paths"],
            Value::array({"notes/part-1.txt", "notes/part-2.txt", "notes/part-3.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Losses, FoundationLostProviderTest,
    ::testing::Values(LostProviderCase{"Exiting", false, "provider_connection_lost", 0,
                                       "The AI connection dropped. Reconnecting to continue the "
                                       "saved work."},
                      LostProviderCase{"Silent", true, "provider_inactivity_timeout", 4,
                                       "The AI stopped responding. Resuming from the saved work."}),
    [](const ::testing::TestParamInfo<LostProviderCase>& info) { return info.param.name; });

}  // namespace foundation_ticket_run_end_to_end_test
}  // namespace trevix

namespace trevix {
namespace foundation_ticket_run_end_to_end_test {

// One turn that writes a file and works on until it is interrupted.
Value workingUntilInterruptedScenario() {
  const auto answer = [](const char* method, Value actions) {
    return Value{{"method", method}, {"actions", std::move(actions)}};
  };
  const auto notify = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  return Value{
      {"appServer",
       {{"rules",
         Value::array(
             {answer("initialize", Value::array({Value{{"result", {{"userAgent", "stand-in"}}}}})),
              answer("thread/start",
                     Value::array({Value{{"result", {{"thread", {{"id", "th-1"}}}}}}})),
              answer("thread/name/set", Value::array({Value{{"result", Value::object()}}})),
              answer("turn/start",
                     Value::array({Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                                   notify("turn/started", Value{{"threadId", "th-1"},
                                                                {"turn", {{"id", "turn-1"}}}}),
                                   Value{{"writeFile", "notes/partial.txt"},
                                         {"content", "Half the notes.\n"}}})),
              answer("turn/interrupt",
                     Value::array(
                         {Value{{"result", Value::object()}},
                          notify("turn/completed",
                                 Value{{"threadId", "th-1"},
                                       {"turn",
                                        {{"id", "turn-1"}, {"status", "interrupted"}}}})}))})}}}};
}

struct MemberControlCase {
  const char* name;
  RivuRunControlAction action;
  const char* phase;  // the run's, once this Mac let it go
  friend void PrintTo(const MemberControlCase& control, std::ostream* out) { *out << control.name; }
};

class FoundationMemberControlEndToEndTest
    : public FoundationTicketRunEndToEndTest,
      public ::testing::WithParamInterface<MemberControlCase> {
 protected:
  static constexpr const char* kMember = "member-2";

  // The member's own device: a client of the backend signed in as the member, and its gateway.
  std::shared_ptr<RivuFoundationGatewayImpl> memberGateway() {
    seedMember(kOrganization, kMember);
    memberDevice = connectEmbeddedBackend(server, clock, clientOptions());
    runTask(memberDevice->authentication().signInWithCustomToken(customToken(kMember)));
    return RivuFoundationGatewayImpl::create(
        memberDevice, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  }

  std::shared_ptr<Backend> memberDevice;
};

// A member on another device stops the run the host's worker is on: the host hears of it through
// the run document, interrupts the provider's turn, acknowledges, and lets the run go.
TEST_P(FoundationMemberControlEndToEndTest, AMembersRequestStopsTheWorkingRunOnTheHost) {
  const MemberControlCase& c = GetParam();
  const std::shared_ptr<RivuFoundationGatewayImpl> member = memberGateway();

  scenario = workingUntilInterruptedScenario();
  bool requested = false;
  std::optional<Future<>> control;
  whileRunning = [&](const std::shared_ptr<FoundationActiveRunExecutor>& executor) {
    if (requested || !executor->state().worker.turnActive || received("turn/start").empty()) return;
    requested = true;
    const RivuRun run = executor->state().context.run;
    control = toFuture([](std::shared_ptr<RivuFoundationGatewayImpl> by,
                          RivuTicketRunControl asked) -> QCoro::Task<void> {
      co_await by->controlTicketRun(asked);
    }(member, RivuTicketRunControl{.action = c.action,
                                   .idempotencyKey = "member-control-" + run.id,
                                   .organizationId = kOrganization,
                                   .projectId = kProject,
                                   .runId = run.id,
                                   .ticketId = run.ticketId}));
  };
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(requested);
  ASSERT_TRUE(control && control->isDone());
  const Value& run = walked.run;
  ASSERT_EQ(run.value("phase", std::string()), c.phase) << run.dump();

  // The provider's turn was interrupted once.
  EXPECT_EQ(received("turn/interrupt").size(), 1u);
  // The request was acknowledged under the lease, once.
  int acknowledged = 0;
  for (const auto& call : recorded->calls) {
    if (call.name == "renewRunLease" &&
        call.payload.value("acknowledgedControlRequest", "") == enumName(c.action)) {
      ++acknowledged;
      EXPECT_EQ(call.payload.value("currentStep", ""),
                "Stop requested; provider cancellation triggered.");
    }
  }
  EXPECT_EQ(acknowledged, 1);
  EXPECT_FALSE(run.contains("leaseHostId")) << run.dump();
  const std::optional<FoundationPreparedRun>& prepared = walked.executor->state().lane.preparedRun;
  ASSERT_TRUE(prepared);
  if (c.action == RivuRunControlAction::pause) {
    // Released as paused; the partial work stays in the run's lane on this Mac for its resume.
    EXPECT_TRUE(walked.executor->state().end.released());
    EXPECT_EQ(run.value("releaseReason", ""),
              "Paused by a project member. Local work is retained on this Mac.");
    // Only the lane as it was before the worker began is checkpointed.
    EXPECT_TRUE(test::workCheckpoints(run).empty()) << run.dump();
    EXPECT_EQ(
        test::readFile(std::filesystem::path(prepared->projectDirectory) / "notes/partial.txt"),
        "Half the notes.\n");
  } else {
    // Checkpointed first, then failed as cancelled.
    EXPECT_TRUE(walked.executor->state().end.finished());
    const Value work = test::workCheckpoints(run);
    ASSERT_EQ(work.size(), 1u) << run.dump();
    EXPECT_EQ(work[0]["paths"], Value::array({"notes/partial.txt"}));
    EXPECT_EQ(work[0]["handoff"]["nextAction"],
              "The run was cancelled after this checkpoint.");
    EXPECT_EQ(run.value("failureCode", ""), "cancelled_by_member");
    EXPECT_EQ(run.value("failureMessage", ""),
              "Cancelled by a project member after checkpoint effort.");
  }
}

// A run paused by a member and resumed after newer work was committed on the attached checkout's
// main: before its worker's first turn on this Mac again, the run's lane takes that work in.
TEST_F(FoundationMemberControlEndToEndTest, AResumedRunTakesInNewerAttachedMainBeforeItsFirstTurn) {
  const std::shared_ptr<RivuFoundationGatewayImpl> member = memberGateway();
  const auto control = [&](const RivuRun& run, RivuRunControlAction action) {
    return toFuture([](std::shared_ptr<RivuFoundationGatewayImpl> by,
                       RivuTicketRunControl asked) -> QCoro::Task<void> {
      co_await by->controlTicketRun(asked);
    }(member, RivuTicketRunControl{.action = action,
                                   .idempotencyKey = "member-control-" + run.id + "-" +
                                                     std::string(enumName(action)),
                                   .organizationId = kOrganization,
                                   .projectId = kProject,
                                   .runId = run.id,
                                   .ticketId = run.ticketId}));
  };

  // The first execution is paused during its turn; the resumed one finishes.
  scenario = workingUntilInterruptedScenario();
  Value& rules = (*scenario)["appServer"]["rules"];
  for (Value& rule : rules) {
    if (rule["method"] == "turn/start") rule["times"] = 1;
  }
  Value finishing = test::finishingWorkerScenario()["appServer"]["rules"][3];
  rules.push_back(finishing);
  rules.push_back(Value{{"method", "thread/resume"},
                        {"actions", Value::array({Value{{"result", {{"thread", {{"id", "th-1"}}}}}}})}});
  std::optional<Future<>> paused;
  whileRunning = [&](const std::shared_ptr<FoundationActiveRunExecutor>& executor) {
    if (paused || !executor->state().worker.turnActive || received("turn/start").empty()) return;
    paused = control(executor->state().context.run, RivuRunControlAction::pause);
  };
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(paused && paused->isDone());
  const std::string runId = walked.executor->state().context.run.id;
  ASSERT_EQ(stored(runPath(runId)).value("phase", ""), "paused") << stored(runPath(runId)).dump();

  // Meanwhile the user commits a guide on the checkout's main, and the member resumes the run.
  const std::filesystem::path checkout = temp.path() / "checkout";
  test::writeFile(checkout / "docs" / "guide.txt", "Guide.\n");
  git(checkout, {"add", "--all"});
  git(checkout, {"commit", "--quiet", "-m", "Add the guide"});
  const Future<> resumed =
      control(RivuRun::fromMap(stored(runPath(runId))), RivuRunControlAction::resume);
  ASSERT_TRUE(test::spinUntil([&] { return resumed.isDone(); }));
  ASSERT_TRUE(reclaimUntil(runId, "completed")) << stored(runPath(runId)).dump() << logged();

  // In the second execution, a checkpoint before the worker's holds the guide.
  const Value checkpoints = stored(runPath(runId))["checkpoints"];
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    if (checkpoints[i]["handoff"].value("nextAction", "") == test::kResumeCheckpointAction) {
      starts.push_back(i);
    }
  }
  ASSERT_EQ(starts.size(), 2u) << checkpoints.dump();
  std::size_t ready = starts[1];
  while (ready < checkpoints.size() &&
         checkpoints[ready]["handoff"].value("workerOutcome", Value()) != "ready") {
    ++ready;
  }
  ASSERT_LT(ready, checkpoints.size()) << checkpoints.dump();
  const std::filesystem::path store = walked.descriptor.objectStoreDirectory();
  bool before = false;
  for (std::size_t i = starts[1]; i < ready; ++i) {
    const std::string tree =
        git(store, {"ls-tree", "-r", "--name-only", checkpoints[i].value("commitSha", "")});
    before = before || tree.find("docs/guide.txt") != std::string::npos;
  }
  EXPECT_TRUE(before) << checkpoints.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Controls, FoundationMemberControlEndToEndTest,
    ::testing::Values(MemberControlCase{"Pause", RivuRunControlAction::pause, "paused"},
                      MemberControlCase{"Cancel", RivuRunControlAction::cancel, "cancelled"}),
    [](const ::testing::TestParamInfo<MemberControlCase>& info) { return info.param.name; });

struct ControlDuringSquashCase {
  const char* name;
  RivuRunControlAction action;
  bool recordRefused;  // the backend answers the squash's record with "failed-precondition"
  const char* phase;
  friend void PrintTo(const ControlDuringSquashCase& control, std::ostream* out) {
    *out << control.name;
  }
};

class FoundationControlDuringSquashTest
    : public FoundationTicketRunEndToEndTest,
      public ::testing::WithParamInterface<ControlDuringSquashCase> {};

// A member's request reaches the run while the backend is asked to record its squash: the
// handling waits for the record's outcome, keeps a recorded squash on main and undoes a refused
// one before the run is let go.
TEST_P(FoundationControlDuringSquashTest, TheControlWaitsForTheSquashsRecordAndKeepsMainKnown) {
  const ControlDuringSquashCase& c = GetParam();
  bool requested = false;
  recorded->onCall = [this, &c, &requested](const std::string& name) {
    if (name != "recordLocalRunIntegration" || requested) return;
    requested = true;
    const std::shared_ptr<FoundationActiveRunExecutor> executor =
        scheduler->activeExecutors().begin()->second;
    const std::string runId = executor->state().context.run.id;
    const std::string at = clock.now().toIso8601();
    Value held = stored(runPath(runId));
    held["controlRequest"] = enumName(c.action);
    held["controlRequestedAtIso8601"] = at;
    seed(runPath(runId), held);
    executor->acceptMemberControl(c.action, at);
    if (c.recordRefused) throw CallableError("failed-precondition", "The candidate changed.");
  };
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(requested);
  const Value& run = walked.run;
  ASSERT_EQ(run.value("phase", std::string()), c.phase) << run.dump() << logged();
  const std::string base = run.value("localIntegrationBaseRevision", std::string());
  ASSERT_FALSE(base.empty()) << run.dump();

  const auto called = [this](const std::string& name) {
    return std::find_if(recorded->calls.begin(), recorded->calls.end(),
                        [&name](const auto& call) { return call.name == name; }) -
           recorded->calls.begin();
  };
  const std::ptrdiff_t ended = std::min(called("releaseRunLease"), called("failRun"));
  ASSERT_LT(ended, static_cast<std::ptrdiff_t>(recorded->calls.size()));
  if (c.recordRefused) {
    // Main moved back and the authorization was given back before the run was let go.
    EXPECT_EQ(managedMain(walked), base);
    EXPECT_LT(called("abandonLocalRunIntegration"), ended);
    EXPECT_EQ(pendingRecords(), 0u);
  } else {
    // The backend knows the squash: main keeps it.
    const std::string main = managedMain(walked);
    EXPECT_NE(main, base);
    EXPECT_EQ(git(walked.descriptor.objectStoreDirectory(), {"show", main + ":notes/hello.txt"}),
              "Hello, notes.");
    EXPECT_FALSE(run.value("mergeRecordId", std::string()).empty()) << run.dump();
    EXPECT_EQ(called("abandonLocalRunIntegration"),
              static_cast<std::ptrdiff_t>(recorded->calls.size()));
  }
  if (c.action == RivuRunControlAction::cancel) {
    EXPECT_EQ(run.value("failureCode", std::string()), "cancelled_by_member");
  } else {
    EXPECT_EQ(run.value("releaseReason", std::string()),
              "Paused by a project member. Local work is retained on this Mac.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, FoundationControlDuringSquashTest,
    ::testing::Values(
        ControlDuringSquashCase{"PauseRecorded", RivuRunControlAction::pause, false, "paused"},
        ControlDuringSquashCase{"PauseRefused", RivuRunControlAction::pause, true, "paused"},
        ControlDuringSquashCase{"CancelRefused", RivuRunControlAction::cancel, true, "cancelled"}),
    [](const ::testing::TestParamInfo<ControlDuringSquashCase>& info) { return info.param.name; });

// A provider hand-off (here the host's own update) that reaches the run while the backend is asked
// to record its squash waits for the outcome too: a refused squash is undone and its
// authorization given back before the run goes back to the queue, its source kept on this Mac.
TEST_F(FoundationTicketRunEndToEndTest, AProviderHandOffDuringARefusedSquashMovesMainBackFirst) {
  static constexpr const char* kMessage =
      "Preserved on this Mac before installing the updated host.";
  bool handedOff = false;
  recorded->onCall = [this, &handedOff](const std::string& name) {
    if (name != "recordLocalRunIntegration" || handedOff) return;
    handedOff = true;
    const std::shared_ptr<FoundationActiveRunExecutor> executor =
        scheduler->activeExecutors().begin()->second;
    launch(executor->releaseForProviderChange(kMessage), "hand the run off");
    throw CallableError("failed-precondition", "The candidate changed.");
  };
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(handedOff);
  const Value& run = walked.run;
  EXPECT_EQ(run.value("releaseReason", std::string()), kMessage) << run.dump() << logged();
  const std::string base = run.value("localIntegrationBaseRevision", std::string());
  ASSERT_FALSE(base.empty()) << run.dump();
  EXPECT_EQ(managedMain(walked), base);
  EXPECT_EQ(pendingRecords(), 0u);
  const auto called = [this](const std::string& name) {
    return std::find_if(recorded->calls.begin(), recorded->calls.end(),
                        [&name](const auto& call) { return call.name == name; }) -
           recorded->calls.begin();
  };
  ASSERT_LT(called("releaseRunLease"), static_cast<std::ptrdiff_t>(recorded->calls.size()));
  EXPECT_LT(called("abandonLocalRunIntegration"), called("releaseRunLease"));
}

// While the backend may hold the squash's record, a pause neither moves main back nor lets the
// run go: the handling fails on the open outcome and its retry records the squash, then pauses.
TEST_F(FoundationTicketRunEndToEndTest,
       APauseDuringAnUnansweredRecordRetriesUntilTheRecordIsKnown) {
  int records = 0;
  recorded->onCall = [this, &records](const std::string& name) {
    if (name != "recordLocalRunIntegration" || ++records > 2) return;
    if (records == 1) {
      const std::shared_ptr<FoundationActiveRunExecutor> executor =
          scheduler->activeExecutors().begin()->second;
      const std::string runId = executor->state().context.run.id;
      const std::string at = clock.now().toIso8601();
      Value held = stored(runPath(runId));
      held["controlRequest"] = "pause";
      held["controlRequestedAtIso8601"] = at;
      seed(runPath(runId), held);
      executor->acceptMemberControl(RivuRunControlAction::pause, at);
    }
    // Neither the integration's record nor the rollback's first retry of it is answered.
    throw CallableError("deadline-exceeded", "");
  };
  bool ambiguous = false;
  whileRunning = [this, &ambiguous](const std::shared_ptr<FoundationActiveRunExecutor>&) {
    if (!ambiguous) {
      const std::string lines = logged();
      ambiguous =
          lines.find("could not finish the requested pause") != std::string::npos &&
          lines.find("The local integration record outcome is ambiguous.") != std::string::npos;
      if (!ambiguous) return;
      // Main still holds the squash and the run is not let go.
      EXPECT_FALSE(scheduler->activeExecutors().begin()->second->state().isFinished());
    }
    clock.advance(std::chrono::milliseconds(50));  // to the handling's retry, 5 s later
  };
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(ambiguous) << logged();
  EXPECT_EQ(records, 3);
  const Value& run = walked.run;
  ASSERT_EQ(run.value("phase", std::string()), "paused") << run.dump() << logged();
  EXPECT_EQ(run.value("releaseReason", std::string()),
            "Paused by a project member. Local work is retained on this Mac.");
  EXPECT_FALSE(run.value("mergeRecordId", std::string()).empty()) << run.dump();
  EXPECT_NE(managedMain(walked), run.value("localIntegrationBaseRevision", std::string()));
  EXPECT_TRUE(std::none_of(recorded->calls.begin(), recorded->calls.end(), [](const auto& call) {
    return call.name == "abandonLocalRunIntegration";
  }));
}

struct BackendOutageCase {
  const char* name;
  const char* unanswered;       // the callable at whose call the backend goes away
  int answeredBefore;           // its calls answered before that
  const char* deliveryCatalog;  // committed on "main" when not empty
  const char* phase;            // the run's in the end
  std::size_t claims;
  friend void PrintTo(const BackendOutageCase& outage, std::ostream* out) { *out << outage.name; }
};

class FoundationBackendOutageTest : public FoundationTicketRunEndToEndTest,
                                    public ::testing::WithParamInterface<BackendOutageCase> {
 protected:
  static constexpr std::chrono::seconds kOutage{10};

  // From the call of `callable` after `answered` of its calls on, for `kOutage` of the test's
  // clock, the backend cannot be reached: no callable is answered and the client's document and
  // realtime stores are offline. The clock moves while the run works and after it.
  void cutBackendAt(std::string callable, int answered) {
    recorded->onCall = [this, callable, answered](const std::string& name) {
      if (!wentDown && name == callable && answered == std::exchange(seen, seen + 1)) goDown();
      if (downSince) throw CallableError("unavailable", "The server cannot be reached.");
    };
    whileRunning = [this](const std::shared_ptr<FoundationActiveRunExecutor>&) { tick(); };
  }
  void tick() {
    clock.advance(std::chrono::milliseconds(100));
    if (downSince && clock.now() - *downSince >= kOutage) comeBack();
  }
  void goDown() {
    wentDown = true;
    downSince = clock.now();
    documents()->setOnline(false);
    realtime()->setOnline(false);
  }
  void comeBack() {
    downSince.reset();
    cameBack = true;
    if (whileAway) whileAway();
    documents()->setOnline(true);
    realtime()->setOnline(true);
  }
  std::shared_ptr<EmbeddedDocumentStore> documents() {
    return std::dynamic_pointer_cast<EmbeddedDocumentStore>(backend->services().documents);
  }
  std::shared_ptr<EmbeddedRealtimeDatabase> realtime() {
    return std::dynamic_pointer_cast<EmbeddedRealtimeDatabase>(backend->services().realtime);
  }
  std::size_t callsOf(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(recorded->calls.begin(), recorded->calls.end(),
                      [&name](const auto& call) { return call.name == name; }));
  }

  // What changed on the backend while this Mac could not reach it.
  std::function<void()> whileAway;
  int seen = 0;
  bool wentDown = false;
  std::optional<Instant> downSince;
  bool cameBack = false;
};

// The backend goes away while this Mac works a run and comes back 10 s later, in one launch:
// the outage fails nothing. The lease the backend still holds for this launch is handed back
// once it answers, and the same scheduler claims the run again and finishes it; a failure the
// run had met is reported once the backend can hear of it.
TEST_P(FoundationBackendOutageTest, TheRunIsTakenUpAgainOnceTheBackendAnswers) {
  const BackendOutageCase& c = GetParam();
  deliveryCatalog = c.deliveryCatalog;
  // The second execution resumes the provider thread the first one started.
  scenario = test::finishingWorkerScenario();
  (*scenario)["appServer"]["rules"].push_back(
      Value{{"method", "thread/resume"},
            {"actions", Value::array({Value{{"result", {{"thread", {{"id", "th-1"}}}}}}})}});
  ASSERT_TRUE(documents() && realtime());
  cutBackendAt(c.unanswered, c.answeredBefore);

  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(walked.executor);
  const std::string runId = walked.executor->state().context.run.id;
  // The first execution stopped without ending the run on the backend.
  EXPECT_FALSE(walked.executor->state().end.finished());
  const bool settled = test::spinUntil(
      [&] {
        tick();
        return cameBack && stored(runPath(runId)).value("phase", std::string()) == c.phase &&
               scheduler->activeExecutors().empty();
      },
      std::chrono::seconds(60));
  const Value run = stored(runPath(runId));
  ASSERT_TRUE(settled) << run.dump() << logged();

  // Claimed again by this launch only once its lease was handed back: never two holders.
  EXPECT_EQ(callsOf("claimRun"), c.claims);
  EXPECT_EQ(run.value("leaseFence", 0), static_cast<int>(c.claims)) << run.dump();
  if (std::string(c.phase) == "completed") {
    EXPECT_EQ(callsOf("failRun"), 0u);
    std::vector<std::string> reasons;
    for (const auto& call : recorded->calls) {
      if (call.name == "releaseRunLease") reasons.push_back(call.payload.value("reason", ""));
    }
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.back(),
              "The Mac lost its connection while working. Source is retained for the next "
              "eligible start.");
    EXPECT_EQ(run["checkpoints"].back()["paths"], Value::array({"notes/hello.txt"}));
  } else {
    // The failure is the run's own, not the outage's.
    EXPECT_NE(run.value("failureMessage", std::string())
                  .find("Invalid configured delivery action: deploy"),
              std::string::npos)
        << run.dump();
    EXPECT_TRUE(received("turn/start").empty());
  }
}

// While this Mac could not reach the backend, the backend let the run go (as it does for a host
// it reconciled as stale) and another Mac of the account claimed it: once back, this Mac neither
// hands that lease back nor claims the run again.
TEST_F(FoundationBackendOutageTest, ARunAnotherMacClaimedMeanwhileStaysWithThatMac) {
  const auto otherStore = std::make_shared<test::MemoryInstallIdentityStore>();
  const auto otherMac = std::make_shared<RivuHostGatewayImpl>(backend->services().functions,
                                                              otherStore, noEnvironment());
  const RivuHostLaunchIdentity other = registeredLaunch(*otherMac, *otherStore);
  cutBackendAt("checkpointRun", 0);
  std::string runId;
  whileAway = [&] {
    Value released = stored(runPath(runId));
    for (const char* key : {"leaseHostId", "leaseAccountId", "leaseSessionId", "leaseTokenDigest",
                            "sessionBoundLease", "leaseExpiresAtIso8601"}) {
      released.erase(key);
    }
    released["phase"] = "queued";
    seed(runPath(runId), released);
    runTask(otherMac->claimRun(other, RivuRunClaim{.organizationId = kOrganization,
                                                   .runId = runId,
                                                   .idempotencyKey = "claim:other:" + runId,
                                                   .agentBackend = "codex"}));
  };
  const WalkedRun walked = walkQueuedTicket(true);
  ASSERT_TRUE(walked.executor);
  runId = walked.executor->state().context.run.id;
  ASSERT_FALSE(walked.executor->state().end.finished());
  ASSERT_TRUE(test::spinUntil(
      [&] {
        tick();
        return cameBack && scheduler->retainedLeases().empty();
      },
      std::chrono::seconds(60)))
      << logged();
  // Well past every retry and claim back-off.
  for (int step = 0; step < 600; ++step) tick();
  flushEvents();

  EXPECT_EQ(callsOf("claimRun"), 1u);
  EXPECT_EQ(callsOf("releaseRunLease"), 0u);
  EXPECT_EQ(callsOf("failRun"), 0u);
  const Value run = stored(runPath(runId));
  EXPECT_EQ(run.value("leaseHostId", std::string()), other.hostId()) << run.dump();
  EXPECT_EQ(run.value("leaseFence", 0), 2) << run.dump();
  EXPECT_TRUE(scheduler->activeExecutors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outages, FoundationBackendOutageTest,
    ::testing::Values(
        // The report of the working phase: the lease is lost to this Mac.
        BackendOutageCase{"ARenewalUnanswered", "renewRunLease", 1, "", "completed", 2},
        BackendOutageCase{"ACheckpointUnanswered", "checkpointRun", 0, "", "completed", 2},
        BackendOutageCase{"AFailureUnanswered", "failRun", 0,
                          R"({"actions": [{"id": "deploy", "command": ["relative/tool"]}]})",
                          "failed", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace foundation_ticket_run_end_to_end_test
}  // namespace trevix
