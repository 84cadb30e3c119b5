// The host's lane cleanups on real git against the embedded backend's cleanup callables: leases
// are claimed with the drain's keys, lanes are retired only under their source-work reservation,
// and a review discard whose integrated main keeps moving gives up after three leases.

#include "agents/host/foundation_lane_cleanup_drains.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/turns/agent_preview_access.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "backend/contract/backend_paths.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace lane_cleanup_drains_test {

using test::FailsWithCode;
using test::runTask;
using Drains = FoundationLaneCleanupDrains;

// Runs git for real; a lane's worktree removal notes who held source work at that moment.
class OwnerNotingRunner final : public RivuPlatformCommandRunner {
 public:
  // Shares the fixture's ledger instead of holding one of its own, so the owner read in run() is
  // whoever the drain really reserved for at that moment.
  OwnerNotingRunner(std::shared_ptr<RivuPlatformCommandRunner> inner,
                    std::shared_ptr<FoundationSourceWorkCoordinator> sourceWork)
      : m_inner(std::move(inner)), m_sourceWork(std::move(sourceWork)) {}

  // Forwards each command after looking for the words "worktree" and "remove" anywhere among its
  // arguments, because git accepts global options such as --git-dir ahead of the subcommand. The
  // look has to come before the forward: arguments refers into command, which is moved away on the
  // last line, and the reservation may be gone once the removal has finished.
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    const std::vector<std::string>& arguments = command.arguments();
    if (std::find(arguments.begin(), arguments.end(), "worktree") != arguments.end() &&
        std::find(arguments.begin(), arguments.end(), "remove") != arguments.end()) {
      removalOwners.push_back(m_sourceWork->owner().value_or("<none>"));
    }
    return m_inner->run(std::move(command));
  }

  // Kept in the order the removals were asked for; tests compare the complete list, which also
  // catches a lane removed twice.
  std::vector<std::string> removalOwners;

 private:
  std::shared_ptr<RivuPlatformCommandRunner> m_inner;
  std::shared_ptr<FoundationSourceWorkCoordinator> m_sourceWork;
};

// Keeps the revision of each advance and touches no preview, so a test can tell a restore that was
// requested from one that was never reached.
class RecordingPreview final : public AgentPreviewAccess {
 public:
  QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor,
                                       RivuFoundationProject, RivuRepository,
                                       std::string revision) override {
    advanced.push_back(std::move(revision));
    co_return;
  }
  QCoro::Task<std::optional<std::vector<Value>>> readDeclaredSurfaces(std::string, std::string,
                                                                      std::string,
                                                                      std::string) override {
    co_return std::nullopt;
  }
  std::vector<std::string> advanced;
};

// Names used here but not declared, such as runner, clock and backend, come from the base classes
// and therefore exist before the member initialisers at the end of this class use them. Each test
// starts with one materialized local repository, a registered host launch and a drain wired to the
// same ledger and command runner that the test inspects.
class LaneCleanupDrainsTest : public test::HostGatewayTest, protected test::SourceEnvironment {
 protected:
  // The order matters. The base is set up first because seeding needs its backend, the launch is
  // registered before repositories() copies it into the service, and the descriptor has to be
  // resolved before it can be materialized. The drain comes last, when everything handed to it is
  // ready.
  void SetUp() override {
    HostGatewayTest::SetUp();
    initialRevision = attachedCheckout(*attachments, kOrganization, "repo-1");
    seed(
        organization() + "/repositories/repo-1",
        Value{{"name", "checkout"}, {"defaultBranch", "main"}, {"sourceControlProvider", "local"}});
    seed(organization() + "/projects/" + kProject,
         Value{{"name", "Project"}, {"repositoryId", "repo-1"}, {"pathInRepository", "."}});
    seed(organization() + "/projects/" + kProject + "/members/" + kAccount,
         Value{{"accountId", kAccount}, {"status", "active"}});
    hostLaunch = registeredLaunch();
    descriptor.emplace(runTask(repositories()->resolveDescriptor(context())).descriptor);
    const RivuRepositoryOperationResult materialized =
        runTask(orchestrator->materializeRepository(*descriptor), std::chrono::seconds(60));
    ASSERT_TRUE(materialized.succeeded()) << materialized.failureMessage().value_or("");
    // The drain gets noting, and an orchestrator built over noting, so a worktree removal started
    // by either one is recorded. The identity callback reads hostLaunch at each call instead of
    // keeping a copy, and both callbacks hold a bare pointer to this fixture, as clock does to the
    // clock, so the fixture must outlive the drain's work.
    drains = Drains::create(Drains::Collaborators{
        .hostAccountId = kAccount,
        .identity = [this] { return std::optional<RivuHostLaunchIdentity>(hostLaunch); },
        .hostGateway = gateway,
        .foundationGateway = foundation,
        .repositoryAttachments = attachments,
        .workspaceStorage = workspaceStorage,
        .orchestrator = orchestrator,
        .runner = noting,
        .mintToken = {},
        .preview = preview,
        .sourceWork = sourceWork,
        .sourceWorkReleased = [this] { ++nudges; },
        .clock = &clock,
        .log = log});
  }

