// Ten ticket runs working at once on one host: ten projects, each on a repository attached from
// this host, a member queues a ticket in each on the embedded backend, the host's scheduler claims
// all ten, prepares their lanes and starts their worker turns on one Codex app-server (the
// stand-in), which then streams agent output to all ten threads. Prints:
//   - the time from the scheduler's start until all ten runs work (their turns started);
//   - the event loop's delay while the ten stream (a 10 ms timer's lateness: median, 99th
//     percentile, maximum), the agent events handled a second;
//   - live runtime updates a second per run, as a member's device sees them;
//   - the host process's peak and current resident memory;
//   - a member's pause of one working run until the host released it;
//   - the host's disposal of the nine others (drained one after another).
// A timed program, not a test: it asserts nothing beyond each step succeeding. Goals: all ten
// working within 10 s; the loop's 99th percentile delay under 50 ms; at most one runtime update
// a second per run; a pause released within 2 s.
//
//   trevix_concurrent_runs_bench [--rounds N]   (N: streaming rounds of 20 ms, default 400)
//
// It sets HOME and the host's folders to a temporary folder of its own.
//
// Last measured in Release on a machine shared by other builds (load average 20), 400 rounds:
// all ten working after 16.9 s (claims one at a time, each lane prepared from its repository);
// under 457 agent events/s the loop's delay median 0 ms, p99 7.9 ms, max 26.5 ms; runtime updates
// 0 a second per run (the worker's streamed text does not queue the ticket runtime: only phase
// reports do); peak memory 48.3 MiB; pause accepted 11 ms, run released 24 ms; disposal of nine
// working runs 1.7 s.

#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runs/foundation_ticket_run_road.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_reference.h"
#include "backend/api/realtime_snapshot.h"
#include "backend/contract/conversation_paths.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "base/log.h"
#include "bench_host.h"
#include "bench_support.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/rivu_host_install_identity_store.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using ConcurrentBenchClock = std::chrono::steady_clock;

constexpr int kConcurrentRuns = 10;
constexpr const char* kConcurrentOwner = "bench-owner";
constexpr const char* kConcurrentMember = "bench-member";
constexpr const char* kConcurrentOrganization = "org-1";
const std::string kConcurrentRoot = "ostrel/v2/organizations/org-1";

// Turns the loop until `done` holds; a runtime error after `limit`.
void spinUntil(const std::function<bool()>& done, std::chrono::seconds limit, const char* what) {
  const auto deadline = ConcurrentBenchClock::now() + limit;
  QEventLoop loop;
  while (!done()) {
    if (ConcurrentBenchClock::now() > deadline) {
      throw std::runtime_error(std::string("timed out waiting for ") + what);
    }
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
}

// One app-server for every run: ten threads, turns that start and stay open, and once the tenth
// turn started, `rounds` rounds of one delta to each thread 20 ms apart. An interruption ends the
// thread's turn.
Value concurrentScenario(int rounds) {
  const auto notification = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  Value rules = Value::array(
      {Value{{"method", "initialize"},
             {"actions", Value::array({Value{{"result", {{"userAgent", "stand-in"}}}}})}},
       Value{{"method", "thread/name/set"},
             {"actions", Value::array({Value{{"result", Value::object()}}})}},
       Value{
           {"method", "turn/interrupt"},
           {"actions",
            Value::array(
                {Value{{"result", Value::object()}},
                 notification("turn/completed",
                              Value{{"threadId", "$params.threadId"},
                                    {"turn", {{"id", "turn-1"}, {"status", "interrupted"}}}})})}}});
  for (int thread = 1; thread <= kConcurrentRuns; ++thread) {
    rules.push_back(Value{
        {"method", "thread/start"},
        {"times", 1},
        {"actions", Value::array({Value{
                        {"result", {{"thread", {{"id", "th-" + std::to_string(thread)}}}}}}})}});
  }
  const auto started = [&notification]() {
    return Value::array({Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                         notification("turn/started", Value{{"threadId", "$params.threadId"},
                                                            {"turn", {{"id", "turn-1"}}}})});
  };
  rules.push_back(
      Value{{"method", "turn/start"}, {"times", kConcurrentRuns - 1}, {"actions", started()}});
  Value streaming = started();
  for (int round = 0; round < rounds; ++round) {
    for (int thread = 1; thread <= kConcurrentRuns; ++thread) {
      streaming.push_back(notification(
          "item/agentMessage/delta",
          Value{{"threadId", "th-" + std::to_string(thread)},
                {"turnId", "turn-1"},
                {"itemId", "m-" + std::to_string(thread)},
                {"delta", "Working through the notes, step " + std::to_string(round) + ". "}}));
    }
    streaming.push_back(Value{{"sleepMs", 20}});
  }
  rules.push_back(Value{{"method", "turn/start"}, {"actions", std::move(streaming)}});
  return Value{{"appServer", {{"rules", std::move(rules)}}}};
}

std::int64_t statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size());
  }
  return 0;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at =
      std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  return values[at];
}

