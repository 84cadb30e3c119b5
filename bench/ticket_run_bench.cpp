// From a ticket run's claim to its agent process started, on a repository of 10,000 files
// already materialised on this host: each round queues a ticket of its own on the embedded
// backend, claims its run under a fenced lease (with the re-reads the scheduler makes), prepares
// the run's lane and starts the agent's process and thread (the Codex stand-in). Beside it, in the
// same round and in alternating order, the anchor: plain `git worktree add` of a new branch from
// the same object store, then the same agent process and thread. Prints the median and the worst
// of each step, of the whole and of the anchor, the per-round ratio whole / anchor, and the
// commands the last preparation started. A timed program, not a test: it asserts nothing beyond
// each step succeeding. Goal: the whole at most 1.5 times the anchor.
//
//   trevix_ticket_run_bench [--rounds N] [FILES]   (default: 10000 files, 7 rounds)
//
// It sets HOME and the host's folders to a temporary folder of its own.
//
// Last measured in Release, 10k files, 7 rounds, on a machine shared by other builds (load
// average 16): claim 1.5 ms, preparation 703 ms, thread start 21.5 ms, whole 726 ms. Preparation
// is the ticket lane's checkout of every file.
// Again with the tip gateway reading the main line's ref file (load 17 to 18 on 15 cores, 5
// rounds): whole 411 ms against 333 ms of the anchor (median ratio 1.24, worst 1.35), 10 commands;
// the build before gave 1.16 and 1.38 with 11 commands.

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "bench_host.h"
#include "bench_support.h"
#include "plain_git.h"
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using RunBenchClock = std::chrono::steady_clock;

constexpr const char* kRunBenchAccount = "bench-owner";
constexpr const char* kRunBenchOrganization = "org-1";
constexpr const char* kRunBenchProject = "project-1";
const std::string kRunBenchRoot = "ostrel/v2/organizations/org-1";

