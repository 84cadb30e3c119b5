/*
 * Takes a squash of a run's candidate into managed main that the backend has not yet recorded, and
 * checks how it is settled. The fixture builds this state with real git repositories and an
 * embedded backend: `SetUp` commits a base and a candidate, and `squashed` then claims, validates,
 * authorizes, squashes and leaves the pending record on disk. The tests hand that record to the
 * recovery service, to the delivery's rollback or to a restarted scheduler. The outcome is mostly
 * read from three places: the revision managed main points to, the record file, and the calls the
 * backend received. `squashed` has to run first, because it fills the lease, authorization and
 * descriptor that the other helpers read.
 */
#include "agents/runs/foundation_local_integration_recovery_service.h"

#include "agents/runs/claim_ready_capabilities.h"
#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_pending_local_integration_store_impl.h"
#include "agents/runs/foundation_run_delivery.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runs/rewriting_callables.h"
#include "agents/runs/run_catalog_feed.h"
#include "agents/support/fake_agent_client.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "backend/api/callable_error.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/attached_checkout_fixture.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace trevix {
namespace foundation_local_integration_recovery_service_test {

namespace fs = std::filesystem;
using test::checkoutGit;
using test::runTask;
using Directive = RivuLocalIntegrationRecoveryDirective;

// A road that gives every claimed run straight back.
class ReleasingRoad final : public FoundationRunRoad {
 public:
  // The id is noted before the release starts, so `started` shows the claim even if the release
  // fails. As the other two steps do nothing, a claimed run leaves no trace in git and a moved
  // main can be put down to recovery.
  QCoro::Task<void> prepare(std::shared_ptr<FoundationActiveRunExecutor> executor) override {
    started.push_back(executor->state().context.run.id);
    QCoro::Task<void> releasing = executor->releaseLease("Released by the test.");
    co_await std::move(releasing);
  }
  QCoro::Task<bool> work(std::shared_ptr<FoundationActiveRunExecutor>) override { co_return false; }
  QCoro::Task<void> integrate(std::shared_ptr<FoundationActiveRunExecutor>) override { co_return; }
  // Run ids in the order their runs reached the road. An empty list therefore means that the
  // scheduler took no run as far as its work.
  std::vector<std::string> started;
};

// A repository attached from a checkout on this Mac, its candidate squashed into managed main
// under a real authorization of the embedded backend, and the pending record on disk: the state
// a crash between the squash and its record leaves behind.
class FoundationLocalIntegrationRecoveryServiceTest : public test::HostGatewayTest {
 protected:
  // The order matters: the base fixture first, then the folders and git configuration, then the
  // backend documents and the launch, and the checkout with its attachment last, since attaching
  // needs an existing repository with a commit in it.
  void SetUp() override {
    HostGatewayTest::SetUp();
    test::useHostFolders(environment, temp.path());
    // Has to be set before the first commit, which needs a user name and email. Git reads this
    // file in place of the global configuration of whoever runs the test, so their signing or hook
    // settings cannot change the commits made here.
    environment.set("GIT_CONFIG_GLOBAL", (temp.path() / "home" / ".gitconfig").string());
    test::writeFile(temp.path() / "home" / ".gitconfig",
                    "[user]\n\tname = User\n\temail = user@example.invalid\n");
    // The project points to `repo-1`, and the repository seeded next has that id and names `main`
    // as its default branch. These ids and the branch name return in the attachment and in
    // `recordOf`, so they have to be changed together.
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"name", "Project"}, {"repositoryId", "repo-1"}});
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/repositories/repo-1",
         Value{{"name", "app"}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
    launch = registeredLaunch();

    fs::create_directories(checkout);
    // Naming the branch keeps the test independent of git's configured initial branch; the later
    // `checkout main` relies on it.
    checkoutGit(checkout, {"init", "-q", "-b", "main"});
    test::writeFile(checkout / "a.txt", "a\n");
    checkoutGit(checkout, {"add", "-A"});
    checkoutGit(checkout, {"commit", "-q", "-m", "base"});
    // The base holds just `a.txt`. The candidate below is its direct child and adds `b.txt`, which
    // is why the checkpoint lists that one path.
    base = checkoutGit(checkout, {"rev-parse", "HEAD"});
    checkoutGit(checkout, {"checkout", "-q", "-b", "ticket"});
    test::writeFile(checkout / "b.txt", "b\n");
    checkoutGit(checkout, {"add", "-A"});
    checkoutGit(checkout, {"commit", "-q", "-m", "ticket work"});
    candidate = checkoutGit(checkout, {"rev-parse", "HEAD"});
    // Leaves the checkout on `main` at the base, with the candidate reachable through the `ticket`
    // branch alone. The attached-checkout test depends on this: the checkout must not hold the
    // squash until the test merges it.
    checkoutGit(checkout, {"checkout", "-q", "main"});
    // Symbolic links are resolved once and the same string is used for the checkout path and for
    // the storage key. If the two were built from different spellings of the folder, the key would
    // no longer belong to the attached path.
    const std::string path = fs::canonical(checkout).string();
    runTask(attachments->attach(RivuLocalRepositoryAttachment{
        .organizationId = kOrganization,
        .repositoryId = "repo-1",
        .repositoryName = "app",
        .checkoutPath = path,
        .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path)}));
  }

  // The run claimed, its candidate validated and authorized, squashed into managed main; the
  // record written first, as the local integration does.
  FoundationPendingLocalIntegration squashed(const std::string& runId) {
    seedRun(runId, Value{{"mergeWhenReady", true}});
    // The lease obtained here goes into each gateway call below and later into `failRun` and the
    // executor, so it is kept in the fixture.
    lease = runTask(gateway->claimRun(
        *launch, RivuRunClaim{.organizationId = kOrganization,
                              .runId = runId,
                              .idempotencyKey = "claim:" + launch->sessionId() + ":" + runId}));
    const RivuRunCheckpoint checkpoint{.id = "cp-1",
                                       .branch = "trevix/ticket-1",
                                       .commitSha = candidate,
                                       .baseCommitSha = base,
                                       .message = "Add b",
                                       .paths = {"b.txt"}};
    runTask(gateway->checkpointRun(*launch, lease, std::nullopt, checkpoint, false));
    // The validation is recorded for the candidate commit itself, and the record that comes back
    // supplies the digest that both integration steps and the pending record quote.
    validation = runTask(gateway->recordCandidateValidation(
        *launch, lease, checkpoint,
        RivuCandidateValidation{.stepKeys = {"build"},
                                .summary = "Passed.",
                                .validationId = "cp-1-main-preview",
                                .validationLaneRevision = candidate}));
    // Both steps name the same base revision and validation and differ in their key. Each key ends
    // in the validation digest, so a different validation gives a different key instead of
    // repeating an earlier step.
    const auto step = [&](std::string key) {
      return RivuLocalIntegrationStep{
          .currentDefaultBranchRevision = base, .idempotencyKey = key, .validation = validation};
    };
    runTask(gateway->prepareLocalRunIntegration(
        *launch, lease, step("local-candidate-ready:" + validation.digest)));
    // Must follow the prepare step. The answer supplies the commit message, the commit time and
    // the id used for the squash, so none of them is made up by the test.
    authorization = runTask(gateway->authorizeLocalRunIntegration(
        *launch, lease, step("local-authorization:" + validation.digest)));

    // The squash needs a descriptor before there is an integrated revision, so the service is
    // given a record with that field empty. The repository and the authorization are already known
    // at this point.
    descriptor.emplace(runTask(service().recoveryDescriptor(*launch, recordOf(std::nullopt))));
    const RivuRepositoryOperationResult materialized =
        runTask(orchestrator->materializeRepository(*descriptor));
    // Managed main has to start at the base, because the squash below names the base as the
    // current default revision.
    EXPECT_EQ(materialized.revision(), base);
    // The squash works in the managed object store, so the candidate commit has to be brought
    // there from the checkout. The fetch names no destination ref, so it creates no branch in the
    // store and leaves managed main where it is.
    checkoutGit(descriptor->objectStoreDirectory(), {"fetch", "-q", checkout.string(), "ticket"});
    // The candidate's base and the current default revision are the same commit, the simple case
    // in which main has not moved since the candidate was cut. The time and message come from the
    // authorization, not from the clock or the checkpoint.
    const RivuRepositoryOperationResult squash = runTask(orchestrator->integrateLocalCandidate(
        LocalIntegrationRequest{.candidateBaseRevision = base,
                                .candidateRevision = candidate,
                                .commitMessage = authorization.commitMessage,
                                .integrationTime = authorization.commitTimestamp,
                                .currentDefaultRevision = base,
                                .descriptor = *descriptor,
                                .localIntegrationId = authorization.authorizationId}));
    EXPECT_TRUE(squash.succeeded());
    // If the squash failed, the expectation above reports it, and the empty string keeps the
    // fixture from reading an absent value.
    integrated = squash.revision().value_or("");
    // From here on, main and the file on disk both know the integrated revision, while
    // `recordLocalRunIntegration` has not been called. This gap is what the recovery has to close.
    FoundationPendingLocalIntegration record = recordOf(integrated);
    store->write(descriptor->applicationSupportRootDirectory(), record);
    return record;
  }

  // Describes the squash from the fixture's current state. The fallback values stand in while the
  // authorization is still empty; after `squashed` has authorized the run, its own run id,
  // authorization id and message are used. An empty argument stands for the moment before the
  // squash.
  FoundationPendingLocalIntegration recordOf(std::optional<std::string> squashedRevision) const {
    FoundationPendingLocalIntegration record;
    record.organizationId = kOrganization;
    record.projectId = kProject;
    record.repositoryId = "repo-1";
    record.runId = authorization.runId.empty() ? "run-1" : authorization.runId;
    record.ticketId = kTicket;
    record.hostId = launch->hostId();
    record.authorizationId =
        authorization.authorizationId.empty() ? "auth-1" : authorization.authorizationId;
    record.authorizationFence = authorization.authorizedLeaseFence;
    record.validationId = validation.candidateValidationId;
    record.validationDigest = validation.digest;
    record.validatedAtIso8601 = validation.validatedAt.toIso8601();
    record.checkpointId = "cp-1";
    record.candidateRevision = candidate;
    record.candidateBaseRevision = base;
    record.currentDefaultBranchRevision = base;
    record.defaultBranch = "main";
    record.commitMessage =
        authorization.commitMessage.empty() ? "Ticket" : authorization.commitMessage;
    record.commitTimestampIso8601 = authorization.commitTimestamp.toIso8601();
    // Derived from the authorization id: `auth-1` gives `local-integration:auth-1`. A record whose
    // key does not match its own authorization is held back, as the first test shows with
    // `local-integration:x`.
    record.recordIdempotencyKey = "local-integration:" + record.authorizationId;
    record.createdAtIso8601 = clock.now().toIso8601();
    record.integratedRevision = std::move(squashedRevision);
    record.validationStepKeys = {"build"};
    return record;
  }

  // Builds a new service for each call, so nothing held inside a service carries over from one
  // reconcile to the next; what persists is in git, on disk and in the backend. It is returned by
  // value, so a task started on the temporary has to finish within the same expression, as it does
  // under `runTask`. Passing `hosts` swaps the gateway alone.
  FoundationLocalIntegrationRecoveryService service(
      std::shared_ptr<RivuHostGateway> hosts = nullptr) const {
    return FoundationLocalIntegrationRecoveryService(
        FoundationLocalIntegrationRecoveryService::Services{
            .hostGateway = hosts ? hosts : gateway,
            .attachments = attachments,
            .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
            .orchestrator = orchestrator,
            .store = store,
            .runner = runner});
  }
  // The scheduler of a new launch over the same folders and backend: a restart.
  std::shared_ptr<FoundationRunScheduler> restartedScheduler(RivuHostLaunchIdentity restarted) {
    // The launch identity and the source work coordinator are new, while the backend, folders,
    // feed, road and orchestrator are shared with what ran before. Whatever the scheduler finds of
    // earlier work therefore has to come from those shared places. The caller disposes the
    // previous scheduler before replacing it here.
    FoundationRunScheduler::Inputs inputs{
        .agentClients = {client},
        .canClaimRuns = [] { return true; },
        .canDispatchTickets = [] { return true; },
        .currentCapabilities = [] { return test::claimReadyCapabilities(); },
        .foundationGateway = foundation,
        .hostGateway = gateway,
        .currentIdentity = [restarted] { return std::optional(restarted); },
        .scheduleMainChatChanges = [] {},
        .currentSettings = [] { return RivuWorkspaceSettings{}; },
        .sourceWorkCoordinator = std::make_shared<FoundationSourceWorkCoordinator>(),
        .road = road,
        .catalogSources = feed.sources(),
        .log = log,
        .clock = &clock,
        .repositoryAttachments = attachments,
        .runner = runner,
        .orchestrator = orchestrator,
        .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>()};
    scheduler = std::make_shared<FoundationRunScheduler>(std::move(inputs));
    return scheduler;
  }
  // A queued run of its own ticket, stored and shown by the catalog.
  void queueRun(const std::string& runId) {
    // `run-2` gets `ticket-run-2`, so a queued run does not share the ticket of the squashed run.
    const std::string ticketId = "ticket-" + runId;
    // The backend name has to match the fake client's `codex`, here and on the catalog item below,
    // or no client would fit the run.
    seedRun(runId, Value{{"ticketId", ticketId}, {"agentBackend", "codex"}});
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
             "/tickets/" + ticketId,
         Value{{"title", "A ticket"}, {"state", "queued"}, {"currentRunId", runId}});
    // The catalog item repeats by hand what was stored above. Both are needed: the scheduler picks
    // its candidates from the feed, and the claim is then made against the stored run. A field
    // changed in one place has to be changed in the other.
    RivuFoundationHostWork item;
    item.ticket.organizationId = kOrganization;
    item.ticket.lifecycle = RivuTicketLifecycle::queued;
    item.ticket.currentRunId = runId;
    item.ticket.ticket.id = ticketId;
    item.run.id = runId;
    item.run.organizationId = kOrganization;
    item.run.projectId = kProject;
    item.run.ticketId = ticketId;
    item.run.phase = RivuRunPhase::queued;
    item.run.agentBackend = "codex";
    item.run.createdAtIso8601 = clock.now().toIso8601();
    // The feed is given a list with this one item, so a later `queueRun` takes the earlier run off
    // the catalog although it stays stored in the backend. The corrupt-record test uses this to
    // make `run-9` disappear from view.
    feed.show({item}, kOrganization, kProject);
  }
  // Runs the scheduler until no claim is in flight. One quiet moment is not enough, because
  // delivering the events of a finished pass may start another claim; so it flushes, looks again
  // and goes round if there is one. It makes 20 rounds with up to 500 ms of spinning each, about
  // 10 seconds, and then returns without failing, leaving the verdict to the expectations that
  // follow.
  void settleScheduler() {
    for (int i = 0; i < 20; ++i) {
      flushEvents();
      if (test::spinUntil([&] { return !scheduler->claimInFlight(); },
                          std::chrono::milliseconds(500))) {
        flushEvents();
        if (!scheduler->claimInFlight()) return;
      }
    }
  }
  // The scheduler is stopped and its queued events are delivered while the fixture's clock,
  // backend and gateway still exist. Tests that start no scheduler leave the pointer null.
  void TearDown() override {
    if (scheduler) scheduler->dispose();
    flushEvents();
    HostGatewayTest::TearDown();
  }

  // The executor of the run that squashed it, holding the squash as its local integration does
  // between the squash and the backend's record; the record call answered by `hosts`.
  std::shared_ptr<FoundationActiveRunExecutor> squashingExecutor(
      const FoundationPendingLocalIntegration& record, std::shared_ptr<RivuHostGateway> hosts) {
    // The context has to agree with the pending record on run, project, ticket and repository,
    // since both describe the same squash.
    FoundationRunContext context;
    context.run.id = record.runId;
    context.run.organizationId = kOrganization;
    context.run.projectId = kProject;
    context.run.ticketId = kTicket;
    context.repository.id = "repo-1";
    const auto executor = std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{
            .hostGateway = hosts, .client = nullptr, .road = road, .log = log, .clock = &clock},
        *launch, std::move(context), lease);
    // Three parts of the delivery state belong together: how to move main back, what to tell the
    // backend, and which file on disk to remove. Setting one without the others would describe a
    // moment that the integration does not pass through.
    FoundationActiveRunState& state = executor->state();
    // A rollback takes managed main from `integratedRevision` back to `restoreRevision`, here from
    // the squash to the base.
    state.delivery.localIntegrationRollback = FoundationLocalIntegrationRollback{
        .descriptor = *descriptor, .integratedRevision = integrated, .restoreRevision = base};
    state.delivery.localIntegrationRecord =
        FoundationLocalIntegrationRecord{.validation = validation,
                                         .authorization = authorization,
                                         .integratedRevision = integrated,
                                         .validationStepKeys = {"build"}};
    state.delivery.pendingLocalIntegration = record;
    state.delivery.pendingLocalIntegrationRoot = descriptor->applicationSupportRootDirectory();
    return executor;
  }
  // Makes the backend answer the record call with the given error code. The other calls still go
  // through to `recorded`, which is how a test can count the abandon call afterwards.
  std::shared_ptr<RivuHostGateway> refusingRecord(const std::string& code) {
    const auto rewriting = std::make_shared<test::RewritingCallables>(recorded);
    rewriting->before = [code](const std::string& name) {
      if (name == "recordLocalRunIntegration") throw CallableError(code, "");
    };
    return std::make_shared<RivuHostGatewayImpl>(rewriting, installStore, noEnvironment());
  }

  // Reads the ref in the managed object store, not the `main` of the user's checkout, which stays
  // at the base unless a test moves it. Needs the descriptor, so `squashed` must have run.
  std::string managedMain() const {
    return checkoutGit(
        descriptor->objectStoreDirectory(),
        {"rev-parse", std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});
  }
  // The file is found from the storage root, the organization and the run id, so there is one
  // record per run of an organization.
  bool recordOnDisk(const std::string& runId) const {
    return fs::exists(FoundationPendingLocalIntegrationStoreImpl::recordFile(
        descriptor->applicationSupportRootDirectory(), kOrganization, runId));
  }
  // Counts over the whole test, including the calls made by `squashed`: one `claimRun` is already
  // there before a scheduler starts.
  std::size_t callsOf(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& call : recorded->calls) count += call.name == name;
    return count;
  }
  std::size_t recoveryCalls() const {
    std::size_t count = 0;
    for (const auto& call : recorded->calls) count += call.name == "recoverLocalRunIntegration";
    return count;
  }

  test::ScopedEnvironment environment;
  test::TempDir temp;
  fs::path checkout = temp.path() / "home" / "app";
  // Members are initialized in the order they are declared, and several are built from earlier
  // ones: the checkout path from `temp`, the runner from this table, and the orchestrator and
  // attachments from the runner. Moving a line up past its source would use an object that does
  // not exist yet.
  PsProcessTable processTable{clock};
  std::shared_ptr<RivuPlatformCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*runner, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<FoundationPendingLocalIntegrationStoreImpl> store =
      std::make_shared<FoundationPendingLocalIntegrationStoreImpl>();
  std::optional<RivuHostLaunchIdentity> launch;
  // This lease and the members down to the descriptor, like `integrated` further below, are filled
  // by `squashed` and are empty before it; `base` and `candidate` are already set in `SetUp`.
  RivuRunLease lease;
  RivuCandidateValidationRecord validation;
  RivuLocalIntegrationAuthorization authorization;
  std::optional<RivuRepositoryMaterializationDescriptor> descriptor;
  std::string base;
  std::string candidate;
  std::string integrated;
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<test::FakeAgentClient> client =
      std::make_shared<test::FakeAgentClient>("codex", clock);
  std::shared_ptr<ReleasingRoad> road = std::make_shared<ReleasingRoad>();
  // Kept beside the log so that a test can read back the lines written.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  test::RunCatalogFeed feed;
  std::shared_ptr<FoundationRunScheduler> scheduler;
};