int runConcurrentRunsBench(int rounds) {
  const bench::TemporaryRoot temporary("concurrent-runs");
  const fs::path& root = temporary.path();
  bench::useHostFolders(root);
  // The user's checkouts, one a project: 200 files in one commit on "main".
  std::vector<std::string> checkouts;
  for (int number = 0; number < kConcurrentRuns; ++number) {
    const fs::path checkout = root / "checkout" / ("widgets-" + std::to_string(number));
    fs::create_directories(checkout);
    bench::git(checkout, "init --quiet --initial-branch=main");
    for (int file = 0; file < 200; ++file) {
      const fs::path path = checkout / ("src/area" + std::to_string(file / 20)) /
                            ("file" + std::to_string(file) + ".txt");
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "file " << file << "\n";
    }
    bench::git(checkout, "add --all");
    bench::git(checkout,
               "-c user.name=Bench -c user.email=bench@example.invalid commit --quiet -m "
               "Initial");
    checkouts.push_back(fs::canonical(checkout).string());
  }

  SystemClock clock;
  const auto server = EmbeddedBackendServer::open({}, clock);
  EmbeddedClientOptions options;
  options.identity.projectId = "trevix-rivu-bench";
  const auto backend = connectEmbeddedBackend(server, clock, options);
  bench::awaitTask(backend->authentication().signInWithCustomToken(
      server->auth()->createCustomToken(kConcurrentOwner)));
  const auto memberDevice = connectEmbeddedBackend(server, clock, options);
  bench::awaitTask(memberDevice->authentication().signInWithCustomToken(
      server->auth()->createCustomToken(kConcurrentMember)));
  const auto seed = [&](const std::string& path, const Value& data) {
    bench::seedDocument(*server, path, data);
  };
  seed(kConcurrentRoot, Value{{"name", "Org"}});
  for (const char* account : {kConcurrentOwner, kConcurrentMember}) {
    seed(kConcurrentRoot + "/members/" + account,
         Value{{"accountId", account}, {"status", "active"}});
  }
  for (int number = 0; number < kConcurrentRuns; ++number) {
    seed(kConcurrentRoot + "/repositories/repo-" + std::to_string(number),
         Value{{"name", "widgets-" + std::to_string(number)},
               {"defaultBranch", "main"},
               {"sourceControlProvider", "local"}});
  }
  const auto telemetry = std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  const auto member = RivuFoundationGatewayImpl::create(memberDevice, clock, telemetry);

  // Ten projects, each on its repository, a ticket queued by the member in each.
  struct Work {
    std::string projectId;
    std::string ticketId;
    std::string runId;
  };
  std::vector<Work> work;
  for (int number = 0; number < kConcurrentRuns; ++number) {
    const std::string projectId = "project-" + std::to_string(number);
    const std::string project = kConcurrentRoot + "/projects/" + projectId;
    seed(project, Value{{"name", "Project " + std::to_string(number)},
                        {"repositoryId", "repo-" + std::to_string(number)},
                        {"hostWorkVersion", 1},
                        {"hostWorkReady", true}});
    for (const char* account : {kConcurrentOwner, kConcurrentMember}) {
      seed(project + "/members/" + account, Value{{"accountId", account}, {"status", "active"}});
    }
    const std::string ticketId = "ticket-" + std::to_string(number);
    seed(project + "/tickets/" + ticketId,
         Value{{"id", ticketId},
               {"organizationId", kConcurrentOrganization},
               {"projectId", projectId},
               {"title", "Bench ticket " + std::to_string(number)},
               {"description", "Write the notes."},
               {"state", "planned"},
               {"agentBackend", "codex"}});
    const RivuTicketRunTransition queued = bench::awaitTask(
        member->queueTicket(RivuTicketQueueRequest{.idempotencyKey = "queue:" + ticketId + ":bench",
                                                   .organizationId = kConcurrentOrganization,
                                                   .projectId = projectId,
                                                   .ticketId = ticketId}));
    work.push_back(Work{projectId, ticketId, queued.runId});
  }

  // The host: its repositories attached, enrolled and registered.
  bench::BenchRunHost host(clock, backend, nullptr, telemetry);
  RivuParentWatchedProcess& processes = host.processes;
  const auto& orchestrator = host.orchestrator;
  const auto& attachments = host.attachments;
  const auto& foundation = host.foundation;
  const auto& hosts = host.hosts;
  const RivuHostLaunchIdentity& launch = host.launch;
  for (int number = 0; number < kConcurrentRuns; ++number) {
    const std::string& checkout = checkouts[number];
    bench::awaitTask(attachments->attach(RivuLocalRepositoryAttachment{
        .organizationId = kConcurrentOrganization,
        .repositoryId = "repo-" + std::to_string(number),
        .repositoryName = "widgets-" + std::to_string(number),
        .checkoutPath = checkout,
        .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(checkout)}));
  }
  RivuHostCapabilities capabilities;
  capabilities.canExecuteRuns = true;
  for (int number = 0; number < kConcurrentRuns; ++number) {
    capabilities.materializedRepositoryIds.push_back("repo-" + std::to_string(number));
  }
  capabilities.capabilityKeys = {"git-worktrees-v1"};
  capabilities.linkedAgentBackends = {"codex"};
  capabilities.healthyAgentBackends = {"codex"};
  capabilities.agentBackendUsageByBackend["codex"] =
      Value{{"windows", Value::array({Value{{"id", "weekly"}, {"limited", false}}})}};
  capabilities.remainingUsagePercentByBackend["codex"] = 80;

  const fs::path scenario = root / "scenario.json";
  std::ofstream(scenario) << toJson(concurrentScenario(rounds));
  CodexAppServerClientSettings settings;
  settings.clock = &clock;
  settings.processes = &processes;
  settings.executable = TREVIX_CODEX_STAND_IN;
  settings.remoteServerUrl = "";
  ProcessEnvironment environment = currentProcessEnvironment();
  environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = scenario.string();
  settings.environment = environment;
  settings.temporaryFolder = root.string();
  const auto client = CodexAppServerClient::create(std::move(settings));

  const auto preparation = host.localPreparation();
  const auto road = std::make_shared<FoundationTicketRunRoad>(FoundationTicketRunRoad::Services{
      .preparation = preparation,
      .checkpoints = std::make_shared<FoundationRunCheckpoints>(
          FoundationRunCheckpoints::Services{.orchestrator = orchestrator}),
      .orchestrator = orchestrator,
      .hostAccountId = kConcurrentOwner});
  const auto sink = std::make_shared<MemoryLogSink>();
  const auto log = std::make_shared<DebugLog>(clock, sink);
  const auto scheduler = std::make_shared<FoundationRunScheduler>(FoundationRunScheduler::Inputs{
      .agentClients = {client},
      .canClaimRuns = [] { return true; },
      .canDispatchTickets = [] { return true; },
      .currentCapabilities =
          [capabilities] { return std::optional<RivuHostCapabilities>(capabilities); },
      .foundationGateway = foundation,
      .hostGateway = hosts,
      .currentIdentity = [launch] { return std::optional<RivuHostLaunchIdentity>(launch); },
      .scheduleMainChatChanges = [] {},
      .currentSettings = [] { return RivuWorkspaceSettings{}; },
      .sourceWorkCoordinator = std::make_shared<FoundationSourceWorkCoordinator>(),
      .road = road,
      .log = log,
      .clock = &clock,
      .conversationGateway = std::make_shared<RivuProjectConversationGatewayImpl>(
          backend, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry)),
      .attachmentStore = std::make_shared<FoundationConversationAttachmentStoreImpl>(
          clock,
          FoundationConversationAttachmentStoreImpl::Options{
              .cacheRoot = FoundationConversationAttachmentStoreImpl::cacheRoot(),
              .downloadOrigin = std::nullopt}),
      .imagePolicy = AgentImageSourcePolicy::fromEnvironment()});

  // What the members' devices see of each run's live output.
  std::map<std::string, int> runtimeUpdates;
  std::vector<std::unique_ptr<ListenerRegistration>> watching;
  for (const Work& item : work) {
    const std::string runId = item.runId;
    watching.push_back(memberDevice->services().realtime->listenValue(
        RealtimeReference(contract::conversationRuntimePath(kConcurrentOrganization, item.projectId,
                                                            "ticket-" + item.ticketId, "source")),
        [&runtimeUpdates, runId](const RealtimeSnapshot&) { ++runtimeUpdates[runId]; },
        [](const BackendError&) {}));
  }
  int agentEvents = 0;
  auto lastEvent = ConcurrentBenchClock::now();
  StreamSubscription events = client->events().listen([&](const AgentEvent&) {
    ++agentEvents;
    lastEvent = ConcurrentBenchClock::now();
  });

  const auto working = [&] {
    const auto& active = scheduler->activeExecutors();
    if (active.size() < static_cast<std::size_t>(kConcurrentRuns)) return false;
    return std::all_of(active.begin(), active.end(),
                       [](const auto& entry) { return entry.second->state().worker.turnActive; });
  };
  const auto started = ConcurrentBenchClock::now();
  scheduler->start();
  try {
    spinUntil(working, std::chrono::seconds(120), "ten working runs");
  } catch (const std::runtime_error&) {
    // What the host got to, for the reader of a failed run.
    std::size_t turning = 0;
    for (const auto& [runId, executor] : scheduler->activeExecutors()) {
      turning += executor->state().worker.turnActive ? 1 : 0;
    }
    std::fprintf(stderr, "%zu runs active, %zu in a turn\n", scheduler->activeExecutors().size(),
                 turning);
    for (const std::string& line : sink->lines()) std::fprintf(stderr, "%s\n", line.c_str());
    throw;
  }
  const double allWorking = bench::millisecondsSince(started);

  // The load: the ten streams, while a 10 ms timer measures how late the loop serves it.
  std::vector<double> delays;
  auto previousTick = ConcurrentBenchClock::now();
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(10);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const auto tick = ConcurrentBenchClock::now();
    delays.push_back(
        std::max(0.0, std::chrono::duration<double, std::milli>(tick - previousTick).count() - 10));
    previousTick = tick;
  });
  for (auto& [runId, count] : runtimeUpdates) count = 0;
  const int eventsBefore = agentEvents;
  const auto loadStarted = ConcurrentBenchClock::now();
  previousTick = loadStarted;
  ticker.start();
  // The stream has ended once no agent event came for a second.
  spinUntil(
      [&] {
        return agentEvents > eventsBefore &&
               ConcurrentBenchClock::now() - lastEvent > std::chrono::seconds(1);
      },
      std::chrono::seconds(600), "the end of the streams");
  ticker.stop();
  const double loadSeconds = bench::millisecondsSince(loadStarted) / 1000 - 1;
  std::vector<double> updateRates;
  for (const auto& [runId, count] : runtimeUpdates) updateRates.push_back(count / loadSeconds);
  const std::int64_t peakKilobytes = statusKilobytes("VmHWM:");
  const std::int64_t residentKilobytes = statusKilobytes("VmRSS:");

  // A member pauses the first project's run from another device.
  const Work& paused = work.front();
  const std::shared_ptr<FoundationActiveRunExecutor> pausedRun =
      scheduler->activeExecutors().at(paused.runId);
  const auto pausing = ConcurrentBenchClock::now();
  bench::awaitTask(member->controlTicketRun(
      RivuTicketRunControl{.action = RivuRunControlAction::pause,
                           .idempotencyKey = "pause:" + paused.runId + ":bench",
                           .organizationId = kConcurrentOrganization,
                           .projectId = paused.projectId,
                           .runId = paused.runId,
                           .ticketId = paused.ticketId}));
  const double pauseAccepted = bench::millisecondsSince(pausing);
  spinUntil([&] { return pausedRun->state().end.released(); }, std::chrono::seconds(120),
            "the paused run's release");
  const double pauseReleased = bench::millisecondsSince(pausing);

  const std::size_t remaining = scheduler->activeExecutors().size();
  const auto disposing = ConcurrentBenchClock::now();
  const Future<> disposal = scheduler->dispose();
  spinUntil([&] { return disposal.isDone(); }, std::chrono::seconds(600), "the disposal");
  const double disposed = bench::millisecondsSince(disposing);
  events.cancel();
  watching.clear();
  bench::awaitTask(client->dispose());

  std::printf("Ten ticket runs on one host, one Codex app-server stand-in, %d streaming rounds\n",
              rounds);
  std::printf("  all ten working %.0f ms after the scheduler started\n", allWorking);
  std::printf(
      "  under load (%.1f s, %.0f agent events/s): loop delay median %.2f ms, p99 %.2f ms, "
      "max %.2f ms over %zu ticks\n",
      loadSeconds, (agentEvents - eventsBefore) / loadSeconds, bench::median(delays),
      percentile(delays, 0.99), percentile(delays, 1.0), delays.size());
  std::printf("  runtime updates a second per run: median %.2f, max %.2f\n",
              bench::median(updateRates), percentile(updateRates, 1.0));
  std::printf("  memory: peak %.1f MiB, resident %.1f MiB\n", peakKilobytes / 1024.0,
              residentKilobytes / 1024.0);
  std::printf("  member's pause: accepted by the backend %.1f ms, run released %.1f ms\n",
              pauseAccepted, pauseReleased);
  std::printf("  disposal of %zu working runs, one after another: %.0f ms\n", remaining, disposed);
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_concurrent_runs_bench", {.rounds = 400, .files = 0},
      [](auto arguments) { return trevix::runConcurrentRunsBench(arguments.rounds); });
}