  // Disposes the drain before the base is torn down, since a later pass may still be due and its
  // callbacks reach into this fixture.
  void TearDown() override {
    drains->dispose();
    HostGatewayTest::TearDown();
  }

  static std::string organization() {
    return "ostrel/v2/organizations/" + std::string(kOrganization);
  }
  // Carries the same ids that SetUp seeds; the two repository ids have to agree, or the descriptor
  // would be resolved for something other than the attached checkout.
  FoundationMainChatContext context() const {
    FoundationMainChatContext made;
    made.project.id = kProject;
    made.project.organizationId = kOrganization;
    made.project.repositoryId = "repo-1";
    made.repository.id = "repo-1";
    made.repository.organizationId = kOrganization;
    made.repository.sourceControlProvider = "local";
    return made;
  }
  // Builds a new service on each call around the launch as it is at that moment, so calling it
  // before registeredLaunch() would bind the blank identity. It is given the plain runner, not the
  // noting one.
  std::shared_ptr<FoundationMainChatRepositoryService> repositories() {
    return std::make_shared<FoundationMainChatRepositoryService>(
        FoundationMainChatRepositoryService::Services{.repositoryAttachments = attachments,
                                                      .workspaceStorage = workspaceStorage,
                                                      .orchestrator = orchestrator,
                                                      .tipGateway = nullptr,
                                                      .runner = runner,
                                                      .mintToken = {}},
        hostLaunch, clock);
  }

  // A ticket lane on "trevix/<branch>" with one commit over main; its revision.
  std::string candidateLane(const RivuRepositoryLaneDescriptor& lane) {
    // The lane starts from initialRevision and main is never moved, so the returned revision is
    // known to the lane's branch alone. The check is an EXPECT because gtest's fatal assertions
    // cannot be used in a function that returns a value.
    const RivuRepositoryOperationResult prepared =
        runTask(orchestrator->prepareTicketLane(initialRevision, *descriptor, lane),
                std::chrono::seconds(60));
    EXPECT_TRUE(prepared.succeeded()) << prepared.failureMessage().value_or("");
    // The file is named after the lane's id, so "add --all" has something new to commit in each
    // lane.
    test::writeFile(std::filesystem::path(lane.sourceDirectory()) / (lane.id() + ".txt"), "work\n");
    test::git(lane.sourceDirectory(), {"add", "--all"});
    test::git(lane.sourceDirectory(), {"commit", "--quiet", "-m", "Candidate"});
    return test::git(lane.sourceDirectory(), {"rev-parse", "HEAD"});
  }
  // for-each-ref prints nothing and still succeeds when no ref matches, so a missing branch is an
  // empty answer and not a git failure. A pattern without wildcards matches a whole name or a
  // leading part up to a slash, so asking for "fix-1" would not be answered by "fix-10". The
  // question goes to the object store, which stays when a lane's directory is removed.
  bool branchExists(const std::string& branch) const {
    return !test::git(descriptor->repositoryRootDirectory(),
                      {"--git-dir", descriptor->objectStoreDirectory(), "for-each-ref",
                       "refs/heads/trevix/" + branch})
                .empty();
  }