// Each case spoils one field of an otherwise good record. The service has to report the run as
// still pending without asking the backend, because the record no longer proves what was
// authorized. A revision of two blanks counts as missing.
TEST_F(FoundationLocalIntegrationRecoveryServiceTest, ARecordWithoutAuthorityWaitsUnasked) {
  const FoundationPendingLocalIntegration record = squashed("run-1");
  const struct {
    const char* name;
    std::function<void(FoundationPendingLocalIntegration&)> change;
  } cases[] = {
      {"fence 0", [](auto& r) { r.authorizationFence = 0; }},
      {"no integrated revision", [](auto& r) { r.integratedRevision = "  "; }},
      {"another authorization's key",
       [](auto& r) { r.recordIdempotencyKey = "local-integration:x"; }},
      {"an unreadable time", [](auto& r) { r.commitTimestampIso8601 = "later"; }},
  };
  for (const auto& c : cases) {
    // The change is made on a copy, so each case starts from the good record and the file on disk
    // keeps its original content.
    FoundationPendingLocalIntegration changed = record;
    c.change(changed);
    // The returned set names the runs whose records are not settled yet; an empty set would mean
    // that this record needs no further work.
    EXPECT_EQ(runTask(service().reconcile(*launch, {changed})), std::set<std::string>{"run-1"})
        << c.name;
  }
  EXPECT_EQ(recoveryCalls(), 0u);
  EXPECT_TRUE(recordOnDisk("run-1"));
}