int runTicketRunBench(int rounds, int files) {
  const bench::TemporaryRoot temporary("ticket-run");
  const fs::path& root = temporary.path();
  bench::useHostFolders(root);

  // The user's checkout: every file in one commit on "main".
  const fs::path checkout = root / "checkout";
  bench::git(checkout, "init --quiet --initial-branch=main");
  for (int file = 0; file < files; ++file) {
    const int folder = file / 20;
    const fs::path path = checkout / ("src/part" + std::to_string(folder / 100)) /
                          ("area" + std::to_string(folder / 10 % 10)) /
                          ("file" + std::to_string(file) + ".txt");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "file " << file << "\n";
  }
  bench::git(checkout, "add --all");
  bench::git(checkout,
             "-c user.name=Bench -c user.email=bench@example.invalid commit --quiet -m "
             "Initial");
  const std::string checkoutPath = fs::canonical(checkout).string();

  SystemClock clock;
  const auto server = EmbeddedBackendServer::open({}, clock);
  EmbeddedClientOptions options;
  options.identity.projectId = "trevix-rivu-bench";
  const auto backend = connectEmbeddedBackend(server, clock, options);
  bench::awaitTask(backend->authentication().signInWithCustomToken(
      server->auth()->createCustomToken(kRunBenchAccount)));
  const auto seed = [&](const std::string& path, const Value& data) {
    bench::seedDocument(*server, path, data);
  };
  const Value member{{"accountId", kRunBenchAccount}, {"status", "active"}};
  seed(kRunBenchRoot, Value{{"name", "Org"}});
  seed(kRunBenchRoot + "/members/" + kRunBenchAccount, member);
  seed(kRunBenchRoot + "/repositories/repo-1",
       Value{{"name", "widgets"}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
  const std::string project = kRunBenchRoot + "/projects/" + kRunBenchProject;
  seed(project, Value{{"name", "Project"},
                      {"repositoryId", "repo-1"},
                      {"hostWorkVersion", 1},
                      {"hostWorkReady", true}});
  seed(project + "/members/" + kRunBenchAccount, member);

  bench::BenchRunHost host(clock, backend);
  RivuParentWatchedProcess& processes = host.processes;
  const auto& attachments = host.attachments;
  const auto& foundation = host.foundation;
  const auto& hosts = host.hosts;
  const RivuHostLaunchIdentity& launch = host.launch;
  bench::awaitTask(attachments->attach(RivuLocalRepositoryAttachment{
      .organizationId = kRunBenchOrganization,
      .repositoryId = "repo-1",
      .repositoryName = "widgets",
      .checkoutPath = checkoutPath,
      .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(checkoutPath)}));

  const auto preparation = host.localPreparation();
  const fs::path scenario = root / "scenario.json";
  std::ofstream(scenario) << R"({"appServer": {"rules": [
             {"method": "initialize", "actions": [{"result": {"userAgent": "stand-in"}}]},
             {"method": "thread/start", "actions": [{"result": {"thread": {"id": "th-1"}}}]}]}})";

  // The agent's client, whose process starts with its initialisation.
  const auto startAgent = [&] {
    CodexAppServerClientSettings settings;
    settings.clock = &clock;
    settings.processes = &processes;
    settings.executable = TREVIX_CODEX_STAND_IN;
    settings.remoteServerUrl = "";
    ProcessEnvironment environment = guardedWorkerProcessEnvironment(currentProcessEnvironment());
    environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = scenario.string();
    settings.environment = environment;
    settings.temporaryFolder = root.string();
    return CodexAppServerClient::create(std::move(settings));
  };
  // The agent's process and its thread in `workingDirectory`, as the run starts them; the
  // milliseconds they took.
  const auto startThread = [&](const std::shared_ptr<CodexAppServerClient>& client,
                               const std::string& workingDirectory) {
    const auto starting = RunBenchClock::now();
    bench::awaitTask(client->initialize());
    bench::awaitTask(client->startThread(AgentThreadStart{
        .workingDirectory = workingDirectory, .sandbox = agent_sandbox::kDangerFullAccess}));
    return bench::millisecondsSince(starting);
  };

  bench::PlainRunner plain;
  std::string objectStore;
  std::string anchorBase;
  // The anchor: a new branch's worktree from the object store, then the agent started in it.
  const auto anchor = [&](int round) {
    const fs::path lane = root / "anchor" / ("lane-" + std::to_string(round));
    fs::create_directories(lane.parent_path());
    const auto start = RunBenchClock::now();
    plain.git(objectStore, {"worktree", "add", "--quiet", "-b",
                            "anchor-" + std::to_string(round), lane.string(), anchorBase});
    const auto client = startAgent();
    startThread(client, lane.string());
    const double took = bench::millisecondsSince(start);
    bench::awaitTask(client->dispose());
    return took;
  };

  std::vector<double> claims, preparations, threads, totals, anchors, ratios;
  std::vector<bench::CountingCommandRunner::Started> lastCommands;
  // Round 0 materialises the repository on this host and is not counted.
  for (int round = 0; round <= rounds; ++round) {
    const std::string ticketId = "ticket-" + std::to_string(round);
    seed(project + "/tickets/" + ticketId, Value{{"id", ticketId},
                                                 {"organizationId", kRunBenchOrganization},
                                                 {"projectId", kRunBenchProject},
                                                 {"title", "Bench ticket " + std::to_string(round)},
                                                 {"description", "Measure."},
                                                 {"state", "planned"},
                                                 {"agentBackend", "codex"}});
    const RivuTicketRunTransition queued = bench::awaitTask(foundation->queueTicket(
        RivuTicketQueueRequest{.idempotencyKey = "queue:" + ticketId + ":bench",
                               .organizationId = kRunBenchOrganization,
                               .projectId = kRunBenchProject,
                               .ticketId = ticketId}));
    const bool anchorFirst = round % 2 == 1;
    const double anchored = anchorFirst ? anchor(round) : 0;

    const auto start = RunBenchClock::now();
    const RivuRunLease lease = bench::awaitTask(hosts->claimRun(
        launch, RivuRunClaim{.organizationId = kRunBenchOrganization,
                             .runId = queued.runId,
                             .idempotencyKey = "claim:" + launch.sessionId() + ":" + queued.runId,
                             .agentBackend = "codex"}));
    FoundationRunContext context;
    context.project.id = kRunBenchProject;
    context.project.organizationId = kRunBenchOrganization;
    context.project.repositoryId = "repo-1";
    context.repository.id = "repo-1";
    context.repository.defaultBranch = "main";
    context.run = *bench::awaitTask(foundation->readRun(kRunBenchOrganization, queued.runId));
    context.ticket = *bench::awaitTask(
        foundation->readTicket(kRunBenchOrganization, kRunBenchProject, ticketId));
    const double claimed = bench::millisecondsSince(start);

    const auto client = startAgent();
    const auto executor = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = hosts,
                                              .foundationGateway = foundation,
                                              .client = client,
                                              .clock = &clock},
        launch, context, lease);
    host.runner->started.clear();
    const auto preparing = RunBenchClock::now();
    const FoundationPreparedRun prepared = bench::awaitTask(preparation->prepare(executor));
    const double prepareTime = bench::millisecondsSince(preparing);
    lastCommands = host.runner->started;

    const double threadTime = startThread(client, prepared.projectDirectory);
    const double total = bench::millisecondsSince(start);
    bench::awaitTask(client->dispose());
    objectStore = prepared.descriptor.objectStoreDirectory();
    anchorBase = prepared.baseRevision;
    const double anchorTime = anchorFirst ? anchored : anchor(round);
    if (round == 0) continue;
    claims.push_back(claimed);
    preparations.push_back(prepareTime);
    threads.push_back(threadTime);
    totals.push_back(total);
    anchors.push_back(anchorTime);
    ratios.push_back(total / anchorTime);
  }
  std::printf("Ticket run claim to agent process started, %d files, %d rounds (median / worst)\n",
              files, rounds);
  const auto line = [](const char* step, const std::vector<double>& values) {
    std::printf("  %-34s %8.1f ms %8.1f ms\n", step, bench::median(values), bench::worst(values));
  };
  line("claim", claims);
  line("preparation", preparations);
  line("thread start", threads);
  line("whole", totals);
  line("anchor: worktree add + agent", anchors);
  std::printf("  %-34s %8.2f    %8.2f\n", "ratio whole / anchor", bench::median(ratios),
              bench::worst(ratios));
  bench::CountingCommandRunner listing(nullptr);
  listing.started = lastCommands;
  std::printf("  the last preparation's commands: %zu, whole-tree scans %d\n", lastCommands.size(),
              listing.scans());
  listing.print();
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_ticket_run_bench", {},
      [](auto arguments) { return trevix::runTicketRunBench(arguments.rounds, arguments.files); });
}