  // A cleanup waiting for this host, as a run's completion records it.
  void seedCompletedCleanup(const std::string& runId, const std::string& ticketId,
                            const std::string& candidateBranch, const std::string& revision,
                            const Value& extra = Value::object()) {
    // The record is pending with fence 0, so no earlier claim has to be undone, and it names this
    // host and account as the ones to clean up. Both main revisions are initialRevision, the
    // revision the checkout's main really has, although the candidate itself was never merged.
    Value record{{"cleanupId", "cleanup-" + runId},
                 {"organizationId", kOrganization},
                 {"projectId", kProject},
                 {"ticketId", ticketId},
                 {"runId", runId},
                 {"repositoryId", "repo-1"},
                 {"sourceControlProvider", "local"},
                 {"defaultBranch", "main"},
                 {"candidateBranch", candidateBranch},
                 {"candidateRevision", revision},
                 {"integratedRevision", initialRevision},
                 {"verifiedMainRevision", initialRevision},
                 {"cleanupHostId", hostLaunch.hostId()},
                 {"cleanupHostAccountId", kAccount},
                 {"completionHostSessionId", "session-0"},
                 {"status", "pending"},
                 {"fence", 0}};
    // Applied last, so an entry in extra adds a field or replaces one of those above.
    for (const auto& [key, value] : extra.items()) record[key] = value;
    seed(contract::completedLaneCleanupPath(kOrganization, "cleanup-" + runId), record);
  }
  // Reads the backend's stored record, not the drain's own view, so it shows how far the item
  // really got: pending, claimed or completed.
  std::string cleanupStatus(const std::string& runId) {
    return stored(contract::completedLaneCleanupPath(kOrganization, "cleanup-" + runId))["status"]
        .get<std::string>();
  }

  // A review this host prepared and a member discarded, to be restored to `restoreRevision`.
  void seedDiscard(const std::string& runId, const std::string& candidateBranch,
                   const std::string& revision, const std::string& restoreRevision) {
    // Three records have to agree before a discard can be worked on: a ticket in review, a run
    // awaiting merge authorization, and the pending discard that names both. restoreRevision
    // decides how the test goes: main's real revision lets the discard finish, any other keeps it
    // from finishing.
    seed(ticketPath(), Value{{"id", kTicket}, {"title", "A ticket"}, {"state", "review"}});
    seedRun(runId, Value{{"phase", "awaitingMergeAuthorization"}});
    seed(contract::ticketReviewDiscardPath(kOrganization, "discard-" + runId),
         Value{{"discardId", "discard-" + runId},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"ticketId", kTicket},
               {"runId", runId},
               {"candidateReadyId", "ready-" + runId},
               {"candidateRevision", revision},
               {"candidateBranch", candidateBranch},
               {"repositoryId", "repo-1"},
               {"sourceControlProvider", "local"},
               {"defaultBranch", "main"},
               {"preparedByHostId", hostLaunch.hostId()},
               {"preparedByAccountId", kAccount},
               {"preparedByHostSessionId", "session-0"},
               {"previewRestoreRevision", restoreRevision},
               {"status", "pending"},
               {"fence", 0}});
  }

  // Payloads come back in the order the calls were made, so their number counts the attempts and
  // an index picks out one of them.
  std::vector<Value> calls(const std::string& name) const {
    std::vector<Value> payloads;
    for (const auto& call : recorded->calls) {
      if (call.name == name) payloads.push_back(call.payload);
    }
    return payloads;
  }
  // Matches part of a line, so whatever the log puts around the message does not matter.
  bool logged(const std::string& text) const {
    for (const std::string& line : sink->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string initialRevision;
  // Blank until SetUp registers the launch; anything that copies it earlier keeps the blank one.
  RivuHostLaunchIdentity hostLaunch{"", "", ""};
  std::optional<RivuRepositoryMaterializationDescriptor> descriptor;
  // Declared ahead of noting because member initialisers run in declaration order and noting
  // copies this pointer.
  std::shared_ptr<FoundationSourceWorkCoordinator> sourceWork =
      std::make_shared<FoundationSourceWorkCoordinator>();
  std::shared_ptr<OwnerNotingRunner> noting =
      std::make_shared<OwnerNotingRunner>(runner, sourceWork);
  // Takes the runner by reference, not as a shared pointer, so noting must be built earlier and
  // destroyed later; its place above this member gives both.
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*noting, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage =
      std::make_shared<RivuRepositoryWorkspaceStorageImpl>();
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<RecordingPreview> preview = std::make_shared<RecordingPreview>();
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink, Duration::zero());
  // Raised by the drain's sourceWorkReleased callback alone; a release the test makes directly on
  // the ledger does not count.
  int nudges = 0;
  // Declared last and so destroyed first, while the members its callbacks read are still alive.
  std::shared_ptr<Drains> drains;
};