// The same record is reconciled three times while the state around it changes: run still active,
// run failed, and file back although the outcome is resolved. The answer depends on the backend
// and on main at that moment, not on the record alone.
TEST_F(FoundationLocalIntegrationRecoveryServiceTest, DirectivesAreCarriedOutUntilTheRecordGoes) {
  const FoundationPendingLocalIntegration record = squashed("run-1");
  EXPECT_EQ(managedMain(), integrated);

  // The run still wants its candidate: its executor resumes it after a claim.
  EXPECT_EQ(runTask(service().reconcile(*launch, {record})), std::set<std::string>{"run-1"});
  // Being asked to resume changes nothing in git or on disk: the squash and its record both have
  // to survive for the executor that takes the run up again.
  EXPECT_EQ(managedMain(), integrated);
  EXPECT_TRUE(recordOnDisk("run-1"));

  // The run ended meanwhile: main goes back to the base, the backend confirms, the record goes.
  runTask(gateway->failRun(*launch, lease,
                           RivuRunFailure{.failureCode = "stopped", .failureMessage = "Stopped."}));
  EXPECT_TRUE(runTask(service().reconcile(*launch, {record})).empty());
  // Main is back at the commit before the squash, and the file went with it. The record may go
  // because nothing is left to roll back.
  EXPECT_EQ(managedMain(), base);
  EXPECT_FALSE(recordOnDisk("run-1"));

  // A copy left behind (a second workspace, a crash before the delete) is forgotten once main
  // holds the resolved outcome.
  store->write(descriptor->applicationSupportRootDirectory(), record);
  // Main already stands at the base, so this pass has no squash to undo and just removes the file.
  EXPECT_TRUE(runTask(service().reconcile(*launch, {record})).empty());
  EXPECT_FALSE(recordOnDisk("run-1"));
}

