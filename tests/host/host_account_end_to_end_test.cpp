// The host side of a signed-in account as the program composes it, on the embedded backend: the
// account's graph has a host coordinator, hosting (on by default) registers this machine, a
// queued ticket of a project attached to a local checkout is claimed and worked on the Codex
// stand-in to its checkpoint, a run paused and resumed takes in newer attached main before its
// worker's first turn again, a squash the backend never recorded keeps the run claimed here, the
// program's quit hook is answered, attachment images load from the backend's own storage only,
// and an account switch disposes the old host before the next one is made.

#include "support/engine_window_stand_in.h"
#include "program_composition.h"

#include "agents/host/agent_host_coordinator.h"
#include "agents/runs/foundation_pending_local_integration_store_impl.h"
#include "agents/runs/hosted_ticket_fixture.h"
#include "agents/turns/foundation_build_slot.h"
#include "agents/usage/usage_turn_meter.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "base/async/future.h"
#include "base/crypto.h"
#include "base/channels/channel_hub.h"
#include "base/enum_names.h"
#include "base/error.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "preview/launch/preview_launch_service_impl.h"
#include "shell/adapters/host_coordinator_control_adapter.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/features/agent_session_provider.h"
#include "shell/launch/account_image_caches.h"
#include "shell/launch/launch_surface.h"
#include "shell/launch/window_scope.h"
#include "shell/startup/shell_engine.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::git;
using test::runTask;

// A 3 x 2 red PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00"
    "\x02\x08\x02\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x41\x0c\x70\x16\x00\x41\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82",
    73);

// The backend's client services with `functions` in place of its callables.
std::shared_ptr<Backend> withFunctions(const std::shared_ptr<Backend>& backend,
                                       std::shared_ptr<CallableFunctions> functions) {
  Backend::Services services = backend->services();
  services.functions = std::move(functions);
  return std::make_shared<Backend>(std::move(services));
}

class HostAccountEndToEndTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    test::useHostFolders(environment, temp.path());
    environment.unset("TREVIX_RIVU_PREVIEW_RUNTIME");
    environment.unset("TREVIX_RIVU_AGENT_PREVIEW_SESSION");
    test::writeFile(temp.path() / "codex.json", toJson(test::finishingWorkerScenario()));
    test::writeFile(temp.path() / "claude.json", "{}");
    environment.set("TREVIX_CODEX_STAND_IN_SCENARIO", (temp.path() / "codex.json").string());
    environment.set("TREVIX_CLAUDE_STAND_IN_SCENARIO", (temp.path() / "claude.json").string());
    // Claimed while empty, as the program does at start, so validation may lease its cache.
    RivuCacheRetentionWorker::prepareCacheRoot(clock, (temp.path() / "cache").string(), false);
    shellEngine->setBackend(shellBackend);
  }

  void TearDown() override {
    // The window goes first; its hosts then close through the backend, which outlives them.
    scope.reset();
    EXPECT_TRUE(coordinators->awaitDisposal(30s)) << hostLog();
    HostGatewayTest::TearDown();
  }

  // The program's host side, each coordinator made noted with whether every earlier one was
  // disposed by then.
  // The program's composition over this test's peers: the agents' stand-ins and the keyring of
  // the host gateway fixture.
  ProgramComposition program() {
    ProgramPeers peers{.clock = &clock,
                       .log = log,
                       .channels = channels,
                       .installIdentities = installStore,
                       .coordinators = coordinators};
    peers.codex.executable = TREVIX_CODEX_STAND_IN;
    peers.codex.remoteServerUrl = "";
    peers.codex.temporaryFolder = temp.path().string();
    peers.claude.executable = TREVIX_CLAUDE_STAND_IN;
    peers.claude.temporaryFolder = temp.path().string();
    return ProgramComposition(std::move(peers));
  }

  AccountHostComposer hostComposer() {
    return [this, composed = program().accountHost()](const AccountGraphServices& services,
                                                      AppAccountFactories& factories) {
      composed(services, factories);
      const auto make = factories.coordinator;
      if (!make) return;
      factories.coordinator = [this, make](std::string accountId,
                                           std::shared_ptr<AgentVersionAccess> versions) {
        bool earlierDisposed = true;
        for (const auto& earlier : made) {
          const auto coordinator = earlier.lock();
          if (coordinator && !coordinator->isDisposed()) earlierDisposed = false;
        }
        journal.push_back(accountId + (earlierDisposed ? "" : " (an earlier host still open)"));
        auto control = make(std::move(accountId), std::move(versions));
        made.push_back(
            std::dynamic_pointer_cast<HostCoordinatorControlAdapter>(control)->coordinator());
        return control;
      };
    };
  }

  // `accountId` signed in on the program's backend, then the window's scope over it.
  void showAccount(const std::string& accountId) {
    runTask(shellBackend->authentication().signInWithCustomToken(customToken(accountId)));
    runTask(shellEngine->bootstrap()->initialize(accountId));
    if (scope) return;
    // The program's window scope, its host side noted as each coordinator is made.
    scope = WindowScope::create({.engine = shellEngine,
                                 .installIdentities = installStore,
                                 .features = program().accountFeatures(),
                                 .host = hostComposer(),
                                 .channels = channels});
  }

  // The account graph shown for `accountId`, once built.
  std::shared_ptr<AppAccountBindings> graphOf(const std::string& accountId) {
    std::shared_ptr<AppAccountBindings> bindings;
    test::spinUntil(
        [&] {
          advance(10ms);
          bindings = scope->surface()->bindings();
          return bindings && scope->session()->accountId() == accountId;
        },
        30s);
    return bindings;
  }

  static std::shared_ptr<AgentHostCoordinator> coordinatorOf(
      const std::shared_ptr<AppAccountBindings>& bindings) {
    const auto control =
        std::dynamic_pointer_cast<HostCoordinatorControlAdapter>(bindings->agents()->coordinator());
    return control ? control->coordinator() : nullptr;
  }

  // The account's hosting on, its coordinator registered.
  std::shared_ptr<AgentHostCoordinator> hostingCoordinator(
      const std::shared_ptr<AppAccountBindings>& bindings) {
    const std::shared_ptr<AgentHostCoordinator> coordinator = coordinatorOf(bindings);
    if (!coordinator) return nullptr;
    const bool hosting = test::spinUntil(
        [&] {
          advance(100ms);
          return coordinator->isRegistered() && bindings->agents()->isHosting();
        },
        60s);
    return hosting ? coordinator : nullptr;
  }

  // A message in the project's Main Chat from another client of the account, for Codex, with
  // one image; waits until the backend stored it.
  void sendWithImage(const std::string& messageId, const RivuAttachment& image) {
    const auto conversations = std::make_shared<RivuProjectConversationGatewayImpl>(
        backend, std::make_shared<RivuProjectConversationRegistries>(clock));
    RivuProjectConversationSendRequest sending;
    sending.organizationId = kOrganization;
    sending.projectId = kProject;
    sending.conversationId = "project";
    sending.body = "What is in this picture?";
    sending.attachments = {image};
    sending.messageId = messageId;
    sending.requestedProvider = "codex";
    const Future<RivuProjectConversationMessage> persisted =
        conversations->sendMessage(sending).persisted;
    ASSERT_TRUE(test::spinUntil([&] { return persisted.isDone(); }, 30s));
    (void)persisted.result();
  }

  // The requests of `method` the Codex stand-in received.
  std::vector<Value> received(const std::string& method) const {
    std::ifstream file(temp.path() / "codex-stand-in.log");
    std::stringstream contents;
    contents << file.rdbuf();
    std::vector<Value> requests;
    std::istringstream lines(contents.str());
    for (std::string line; std::getline(lines, line);) {
      const std::optional<Value> entry = tryParseJson(line);
      if (entry && entry->value("kind", "") == "received" &&
          (*entry)["message"].value("method", "") == method) {
        requests.push_back((*entry)["message"]["params"]);
      }
    }
    return requests;
  }

  static std::string messagePath(const std::string& messageId) {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
           "/conversations/project/messages/" + messageId;
  }

  // A member's request on the run, from the member's own device.
  void controlRun(const std::string& runId, RivuRunControlAction action) {
    if (!memberDevice) {
      seedMember(kOrganization, "member-2");
      memberDevice = connectEmbeddedBackend(server, clock, clientOptions());
      runTask(memberDevice->authentication().signInWithCustomToken(customToken("member-2")));
    }
    const std::shared_ptr<RivuFoundationGatewayImpl> member = RivuFoundationGatewayImpl::create(
        memberDevice, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
    runTask(member->controlTicketRun(RivuTicketRunControl{
        .action = action,
        .idempotencyKey = "member-control-" + runId + "-" + std::string(enumName(action)),
        .organizationId = kOrganization,
        .projectId = kProject,
        .runId = runId,
        .ticketId = kTicket}));
  }

  // A ticket run queued by a member, chosen to merge once ready when `mergeWhenReady`.
  std::string queueTicket(bool mergeWhenReady) {
    const RivuTicketRunTransition queued = runTask(
        foundation->queueTicket(RivuTicketQueueRequest{.idempotencyKey = "queue:ticket-1:program",
                                                       .organizationId = kOrganization,
                                                       .projectId = kProject,
                                                       .ticketId = kTicket}));
    if (mergeWhenReady) {
      Value run = stored(runPath(queued.runId));
      run["mergeWhenReady"] = true;
      seed(runPath(queued.runId), run);
    }
    return queued.runId;
  }

  // The checkout attached on this machine and its hosted ticket, seeded.
  std::filesystem::path attachTicket() {
    const test::HostedTicket ticket{.accountId = kAccount,
                                    .organizationId = kOrganization,
                                    .projectId = kProject,
                                    .ticketId = kTicket};
    RivuRepositoryAttachmentsImpl attachments(
        std::make_shared<RivuProcessCommandRunner>(clock, *processTable));
    test::attachHostedCheckout(attachments, temp.path() / "checkout", ticket);
    test::seedHostedTicket([this](const std::string& path, const Value& data) { seed(path, data); },
                           ticket);
    return temp.path() / "checkout";
  }

  // The run once `done` holds of it, on the test's clock.
  Value runOnce(const std::string& runId, const std::function<bool(const Value&)>& done,
                std::chrono::seconds within = 90s) {
    Value run;
    test::spinUntil(
        [&] {
          advance(100ms);
          run = stored(runPath(runId));
          return run.is_object() && done(run);
        },
        within);
    return run;
  }

  std::size_t callsOf(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(programCalls->calls.begin(), programCalls->calls.end(),
                      [&name](const auto& call) { return call.name == name; }));
  }

  std::string hostLog() const {
    std::string lines;
    for (const std::string& line : sink->lines()) lines += line + "\n";
    return lines;
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  // The program's own backend: a client of the same server whose objects it serves on loopback,
  // each call it makes recorded on its way (and failed where a test makes the backend unreachable).
  std::shared_ptr<Backend> servedBackend =
      connectServedEmbeddedBackend(server, clock, clientOptions());
  std::shared_ptr<test::RecordingCallables> programCalls =
      std::make_shared<test::RecordingCallables>(servedBackend->services().functions);
  std::shared_ptr<Backend> shellBackend = withFunctions(servedBackend, programCalls);
  std::shared_ptr<ShellEngine> shellEngine = std::make_shared<ShellEngine>(
      ShellEngine::Services{.backendApp = nullptr,
                            .preferences = EmbeddedPreferencesStore::create(":memory:"),
                            .log = log},
      clock);
  std::shared_ptr<ChannelHub> channels = std::make_shared<ChannelHub>();
  std::shared_ptr<HostCoordinators> coordinators = std::make_shared<HostCoordinators>();
  std::vector<std::string> journal;
  std::vector<std::weak_ptr<AgentHostCoordinator>> made;
  std::unique_ptr<WindowScope> scope;
  std::shared_ptr<PsProcessTable> processTable = std::make_shared<PsProcessTable>(clock);
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<Backend> memberDevice;
};

