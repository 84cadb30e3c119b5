// A ticket of a repository attached from a local checkout, from its worker's ready report to its
// completion on the local road: the candidate validated in the warm lane (its check cache warm
// after round 0), authorized, squashed into the managed default branch under the write-ahead
// record, recorded, published and delivered (one committed delivery action), then completed.
// Each round claims a run of its own; round 0 materialises the repository and is not counted.
// Then restart to completion of a run interrupted after its squash: the backend never recorded
// it and the lease went back; a new launch claims the run again, authorizes the same squash again
// and carries it through without a worker turn. Then the listing of 1,000 pending local
// integration records that every claim pass makes.
// Prints medians. A timed program, not a test: it asserts nothing beyond each run completing.
//
//   trevix_local_integration_bench [--rounds N] [FILES]   (default: 1000 files, 5 rounds)
//
// It sets HOME and the host's folders to a temporary folder of its own.
//
// Last measured in a Release build on a shared machine (load 27 to 36 on 15 cores, some 20 to 30 ms
// a process start), 5 rounds at 1,000 files, two runs: ready to completed 938 to 1123 ms against
// 135 to 149 ms of plain git (6.4 to 8.1x, worst 11.7x), 54 to 58 processes against 5, 12 looks at
// a work tree; claim to completed 1.6 to 2.0 s; restart to completed after an interrupted squash
// 761 to 850 ms (medians); listing 1,000 records 58 to 78 ms (median of 5). The user's clean
// checkout takes 9 of the processes (one look); the rest are the ticket lane's reconciliations
// (two statuses and two merges), the validation lane's preparation and checks, the squash and
// the main lane's move, one process each.
// Once the checkout's push and fetch URLs came from one read (load 7, 3 rounds): ready to completed
// 290 to 309 ms against 45 to 49 ms of plain git (6.0 to 6.9x), 52 processes, 12 looks.
// Once the checkout's branch tip and its verification came from its ref files, one ancestry test
// served a branch behind its target, HEAD under the index lock came from the checkout's files,
// the tip gateway read the main line's ref file, a validation lane that only git read was not
// looked at again and the squash was not tested against itself (load 18 to 22 on 15 cores, 5
// rounds, alternating with the build before): 39 processes and 9 looks became 31 and 8; ready to
// completed 300 to 414 ms against 61 to 78 ms of plain git (4.9 to 5.3x; before 5.1 to 5.5x).
// Some three quarters of the time is git processes; what is left beyond plain git is what the
// delivery checks on purpose: the validation lane's looks, switch and diff checks, the main
// lane's look and switch, the ticket lane's look before its forced removal, and the user's
// checkout's look, collision reads and index lock before its fast-forward.

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_pending_local_integration_store_impl.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_ticket_run_road.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "agents/turns/foundation_build_slot.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/clock.h"
#include "base/log.h"
#include "bench_host.h"
#include "bench_support.h"
#include "plain_git.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <qcoro/qcorotask.h>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using LocalBenchClock = std::chrono::steady_clock;

constexpr const char* kLocalBenchAccount = "bench-owner";
const std::string kLocalBenchRoot = "ostrel/v2/organizations/org-1";
constexpr int kListedRecords = 1000;
// The delivery action: it verifies each delivered revision.
constexpr const char* kDeliveryScript =
    "printf 'TREVIX_DELIVERY_RESULT={\"verified\":true,\"revision\":\"%s\"}\\n' "
    "\"$TREVIX_DELIVERY_REVISION\"";

// The plain git sequence that delivers a ticket's candidate as ours does, beside it: a clone of
// the user's checkout, a bare store of it with a worktree on "main", and per round a ticket
// branch with one new file. Timed: the squash and its commit in the main worktree, the fetch and
// fast-forward of the clone, and the delivery command.
class PlainDelivery {
 public:
  PlainDelivery(const fs::path& root, const fs::path& checkout)
      : m_root(root / "plain"),
        m_checkout(m_root / "checkout"),
        m_store(m_root / "store.git"),
        m_main(m_root / "main") {
    fs::create_directories(m_root);
    m_git.git(m_root, {"clone", "--quiet", checkout.string(), m_checkout.string()});
    m_git.git(m_root, {"clone", "--quiet", "--bare", m_checkout.string(), m_store.string()});
    m_git.git(m_store, {"worktree", "add", "--quiet", m_main.string(), "main"});
  }