TEST_F(FoundationLocalIntegrationRecoveryServiceTest, AMismatchedRevisionKeepsMainAndTheRecord) {
  const FoundationPendingLocalIntegration record = squashed("run-1");
  runTask(gateway->failRun(*launch, lease,
                           RivuRunFailure{.failureCode = "stopped", .failureMessage = "Stopped."}));
  // The backend asks for a rollback but names the squash as the revision to keep.
  const auto rewriting = std::make_shared<test::RewritingCallables>(recorded);
  // A rollback of this record would leave the base as the managed revision. Replacing the expected
  // revision with the squash makes the backend's answer contradict the record.
  rewriting->after = [this](const std::string& name, Value& answer) {
    if (name == "recoverLocalRunIntegration") answer["expectedManagedRevision"] = integrated;
  };
  const auto hosts =
      std::make_shared<RivuHostGatewayImpl>(rewriting, installStore, noEnvironment());
  EXPECT_THAT(service(hosts).reconcile(*launch, {record}),
              test::FailsWithCode("invalid_state",
                                  "The server returned a different managed local "
                                  "recovery revision."));
  // The mismatch is caught before anything is moved or deleted, so a later pass can still settle
  // the record.
  EXPECT_EQ(managedMain(), integrated);
  EXPECT_TRUE(recordOnDisk("run-1"));
}

