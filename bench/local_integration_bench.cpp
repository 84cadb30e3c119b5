// A ticket of a repository attached from a local checkout, from its worker's ready report to its
// completion on the local road: the candidate validated in the warm lane (its check cache warm
// after round 0), authorized, squashed into the managed default branch under the write-ahead
// record, recorded, published and delivered (one committed delivery action), then completed.
// Each round claims a run of its own; round 0 materialises the repository and is not counted.
// Then the listing of 1,000 pending local integration records that every claim pass makes.
// Prints medians. A timed program, not a test: it asserts nothing beyond each run completing.
//
//   trevix_local_integration_bench [--rounds N] [FILES]   (default: 1000 files, 5 rounds)
//
// It sets HOME and the host's folders to a temporary folder of its own.
//
// Last measured in a Debug build with the sanitizers on a busy machine (load about 15 on 8
// cores), 3 rounds at 1,000 files: ready to completed 6085 ms, claim to completed 8384 ms
// (medians); listing 1,000 records 1271 ms (median of 5), most of it decoding and validating
// each record. Release figures are still to be taken.

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_build_slot.h"
#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_pending_local_integration_store_impl.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_ticket_run_road.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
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

#include <unistd.h>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using LocalBenchClock = std::chrono::steady_clock;

constexpr const char* kLocalBenchAccount = "bench-owner";
const std::string kLocalBenchRoot = "ostrel/v2/organizations/org-1";
constexpr int kListedRecords = 1000;

// One turn that writes the round's file and reports it ready.
void writeLocalWorkerScenario(const fs::path& path, int round) {
  const Value notify{{"threadId", "th-1"}, {"turn", {{"id", "turn-1"}}}};
  const Value finish{{"id", "$next"},
                     {"method", "item/tool/call"},
                     {"params",
                      {{"threadId", "th-1"},
                       {"turnId", "turn-1"},
                       {"tool", "trevix_finish_work"},
                       {"arguments",
                        {{"state", "ready"},
                         {"summary", "Added the notes."},
                         {"remainingRequirements", Value::array()},
                         {"requiredDeliveryActionIds", Value::array()}}}}}};
  const Value completed{{"threadId", "th-1"},
                        {"turn", {{"id", "turn-1"}, {"status", "completed"}}}};
  const auto answer = [](const char* method, Value result) {
    return Value{{"method", method},
                 {"actions", Value::array({Value{{"result", std::move(result)}}})}};
  };
  const Value scenario{
      {"appServer",
       {{"rules",
         Value::array(
             {answer("initialize", Value{{"userAgent", "stand-in"}}),
              answer("thread/start", Value{{"thread", {{"id", "th-1"}}}}),
              answer("thread/name/set", Value::object()),
              Value{{"method", "turn/start"},
                    {"actions",
                     Value::array(
                         {Value{{"result", {{"turn", {{"id", "turn-1"}}}}}},
                          Value{{"send", {{"method", "turn/started"}, {"params", notify}}}},
                          Value{{"writeFile", "notes/round-" + std::to_string(round) + ".txt"},
                                {"content", "Round " + std::to_string(round) + ".\n"}},
                          Value{{"send", finish}}, Value{{"awaitReply", true}},
                          Value{{"send",
                                 {{"method", "turn/completed"}, {"params", completed}}}}})}}})}}}};
  std::ofstream(path) << scenario.dump();
}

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