// Surrounding whitespace goes first, then the prefix with or without "refs/heads/": "
// trevix/fix-1\n" becomes "trevix/fix-1" and then "fix-1". A branch outside trevix/ keeps its full
// name, so "refs/heads/main" is not shortened to "main".
TEST(LaneCleanupNamesTest, ATicketBranchLosesItsTrevixPrefixOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"refs/heads/trevix/fix-1", "fix-1"},   {"trevix/fix-1", "fix-1"},
      {"  trevix/fix-1\n", "fix-1"},          {"feature/x", "feature/x"},
      {"refs/heads/main", "refs/heads/main"}, {" plain ", "plain"},
  };
  for (const auto& [branch, name] : cases) {
    EXPECT_EQ(Drains::ticketBranchName(branch), name) << branch;
  }
}

// Holds the first item between its claim and its git work by filling the ledger, then lets go and
// follows the drain through both items to the empty claim that ends it.
TEST_F(LaneCleanupDrainsTest, CompletedLanesAreRetiredUnderTheirReservationOneItemAPass) {
  const RivuRepositoryLaneDescriptor runLane = descriptor->ticketLane("fix-1", kTicket, "run-1");
  const std::string first = candidateLane(runLane);
  // An older lane, named after its ticket only.
  const RivuRepositoryLaneDescriptor ticketLane = descriptor->ticketLane("fix-2", "ticket-2");
  const std::string second = candidateLane(ticketLane);
  // The two records spell their branch differently, one as a full ref and one in short form; both
  // have to lead to the right lane.
  seedCompletedCleanup("run-1", kTicket, "refs/heads/trevix/fix-1", first);
  seedCompletedCleanup("run-2", "ticket-2", "trevix/fix-2", second);

  // Another holder fills the host's capacity: the item is claimed but its lane stays.
  sourceWork->setCapacity(1);
  // With a capacity of one, this unrelated run takes the only place, so the drain's own
  // reservation has to wait.
  ASSERT_TRUE(sourceWork->tryReserve("ticket:org-1:project-1:run-9"));
  // Launched instead of run to its end, because the pass cannot finish until the test releases the
  // holder further down.
  launch(drains->recoverCompletedTicketLaneCleanup(), "drain the test's lane cleanups");
  ASSERT_TRUE(
      test::spinUntil([&] { return calls("claimCompletedTicketLaneCleanup").size() == 1; }));
  // The condition is never true, so this simply keeps things turning for 200 ms; the result is
  // ignored. A drain that ignored the reservation would have that time to remove the lane before
  // the next check.
  test::spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(std::filesystem::exists(runLane.sourceDirectory()));
  EXPECT_EQ(cleanupStatus("run-1"), "claimed");
  // A value here means a pass is under way; it is empty again once the drain has stopped, which
  // the longer wait below relies on.
  ASSERT_TRUE(drains->laneCleanupPass().has_value());
  // A start while the pass runs is dropped.
  runTask(drains->recoverCompletedTicketLaneCleanup());
  // Still the one claim from before: the second start returned without asking the backend for
  // anything.
  EXPECT_EQ(calls("claimCompletedTicketLaneCleanup").size(), 1u);

  // Freeing the only place is all the waiting pass needs; nothing starts the drain again.
  sourceWork->release("ticket:org-1:project-1:run-9");
  // Both conditions are needed. The third claim is recorded while its pass is still running, so
  // the count alone could be reached before the drain has come to rest.
  ASSERT_TRUE(test::spinUntil(
      [&] {
        return calls("claimCompletedTicketLaneCleanup").size() == 3 &&
               !drains->laneCleanupPass().has_value();
      },
      std::chrono::seconds(60)))
      << ::testing::PrintToString(sink->lines());
  EXPECT_EQ(cleanupStatus("run-1"), "completed");
  EXPECT_EQ(cleanupStatus("run-2"), "completed");
  EXPECT_FALSE(std::filesystem::exists(runLane.sourceDirectory()));
  EXPECT_FALSE(std::filesystem::exists(ticketLane.sourceDirectory()));
  EXPECT_FALSE(branchExists("fix-1"));
  EXPECT_FALSE(branchExists("fix-2"));
  EXPECT_EQ(noting->removalOwners,
            (std::vector<std::string>{"completion-cleanup:project-1:cleanup-run-1:1",
                                      "completion-cleanup:project-1:cleanup-run-2:1"}));
  EXPECT_TRUE(sourceWork->owners().empty());
  // One for each lane worked on. The last pass finds no item and adds none, and neither does the
  // test's own release of run-9.
  EXPECT_EQ(nudges, 2);
  // One pass per item, each with the next key; the third finds nothing left.
  const std::vector<Value> claims = calls("claimCompletedTicketLaneCleanup");
  // With three claims the keys end in 0, 1 and 2. A repeated key could be answered as a replay of
  // the earlier claim instead of handing out the next item.
  for (std::size_t pass = 0; pass < claims.size(); ++pass) {
    EXPECT_EQ(claims[pass]["idempotencyKey"],
              "completed-lane-drain:" + hostLaunch.sessionId() + ":" + std::to_string(pass));
  }
  const std::vector<Value> completions = calls("completeCompletedTicketLaneCleanup");
  ASSERT_EQ(completions.size(), 2u);
  // The branch goes back exactly as the record spelled it, full ref included, although the lane
  // itself goes by the short name "fix-1".
  EXPECT_EQ(completions[0]["retiredCandidateBranch"], "refs/heads/trevix/fix-1");
  EXPECT_EQ(completions[0]["retiredCandidateRevision"], first);
}