TEST_F(FoundationLocalIntegrationRecoveryServiceTest, ACompletionWaitsForTheAttachedCheckout) {
  const FoundationPendingLocalIntegration record = squashed("run-1");
  // An attached checkout recovery is still in progress: nothing is sent.
  const fs::path recovery =
      fs::path(descriptor->repositoryRootDirectory()) / "attached-main-recovery" / "job-1";
  // An entry with a `recovery.json` under `attached-main-recovery` marks a recovery that has not
  // finished.
  fs::create_directories(recovery);
  test::writeFile(recovery / "recovery.json", "{}");
  EXPECT_FALSE(runTask(service().attachedDefaultContains(*descriptor, integrated)));
  // Removes the whole `attached-main-recovery` folder, not just the one job, so the next answer
  // depends on the checkout's commits.
  fs::remove_all(recovery.parent_path());
  // The checkout has not taken the squash yet; once it has, it holds it.
  EXPECT_FALSE(runTask(service().attachedDefaultContains(*descriptor, integrated)));
  // Takes managed main into the checkout by hand. The checkout still stands at the base, and the
  // squash sits directly on it.
  checkoutGit(checkout, {"fetch", "-q", descriptor->objectStoreDirectory(),
                         std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});
  // With a fast-forward the checkout's `main` becomes the squash commit itself. A merge commit
  // would give it a different tip.
  checkoutGit(checkout, {"merge", "-q", "--ff-only", "FETCH_HEAD"});
  EXPECT_TRUE(runTask(service().attachedDefaultContains(*descriptor, integrated)));
  EXPECT_EQ(record.runId, "run-1");
}