TEST_F(HostAccountEndToEndTest, TheAccountHostsAndWorksAQueuedTicketToItsCheckpointThenQuits) {
  attachTicket();
  // The worker's turn reports what it used.
  Value scenario = test::finishingWorkerScenario();
  Value& turnActions = scenario["appServer"]["rules"][3]["actions"];
  ASSERT_EQ(scenario["appServer"]["rules"][3]["method"], "turn/start");
  turnActions.insert(
      turnActions.begin() + 2,
      Value{{"send",
             {{"method", "thread/tokenUsage/updated"},
              {"params",
               {{"threadId", "th-1"},
                {"turnId", "turn-1"},
                {"tokenUsage",
                 {{"total", {{"inputTokens", 1200}, {"outputTokens", 300}, {"totalTokens", 1500}}},
                  {"last",
                   {{"inputTokens", 1200}, {"outputTokens", 300}, {"totalTokens", 1500}}}}}}}}}});
  test::writeFile(temp.path() / "codex.json", toJson(scenario));
  const std::string runId = queueTicket(false);

  showAccount(kAccount);
  const std::shared_ptr<AppAccountBindings> bindings = graphOf(kAccount);
  ASSERT_NE(bindings, nullptr);
  const std::shared_ptr<AgentHostCoordinator> coordinator = coordinatorOf(bindings);
  ASSERT_NE(coordinator, nullptr);
  EXPECT_EQ(coordinator->accountId(), kAccount);
  EXPECT_NE(bindings->updates(), nullptr);

  // Hosting is on by default: the hosts provider turns it on and this machine registers.
  ASSERT_TRUE(test::spinUntil(
      [&] {
        advance(100ms);
        return coordinator->isRegistered() && bindings->agents()->isHosting();
      },
      60s))
      << hostLog();
  const std::string sessionId = coordinator->launchIdentity()->sessionId();

  // The queued ticket is claimed here and worked to its checkpoint.
  Value run;
  const bool checkpointed = test::spinUntil(
      [&] {
        advance(100ms);
        run = stored(runPath(runId));
        return run.is_object() && test::workCheckpoints(run).size() == 1;
      },
      90s);
  ASSERT_TRUE(checkpointed) << run.dump() << "\n" << hostLog();
  // The lane was checkpointed with its new thread before the worker began.
  EXPECT_EQ(run["checkpoints"][0]["handoff"]["nextAction"], test::kResumeCheckpointAction);
  EXPECT_EQ(test::workCheckpoints(run)[0]["paths"], Value::array({"notes/hello.txt"}));
  EXPECT_EQ(test::workCheckpoints(run)[0]["handoff"]["workerOutcome"], "ready");
  EXPECT_EQ(coordinator->launchIdentity()->sessionId(), sessionId);

  // The worker turn's usage is the run's, in the account's usage records.
  const std::string record = "trevix_rivu/v1/owners/" + std::string(kAccount) + "/usage_records/" +
                             UsageTurnMeter::recordId(UsageTurnMeter::turnKey("th-1", "turn-1"));
  ASSERT_TRUE(test::spinUntil(
      [&] {
        advance(100ms);
        return stored(record).value("tokenUsageIsFinal", false);
      },
      30s))
      << stored(record).dump() << "\n" << hostLog();
  EXPECT_EQ(stored(record)["jobId"], runId);
  EXPECT_EQ(stored(record)["ticketId"], kTicket);
  EXPECT_EQ(stored(record)["totalTokens"], 1500);

  // Its delivery validates under the machine's build slot, whose lock is in this user's own
  // folder, never in the temporary folder other users share.
  const std::filesystem::path lock = FoundationBuildSlot::defaultBuildDirectory() / "slot.lock";
  EXPECT_EQ(lock.parent_path().parent_path(), temp.path() / "support");
  EXPECT_TRUE(test::spinUntil(
      [&] {
        advance(100ms);
        return std::filesystem::exists(lock);
      },
      60s))
      << stored(runPath(runId)).dump() << "\n"
      << hostLog();

  // Quitting through the program's delegate: the host's handler answers before the fallback
  // and the program ends, the agents' processes ended.
  EXPECT_TRUE(test::quitsThroughTheHandshake(channels, 30s));
  for (const auto& client : coordinator->clients()) EXPECT_FALSE(client->isConnected());
}

