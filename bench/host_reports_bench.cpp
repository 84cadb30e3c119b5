// What a host pays to publish its capabilities again after its presence reconnected: the record
// rebuilt with the current usage and its fingerprint taken ("rebuild and fingerprint", a host
// with 1,000 materialised repositories, both backends' usage and 40 models each), and the whole
// path on the embedded backend ("reconnection to accepted capabilities": the realtime connection
// drops and returns, the coordinator clears its published fingerprint, resumes pending work and
// sends one heartbeat with the full capabilities, which the backend stores).
//
// Last measured in the sanitized Debug build (no Release build on hand), on two pinned cores of a
// machine shared by other builds (load average 14): rebuild and fingerprint 19.2 ms, reconnection
// to accepted capabilities 74.9 ms (medians of three repetitions, wall time). Release figures
// will be several times lower.

#include "agents/host/agent_host_coordinator.h"
#include "agents/host/host_capabilities.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/client/embedded_realtime_database.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "base/log.h"
#include "bench_host.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/preview/rivu_hosted_preview_gateway.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <benchmark/benchmark.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

// Used by the rebuild benchmark alone; the reconnection benchmark registers its host without
// adding repositories.
constexpr int kReportsBenchRepositories = 1000;
constexpr int kReportsBenchModels = 40;