TEST_F(FoundationLocalIntegrationRecoveryServiceTest, ARefusedRecordIsRolledBackAndAbandoned) {
  const FoundationPendingLocalIntegration record = squashed("run-1");
  // With this code the backend has definitely refused the record, so main may be moved back. The
  // next test uses a timeout, where that conclusion is not possible.
  const auto executor = squashingExecutor(record, refusingRecord("failed-precondition"));
  FoundationRunDelivery delivery(FoundationRunDelivery::Services{.orchestrator = orchestrator});

  runTask(delivery.rollbackUnrecordedLocalIntegration(executor));
  EXPECT_EQ(managedMain(), base);
  EXPECT_FALSE(recordOnDisk("run-1"));
  // The backend is told once that the authorization will not be used; the state then remembers its
  // id as abandoned.
  EXPECT_EQ(callsOf("abandonLocalRunIntegration"), 1u);
  const FoundationActiveRunState& state = executor->state();
  EXPECT_EQ(state.delivery.abandonedLocalIntegrationAuthorizationId, authorization.authorizationId);
  // After the rollback none of the four parts may remain. A leftover would make the executor still
  // count the integration as unsettled and act again on a squash that is gone.
  EXPECT_FALSE(state.delivery.localIntegrationRollback || state.delivery.localIntegrationRecord ||
               state.delivery.pendingLocalIntegration ||
               state.delivery.localIntegrationRecordRefused);
  EXPECT_FALSE(executor->hasUnsettledLocalIntegration());
}