// A member pauses the run while its worker is on a turn, newer work lands on the attached
// checkout's main, and the member resumes: before the worker's first turn on this machine again,
// a checkpoint of the run's lane holds that work.
TEST_F(HostAccountEndToEndTest, AResumedLocalRunTakesInNewerAttachedMainBeforeItsFirstTurn) {
  environment.set("TREVIX_CODEX_STAND_IN_LOG", (temp.path() / "codex-stand-in.log").string());
  test::writeFile(temp.path() / "codex.json", toJson(test::interruptedThenFinishingScenario()));
  const std::filesystem::path checkout = attachTicket();
  const std::string runId = queueTicket(false);

  showAccount(kAccount);
  const std::shared_ptr<AppAccountBindings> bindings = graphOf(kAccount);
  ASSERT_NE(bindings, nullptr);
  ASSERT_NE(hostingCoordinator(bindings), nullptr) << hostLog();
  Value run = runOnce(runId, [this](const Value& now) {
    return now.value("phase", "") == "working" && !received("turn/start").empty();
  });
  ASSERT_EQ(run.value("phase", ""), "working") << run.dump() << "\n" << hostLog();
  controlRun(runId, RivuRunControlAction::pause);
  run = runOnce(runId, [](const Value& now) { return now.value("phase", "") == "paused"; });
  ASSERT_EQ(run.value("phase", ""), "paused") << run.dump() << "\n" << hostLog();

  test::writeFile(checkout / "docs" / "guide.txt", "Guide.\n");
  git(checkout, {"add", "--all"});
  git(checkout, {"commit", "--quiet", "-m", "Add the guide"});
  controlRun(runId, RivuRunControlAction::resume);

  // The second execution's first checkpoints, up to the worker's, hold the guide.
  std::size_t second = 0;
  std::size_t ready = 0;
  run = runOnce(runId, [&](const Value& now) {
    const Value checkpoints = now.value("checkpoints", Value::array());
    second = 0;
    std::size_t starts = 0;
    for (std::size_t i = 0; i < checkpoints.size(); ++i) {
      const Value& handoff = checkpoints[i]["handoff"];
      if (handoff.value("nextAction", "") == test::kResumeCheckpointAction && ++starts == 2) {
        second = i;
      }
      if (starts == 2 && handoff.value("workerOutcome", Value()) == "ready") {
        ready = i;
        return true;
      }
    }
    return false;
  });
  ASSERT_GT(ready, second) << run.dump() << "\n" << hostLog();
  const RivuWorkspaceRootDescriptor root =
      runTask(RivuRepositoryWorkspaceStorageImpl().resolveWorkspaceDescriptor(
          *coordinatorOf(bindings)->launchIdentity(), kOrganization, "repo-1"));
  const std::filesystem::path store =
      RivuRepositoryMaterializationDescriptor::create(
          "main", std::filesystem::canonical(checkout).string(), "repo-1", true, root)
          .objectStoreDirectory();
  bool before = false;
  for (std::size_t i = second; i < ready; ++i) {
    const std::string tree =
        git(store, {"ls-tree", "-r", "--name-only", run["checkpoints"][i].value("commitSha", "")});
    before = before || tree.find("docs/guide.txt") != std::string::npos;
  }
  EXPECT_TRUE(before) << run["checkpoints"].dump();
}

