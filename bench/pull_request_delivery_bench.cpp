// A ticket of a repository on the code host from its worker's ready report to its completion:
// the candidate reconciled with main, validated in the warm lane, its pull request prepared and
// merged by the embedded backend through the scripted code host (which squashes the branch onto a
// bare origin with real git), the managed main lane advanced, main published, the run completed
// and its ticket lane retired. Each round claims a run of its own; round 0 materialises the
// repository and is not counted. Prints the median of "ready to completed" and of the whole run.
// A timed program, not a test: it asserts nothing beyond each run completing.
//
//   trevix_pull_request_delivery_bench [--rounds N] [FILES]   (default: 10000 files, 7 rounds)
//
// It sets HOME and the host's folders to a temporary folder of its own.
//
// Last measured in a Debug build with the sanitizers on a busy machine (load about 13 to 15 on 8
// cores), 3 rounds at 10k files: ready to completed 8808 ms, claim to completed 14745 ms
// (medians). Delivery is dominated by git over the 10k files: the warm validation lane and the
// main lane brought to new revisions, and the ticket lane removed; Release figures are still to
// be taken.

#include "agents/runs/code_host_peer.h"
#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_ticket_run_road.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/turns/foundation_build_slot.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/clock.h"
#include "base/log.h"
#include "bench_host.h"
#include "bench_support.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/code_host/rivu_git_hub_pull_request_service.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "support/code_host_stand_in.h"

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
using DeliveryBenchClock = std::chrono::steady_clock;

constexpr const char* kDeliveryBenchAccount = "bench-owner";
// The last segment must stay equal to the "org-1" written out in the run document, the claim and
// the context below, since the seeded paths are all built from this root.
const std::string kDeliveryBenchRoot = "ostrel/v2/organizations/org-1";

