// The host side of one account on the embedded backend: switching hosting on (enrolment and
// registration), switching it off (the bounded waits, the client-mode heartbeat, presence and the
// folder worker stopped) and quitting (the lifecycle handshake, which ends the agents' processes),
// each round on a coordinator of its own whose Codex client runs its stand-in's app server.
// Prints the median of each step. A timed program, not a test: it asserts nothing beyond each
// step succeeding. Goal: quitting well inside the program's 12 s.
//
//   trevix_host_coordinator_bench [--rounds N]   (default: 7 rounds)
//
// It sets HOME and the host's folders to a temporary folder of its own.
//
// Last measured in the sanitized Debug build, 3 rounds, on a machine shared by other builds:
// hosting on 50.8 ms, hosting off 33.6 ms, quitting 191.1 ms. With no claimable capabilities
// resolved yet the host runs no tickets; quitting is the handshake and the app server's end.

#include "agents/host/agent_host_coordinator.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/clock.h"
#include "base/log.h"
#include "bench_support.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "platform/host/rivu_host_install_identity_store.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace trevix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHostBenchAccount = "bench-owner";

class HostBenchIdentityStore final : public RivuHostInstallIdentityStore {
 public:
  QCoro::Task<std::string> resolve(std::string candidate) override {
    if (!installId) installId = std::move(candidate);
    std::string kept = *installId;
    co_return kept;
  }
  QCoro::Task<std::string> resolveProof(std::string candidate) override {
    if (!proof) proof = std::move(candidate);
    std::string kept = *proof;
    co_return kept;
  }
  std::optional<std::string> installId;
  std::optional<std::string> proof;
};

class HostBenchVersion final : public AgentVersionAccess {
 public:
  QCoro::Task<std::optional<AgentInstalledVersion>> read() override {
    co_return AgentInstalledVersion{.version = "1.4.0", .buildNumber = "140", .channel = "stable"};
  }
};

QCoro::Task<void> askToPrepare(std::shared_ptr<ChannelHub> channels) {
  const MethodChannel lifecycle(*channels, std::string(AgentHostCoordinator::kLifecycleChannel));
  const Value answer = co_await lifecycle.invokeMethod(
      std::string(AgentHostCoordinator::kPrepareForTermination));
  if (answer != Value(true)) throw std::runtime_error("the host did not answer true");
}

int runHostCoordinatorBench(int rounds) {
  const fs::path root =
      fs::temp_directory_path() / ("trevix-host-coordinator-bench-" + std::to_string(::getpid()));
  for (const char* folder : {"home", "support", "cache", "runtime", "slot"}) {
    fs::create_directories(root / folder);
  }
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (root / "support").c_str(), 1);
  ::setenv("TREVIX_RIVU_CACHE_DIRECTORY", (root / "cache").c_str(), 1);
  ::setenv("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", (root / "runtime").c_str(), 1);
  // The stand-in's app server answers the handshake and stays up until it is ended.
  const fs::path scenario = root / "scenario.json";
  {
    std::ofstream out(scenario);
    out << Value{{"appServer",
                  {{"rules", Value::array({Value{{"method", "initialize"},
                                                 {"actions", Value::array({Value{
                                                                 {"result",
                                                                  {{"userAgent", "bench"}}}}})}}})}}}}
               .dump();
  }
  ::setenv("TREVIX_CODEX_STAND_IN_SCENARIO", scenario.c_str(), 1);

  SystemClock clock;
  const auto server = EmbeddedBackendServer::open({}, clock);
  EmbeddedClientOptions options;
  options.identity.projectId = "trevix-rivu-bench";
  const auto backend = connectEmbeddedBackend(server, clock, options);
  bench::awaitTask(backend->authentication().signInWithCustomToken(
      server->auth()->createCustomToken(kHostBenchAccount)));
  const auto telemetry = std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  const auto foundation = RivuFoundationGatewayImpl::create(backend, clock, telemetry);
  const auto installStore = std::make_shared<HostBenchIdentityStore>();
  const auto hosts = std::make_shared<RivuHostGatewayImpl>(backend->services().functions,
                                                           installStore);
  const auto processTable = std::make_shared<PsProcessTable>(clock);
  const auto runner = std::make_shared<RivuProcessCommandRunner>(clock, *processTable);
  const auto log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());

  std::vector<double> ons, offs, quits;
  for (int round = 0; round <= rounds; ++round) {
    const auto channels = std::make_shared<ChannelHub>();
    AgentHostCoordinator::Services services;
    services.clock = &clock;
    services.log = log;
    services.backend = backend;
    services.conversationRegistries =
        std::make_shared<RivuProjectConversationRegistries>(clock, telemetry);
    services.installIdentityStore = installStore;
    services.processTable = processTable;
    services.runner = runner;
    services.channels = channels;
    services.codex.executable = TREVIX_CODEX_STAND_IN;
    services.codex.remoteServerUrl = "";
    services.buildSlotFolder = root / "slot";
    const auto coordinator = AgentHostCoordinator::create(
        kHostBenchAccount, foundation, hosts, nullptr, nullptr, nullptr,
        std::make_shared<HostBenchVersion>(), std::move(services));
    bench::awaitTask(coordinator->setHostingEnabled(false));

    auto start = std::chrono::steady_clock::now();
    bench::awaitTask(coordinator->setHostingEnabled(true));
    const double on = bench::millisecondsSince(start);
    // The Codex app server runs, so quitting has a process to end.
    bench::awaitTask(coordinator->clients().front()->initialize());

    start = std::chrono::steady_clock::now();
    bench::awaitTask(coordinator->setHostingEnabled(false));
    const double off = bench::millisecondsSince(start);

    start = std::chrono::steady_clock::now();
    bench::awaitTask(askToPrepare(channels));
    const double quit = bench::millisecondsSince(start);
    coordinator->dispose();
    if (round == 0) continue;  // warm-up
    ons.push_back(on);
    offs.push_back(off);
    quits.push_back(quit);
  }
  std::printf("Host coordinator on the embedded backend, %d rounds (medians)\n", rounds);
  std::printf("  hosting on %.1f ms, hosting off %.1f ms, quitting %.1f ms (limit 12000 ms)\n",
              bench::median(ons), bench::median(offs), bench::median(quits));
  fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = trevix::bench::roundsAndFiles(argc, argv).rounds;
  return trevix::bench::guardedMain("trevix_host_coordinator_bench",
                                    [&] { return trevix::runHostCoordinatorBench(rounds); });
}