// Covers a lease that carries its own descriptor and lane, first through a normal drain and then
// through a handmade lease that is passed straight to the completion step.
TEST_F(LaneCleanupDrainsTest, ALeaseWithItsContextRetiresExactlyThatLane) {
  const RivuRepositoryLaneDescriptor lane = descriptor->ticketLane("fix-3", kTicket, "run-3");
  const std::string revision = candidateLane(lane);
  // Repeats the identifying fields of the record seeded below, so the context and its record agree
  // on ticket, run, branch, revision and host.
  const RivuCompletedTicketLaneCleanupContext context{.organizationId = kOrganization,
                                                      .projectId = kProject,
                                                      .repositoryId = "repo-1",
                                                      .workspaceId = kOrganization,
                                                      .ticketId = kTicket,
                                                      .runId = "run-3",
                                                      .sourceControlProvider = "local",
                                                      .defaultBranch = "main",
                                                      .candidateBranch = "trevix/fix-3",
                                                      .candidateRevision = revision,
                                                      .materializationDescriptor = *descriptor,
                                                      .ticketLane = lane,
                                                      .cleanupHostAccountId = kAccount,
                                                      .cleanupHostId = hostLaunch.hostId(),
                                                      .completionHostSessionId = "session-0"};
  // Checked up front, so that a later refusal cannot be put down to a context that was malformed
  // from the start.
  ASSERT_TRUE(context.isValid());
  seedCompletedCleanup(
      "run-3", kTicket, "trevix/fix-3", revision,
      Value{{"cleanupContext", context.toMap()}, {"cleanupContextDigest", "digest-3"}});

  runTask(drains->recoverCompletedTicketLaneCleanup(), std::chrono::seconds(60));
  EXPECT_EQ(cleanupStatus("run-3"), "completed");
  EXPECT_FALSE(std::filesystem::exists(lane.sourceDirectory()));

  // A lease whose context names another account is refused before any git work.
  RivuCompletedTicketLaneCleanupLease foreign;
  // Filled in by hand because a backend claim would not produce it: the lease itself names this
  // host's account, while the context attached below names another one.
  foreign.cleanupId = "cleanup-run-4";
  foreign.organizationId = kOrganization;
  foreign.projectId = kProject;
  foreign.ticketId = kTicket;
  foreign.runId = "run-3";
  foreign.repositoryId = "repo-1";
  foreign.sourceControlProvider = "local";
  foreign.defaultBranch = "main";
  foreign.candidateBranch = "trevix/fix-3";
  foreign.candidateRevision = revision;
  foreign.integratedRevision = initialRevision;
  foreign.verifiedMainRevision = initialRevision;
  foreign.cleanupHostId = hostLaunch.hostId();
  foreign.cleanupHostAccountId = kAccount;
  foreign.completionHostSessionId = "session-0";
  foreign.claimedByHostSessionId = hostLaunch.sessionId();
  foreign.leaseToken = "token";
  foreign.fence = 1;
  foreign.leaseExpiresAtIso8601 = clock.now().toIso8601();
  foreign.cleanupContextDigest = "digest";
  // A copy of the valid context with only the account changed, so the refusal can be traced to
  // that one field.
  RivuCompletedTicketLaneCleanupContext elsewhere = context;
  elsewhere.cleanupHostAccountId = "someone-else";
  foreign.cleanupContext = std::make_shared<const RivuCompletedTicketLaneCleanupContext>(elsewhere);
  // Counts the worktree removals noted so far, so an unchanged size afterwards means that no
  // further lane was removed.
  const std::size_t commands = noting->removalOwners.size();
  EXPECT_THAT(
      drains->completeClaimedCompletedTicketLaneCleanup(foreign, std::nullopt, std::nullopt),
      FailsWithCode<AgentStateError>("agent_state", std::string(Drains::kContextElsewhere)));
  EXPECT_EQ(noting->removalOwners.size(), commands);
  // The one completion is run-3's from the first half; the refused lease never reported itself
  // finished to the backend.
  EXPECT_EQ(calls("completeCompletedTicketLaneCleanup").size(), 1u);
}