  // A ticket's candidate: its branch from main with the round's file committed.
  std::string candidate(int round) {
    const std::string name = "ticket-" + std::to_string(round);
    const fs::path lane = m_root / name;
    m_git.git(m_store, {"worktree", "add", "--quiet", "-b", name, lane.string(), "main"});
    fs::create_directories(lane / "notes");
    std::ofstream(lane / "notes" / ("round-" + std::to_string(round) + ".txt"))
        << "Round " << round << ".\n";
    m_git.git(lane, {"add", "-A"});
    m_git.git(lane, {"commit", "--quiet", "-m", "Checkpoint"});
    return m_git.git(lane, {"rev-parse", "HEAD"});
  }

  // The delivery of `candidate`: milliseconds, and the programs it started.
  std::pair<double, int> deliver(const std::string& candidate, int round) {
    m_git.processes = 0;
    const auto start = LocalBenchClock::now();
    m_git.git(m_main, {"merge", "--quiet", "--squash", candidate});
    m_git.git(m_main, {"commit", "--quiet", "-m", "Ticket " + std::to_string(round)});
    m_git.git(m_checkout, {"fetch", "--quiet", m_store.string(), "main"});
    m_git.git(m_checkout, {"merge", "--quiet", "--ff-only", "FETCH_HEAD"});
    m_git.run("/bin/sh", m_checkout, {"-c", kDeliveryScript});
    return {bench::millisecondsSince(start), m_git.processes};
  }

 private:
  bench::PlainRunner m_git;
  fs::path m_root;
  fs::path m_checkout;
  fs::path m_store;
  fs::path m_main;
};

// 1,000 records of this host spread over ten workspaces, listed as a claim pass lists them.
void benchPendingListing(const fs::path& root, const RivuHostLaunchIdentity& launch) {
  const FoundationPendingLocalIntegrationStoreImpl store;
  for (int i = 0; i < kListedRecords; ++i) {
    const std::string id = std::to_string(i);
    store.write((root / "support" / "workspaces" / ("ws-" + std::to_string(i % 10))).string(),
                FoundationPendingLocalIntegration{
                    .requiredDeliveryActionIds = std::vector<std::string>{"notes"},
                    .configuredDeliveryActions = Value::array(
                        {Value{{"id", "notes"}, {"command", Value::array({"/bin/true"})}}}),
                    .deliveryPaths = std::vector<std::string>{"notes/round.txt"},
                    .organizationId = "org-1",
                    .projectId = "project-1",
                    .repositoryId = "repo-1",
                    .runId = "listed-run-" + id,
                    .ticketId = "ticket-" + id,
                    .hostId = launch.hostId(),
                    .authorizationId = "auth-" + id,
                    .authorizationFence = 1,
                    .validationId = "validation-" + id,
                    .validationDigest = "digest-" + id,
                    .validatedAtIso8601 = "2026-01-02T03:04:05.000Z",
                    .checkpointId = "checkpoint-" + id,
                    .candidateRevision = std::string(40, 'a'),
                    .candidateBaseRevision = std::string(40, 'b'),
                    .currentDefaultBranchRevision = std::string(40, 'b'),
                    .defaultBranch = "main",
                    .commitMessage = "Ticket " + id,
                    .commitTimestampIso8601 = "2026-01-02T03:04:05.000Z",
                    .recordIdempotencyKey = "local-integration:auth-" + id,
                    .createdAtIso8601 = "2026-01-02T03:04:05.000Z",
                });
  }
  std::vector<double> listings;
  for (int round = 0; round < 5; ++round) {
    const auto start = LocalBenchClock::now();
    const FoundationPendingLocalIntegrationListing listing = store.pendingRecordListing(launch);
    listings.push_back(bench::millisecondsSince(start));
    if (listing.records.size() != static_cast<std::size_t>(kListedRecords) ||
        !listing.failures.empty()) {
      throw std::runtime_error("The listing did not return every record.");
    }
  }
  std::printf("Listing %d pending local integration records: %.1f ms (median of 5)\n",
              kListedRecords, bench::median(listings));
}