TEST_F(FoundationLocalIntegrationRecoveryServiceTest, ARecordThatTimedOutKeepsMainAndTheRecord) {
  const FoundationPendingLocalIntegration record = squashed("run-1");
  // A timeout leaves open whether the backend stored the record before the answer was lost.
  const auto executor = squashingExecutor(record, refusingRecord("deadline-exceeded"));
  FoundationRunDelivery delivery(FoundationRunDelivery::Services{.orchestrator = orchestrator});

  // The backend may hold the record: main is not moved back under it.
  EXPECT_THAT(delivery.rollbackUnrecordedLocalIntegration(executor),
              test::FailsWithCode("invalid_state",
                                  "The local integration record outcome is ambiguous. Trevix "
                                  "Rivu preserved managed main and will retry the idempotent "
                                  "record."));
  EXPECT_EQ(managedMain(), integrated);
  EXPECT_TRUE(recordOnDisk("run-1"));
  EXPECT_EQ(callsOf("abandonLocalRunIntegration"), 0u);
  // The rollback data stays for a later attempt, while the in-flight mark checked next is cleared;
  // if that mark stayed set, the attempt would look as if it were still running.
  EXPECT_TRUE(executor->state().delivery.localIntegrationRollback.has_value());
  EXPECT_FALSE(executor->state().delivery.localIntegrationRollbackInFlight.has_value());

  // The retried record goes through: the squash stays, now recorded.
  const auto recording = squashingExecutor(record, gateway);
  // A second executor holds the same squash and authorization but talks to the unaltered gateway.
  // The method tries the record again first, and since that succeeds it drops the rollback instead
  // of carrying it out.
  runTask(delivery.rollbackUnrecordedLocalIntegration(recording));
  EXPECT_EQ(managedMain(), integrated);
  EXPECT_TRUE(recording->state().delivery.localIntegrationRecorded);
  EXPECT_FALSE(recording->state().delivery.localIntegrationRollback.has_value());
}