TEST_F(LaneCleanupDrainsTest, ADiscardedReviewIsRetiredAndItsPreviewRestored) {
  const RivuRepositoryLaneDescriptor lane = descriptor->ticketLane("fix-5", kTicket, "run-5");
  const std::string revision = candidateLane(lane);
  // The restore revision is the one main already has, so the discard can be finished under its
  // first lease.
  seedDiscard("run-5", "trevix/fix-5", revision, initialRevision);

  // Returns when the first pass is over, not when the drain is, which is why the claim for the
  // second pass is waited for at the end.
  runTask(drains->recoverTicketReviewDiscardCleanup(), std::chrono::seconds(60));
  EXPECT_FALSE(std::filesystem::exists(lane.sourceDirectory()));
  EXPECT_FALSE(branchExists("fix-5"));
  EXPECT_EQ(preview->advanced, std::vector<std::string>{initialRevision});
  // The ticket goes from review back to planned while its run ends as cancelled, so the work can
  // be taken up again under a new run.
  EXPECT_EQ(stored(ticketPath())["state"], "planned");
  EXPECT_EQ(stored(runPath("run-5"))["phase"], "cancelled");
  EXPECT_EQ(stored(contract::ticketReviewDiscardPath(kOrganization, "discard-run-5"))["status"],
            "completed");
  EXPECT_EQ(noting->removalOwners,
            std::vector<std::string>{"review-discard:project-1:discard-run-5:1"});
  // The next pass, on the next turn, finds nothing left.
  ASSERT_TRUE(
      test::spinUntil([&] { return calls("claimTicketReviewDiscardCleanup").size() == 2; }));
  // The first pass used the key ending in 0. Passes that succeed move the number on, unlike
  // repeated claims inside one pass.
  EXPECT_EQ(calls("claimTicketReviewDiscardCleanup")[1]["idempotencyKey"],
            "ticket-discard-drain:" + hostLaunch.sessionId() + ":1");
}