// The worker's change is squashed into managed main, but the backend cannot be reached to record
// it: the intent this machine holds is neither released nor failed, though a member asks for a
// pause, and the run stays claimed by this launch, unpaused, with the intent on disk for its
// recovery.
TEST_F(HostAccountEndToEndTest, AReleaseWithAHeldIntegrationIntentIsRefused) {
  int recordAttempts = 0;
  programCalls->onCall = [&recordAttempts](const std::string& name) {
    if (name != "recordLocalRunIntegration") return;
    ++recordAttempts;
    throw CallableError("unavailable", "");
  };
  attachTicket();
  const std::string runId = queueTicket(true);

  showAccount(kAccount);
  const std::shared_ptr<AppAccountBindings> bindings = graphOf(kAccount);
  ASSERT_NE(bindings, nullptr);
  const std::shared_ptr<AgentHostCoordinator> coordinator = hostingCoordinator(bindings);
  ASSERT_NE(coordinator, nullptr) << hostLog();
  const auto pending = [this] {
    return FoundationPendingLocalIntegrationStoreImpl::pendingRecordFiles(
               (temp.path() / "support").string())
        .size();
  };
  Value run = runOnce(runId, [&](const Value&) { return recordAttempts > 0; });
  ASSERT_GT(recordAttempts, 0) << run.dump() << "\n" << hostLog();
  ASSERT_EQ(pending(), 1u) << hostLog();

  controlRun(runId, RivuRunControlAction::pause);
  // Time for the host to hear the request and try to let the run go, more than once.
  for (int step = 0; step < 300; ++step) {
    advance(100ms);
    test::spinUntil([] { return false; }, 5ms);
  }
  run = stored(runPath(runId));
  EXPECT_NE(hostLog().find("Trevix Rivu will not release an unresolved local integration intent."),
            std::string::npos)
      << hostLog();
  EXPECT_EQ(callsOf("releaseRunLease"), 0u);
  EXPECT_EQ(callsOf("failRun"), 0u);
  EXPECT_EQ(run.value("leaseSessionId", ""), coordinator->launchIdentity()->sessionId())
      << run.dump();
  EXPECT_NE(run.value("phase", ""), "paused") << run.dump();
  EXPECT_EQ(pending(), 1u);
  programCalls->onCall = nullptr;
}

TEST_F(HostAccountEndToEndTest, AnUploadedImageReachesTheConversationTurnAsAnInputImage) {
  environment.set("TREVIX_CODEX_STAND_IN_LOG", (temp.path() / "codex-stand-in.log").string());
  const test::HostedTicket ticket{.accountId = kAccount,
                                  .organizationId = kOrganization,
                                  .projectId = kProject,
                                  .ticketId = kTicket};
  test::seedHostedTicket([this](const std::string& path, const Value& data) { seed(path, data); },
                         ticket);
  const std::string path = "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" +
                           kProject + "/attachments/a1-red.png";
  server->storage()->putTrusted(path, kPng, UploadMetadata{"image/png", {}});
  const RivuAttachment image{.id = "a1",
                             .name = "red.png",
                             .mimeType = "image/png",
                             .kind = RivuAttachmentKind::image,
                             .byteCount = static_cast<std::int64_t>(kPng.size()),
                             .checksumSha256 = sha256Hex(kPng),
                             .transferLocator =
                                 server->storage()->downloadUrl(path, std::string(kAccount))};

  showAccount(kAccount);
  const std::shared_ptr<AppAccountBindings> bindings = graphOf(kAccount);
  ASSERT_NE(bindings, nullptr);
  const std::shared_ptr<AgentHostCoordinator> coordinator = hostingCoordinator(bindings);
  ASSERT_NE(coordinator, nullptr) << hostLog();
  // The host takes its slot's lock in this user's own folder, not one that others share.
  EXPECT_EQ(coordinator->schedulers().sharedBuildSlot()->buildDirectory(),
            temp.path() / "support" / "build");

  ASSERT_NO_FATAL_FAILURE(sendWithImage("m-image", image));
  std::vector<Value> turns;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        advance(100ms);
        turns = received("turn/start");
        return !turns.empty();
      },
      60s))
      << hostLog();
  std::string local;
  for (const Value& input : turns[0]["input"]) {
    if (input.value("type", "") == "localImage") local = input.value("path", "");
  }
  ASSERT_FALSE(local.empty()) << turns[0].dump();
  EXPECT_TRUE(local.starts_with((temp.path() / "cache" / "conversation-attachments").string()))
      << local;
  EXPECT_EQ(test::readFile(local), kPng);
}

