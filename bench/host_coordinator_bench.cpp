// The host side of one account on the embedded backend: switching hosting on (enrolment and
// registration), switching it off (the bounded waits, the client-mode heartbeat, presence and the
// folder worker stopped) and quitting (the lifecycle handshake, which ends the agents' processes),
// each round on a coordinator of its own whose Codex client runs its stand-in's app server. Then
// the same with ten working runs: ten projects, each on a checkout attached here with a ticket
// queued, claimed by one coordinator whose turns stay open; hosting off pauses and hands back all
// ten, and a second coordinator with ten more quits with them at work.
// Prints the median of each step, and the ten-run steps once. A timed program, not a test: it
// asserts nothing beyond each step succeeding. Goal: quitting well inside the program's 12 s,
// with ten working runs too.
//
//   trevix_host_coordinator_bench [--rounds N]   (default: 7 rounds)
//
// It sets HOME and the host's folders to a temporary folder of its own.
//
// Last measured in the sanitized Debug build, 3 rounds, on a machine shared by other builds
// (load average 12 to 16): hosting on 177.5 ms, hosting off 129.2 ms, quitting 134.7 ms; with
// ten working runs (all ten working 8.6 s and 7.6 s after hosting on) hosting off 1.56 s and
// quitting 1.69 s, no run left on this host after either. Without ten runs the host runs no
// tickets; quitting is then the handshake and the app server's end.

#include "agents/host/agent_host_coordinator.h"
#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_scheduler.h"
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
#include "bench_host.h"
#include "bench_support.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHostBenchAccount = "bench-owner";

class HostBenchVersion final : public AgentVersionAccess {
 public:
  QCoro::Task<std::optional<AgentInstalledVersion>> read() override {
    co_return AgentInstalledVersion{.version = "1.4.0", .buildNumber = "140", .channel = "stable"};
  }
};

constexpr int kHostBenchRuns = 10;
constexpr const char* kHostBenchOrganization = "org-1";
const std::string kHostBenchRoot = "ostrel/v2/organizations/org-1";

// Turns the loop until `done` holds; a runtime error after `limit`.
void spinHostBenchUntil(const std::function<bool()>& done, std::chrono::seconds limit,
                        const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  QEventLoop loop;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(std::string("timed out waiting for ") + what);
    }
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
}