// Built on the first call and kept until the process ends. QCoreApplication holds references to
// argc and argv, so both must live as long as it does, hence the statics.
QCoreApplication& reportsBenchApplication() {
  static int argc = 1;
  static char name[] = "trevix_host_reports_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// Handling one event may post others, so a single pass could leave a chain half done; eight passes
// carry short chains through. It does not wait for events yet to come, so a caller that needs an
// outcome calls it in a loop around its own condition.
void reportsBenchFlush() {
  for (int round = 0; round < 8; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

// Two snapshots differ only in their times, `now` and each backend's `observedAtIso8601`;
// percentages, reset times and models stay the same from call to call.
host_capabilities::HostUsageSnapshot reportsBenchUsage(Instant now) {
  host_capabilities::HostUsageSnapshot usage;
  for (const char* backend : {"codex", "claude"}) {
    usage.remainingUsagePercentByBackend.emplace(backend, 37.5);
    usage.usageResetsAtIso8601ByBackend.emplace(backend, "2027-01-15T08:00:00.000Z");
    Value windows = Value::array();
    for (const char* id : {"five_hour", "weekly"}) {
      windows.push_back(Value{{"id", id},
                              {"remainingPercent", 37.5},
                              {"limited", false},
                              {"resetsAtIso8601", "2027-01-15T08:00:00.000Z"}});
    }
    // `windows` is moved from here, which is fine because the loop builds a new array for each
    // backend.
    usage.providerUsageByBackend.emplace(backend, Value{{"backend", backend},
                                                        {"accountKey", nullptr},
                                                        {"windows", std::move(windows)},
                                                        {"observedAtIso8601", now.toIso8601()}});
    // Ids run from "codex-model-0" to "codex-model-39", and likewise for claude, so one snapshot
    // carries 80 options.
    std::vector<RivuModelOption> models;
    for (int i = 0; i < kReportsBenchModels; ++i) {
      models.push_back(RivuModelOption{.id = std::string(backend) + "-model-" + std::to_string(i),
                                       .displayName = "Model " + std::to_string(i),
                                       .supportedReasoningEfforts = {"low", "medium", "high"}});
    }
    usage.availableModelsByBackend.emplace(backend, std::move(models));
  }
  usage.now = now;
  return usage;
}

// The published record and its fingerprint are made once, before timing starts. Each iteration
// derives a new record from that same one, so nothing accumulates from one iteration to the next.
void BM_CapabilitiesRebuildAndFingerprint(benchmark::State& state) {
  ManualClock clock;
  host_capabilities::HostCapabilityFindings findings{
      .hostId = "host-1",
      .accountId = "account-1",
      .statuses = {AgentBackendStatus::ready("codex"), AgentBackendStatus::ready("claude")}};
  for (int i = 0; i < kReportsBenchRepositories; ++i) {
    findings.materializedRepositoryIds.push_back("repository-" + std::to_string(i));
  }
  const RivuHostCapabilities published =
      host_capabilities::build(findings, reportsBenchUsage(clock.now()));
  const std::string acknowledged = host_capabilities::fingerprint(published);
  for (auto _ : state) {
    // Moves the time so that each iteration's usage carries a new `now` and observation time
    // instead of repeating the last one.
    clock.advance(std::chrono::seconds(1));
    // The usage snapshot, with its 80 model options, is also built inside the timed loop, so its
    // cost is part of the figure.
    const RivuHostCapabilities current =
        host_capabilities::withCurrentUsage(published, reportsBenchUsage(clock.now()));
    const bool changed = host_capabilities::fingerprint(current) != acknowledged;
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_CapabilitiesRebuildAndFingerprint)->Unit(benchmark::kMillisecond);

// Sets up a whole host in this process before timing: server, signed-in client, then a registered
// coordinator. The event loop runs only when this function flushes it, so every asynchronous step
// is followed by a loop of flushes.
void BM_ReconnectionToAcceptedCapabilities(benchmark::State& state) {
  reportsBenchApplication();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "trevix-host-reports-bench";
  std::filesystem::create_directories(folder);
  // Set before the backend and the coordinator exist, so that whatever they resolve from these
  // variables lands in the temporary folder.
  for (const char* name : {"HOME", "TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY",
                           "TREVIX_RIVU_CACHE_DIRECTORY", "TREVIX_RIVU_HOST_RUNTIME_DIRECTORY"}) {
    ::setenv(name, folder.c_str(), 1);
  }
  // The stand-ins of both agent programs: Codex answers its start, Claude is signed in.
  {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the variable below names it.
    std::ofstream(folder / "codex.json")
        << R"({"appServer": {"rules": [{"method": "initialize",)"
        << R"( "actions": [{"result": {"userAgent": "stand-in"}}]}]}})";
    std::ofstream(folder / "claude.json") << "{}";
  }
  ::setenv("TREVIX_CODEX_STAND_IN_SCENARIO", (folder / "codex.json").c_str(), 1);
  ::setenv("TREVIX_CLAUDE_STAND_IN_SCENARIO", (folder / "claude.json").c_str(), 1);

  // One clock drives the server, the client and the coordinator, which gets its address. It is
  // declared before them and therefore outlives them.
  ManualClock clock;
  const auto server = EmbeddedBackendServer::open({}, clock);
  EmbeddedClientOptions options;
  options.identity.projectId = "trevix-rivu-bench";
  const auto backend = connectEmbeddedBackend(server, clock, options);
  const std::string account = "bench-owner";
  bool signedIn = false;
  // A coroutine outlives the temporary lambda that started it, so captures would dangle once it
  // suspends. Parameters are kept in the coroutine's frame instead; `done` refers to `signedIn`,
  // which the loop below keeps alive until it is set.
  [](std::shared_ptr<Backend> client, std::string token, bool& done) -> QCoro::Task<void> {
    co_await client->authentication().signInWithCustomToken(std::move(token));
    done = true;
  }(backend, server->auth()->createCustomToken(account), signedIn);
  while (!signedIn) reportsBenchFlush();

  // Shared by the host gateway and the coordinator, so both work from one install identity.
  const auto installStore = std::make_shared<bench::MemoryInstallIdentityStore>();
  const auto hosts = std::make_shared<RivuHostGatewayImpl>(
      backend->services().functions, installStore,
      [](const char*) { return std::optional<std::string>(); });
  const auto log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());
  const auto processTable = std::make_shared<PsProcessTable>(clock);
  auto coordinator = AgentHostCoordinator::create(
      account,
      RivuFoundationGatewayImpl::create(
          backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {})),
      hosts, std::make_shared<RivuHostedPreviewGatewayImpl>(backend), nullptr, nullptr, nullptr,
      AgentHostCoordinator::Services{
          .clock = &clock,
          .log = log,
          .backend = backend,
          .conversationRegistries = std::make_shared<RivuProjectConversationRegistries>(clock),
          .installIdentityStore = installStore,
          .processTable = processTable,
          .runner = std::make_shared<RivuProcessCommandRunner>(clock, *processTable),
          .codex = {.executable = TREVIX_CODEX_STAND_IN,
                    .remoteServerUrl = "",
                    .temporaryFolder = folder.string()},
          .claude = {.executable = TREVIX_CLAUDE_STAND_IN, .temporaryFolder = folder.string()},
          .hostName = [] { return std::string("bench-host"); },
          .osVersion = [] { return std::optional<std::string>("Bench OS"); },
          .buildSlotFolder = folder / "slot"});
  // A finished start does not yet mean a registered host, so registration is checked separately
  // after one more flush.
  const Future<> registration = coordinator->start();
  while (!registration.isDone()) reportsBenchFlush();
  reportsBenchFlush();
  if (!coordinator->isRegistered()) {
    state.SkipWithError("the host did not register");
    return;
  }

  // Only the embedded type offers the switch used below; a backend with another realtime database
  // would make this cast throw.
  auto& realtime = dynamic_cast<EmbeddedRealtimeDatabase&>(backend->realtime());
  const std::string devicePath =
      contract::accountDevicePath(account, coordinator->launchIdentity()->hostId());
  // Returns the stamp of the stored device document, read straight from the server, or an empty
  // string when the document or the field is absent.
  const auto acceptedAt = [&]() -> std::string {
    const StoredDocument document = server->documents()->readTrusted(devicePath);
    if (!document.data) return {};
    return toValue(*document.data).value("updatedAtIso8601", std::string());
  };
  for (auto _ : state) {
    // The wait below ends only when the stamp differs from `before`, so the clock has to move in
    // every iteration.
    clock.advance(std::chrono::seconds(1));
    const std::string before = acceptedAt();
    realtime.setOnline(false);
    // Lets the loss of the connection be handled before it returns, so that the two are seen as
    // separate events.
    reportsBenchFlush();
    realtime.setOnline(true);
    // Each pass reads the document and flushes once, and both are timed. The limit turns a
    // publication that never comes into an error instead of an endless wait.
    for (int rounds = 0; acceptedAt() == before; ++rounds) {
      if (rounds == 10000) {
        state.SkipWithError("the capabilities were not published again");
        break;
      }
      reportsBenchFlush();
    }
  }
  // Disposed and flushed while the backend, the server and the clock are still in scope, so that
  // closing work can still use them.
  coordinator->dispose();
  reportsBenchFlush();
}
BENCHMARK(BM_ReconnectionToAcceptedCapabilities)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevix
