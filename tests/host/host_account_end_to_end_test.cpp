// The host side of a signed-in account as the program composes it, on the embedded backend: the
// account's graph has a host coordinator, hosting (on by default) registers this machine, a
// queued ticket of a project attached to a local checkout is claimed and worked on the Codex
// stand-in to its checkpoint, the program's quit hook is answered, attachment images load from
// the backend's own storage only, and an account switch disposes the old host before the next
// one is made.

#include "support/engine_window_stand_in.h"
#include "program_composition.h"

#include "agents/host/agent_host_coordinator.h"
#include "agents/runs/hosted_ticket_fixture.h"
#include "agents/turns/foundation_build_slot.h"
#include "agents/usage/usage_turn_meter.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "base/async/future.h"
#include "base/crypto.h"
#include "base/channels/channel_hub.h"
#include "base/error.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// A 3 x 2 red PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00"
    "\x02\x08\x02\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x41\x0c\x70\x16\x00\x41\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82",
    73);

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

  std::string hostLog() const {
    std::string lines;
    for (const std::string& line : sink->lines()) lines += line + "\n";
    return lines;
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  // The program's own backend: a client of the same server whose objects it serves on loopback.
  std::shared_ptr<Backend> shellBackend =
      connectServedEmbeddedBackend(server, clock, clientOptions());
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
};

TEST_F(HostAccountEndToEndTest, TheAccountHostsAndWorksAQueuedTicketToItsCheckpointThenQuits) {
  const test::HostedTicket ticket{.accountId = kAccount,
                                  .organizationId = kOrganization,
                                  .projectId = kProject,
                                  .ticketId = kTicket};
  RivuRepositoryAttachmentsImpl attachments(
      std::make_shared<RivuProcessCommandRunner>(clock, *processTable));
  test::attachHostedCheckout(attachments, temp.path() / "checkout", ticket);
  test::seedHostedTicket([this](const std::string& path, const Value& data) { seed(path, data); },
                         ticket);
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
  const RivuTicketRunTransition queued = runTask(
      foundation->queueTicket(RivuTicketQueueRequest{.idempotencyKey = "queue:ticket-1:program",
                                                     .organizationId = kOrganization,
                                                     .projectId = kProject,
                                                     .ticketId = kTicket}));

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
        run = stored(runPath(queued.runId));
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
  EXPECT_EQ(stored(record)["jobId"], queued.runId);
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
      << stored(runPath(queued.runId)).dump() << "\n" << hostLog();

  // Quitting through the program's delegate: the host's handler answers before the fallback
  // and the program ends, the agents' processes ended.
  EXPECT_TRUE(test::quitsThroughTheHandshake(channels, 30s));
  for (const auto& client : coordinator->clients()) EXPECT_FALSE(client->isConnected());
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