int runLocalIntegrationBench(int rounds, int files) {
  const fs::path root =
      fs::temp_directory_path() / ("trevix-local-integration-bench-" + std::to_string(::getpid()));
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
      << R"({"actions": [{"id": "notes", "pathPrefixes": ["notes/"], "command": ["/bin/sh", "-c", )"
         R"("printf 'TREVIX_DELIVERY_RESULT={\"verified\":true,\"revision\":\"%s\"}\\n' )"
         R"(\"$TREVIX_DELIVERY_REVISION\""]}]})";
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

  PsProcessTable processTable(clock);
  RivuParentWatchedProcess processes(clock, processTable);
  const auto runner = std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  const auto orchestrator = std::make_shared<RivuGitRepositoryOrchestrator>(
      *runner, clock, RivuRepositoryIntegrationLock());
  const auto attachments = std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  bench::awaitTask(attachments->attach(RivuLocalRepositoryAttachment{
      .organizationId = "org-1",
      .repositoryId = "repo-1",
      .repositoryName = "widgets",
      .checkoutPath = checkoutPath,
      .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(checkoutPath)}));
  const auto foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  const auto identities = std::make_shared<bench::MemoryInstallIdentityStore>();
  const auto hosts = std::make_shared<RivuHostGatewayImpl>(
      backend->services().functions, identities,
      [](const char*) { return std::optional<std::string>(); });
  bench::awaitTask(hosts->enrollCurrentInstallation());
  const RivuHostLaunchIdentity launch(*identities->installId, RivuIdentifierGenerator::uuidV4(),
                                      *identities->proof);
  RivuHostRegistrationDetails details;
  details.displayName = "bench-mac";
  details.capabilities.capabilityKeys = {"git-worktrees-v1"};
  details.capabilities.healthyAgentBackends = {"codex"};
  bench::awaitTask(hosts->registerHost(launch, details));

  const auto road = std::make_shared<FoundationTicketRunRoad>(FoundationTicketRunRoad::Services{
      .preparation = std::make_shared<FoundationRunPreparation>(FoundationRunPreparation::Services{
          .repositoryAttachments = attachments,
          .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
          .orchestrator = orchestrator,
          .tipGateway = std::make_shared<RivuLocalManagedRepositoryTipGatewayImpl>(
              RivuLocalManagedRepositoryTipGatewayImpl::Services{
                  .documents = backend->services().documents,
                  .functions = backend->services().functions,
                  .runner = runner,
                  .lock = RivuRepositoryIntegrationLock()})}),
      .checkpoints = std::make_shared<FoundationRunCheckpoints>(
          FoundationRunCheckpoints::Services{.orchestrator = orchestrator}),
      .orchestrator = orchestrator,
      .buildSlot = std::make_shared<FoundationBuildSlot>(clock, root / "build"),
      .sourceValidation =
          std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
              .runner = runner,
              .authenticator = std::make_shared<FoundationCheckRecordAuthenticator>(
                  std::make_shared<InMemoryHostSecretStore>()),
              .gitExecutable = {}}),
      .clock = &clock,
      .hostAccountId = kLocalBenchAccount});
  const auto log = std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>());

  std::vector<double> delivered, wholes;
  for (int round = 0; round <= rounds; ++round) {
    const std::string ticketId = "ticket-" + std::to_string(round);
    seed(project + "/tickets/" + ticketId, Value{{"id", ticketId},
                                                 {"organizationId", "org-1"},
                                                 {"projectId", "project-1"},
                                                 {"title", "Notes " + std::to_string(round)},
                                                 {"description", "Measure."},
                                                 {"state", "planned"},
                                                 {"agentBackend", "codex"}});
    const std::string runId = "run-" + std::to_string(round);
    const std::string now = clock.now().toIso8601();
    // Queued with the member's choice to merge once ready.
    seed(kLocalBenchRoot + "/runs/" + runId, Value{{"id", runId},
                                                   {"organizationId", "org-1"},
                                                   {"projectId", "project-1"},
                                                   {"ticketId", ticketId},
                                                   {"phase", "queued"},
                                                   {"mergeWhenReady", true},
                                                   {"requestedByAccountId", kLocalBenchAccount},
                                                   {"createdAtIso8601", now},
                                                   {"updatedAtIso8601", now}});
    const fs::path scenario = root / ("scenario-" + std::to_string(round) + ".json");
    writeLocalWorkerScenario(scenario, round);

    const auto start = LocalBenchClock::now();
    const RivuRunLease lease = bench::awaitTask(hosts->claimRun(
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
    context.run = *bench::awaitTask(foundation->readRun("org-1", runId));
    context.ticket = *bench::awaitTask(foundation->readTicket("org-1", "project-1", ticketId));

    CodexAppServerClientSettings settings;
    settings.clock = &clock;
    settings.processes = &processes;
    settings.executable = TREVIX_CODEX_STAND_IN;
    settings.remoteServerUrl = "";
    ProcessEnvironment environment = guardedWorkerProcessEnvironment(currentProcessEnvironment());
    environment["TREVIX_CODEX_STAND_IN_SCENARIO"] = scenario.string();
    settings.environment = environment;
    settings.temporaryFolder = root.string();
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
    std::optional<LocalBenchClock::time_point> ready;
    while (!run.isDone()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (!ready && executor->state().integrationStageReached) ready = LocalBenchClock::now();
    }
    const double whole = bench::millisecondsSince(start);
    const double delivery = ready ? bench::millisecondsSince(*ready) : 0;
    bench::awaitTask(client->dispose());
    if (!executor->state().terminal() || !ready) {
      const std::optional<RivuRun> ended = bench::awaitTask(foundation->readRun("org-1", runId));
      throw std::runtime_error("Round " + std::to_string(round) + " did not complete: " +
                               (ended ? ended->failureMessage.value_or("") : std::string()));
    }
    if (round == 0) continue;
    delivered.push_back(delivery);
    wholes.push_back(whole);
  }
  std::printf("Local integration, %d files, %d rounds (medians)\n", files, rounds);
  std::printf("  ready to completed %.1f ms, claim to completed %.1f ms\n",
              bench::median(delivered), bench::median(wholes));
  benchPendingListing(root, launch);
  fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const auto [rounds, files] =
      trevix::bench::roundsAndFiles(argc, argv, {.rounds = 5, .files = 1000});
  return trevix::bench::guardedMain("trevix_local_integration_bench", [&] {
    return trevix::runLocalIntegrationBench(rounds, files);
  });
}