TEST_F(HostAccountEndToEndTest, AnImageNoTrustedSourceServesFailsItsMessageWithTheReason) {
  test::seedHostedTicket([this](const std::string& path, const Value& data) { seed(path, data); },
                         {.accountId = kAccount,
                          .organizationId = kOrganization,
                          .projectId = kProject,
                          .ticketId = kTicket});
  const std::string elsewhere = "https://images.example.invalid/red.png";
  const RivuAttachment image{.id = "a2",
                             .name = "red.png",
                             .mimeType = "image/png",
                             .kind = RivuAttachmentKind::image,
                             .byteCount = static_cast<std::int64_t>(kPng.size()),
                             .checksumSha256 = sha256Hex(kPng),
                             .transferLocator = elsewhere};

  showAccount(kAccount);
  const std::shared_ptr<AppAccountBindings> bindings = graphOf(kAccount);
  ASSERT_NE(bindings, nullptr);
  ASSERT_NE(hostingCoordinator(bindings), nullptr) << hostLog();
  ASSERT_NO_FATAL_FAILURE(sendWithImage("m-elsewhere", image));

  // Failed once, with the preparation's sentence, and never retried.
  Value message;
  ASSERT_TRUE(test::spinUntil(
      [&] {
        advance(100ms);
        message = stored(messagePath("m-elsewhere"));
        return message.is_object() && message.value("dispatchState", "") == "errors";
      },
      60s))
      << message.dump() << "\n" << hostLog();
  EXPECT_EQ(message.value("failureMessage", ""),
            "No trusted adapter can resolve this transfer locator.");
  EXPECT_EQ(message.value("failureRivu", ""), "host_conversation_failed");
  advance(60s);
  EXPECT_EQ(stored(messagePath("m-elsewhere")).value("dispatchState", ""), "errors");
}

TEST_F(HostAccountEndToEndTest, AttachmentImagesLoadFromTheBackendsStorageOnly) {
  test::seedHostedTicket([this](const std::string& path, const Value& data) { seed(path, data); },
                         {.accountId = kAccount,
                          .organizationId = kOrganization,
                          .projectId = kProject,
                          .ticketId = kTicket});
  const std::string path = "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" +
                           kProject + "/attachments/a1-red.png";
  server->storage()->putTrusted(path, kPng, UploadMetadata{"image/png", {}});
  const std::string address = server->storage()->downloadUrl(path, std::string(kAccount));

  showAccount(kAccount);
  const std::shared_ptr<AppAccountBindings> bindings = graphOf(kAccount);
  ASSERT_NE(bindings, nullptr);
  ASSERT_NE(bindings->imageCaches(), nullptr);
  const std::shared_ptr<RivuImageCacheBackend> images = bindings->imageCaches()->attachments;
  EXPECT_EQ(runTask(images->load(address)), kPng);

  // The same object named on another origin is refused before any request.
  const std::string elsewhere = "http://127.0.0.2:" + address.substr(address.rfind(':') + 1);
  try {
    runTask(images->load(elsewhere));
    ADD_FAILURE() << "an image off the backend's storage loaded";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), "image_address_refused");
  }
}

TEST_F(HostAccountEndToEndTest, AnAccountSwitchDisposesTheOldHostBeforeTheNextIsMade) {
  showAccount(kAccount);
  const std::shared_ptr<AppAccountBindings> first = graphOf(kAccount);
  ASSERT_NE(first, nullptr);
  // Each account launches its Previews through the program's own service.
  EXPECT_NE(std::dynamic_pointer_cast<PreviewLaunchServiceImpl>(first->previewLaunch()), nullptr);
  const std::weak_ptr<AgentHostCoordinator> firstHost = coordinatorOf(first);
  ASSERT_FALSE(firstHost.expired());

  runTask(scope->surface()->signOut());
  showAccount("second-owner");
  const std::shared_ptr<AppAccountBindings> second = graphOf("second-owner");
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  EXPECT_TRUE(first->isDisposed());
  const auto old = firstHost.lock();
  EXPECT_TRUE(!old || old->isDisposed());
  ASSERT_NE(coordinatorOf(second), nullptr);
  EXPECT_EQ(coordinatorOf(second)->accountId(), "second-owner");
  EXPECT_EQ(journal, (std::vector<std::string>{kAccount, "second-owner"}));
}

}  // namespace
}  // namespace trevix