int runDeliveryBench(int rounds, int files) {
  // Declared first and so destroyed last, after the server, the host services and the processes
  // that use paths below it.
  const bench::TemporaryRoot temporary("pull-request");
  const fs::path& root = temporary.path();
  bench::useHostFolders(root);
  SystemClock clock;
  RivuCacheRetentionWorker::prepareCacheRoot(clock, (root / "cache").string(), false);

  // The code host's origin: every file in one commit on "main".
  const fs::path origin = root / "origin.git";
  const fs::path seedFolder = root / "seed";
  fs::create_directories(seedFolder);
  bench::git(root, "init --quiet --bare --initial-branch=main '" + origin.string() + "'");
  bench::git(seedFolder, "init --quiet --initial-branch=main");
  // Spreads the files as 200 to an area and ten areas to a part. File 4321 goes to part2 (4321 /
  // 2000), area1 (4321 / 200 = 21, 21 % 10 = 1); 10000 files fill part0 to part4.
  for (int file = 0; file < files; ++file) {
    const fs::path path = seedFolder / ("src/part" + std::to_string(file / 2000)) /
                          ("area" + std::to_string(file / 200 % 10)) /
                          ("file" + std::to_string(file) + ".txt");
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is on the
    // file system before git adds it.
    std::ofstream(path) << "file " << file << "\n";
  }
  bench::git(seedFolder, "add --all");
  // The identity is passed for this one command, so the commit does not depend on any git
  // configuration being present in the temporary home.
  bench::git(seedFolder,
             "-c user.name=Bench -c user.email=bench@example.invalid commit --quiet -m Initial");
  // Pushes by path, as the seed folder has no remote configured. From here on the bare origin
  // holds the "main" that the repository document names as its default branch.
  bench::git(seedFolder, "push --quiet '" + origin.string() + "' main");
  fs::create_directories(root / "scratch");

  test::ScriptedHttpServer api;
  test::CodeHostPeer peer(api, clock, origin, root / "scratch");
  EmbeddedBackendConfiguration configuration;
  // The same address goes to the pull request service further down. Both must reach this one
  // scripted host, or the server and the delivery would see different pull requests.
  configuration.codeHost = CodeHostSettings{.apiAddress = api.address(),
                                            .appId = test::CodeHostStandIn::kAppId,
                                            .privateKeyPem = test::CodeHostStandIn::appKeyPem()};
  const auto server = EmbeddedBackendServer::open(configuration, clock);
  EmbeddedClientOptions options;
  options.identity.projectId = "trevix-rivu-bench";
  const auto backend = connectEmbeddedBackend(server, clock, options);
  // This account plays every part in the bench: it is seeded as the active member of the
  // organisation, named as the requester of each run and given to the road as the host's account.
  bench::awaitTask(backend->authentication().signInWithCustomToken(
      server->auth()->createCustomToken(kDeliveryBenchAccount)));
  const auto seed = [&](const std::string& path, const Value& data) {
    bench::seedDocument(*server, path, data);
  };
  const std::string project = kDeliveryBenchRoot + "/projects/project-1";
  seed(kDeliveryBenchRoot, Value{{"name", "Org"}});
  seed(kDeliveryBenchRoot + "/members/" + kDeliveryBenchAccount,
       Value{{"accountId", kDeliveryBenchAccount}, {"status", "active"}});
  seed(kDeliveryBenchRoot + "/repositories/repo-1",
       Value{{"name", "widgets"},
             {"defaultBranch", "main"},
             {"remoteUrl", origin.string()},
             {"sourceControlProvider", "github"},
             {"providerRepositoryId", test::CodeHostStandIn::kRepositoryId},
             {"providerInstallationId", test::CodeHostStandIn::kInstallationId}});
  seed(project, Value{{"name", "Project"}, {"repositoryId", "repo-1"}});

  bench::BenchRunHost host(clock, backend);
  // These names are references into `host`, which has to outlive all their uses in the rounds.
  RivuParentWatchedProcess& processes = host.processes;
  const auto& runner = host.runner;
  const auto& orchestrator = host.orchestrator;
  const auto& attachments = host.attachments;
  const auto& foundation = host.foundation;
  const auto& hosts = host.hosts;
  const RivuHostLaunchIdentity& launch = host.launch;

  // Made once, outside the loop, so that the rounds share the same build slot, checkpoints and
  // validation. A road made per round would measure a different thing from a host that keeps
  // running.
  const auto road = std::make_shared<FoundationTicketRunRoad>(FoundationTicketRunRoad::Services{
      .preparation = std::make_shared<FoundationRunPreparation>(FoundationRunPreparation::Services{
          .repositoryAttachments = attachments,
          .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
          .orchestrator = orchestrator,
          .tipGateway = nullptr}),
      .checkpoints = std::make_shared<FoundationRunCheckpoints>(FoundationRunCheckpoints::Services{
          .orchestrator = orchestrator,
          .pullRequests = std::make_shared<RivuGitHubPullRequestService>(
              clock, RivuGitHubPullRequestService::Settings{.apiBaseAddress = api.address(),
                                                            .webOrigin = "https://github.com"})}),
      .orchestrator = orchestrator,
      .buildSlot = std::make_shared<FoundationBuildSlot>(clock, root / "build"),
      .sourceValidation =
          std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
              .runner = runner,
              .authenticator = std::make_shared<FoundationCheckRecordAuthenticator>(
                  std::make_shared<InMemoryHostSecretStore>()),
              .gitExecutable = {}}),
      .clock = &clock,
      .hostAccountId = kDeliveryBenchAccount});
  // Log entries go to a memory sink, which keeps them out of the printed figures.
  const auto log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());

  std::vector<double> delivered, wholes;
  // Runs one round more than asked: with 7 rounds the index goes from 0 to 7, eight runs are
  // delivered and seven samples are kept.
  for (int round = 0; round <= rounds; ++round) {
    // Fresh ids in each round give every claim a queued run of its own, never one that an earlier
    // round has finished.
    const std::string ticketId = "ticket-" + std::to_string(round);
    const std::string runId = "run-" + std::to_string(round);
    seed(project + "/tickets/" + ticketId, Value{{"title", "Notes " + std::to_string(round)}});
    const std::string now = clock.now().toIso8601();
    // The document has to exist before the claim, which names it only by organisation and run id.
    // `mergeWhenReady` is set because the measured road includes the merge.
    seed(kDeliveryBenchRoot + "/runs/" + runId,
         Value{{"id", runId},
               {"organizationId", "org-1"},
               {"projectId", "project-1"},
               {"ticketId", ticketId},
               {"phase", "queued"},
               {"mergeWhenReady", true},
               {"requestedByAccountId", kDeliveryBenchAccount},
               {"createdAtIso8601", now},
               {"updatedAtIso8601", now}});
    const fs::path scenario = root / ("scenario-" + std::to_string(round) + ".json");
    bench::writeReadyWorkerScenario(scenario, round);

    // Seeding is left out of the "whole" figure; the claim, the reading of the run and the start
    // of the client are in it.
    const auto start = DeliveryBenchClock::now();
    // The key joins session and run id, so it differs from round to round although the session
    // stays the same.
    const RivuRunLease lease = bench::awaitTask(hosts->claimRun(
        launch, RivuRunClaim{.organizationId = "org-1",
                             .runId = runId,
                             .idempotencyKey = "claim:" + launch.sessionId() + ":" + runId}));
    FoundationRunContext context;
    context.project.id = "project-1";
    context.project.organizationId = "org-1";
    context.project.repositoryId = "repo-1";
    context.repository.id = "repo-1";
    context.repository.defaultBranch = "main";
    context.repository.remoteUrl = origin.string();
    context.repository.providerRepositoryId = test::CodeHostStandIn::kRepositoryId;
    context.repository.providerInstallationId = test::CodeHostStandIn::kInstallationId;
    context.ticket.code = "WEB-" + std::to_string(round);
    context.ticket.ticket.id = ticketId;
    context.ticket.ticket.title = "Notes " + std::to_string(round);
    // Read after the claim, so the context carries the run as the claim left it and not as it was
    // seeded.
    context.run = *bench::awaitTask(foundation->readRun("org-1", runId));

    CodexAppServerClientSettings settings;
    settings.clock = &clock;
    settings.processes = &processes;
    settings.executable = TREVIX_CODEX_STAND_IN;
    settings.remoteServerUrl = "";
    // Starts from a copy of this process's environment and adds one variable, so the child keeps
    // what it inherits, such as its search path.
    ProcessEnvironment environment = currentProcessEnvironment();
    environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = scenario.string();
    settings.environment = environment;
    settings.temporaryFolder = root.string();
    // The settings are moved into the client and hold this round's scenario, so each round builds
    // its own client and disposes of it at the end.
    const auto client = CodexAppServerClient::create(std::move(settings));
    const auto executor = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = hosts,
                                              .foundationGateway = foundation,
                                              .client = client,
                                              .road = road,
                                              .log = log,
                                              .clock = &clock,
                                              .repositoryAttachments = attachments,
                                              .runner = runner},
        launch, context, lease);
    const Future<> run = executor->start();
    // Stays empty until the stage is first seen; later passes leave the first time untouched.
    std::optional<DeliveryBenchClock::time_point> ready;
    // The run advances only as this thread processes events, so blocking on the future here would
    // stall it. The flag is read after each pass and before the next `isDone()`, so a stage
    // reached in the very pass that ends the run is still recorded.
    while (!run.isDone()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (!ready && executor->state().delivery.integrationStageReached)
        ready = DeliveryBenchClock::now();
    }
    // Both figures are taken before the client is disposed of, so its shutdown does not count.
    const double whole = bench::millisecondsSince(start);
    const double delivery = ready ? bench::millisecondsSince(*ready) : 0;
    bench::awaitTask(client->dispose());
    // An ended future is not enough: the state must say finished and the stage must have been
    // seen. That check also keeps the placeholder 0 of `delivery` out of the samples. The run is
    // read again because its failure message is stored in the backend.
    if (!executor->state().end.finished() || !ready) {
      const std::optional<RivuRun> ended = bench::awaitTask(foundation->readRun("org-1", runId));
      throw std::runtime_error("Round " + std::to_string(round) + " did not complete: " +
                               (ended ? ended->failureMessage.value_or("") : std::string()));
    }
    // Comes after the check, so the uncounted first round must complete as well.
    if (round == 0) continue;
    delivered.push_back(delivery);
    wholes.push_back(whole);
  }
  std::printf("Pull-request delivery, %d files, %d rounds (medians)\n", files, rounds);
  std::printf("  ready to completed %.1f ms, claim to completed %.1f ms\n",
              bench::median(delivered), bench::median(wholes));
  return 0;
}

}  // namespace
}  // namespace trevix

// The application type matters: the rounds pump events through QCoreApplication, which must exist
// before any of them starts.
int main(int argc, char** argv) {
  return trevix::bench::benchMain<QCoreApplication>(
      argc, argv, "trevix_pull_request_delivery_bench", {},
      [](auto arguments) { return trevix::runDeliveryBench(arguments.rounds, arguments.files); });
}