// How one claim of a run ended, and its times in milliseconds.
struct Walked {
  bool completed = false;
  bool reachedIntegration = false;
  double readyToEnd = 0;  // from the integration stage to the end
  double whole = 0;       // from the claim to the end
  std::vector<bench::CountingCommandRunner::Started> commands;  // from the integration stage on
};

// The backend's callables, with the one named in `interrupted` unreachable.
class InterruptingCallables final : public CallableFunctions {
 public:
  explicit InterruptingCallables(std::shared_ptr<CallableFunctions> target)
      : m_target(std::move(target)) {}
  using CallableFunctions::call;
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    if (name == interrupted) throw CallableError("unavailable", "The backend is out of reach.");
    return m_target->call(std::move(name), std::move(payload), options);
  }
  std::string interrupted;

 private:
  std::shared_ptr<CallableFunctions> m_target;
};

int runLocalIntegrationBench(int rounds, int files) {
  const bench::TemporaryRoot temporary("local-integration");
  const fs::path& root = temporary.path();
  bench::useHostFolders(root);
  SystemClock clock;
  RivuCacheRetentionWorker::prepareCacheRoot(clock, (root / "cache").string(), false);

  // The user's checkout: every file in one commit on "main", and a delivery action that
  // verifies each delivered revision.
  const fs::path checkout = root / "checkout";
  bench::git(checkout, "init --quiet --initial-branch=main");
  for (int file = 0; file < files; ++file) {
    const fs::path path = checkout / ("src/part" + std::to_string(file / 2000)) /
                          ("area" + std::to_string(file / 200 % 10)) /
                          ("file" + std::to_string(file) + ".txt");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "file " << file << "\n";
  }
  std::ofstream(checkout / "trevix_rivu_delivery.json")
      << Value{{"actions", Value::array({Value{{"id", "notes"},
                                              {"pathPrefixes", Value::array({"notes/"})},
                                              {"command", Value::array({"/bin/sh", "-c",
                                                                        kDeliveryScript})}}})}}
             .dump();
  bench::git(checkout, "add --all");
  bench::git(checkout,
             "-c user.name=Bench -c user.email=bench@example.invalid commit --quiet -m Initial");
  const std::string checkoutPath = fs::canonical(checkout).string();

  const auto server = EmbeddedBackendServer::open({}, clock);
  EmbeddedClientOptions options;
  options.identity.projectId = "trevix-rivu-bench";
  const auto backend = connectEmbeddedBackend(server, clock, options);
  bench::awaitTask(backend->authentication().signInWithCustomToken(
      server->auth()->createCustomToken(kLocalBenchAccount)));
  const auto seed = [&](const std::string& path, const Value& data) {
    bench::seedDocument(*server, path, data);
  };
  const Value member{{"accountId", kLocalBenchAccount}, {"status", "active"}};
  const std::string project = kLocalBenchRoot + "/projects/project-1";
  seed(kLocalBenchRoot, Value{{"name", "Org"}});
  seed(kLocalBenchRoot + "/members/" + kLocalBenchAccount, member);
  seed(kLocalBenchRoot + "/repositories/repo-1",
       Value{{"name", "widgets"}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
  seed(project, Value{{"name", "Project"},
                      {"repositoryId", "repo-1"},
                      {"hostWorkVersion", 1},
                      {"hostWorkReady", true}});
  seed(project + "/members/" + kLocalBenchAccount, member);

  // The backend's record of a squash can be made unreachable, as when this Mac stops after it.
  const auto functions = std::make_shared<InterruptingCallables>(backend->services().functions);
  bench::BenchRunHost host(clock, backend, functions);
  bench::awaitTask(host.attachments->attach(RivuLocalRepositoryAttachment{
      .organizationId = "org-1",
      .repositoryId = "repo-1",
      .repositoryName = "widgets",
      .checkoutPath = checkoutPath,
      .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(checkoutPath)}));
  const auto road = std::make_shared<FoundationTicketRunRoad>(FoundationTicketRunRoad::Services{
      .preparation = host.localPreparation(),
      .checkpoints = std::make_shared<FoundationRunCheckpoints>(
          FoundationRunCheckpoints::Services{.orchestrator = host.orchestrator}),
      .orchestrator = host.orchestrator,
      .buildSlot = std::make_shared<FoundationBuildSlot>(clock, root / "build"),
      .sourceValidation =
          std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
              .runner = host.runner,
              .authenticator = std::make_shared<FoundationCheckRecordAuthenticator>(
                  std::make_shared<InMemoryHostSecretStore>()),
              .gitExecutable = {}}),
      .clock = &clock,
      .hostAccountId = kLocalBenchAccount});
  const auto log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());

  // A queued run of a ticket of its own, with the member's choice to merge once ready.
  const auto queue = [&](const std::string& name) {
    const std::string ticketId = "ticket-" + name;
    seed(project + "/tickets/" + ticketId, Value{{"id", ticketId},
                                                 {"organizationId", "org-1"},
                                                 {"projectId", "project-1"},
                                                 {"title", "Notes " + name},
                                                 {"description", "Measure."},
                                                 {"state", "planned"},
                                                 {"agentBackend", "codex"}});
    const std::string runId = "run-" + name;
    const std::string now = clock.now().toIso8601();
    seed(kLocalBenchRoot + "/runs/" + runId, Value{{"id", runId},
                                                   {"organizationId", "org-1"},
                                                   {"projectId", "project-1"},
                                                   {"ticketId", ticketId},
                                                   {"phase", "queued"},
                                                   {"mergeWhenReady", true},
                                                   {"requestedByAccountId", kLocalBenchAccount},
                                                   {"createdAtIso8601", now},
                                                   {"updatedAtIso8601", now}});
    return std::pair(ticketId, runId);
  };
  // Claims the run for `launch` and walks its road to the end.
  const auto walk = [&](const RivuHostLaunchIdentity& launch, const std::string& ticketId,
                        const std::string& runId, const fs::path& scenario) {
    const auto start = LocalBenchClock::now();
    const RivuRunLease lease = bench::awaitTask(host.hosts->claimRun(
        launch, RivuRunClaim{.organizationId = "org-1",
                             .runId = runId,
                             .idempotencyKey = "claim:" + launch.sessionId() + ":" + runId,
                             .agentBackend = "codex"}));
    FoundationRunContext context;
    context.project.id = "project-1";
    context.project.organizationId = "org-1";
    context.project.repositoryId = "repo-1";
    context.repository.id = "repo-1";
    context.repository.defaultBranch = "main";
    context.repository.sourceControlProvider = "local";
    context.run = *bench::awaitTask(host.foundation->readRun("org-1", runId));
    context.ticket = *bench::awaitTask(host.foundation->readTicket("org-1", "project-1", ticketId));

    CodexAppServerClientSettings settings;
    settings.clock = &clock;
    settings.processes = &host.processes;
    settings.executable = TREVIX_CODEX_STAND_IN;
    settings.remoteServerUrl = "";
    ProcessEnvironment environment = guardedWorkerProcessEnvironment(currentProcessEnvironment());
    environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = scenario.string();
    settings.environment = environment;
    settings.temporaryFolder = root.string();
    const auto client = CodexAppServerClient::create(std::move(settings));
    const auto executor = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = host.hosts,
                                              .foundationGateway = host.foundation,
                                              .client = client,
                                              .road = road,
                                              .log = log,
                                              .clock = &clock,
                                              .repositoryAttachments = host.attachments,
                                              .runner = host.runner},
        launch, context, lease);
    const Future<> run = executor->start();
    std::optional<LocalBenchClock::time_point> ready;
    std::size_t readyAt = 0;
    while (!run.isDone()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (!ready && executor->state().delivery.integrationStageReached) {
        ready = LocalBenchClock::now();
        readyAt = host.runner->started.size();
      }
    }
    const auto& started = host.runner->started;
    Walked walked{.completed = executor->state().end.finished(),
                  .reachedIntegration = ready.has_value(),
                  .readyToEnd = ready ? bench::millisecondsSince(*ready) : 0,
                  .whole = bench::millisecondsSince(start),
                  .commands = {started.begin() + static_cast<std::ptrdiff_t>(readyAt),
                               started.end()}};
    host.runner->started.clear();
    bench::awaitTask(client->dispose());
    return walked;
  };
  const auto requireCompleted = [&](bool completed, const std::string& runId) {
    if (completed) return;
    const std::optional<RivuRun> ended = bench::awaitTask(host.foundation->readRun("org-1", runId));
    throw std::runtime_error("Run " + runId + " did not complete: " +
                             (ended ? ended->failureMessage.value_or("") : std::string()));
  };

  PlainDelivery plain(root, checkout);
  std::vector<double> delivered, wholes, anchors, ratios;
  Walked last;
  int plainProcesses = 0;
  for (int round = 0; round <= rounds; ++round) {
    const auto [ticketId, runId] = queue(std::to_string(round));
    const fs::path scenario = root / ("scenario-" + std::to_string(round) + ".json");
    bench::writeReadyWorkerScenario(scenario, round);
    const std::string candidate = plain.candidate(round);
    // In an order that alternates from round to round.
    std::pair<double, int> anchored;
    if (round % 2 == 1) anchored = plain.deliver(candidate, round);
    Walked walked = walk(host.launch, ticketId, runId, scenario);
    requireCompleted(walked.completed && walked.reachedIntegration, runId);
    if (round % 2 == 0) anchored = plain.deliver(candidate, round);
    if (round == 0) continue;
    delivered.push_back(walked.readyToEnd);
    wholes.push_back(walked.whole);
    anchors.push_back(anchored.first);
    ratios.push_back(walked.readyToEnd / anchored.first);
    plainProcesses = anchored.second;
    last = std::move(walked);
  }
  std::printf("Local integration, %d files, %d rounds (median / worst)\n", files, rounds);
  std::printf("  ready to completed        %8.1f ms %8.1f ms\n", bench::median(delivered),
              bench::worst(delivered));
  std::printf("  anchor: plain git         %8.1f ms %8.1f ms\n", bench::median(anchors),
              bench::worst(anchors));
  std::printf("  ratio ready / anchor      %8.2f    %8.2f\n", bench::median(ratios),
              bench::worst(ratios));
  std::printf("  claim to completed        %8.1f ms %8.1f ms\n", bench::median(wholes),
              bench::worst(wholes));
  bench::CountingCommandRunner listing(nullptr);
  listing.started = last.commands;
  std::printf("  the last round from ready on: %zu processes (plain git %d), whole-tree scans %d\n",
              last.commands.size(), plainProcesses, listing.scans());
  listing.print();

  // Interrupted after the squash: the backend never heard of it and the lease went back. A new
  // launch claims the run again, authorizes the same squash again and carries it through.
  std::vector<double> resumed;
  RivuHostLaunchIdentity launch = host.launch;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = "interrupted-" + std::to_string(round);
    const auto [ticketId, runId] = queue(name);
    const fs::path scenario = root / ("scenario-" + name + ".json");
    bench::writeReadyWorkerScenario(scenario, rounds + 1 + round);
    functions->interrupted = "recordLocalRunIntegration";
    const Walked interrupted = walk(launch, ticketId, runId, scenario);
    functions->interrupted.clear();
    if (interrupted.completed || !interrupted.reachedIntegration) {
      throw std::runtime_error("Run " + runId + " was not interrupted after its squash.");
    }
    const auto start = LocalBenchClock::now();
    launch = host.registerLaunch();
    requireCompleted(walk(launch, ticketId, runId, scenario).completed, runId);
    resumed.push_back(bench::millisecondsSince(start));
  }
  std::printf("  restart to completed after an interrupted squash %.1f ms (median of %d)\n",
              bench::median(resumed), rounds);
  benchPendingListing(root, launch);
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_local_integration_bench", {.rounds = 5, .files = 1000},
      [](auto arguments) {
        return trevix::runLocalIntegrationBench(arguments.rounds, arguments.files);
      });
}