TEST_F(FoundationLocalIntegrationRecoveryServiceTest, ARestartSettlesPendingRecordsBeforeClaiming) {
  const FoundationPendingLocalIntegration record = squashed("run-1");
  // The catalog lists `run-2` alone. The squashed run is known from its record on disk and from
  // the backend, not from the feed.
  queueRun("run-2");

  // After a restart, the run that still wants its candidate is the only one this Mac may claim:
  // the other queued run waits.
  restartedScheduler(registeredLaunch());
  scheduler->start();
  settleScheduler();
  // Neither run was started: `run-2` is held back by the pending record, and `run-1` is not on the
  // catalog.
  EXPECT_TRUE(road->started.empty());
  EXPECT_EQ(callsOf("claimRun"), 1u);  // the claim of the earlier launch only
  EXPECT_EQ(managedMain(), integrated);
  EXPECT_TRUE(recordOnDisk("run-1"));
  // The first scheduler has to be stopped before the next is built, or two of them would work on
  // the same folders and records.
  scheduler->dispose();
  flushEvents();

  // The run ended meanwhile: the next launch rolls main back, forgets the record, then claims
  // the other run.
  Value ended = stored(runPath("run-1"));
  // The phase is written straight into the stored run, so it ends without a call from the host
  // that squashed it, and the next launch has to learn of it from the backend.
  ended["phase"] = "failed";
  seed(runPath("run-1"), ended);
  restartedScheduler(registeredLaunch());
  scheduler->start();
  settleScheduler();
  EXPECT_EQ(managedMain(), base);
  EXPECT_FALSE(recordOnDisk("run-1"));
  // Comparing the whole list shows that `run-2` was claimed once and that the failed run was not
  // claimed again.
  EXPECT_EQ(road->started, std::vector<std::string>{"run-2"});
}

TEST_F(FoundationLocalIntegrationRecoveryServiceTest, ACorruptRecordHoldsBackOnlyItsRepository) {
  squashed("run-1");
  Value ended = stored(runPath("run-1"));
  ended["phase"] = "failed";
  seed(runPath("run-1"), ended);
  // The file lies under the same root and organization as the good record, in the place where a
  // record for `run-9` would be.
  const fs::path corrupt = FoundationPendingLocalIntegrationStoreImpl::recordFile(
      descriptor->applicationSupportRootDirectory(), kOrganization, "run-9");
  // The JSON stops in the middle, so not even the run id can be read from the content.
  test::writeFile(corrupt, "{\"runId\": ");
  // Listing `run-9` in the project ties the unreadable file to `repo-1`, the repository of the
  // good record. That tie is what holds the good record back as well.
  queueRun("run-9");

  // The broken record's run shares the repository: neither it nor the good record's run is
  // touched, the file stays, and it is logged once over several passes.
  restartedScheduler(registeredLaunch());
  scheduler->start();
  settleScheduler();
  // A second pass over unchanged files is needed for the count below to show that the message is
  // not repeated on each pass.
  scheduler->schedule();
  settleScheduler();
  // `run-1` has failed, so its squash would be rolled back if the broken record did not block the
  // repository. Main staying at the squash shows the block.
  EXPECT_EQ(managedMain(), integrated);
  EXPECT_TRUE(recordOnDisk("run-1"));
  EXPECT_TRUE(fs::exists(corrupt));
  EXPECT_TRUE(road->started.empty());
  std::size_t logged = 0;
  for (const std::string& line : sink->lines()) {
    logged += line.find("held back the local integration recovery record") != std::string::npos;
  }
  EXPECT_EQ(logged, 1u);

  // Once the broken record's run is no longer listed, nothing ties the file to the repository:
  // the good record beside it is settled and other work claimed, the file still in place.
  queueRun("run-2");
  // The same scheduler goes on without a restart, so a repository that was held back has to be
  // looked at again on a later pass.
  scheduler->schedule();
  settleScheduler();
  EXPECT_EQ(managedMain(), base);
  EXPECT_FALSE(recordOnDisk("run-1"));
  // Asks that `run-2` be among the started runs and leaves open whether others are too.
  EXPECT_THAT(road->started, testing::Contains("run-2"));
  EXPECT_TRUE(fs::exists(corrupt));
}

}  // namespace foundation_local_integration_recovery_service_test
}  // namespace trevix