// An app server for ten threads at a time: signed in with usage left, each turn stays open until it
// is interrupted.
Value workingRunsScenario() {
  const auto answer = [](const char* method, Value result) {
    return Value{{"method", method},
                 {"actions", Value::array({Value{{"result", std::move(result)}}})}};
  };
  const auto notification = [](const char* method, Value params) {
    return Value{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  Value rules = Value::array(
      {answer("initialize", Value{{"userAgent", "bench"}}),
       answer("account/read", Value{{"account", {{"email", "host@example.invalid"}}}}),
       answer("account/rateLimits/read",
              Value{{"rateLimits",
                     {{"primary", {{"usedPercent", 20}, {"windowDurationMins", 300}}},
                      {"secondary", {{"usedPercent", 10}, {"windowDurationMins", 10080}}}}}}),
       answer("thread/name/set", Value::object()),
       Value{{"method", "turn/start"},
             {"actions",
              Value::array({Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                            notification("turn/started", Value{{"threadId", "$params.threadId"},
                                                               {"turn", {{"id", "turn-1"}}}})})}},
       Value{
           {"method", "turn/interrupt"},
           {"actions",
            Value::array(
                {Value{{"result", Value::object()}},
                 notification("turn/completed",
                              Value{{"threadId", "$params.threadId"},
                                    {"turn", {{"id", "turn-1"}, {"status", "interrupted"}}}})})}}});
  // Two coordinators' threads: the stand-in counts a rule's uses across its processes.
  for (int thread = 1; thread <= 2 * kHostBenchRuns; ++thread) {
    rules.push_back(Value{
        {"method", "thread/start"},
        {"times", 1},
        {"actions", Value::array({Value{
                        {"result", {{"thread", {{"id", "th-" + std::to_string(thread)}}}}}}})}});
  }
  return Value{{"appServer", {{"rules", std::move(rules)}}}};
}

QCoro::Task<void> askToPrepare(std::shared_ptr<ChannelHub> channels) {
  const MethodChannel lifecycle(*channels, std::string(AgentHostCoordinator::kLifecycleChannel));
  const Value answer = co_await lifecycle.invokeMethod(
      std::string(AgentHostCoordinator::kPrepareForTermination));
  if (answer != Value(true)) throw std::runtime_error("the host did not answer true");
}

int runHostCoordinatorBench(int rounds) {
  const bench::TemporaryRoot temporary("host-coordinator");
  const fs::path& root = temporary.path();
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
  // Before the backend, so that it outlives work a disposed coordinator leaves on the backend.
  const auto sink = std::make_shared<MemoryLogSink>();
  const auto log = std::make_shared<DebugLog>(clock, sink);
  const auto server = EmbeddedBackendServer::open({}, clock);
  EmbeddedClientOptions options;
  options.identity.projectId = "trevix-rivu-bench";
  const auto backend = connectEmbeddedBackend(server, clock, options);
  bench::awaitTask(backend->authentication().signInWithCustomToken(
      server->auth()->createCustomToken(kHostBenchAccount)));
  const auto telemetry = std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  const auto foundation = RivuFoundationGatewayImpl::create(backend, clock, telemetry);
  const auto installStore = std::make_shared<bench::MemoryInstallIdentityStore>();
  const auto hosts = std::make_shared<RivuHostGatewayImpl>(backend->services().functions,
                                                           installStore);
  const auto processTable = std::make_shared<PsProcessTable>(clock);
  const auto runner = std::make_shared<RivuProcessCommandRunner>(clock, *processTable);

  const auto makeCoordinator = [&](std::shared_ptr<ChannelHub> channels) {
    AgentHostCoordinator::Services services;
    services.clock = &clock;
    services.log = log;
    services.backend = backend;
    services.conversationRegistries =
        std::make_shared<RivuProjectConversationRegistries>(clock, telemetry);
    services.installIdentityStore = installStore;
    services.processTable = processTable;
    services.runner = runner;
    services.channels = std::move(channels);
    services.codex.executable = TREVIX_CODEX_STAND_IN;
    services.codex.remoteServerUrl = "";
    services.buildSlotFolder = root / "slot";
    const auto coordinator = AgentHostCoordinator::create(
        kHostBenchAccount, foundation, hosts, nullptr, nullptr, nullptr,
        std::make_shared<HostBenchVersion>(), std::move(services));
    bench::awaitTask(coordinator->setHostingEnabled(false));
    return coordinator;
  };

  std::vector<double> ons, offs, quits;
  for (int round = 0; round <= rounds; ++round) {
    const auto channels = std::make_shared<ChannelHub>();
    const auto coordinator = makeCoordinator(channels);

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

  // Ten working runs: ten projects, each on a checkout of its own attached here, a ticket queued
  // in each; one coordinator claims all ten and is switched off, a second one quits with ten.
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  const fs::path working = root / "working.json";
  std::ofstream(working) << workingRunsScenario().dump();
  ::setenv("TREVIX_CODEX_STAND_IN_SCENARIO", working.c_str(), 1);
  const auto seed = [&server](const std::string& path, const Value& data) {
    bench::seedDocument(*server, path, data);
  };
  seed(kHostBenchRoot, Value{{"name", "Org"}});
  seed(kHostBenchRoot + "/members/" + kHostBenchAccount,
       Value{{"accountId", kHostBenchAccount}, {"status", "active"}});
  RivuRepositoryAttachmentsImpl attachments(runner);
  for (int number = 0; number < kHostBenchRuns; ++number) {
    const std::string name = "widgets-" + std::to_string(number);
    const fs::path checkout = root / "checkout" / name;
    fs::create_directories(checkout);
    bench::git(checkout, "init --quiet --initial-branch=main");
    std::ofstream(checkout / "README.md") << name << "\n";
    bench::git(checkout, "add --all");
    bench::git(checkout,
               "-c user.name=Bench -c user.email=bench@example.invalid commit --quiet -m Initial");
    const std::string path = fs::canonical(checkout).string();
    const std::string repositoryId = "repo-" + std::to_string(number);
    bench::awaitTask(attachments.attach(RivuLocalRepositoryAttachment{
        .organizationId = kHostBenchOrganization,
        .repositoryId = repositoryId,
        .repositoryName = name,
        .checkoutPath = path,
        .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path)}));
    seed(kHostBenchRoot + "/repositories/" + repositoryId,
         Value{{"name", name}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
  }
  int nextProject = 0;
  const auto queueTenTickets = [&] {
    for (int number = 0; number < kHostBenchRuns; ++number, ++nextProject) {
      const std::string projectId = "project-" + std::to_string(nextProject);
      const std::string project = kHostBenchRoot + "/projects/" + projectId;
      seed(project, Value{{"name", "Project " + std::to_string(nextProject)},
                          {"repositoryId", "repo-" + std::to_string(number)},
                          {"hostWorkVersion", 1},
                          {"hostWorkReady", true}});
      seed(project + "/members/" + kHostBenchAccount,
           Value{{"accountId", kHostBenchAccount}, {"status", "active"}});
      const std::string ticketId = "ticket-" + std::to_string(nextProject);
      seed(project + "/tickets/" + ticketId, Value{{"id", ticketId},
                                                   {"organizationId", kHostBenchOrganization},
                                                   {"projectId", projectId},
                                                   {"title", "Bench ticket"},
                                                   {"description", "Write the notes."},
                                                   {"state", "planned"},
                                                   {"agentBackend", "codex"}});
      bench::awaitTask(foundation->queueTicket(
          RivuTicketQueueRequest{.idempotencyKey = "queue:" + ticketId + ":bench",
                                 .organizationId = kHostBenchOrganization,
                                 .projectId = projectId,
                                 .ticketId = ticketId}));
    }
  };
  // Hosting on until all ten work (their turns started); the time that took.
  const auto hostTenWorkingRuns = [&](const std::shared_ptr<AgentHostCoordinator>& coordinator) {
    const auto start = std::chrono::steady_clock::now();
    bench::awaitTask(coordinator->setHostingEnabled(true));
    try {
      spinHostBenchUntil(
          [&coordinator] {
            const auto& active = coordinator->runs()->activeExecutors();
            return active.size() == static_cast<std::size_t>(kHostBenchRuns) &&
                   std::all_of(active.begin(), active.end(), [](const auto& entry) {
                     return entry.second->state().worker.turnActive;
                   });
          },
          std::chrono::seconds(120), "ten working runs");
    } catch (const std::runtime_error&) {
      // What the host got to, for the reader of a failed run.
      std::fprintf(stderr, "%zu runs active\n", coordinator->runs()->activeExecutors().size());
      for (const std::string& line : sink->lines()) std::fprintf(stderr, "%s\n", line.c_str());
      throw;
    }
    return bench::millisecondsSince(start);
  };

  queueTenTickets();
  const auto offChannels = std::make_shared<ChannelHub>();
  auto switching = makeCoordinator(offChannels);
  const double offWorking = hostTenWorkingRuns(switching);
  auto start = std::chrono::steady_clock::now();
  bench::awaitTask(switching->setHostingEnabled(false));
  const double tenOff = bench::millisecondsSince(start);
  const std::size_t leftAfterOff = switching->runs()->activeExecutors().size();
  bench::awaitTask(askToPrepare(offChannels));
  switching->dispose();

  queueTenTickets();
  const auto quitChannels = std::make_shared<ChannelHub>();
  auto quitting = makeCoordinator(quitChannels);
  const double quitWorking = hostTenWorkingRuns(quitting);
  start = std::chrono::steady_clock::now();
  bench::awaitTask(askToPrepare(quitChannels));
  const double tenQuit = bench::millisecondsSince(start);
  const std::size_t leftAfterQuit = quitting->runs()->activeExecutors().size();
  quitting->dispose();
  // Disposal ends in the background; the backend and the log outlive it.
  const std::weak_ptr<AgentHostCoordinator> disposing[] = {switching, quitting};
  switching.reset();
  quitting.reset();
  spinHostBenchUntil(
      [&disposing] {
        return std::all_of(std::begin(disposing), std::end(disposing),
                           [](const auto& coordinator) { return coordinator.expired(); });
      },
      std::chrono::seconds(120), "the coordinators' disposal");
  // What their presence left posted on the loop ends before the backend and the log go.
  const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  spinHostBenchUntil([drained] { return std::chrono::steady_clock::now() > drained; },
                     std::chrono::seconds(10), "the loop to drain");
  std::printf("With %d working runs (all working %.0f ms and %.0f ms after hosting on)\n",
              kHostBenchRuns, offWorking, quitWorking);
  std::printf(
      "  hosting off %.1f ms (%zu runs left), quitting %.1f ms (%zu left; limit 12000 ms)\n",
      tenOff, leftAfterOff, tenQuit, leftAfterQuit);
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_host_coordinator_bench", {},
      [](auto arguments) { return trevix::runHostCoordinatorBench(arguments.rounds); });
}
