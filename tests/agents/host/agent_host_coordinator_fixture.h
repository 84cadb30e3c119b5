#pragma once

// A host coordinator of one account on the embedded backend, with hosting switched off as the
// account bindings leave it: the agent stand-ins answer, the installed version and the preview
// host are scripted, and the debug log is kept in memory.

#include "agents/host/agent_host_coordinator.h"
#include "agents/host/host_delivery_drain.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

// The installed version as the update service reports it; `pending` holds every read open.
class ScriptedVersion final : public AgentVersionAccess {
 public:
  QCoro::Task<std::optional<AgentInstalledVersion>> read() override {
    ++reads;
    if (pending) {
      Future<> opened = pending->future();
      co_await opened;
    }
    if (fails) throw AgentStateError("The update service is not running.");
    co_return version;
  }

  std::optional<AgentInstalledVersion> version =
      AgentInstalledVersion{.version = "1.4.0", .buildNumber = "140", .channel = "beta"};
  bool fails = false;
  std::optional<Completer<>> pending;
  int reads = 0;
};

// Records what the coordinator asks of the preview host.
class RecordingPreviews final : public NoAgentPreviewAdapter {
 public:
  void startLivePreviews(RivuHostLaunchIdentity identity) override {
    started.push_back(identity.sessionId());
  }
  QCoro::Task<void> stopLivePreviews() override {
    ++stops;
    co_return;
  }
  QCoro::Task<void> shutdown() override {
    ++shutdowns;
    co_return;
  }
  void dispose() override { disposed = true; }

  std::vector<std::string> started;
  int stops = 0;
  int shutdowns = 0;
  bool disposed = false;
};

class AgentHostCoordinatorTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    test::useHostFolders(environment, temp.path());
    // Codex answers its start and Claude is signed in: both backends probe ready, so the first
    // host state report completes.
    test::writeFile(temp.path() / "codex.json",
                    R"({"appServer": {"rules": [{"method": "initialize",)"
                    R"( "actions": [{"result": {"userAgent": "stand-in"}}]}]}})");
    test::writeFile(temp.path() / "claude.json", "{}");
    environment.set("TREVIX_CODEX_STAND_IN_SCENARIO", (temp.path() / "codex.json").string());
    environment.set("TREVIX_CLAUDE_STAND_IN_SCENARIO", (temp.path() / "claude.json").string());
    coordinator = makeCoordinator();
    // As the account bindings do at once.
    runTask(coordinator->setHostingEnabled(false));
    recorded->calls.clear();
  }
  void TearDown() override {
    if (coordinator && !coordinator->isDisposed()) coordinator->dispose();
    // Disposal ends the agent programs in real time; the coordinator goes once it is done.
    const std::weak_ptr<AgentHostCoordinator> disposing = coordinator;
    coordinator.reset();
    test::spinUntil([&disposing] { return disposing.expired(); });
    HostGatewayTest::TearDown();
  }

  std::shared_ptr<AgentHostCoordinator> makeCoordinator() {
    AgentHostCoordinator::Services services;
    services.clock = &clock;
    services.log = log;
    services.backend = backend;
    services.conversationRegistries = std::make_shared<RivuProjectConversationRegistries>(
        clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
    services.installIdentityStore = installStore;
    services.processTable = processTable;
    services.runner = runner;
    services.channels = channels;
    services.codex.executable = TREVIX_CODEX_STAND_IN;
    services.codex.remoteServerUrl = "";
    services.codex.temporaryFolder = temp.path().string();
    services.claude.executable = TREVIX_CLAUDE_STAND_IN;
    services.claude.temporaryFolder = temp.path().string();
    services.hostName = [] { return std::string("build-mac"); };
    services.osVersion = [] { return std::optional<std::string>("Linux 6.1"); };
    services.buildSlotFolder = temp.path() / "slot";
    std::filesystem::create_directories(services.buildSlotFolder);
    services.hostDeliveryDrain = deliveryDrain;
    return AgentHostCoordinator::create(kAccount, foundation, gateway, nullptr, nullptr, previews,
                                        version, std::move(services));
  }

  // Lets the host state reports that registration starts finish on the loop.
  void settle() {
    for (int round = 0; round < 8; ++round) flushEvents();
  }

  bool logged(const std::string& text) const {
    for (const std::string& line : sink->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The payloads of one callable, oldest first.
  std::vector<Value> calls(const std::string& name) const {
    std::vector<Value> payloads;
    for (const auto& call : recorded->calls) {
      if (call.name == name) payloads.push_back(call.payload);
    }
    return payloads;
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  std::shared_ptr<PsProcessTable> processTable = std::make_shared<PsProcessTable>(clock);
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, *processTable);
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  std::shared_ptr<ChannelHub> channels = std::make_shared<ChannelHub>();
  std::shared_ptr<ScriptedVersion> version = std::make_shared<ScriptedVersion>();
  std::shared_ptr<RecordingPreviews> previews = std::make_shared<RecordingPreviews>();
  // The schedulers as the coordinator's hand-offs see them; its own when none.
  std::shared_ptr<HostDeliveryDrain> deliveryDrain;
  std::shared_ptr<AgentHostCoordinator> coordinator;
};

}  // namespace trevix::test