TEST_F(LaneCleanupDrainsTest, ADiscardWhoseMainKeepsMovingGivesUpAfterThreeLeases) {
  const RivuRepositoryLaneDescriptor lane = descriptor->ticketLane("fix-6", kTicket, "run-6");
  const std::string revision = candidateLane(lane);
  // Forty characters, the length of a full SHA-1 id, but not the revision main has. Each lease
  // therefore finds main somewhere other than recorded, without the test having to move it.
  seedDiscard("run-6", "trevix/fix-6", revision, std::string(40, 'd'));

  runTask(drains->recoverTicketReviewDiscardCleanup(), std::chrono::seconds(60));
  // The failure ends up in the log with its code in front and does not reach the caller; runTask
  // returns normally.
  EXPECT_TRUE(logged("Trevix Rivu could not recover a pending Review discard: agent_state: " +
                     std::string(Drains::kMainKeptAdvancing)))
      << ::testing::PrintToString(sink->lines());
  // Three leases worked on, a fourth claimed but never worked on; all under the pass's one key,
  // narrowed to the discard after the first.
  const std::vector<Value> claims = calls("claimTicketReviewDiscardCleanup");
  ASSERT_EQ(claims.size(), 4u);
  for (const Value& claim : claims) {
    EXPECT_EQ(claim["idempotencyKey"], "ticket-discard-drain:" + hostLaunch.sessionId() + ":0");
  }
  // The first claim takes whatever discard is waiting. The later ones name the discard and its
  // run, so the retries cannot drift to another item.
  EXPECT_FALSE(claims[0].contains("discardId"));
  EXPECT_EQ(claims[3]["discardId"], "discard-run-6");
  EXPECT_EQ(claims[3]["runId"], "run-6");
  // Three reservations were given back, one for each lease worked on; the fourth claim ends in the
  // failure without taking source work.
  EXPECT_EQ(nudges, 3);
  // Giving up leaves the rest alone: no preview is moved, no completion is sent and the ticket
  // stays in review.
  EXPECT_TRUE(preview->advanced.empty());
  EXPECT_TRUE(calls("completeTicketReviewDiscard").empty());
  EXPECT_EQ(stored(ticketPath())["state"], "review");
  // The failed pass ends the drain.
  test::spinUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(calls("claimTicketReviewDiscardCleanup").size(), 4u);
}

// Leaves out the gateways, runner and ledger, so both calls have to settle the matter from the
// missing identity before they need any of those. The discard pass reports an error, while the
// completed-lane pass returns quietly.
TEST_F(LaneCleanupDrainsTest, ADiscardPassNeedsARegisteredHost) {
  const std::shared_ptr<Drains> unregistered = Drains::create(
      Drains::Collaborators{.hostAccountId = kAccount,
                            .identity = [] { return std::optional<RivuHostLaunchIdentity>(); },
                            .clock = &clock,
                            .log = log});
  EXPECT_THAT(unregistered->claimAndCompleteTicketReviewDiscard(),
              FailsWithCode<AgentStateError>("agent_state", std::string(Drains::kStillConnecting)));
  // The completed-lane pass simply has nothing to do.
  runTask(unregistered->claimAndCompleteCompletedTicketLaneCleanup());
  EXPECT_TRUE(calls("claimCompletedTicketLaneCleanup").empty());
}

}  // namespace lane_cleanup_drains_test
}  // namespace trevix
