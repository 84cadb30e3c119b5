/*
 * Covers the two halves of picking work: the catalog, which follows projects, repositories and
 * lanes and decides which projects have work for this host, and the scheduler, which reserves the
 * source, claims one project at a time and runs or releases what it gets. Tests push projects and
 * repositories through the synchronize calls and lanes through the backend's streams, then read
 * the catalog's signals or the list of claims. The catalog tests check results right after each
 * delivery; the scheduler tests run passes until nothing is pending, with retry delays driven by
 * the manual clock.
 */
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"

#include "agents/turns/foundation_source_work_coordinator.h"
#include "main_chat_change_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace main_chat_change_scheduler_test {

using test::MainChatChangeFixture;
using ::testing::ElementsAre;
using Catalog = FoundationMainChatCatalog;
using Scheduler = FoundationMainChatChangeScheduler;

// The repository id matches localRepository(), so project and repository join into a context
// without further setup. The activity time is what the catalog sorts by; leaving it out makes an
// undated project.
RivuFoundationProject projectNamed(const std::string& id, std::optional<std::string> activity = {},
                                   const std::string& organizationId = "org-1") {
  RivuFoundationProject project;
  project.id = id;
  project.organizationId = organizationId;
  project.repositoryId = "repo-1";
  project.name = id;
  project.recentActivityAtIso8601 = std::move(activity);
  return project;
}

RivuRepository localRepository() {
  RivuRepository repository;
  repository.id = "repo-1";
  repository.organizationId = "org-1";
  repository.sourceControlProvider = "local";
  return repository;
}

// A lane whose merge the user authorized: host work.
RivuMainChatLane authorizedLane(const std::string& generationId = "gen-1") {
  // Status, generation and authorization are each needed for a work signal: the idle cases below
  // change one at a time and the signal goes away.
  RivuMainChatLane lane;
  lane.status = RivuMainChatChangeStatus::mergeAuthorized;
  lane.currentGenerationId = generationId;
  lane.scopeRevision = 1;
  lane.mergeAuthorizationState = "authorized";
  lane.updatedAtIso8601 = "2026-03-01T00:00:00.000Z";
  return lane;
}

RivuMainChatLane stopLane(std::int64_t sequence) {
  RivuMainChatLane lane = authorizedLane();
  lane.status = RivuMainChatChangeStatus::working;
  // Without the authorization and with the pause set, the stop sequence is the one thing left that
  // can make this lane host work.
  lane.mergeAuthorizationState.reset();
  lane.executionPaused = true;
  lane.stopControlSequence = sequence;
  return lane;
}

// ---- the catalog --------------------------------------------------------------------------------

class MainChatCatalogTest : public ::testing::Test {
 protected:
  // The repository is known before any project arrives, so a delivered lane can show up in
  // contexts() at once.
  MainChatCatalogTest() {
    catalog.setConversationGateway(backend);
    catalog.synchronizeRepositories("org-1", {localRepository()});
  }

  void deliver(const std::string& projectId, std::optional<RivuMainChatLane> lane) {
    // Keeps a stream that is already there and its listeners. As the last lane is replayed to new
    // listeners, a test may deliver before the catalog follows the project.
    backend->lanes.try_emplace(projectId, StreamKind::ReplayLast);
    backend->lanes.at(projectId).add(std::move(lane));
  }

  std::shared_ptr<test::ScriptedMainChatBackend> backend =
      std::make_shared<test::ScriptedMainChatBackend>();
  int changes = 0;
  Catalog catalog{[this] { ++changes; }, [](std::exception_ptr) {}};
};

// Goes through lanes that must not wake the host, then through the two that must although no merge
// is authorized: a queued discard and a stop with its sequence.
TEST_F(MainChatCatalogTest, OnlyHostWorkOnAPendingLaneMakesAWorkSignal) {
  catalog.synchronizeProjects("org-1", {projectNamed("p")});
  const std::pair<const char*, std::function<void(RivuMainChatLane&)>> idle[] = {
      {"in review", [](auto& l) { l.status = RivuMainChatChangeStatus::review; }},
      {"with errors", [](auto& l) { l.status = RivuMainChatChangeStatus::errors; }},
      {"paused without a stop sequence", [](auto& l) { l.executionPaused = true; }},
      {"no authorization", [](auto& l) { l.mergeAuthorizationState.reset(); }},
      {"no generation", [](auto& l) { l.currentGenerationId.reset(); }},
      {"completed", [](auto& l) { l.status = RivuMainChatChangeStatus::completed; }},
  };
  for (const auto& [name, spoil] : idle) {
    // Restores the signal before each case, so that its loss is due to this case's change and not
    // left over from the one before.
    deliver("p", authorizedLane());
    ASSERT_TRUE(catalog.workSignals().contains("org-1/p")) << name;
    RivuMainChatLane lane = authorizedLane();
    spoil(lane);
    deliver("p", lane);
    EXPECT_FALSE(catalog.workSignals().contains("org-1/p")) << name;
  }
  RivuMainChatLane discard = authorizedLane();
  discard.mergeAuthorizationState.reset();
  // Takes the place of the authorization: a queued discard is host work by itself.
  discard.status = RivuMainChatChangeStatus::discardQueued;
  deliver("p", discard);
  EXPECT_TRUE(catalog.workSignals().contains("org-1/p"));
  deliver("p", stopLane(2));
  EXPECT_TRUE(catalog.workSignals().contains("org-1/p"));
  // A stop is listed as cleanup besides being a signal, which lets it be picked out when the host
  // may do nothing else.
  EXPECT_TRUE(catalog.stopCleanupLane("org-1/p").has_value());
  EXPECT_TRUE(catalog.hasPendingStopCleanup());
}

TEST_F(MainChatCatalogTest, AnUnchangedLaneAsksForNoPass) {
  catalog.synchronizeProjects("org-1", {projectNamed("p")});
  deliver("p", authorizedLane());
  // The first delivery does ask for a pass, so counting starts after it.
  const int afterFirst = changes;
  deliver("p", authorizedLane());
  RivuMainChatLane later = authorizedLane();
  later.updatedAtIso8601 = "2026-03-02T00:00:00.000Z";
  deliver("p", later);
  EXPECT_EQ(changes, afterFirst);  // the change time counts only for a stop cleanup

  deliver("p", stopLane(1));
  const int afterStop = changes;
  RivuMainChatLane touched = stopLane(1);
  touched.updatedAtIso8601 = "2026-03-03T00:00:00.000Z";
  deliver("p", touched);
  // Here the same sequence with a later change time asks for one more pass, unlike the authorized
  // lane above.
  EXPECT_EQ(changes, afterStop + 1);
}

TEST_F(MainChatCatalogTest, ContextsGoByLatestActivityThenProjectId) {
  // Given out of order on purpose. "a" and "b" share a time and fall back to their ids, "undated"
  // goes last, and "quiet" gets no lane and so must not appear.
  catalog.synchronizeProjects(
      "org-1", {projectNamed("b", "2026-01-01T00:00:00.000Z"), projectNamed("undated"),
                projectNamed("a", "2026-01-01T00:00:00.000Z"),
                projectNamed("newest", "2026-02-01T00:00:00.000Z"), projectNamed("quiet")});
  for (const char* id : {"b", "undated", "a", "newest"}) deliver(id, authorizedLane());
  std::vector<std::string> order;
  for (const FoundationMainChatContext& context : catalog.contexts()) {
    order.push_back(context.project.id);
  }
  EXPECT_THAT(order, ElementsAre("newest", "a", "b", "undated"));

  // An attempted claim takes "newest" out of the running, so "a" moves up; retryPendingWork()
  // clears the mark and puts it back in front.
  catalog.markClaimAttempt("org-1", "newest");
  EXPECT_EQ(catalog.contexts().front().project.id, "a");
  catalog.retryPendingWork();
  EXPECT_EQ(catalog.contexts().front().project.id, "newest");
}

TEST_F(MainChatCatalogTest, TheLaneListenersFollowTheCatalog) {
  catalog.synchronizeProjects("org-1", {projectNamed("a"), projectNamed("b"), projectNamed("c")});
  catalog.synchronizeProjects("org-2", {projectNamed("d", {}, "org-2")});
  // Three projects in the first organization and one in the second give four listeners, one for
  // each project.
  EXPECT_EQ(backend->laneListeners(), 4u);
  deliver("b", authorizedLane());

  RivuFoundationProject archived = projectNamed("b");
  archived.archivedAtIso8601 = "2026-03-01T00:00:00.000Z";
  // The archived project is still in the list, so the catalog must drop it by its archive time:
  // four listeners become three, and its work signal goes too.
  catalog.synchronizeProjects("org-1", {projectNamed("a"), archived, projectNamed("c")});
  EXPECT_EQ(backend->laneListeners(), 3u);
  // The catalog's own count is checked next to the backend's, so a listener left behind on either
  // side would show.
  EXPECT_EQ(catalog.laneSubscriptionCount(), 3u);
  EXPECT_FALSE(catalog.workSignals().contains("org-1/b"));

  catalog.synchronizeProjects("org-1", {});  // access to the organization lost
  // Losing "org-1" ends the listeners of "a" and "c"; "d" belongs to the other organization and
  // stays.
  EXPECT_EQ(backend->laneListeners(), 1u);
  catalog.dispose();
  EXPECT_EQ(backend->laneListeners(), 0u);
}

// After a claim attempt a project is held back until something relevant changes. A new managed
// default branch revision counts, and so does the first one seen; a new name does not.
TEST_F(MainChatCatalogTest, AMovedManagedRevisionMakesItsProjectsEligibleAgain) {
  struct Case {
    std::string name;
    bool seenBefore;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::string repositoryName;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"unchanged", true, "r1", "r1", "repo", false},
      {"renamed only", true, "r1", "r1", "Renamed", false},
      {"moved", true, "r1", "r2", "repo", true},
      {"first seen with a revision", false, std::nullopt, "r1", "repo", true},
      {"first seen without one", false, std::nullopt, std::nullopt, "repo", false},
  };
  // Delivered once; the stream replays it to the catalog each case creates.
  deliver("p", authorizedLane());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new catalog for each case, as a claim mark or a known revision from an earlier one would
    // change the result.
    Catalog fresh{[] {}, [](std::exception_ptr) {}};
    fresh.setConversationGateway(backend);
    RivuRepository repository = localRepository();
    if (test.seenBefore) {
      repository.localManagedDefaultBranchRevision = test.before;
      fresh.synchronizeRepositories("org-1", {repository});
    }
    fresh.synchronizeProjects("org-1", {projectNamed("p")});
    // Holds even where the repository has not been seen yet, so the signal depends on the lane
    // alone.
    ASSERT_TRUE(fresh.workSignals().contains("org-1/p"));
    fresh.markClaimAttempt("org-1", "p");
    repository.name = test.repositoryName;
    repository.localManagedDefaultBranchRevision = test.after;
    fresh.synchronizeRepositories("org-1", {repository});
    // From "r1" to "r2" the project comes back and the size is 1; from "r1" to "r1", or from none
    // to none, the mark stays and the size is 0.
    EXPECT_EQ(fresh.contexts().size(), test.eligible ? 1u : 0u);
    // The backend is shared by the cases, so each catalog takes its lane listener off before it
    // goes.
    fresh.dispose();
  }
}

// ---- the scheduler ------------------------------------------------------------------------------

class MainChatSchedulerTest : public MainChatChangeFixture {
 protected:
  // Builds a scheduler on the fixture's parts. The backend pointer is copied here, so a test that
  // replaces it must do so first. Identity and eligibility are asked through callbacks, so
  // changing those members later takes effect. Without a store of its own, the scheduler uses the
  // fixture's journal.
  std::shared_ptr<Scheduler> makeScheduler(
      std::shared_ptr<const FoundationMainChatLocalIntegrationStore> store = nullptr) {
    auto made = std::make_shared<Scheduler>(Scheduler::Collaborators{
        .conversations = backend,
        .repositoryAttachments = attachments,
        .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
        .preview = preview,
        .agentClients = {client},
        .sourceWork = sourceWork,
        .journal = store ? std::move(store) : journal,
        .orchestrator = orchestrator,
        .runner = runner,
        .mintToken = {},
        .buildSlot = buildSlot,
        .identityProvider = [this] { return std::optional(identity); },
        .eligibility = [this] { return eligible; },
        .capacityReleased = [this] { ++capacityReleases; },
        .runtimePublisher = {},
        .log = log,
        .clock = &clock,
        .codeHost = {},
    });
    return made;
  }

  void deliver(const std::string& projectId, std::optional<RivuMainChatLane> lane) {
    backend->lanes.try_emplace(projectId, StreamKind::ReplayLast);
    backend->lanes.at(projectId).add(std::move(lane));
  }

  // Runs passes until the scheduler is idle.
  void settle(const std::shared_ptr<Scheduler>& scheduler) {
    // A pending pass, a claim in progress and an active change can each lead to the next, so the
    // scheduler counts as idle when none of them is left.
    ASSERT_TRUE(test::spinUntil(
        [&] {
          return !scheduler->schedulePending() && !scheduler->claiming() &&
                 !scheduler->activeChange();
        },
        std::chrono::seconds(60)));
  }

  std::vector<std::string> claimedProjects;
  std::shared_ptr<FoundationSourceWorkCoordinator> sourceWork =
      std::make_shared<FoundationSourceWorkCoordinator>();
  bool eligible = true;
  int capacityReleases = 0;
};

// Combines a stopped integration with a new scheduler: the journal record decides who goes first,
// and the integration is completed by the claim that follows.
TEST_F(MainChatSchedulerTest, AJournalRecordIsClaimedFirstAndFinishedOnceByANewScheduler) {
  // A first host stops right after its local integration.
  const FoundationMainChatContext recovering = attachedContext("project-recovering");
  const RivuMainChatLaneLease lease = authorizedLease(recovering);
  acceptIntegrations();
  auto crashing = std::make_shared<test::CrashingMainChatJournal>(journal, backend.get());
  // Leaves a journal record saying that the default branch has moved, while the backend has not
  // yet heard of it.
  crashing->stopAfterWriting = "integratedLocally";
  runToEnd(
      std::make_shared<FoundationActiveMainChatChange>(collaborators(recovering, lease, crashing)));
  // Brings the backend back and forgets the first host's calls, so the counts below belong to the
  // new scheduler.
  backend->crashed = false;
  backend->calls.clear();

  // The new host's catalog has a busier project with work and no lane work for the recovering
  // one; the journal goes first all the same.
  backend->onClaim = [&](const std::string& projectId,
                         std::optional<std::string>) -> std::optional<RivuMainChatLaneLease> {
    claimedProjects.push_back(projectId);
    // The lease the first host held is handed out again; the busy project gets nothing, which ends
    // its claim without a change.
    if (projectId == "project-recovering") return lease;
    return std::nullopt;
  };
  const auto scheduler = makeScheduler();
  scheduler->start();
  scheduler->catalog().synchronizeRepositories("org-1", {localRepository()});
  // By the catalog's own order the busy project would be first: it has a recent activity and an
  // authorized lane, and the other has neither.
  scheduler->catalog().synchronizeProjects(
      "org-1", {projectNamed("project-busy", "2026-02-01T00:00:00.000Z"),
                projectNamed("project-recovering")});
  deliver("project-busy", authorizedLane());
  settle(scheduler);

  ASSERT_GE(claimedProjects.size(), 2u);
  EXPECT_EQ(claimedProjects[0], "project-recovering");
  EXPECT_EQ(claimedProjects[1], "project-busy");
  // Once each, although the local integration itself dates from the first host.
  EXPECT_EQ(backend->count("integrate"), 1u);
  EXPECT_EQ(backend->count("completeMerge"), 1u);
  EXPECT_EQ(backend->count("fail"), 0u);
  EXPECT_TRUE(journal->pendingRecords(identity).empty());
  // The reservation of the source must be given back after both claims, or other source work would
  // stay locked out.
  EXPECT_TRUE(sourceWork->owners().empty());
  EXPECT_GE(capacityReleases, 2);
}

// A record that cannot be recovered must neither stop the pass for other projects nor let its own
// project be claimed as ordinary work.
TEST_F(MainChatSchedulerTest, ABadJournalRecordHoldsOnlyItsOwnProject) {
  FoundationPendingMainChatLocalIntegration bad;
  bad.organizationId = "org-1";
  bad.projectId = "project-bad";
  bad.laneId = "project";
  bad.generationId = "gen-1";
  bad.scopeRevision = 1;
  // Records are looked up by host, so it has to carry this host's id to be found at all.
  bad.hostId = identity.hostId();
  bad.authorizationId = "auth-1";
  bad.candidateReadyId = "ready-1";
  bad.checkpointId = "checkpoint-1";
  bad.candidateRevision = std::string(40, 'a');
  bad.candidateBaseRevision = std::string(40, 'b');
  bad.currentDefaultBranchRevision = std::string(40, 'b');
  bad.commitMessage = "Merge";
  bad.commitTimestampIso8601 = test::kMainChatCreated;
  bad.createdAtIso8601 = test::kMainChatCreated;
  bad.repositoryId = "repo-remote";
  // A record without its own context takes the catalog's, whose repository is not local.
  journal->write(FoundationMainChatLocalIntegrationStoreImpl::applicationSupportRoot(), bad);
  RivuRepository remote = localRepository();
  remote.id = "repo-remote";
  // The provider is what makes the recovery context invalid, since the journal covers integrations
  // into local repositories.
  remote.sourceControlProvider = "github";
  RivuFoundationProject badProject = projectNamed("project-bad");
  badProject.repositoryId = "repo-remote";

  backend->onClaim = [&](const std::string& projectId, std::optional<std::string>) {
    claimedProjects.push_back(projectId);
    return std::optional<RivuMainChatLaneLease>();
  };
  const auto scheduler = makeScheduler();
  scheduler->start();
  scheduler->catalog().synchronizeRepositories("org-1", {localRepository(), remote});
  scheduler->catalog().synchronizeProjects("org-1", {badProject, projectNamed("good")});
  deliver("good", authorizedLane());
  // The bad project also has an authorized lane, so it would be claimed in the ordinary way if its
  // record did not hold it back.
  deliver("project-bad", authorizedLane());
  settle(scheduler);
  // Starts a second round, to see whether the record is complained about again.
  scheduler->resumePendingWork();
  settle(scheduler);

  // "good" is claimed once in each round, and "project-bad" in neither.
  EXPECT_THAT(claimedProjects, ElementsAre("good", "good"));
  const std::vector<std::string> lines = logLines();
  // Two rounds but one line: the invalid record is reported once, not on each pass.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("recovery context is invalid") != std::string::npos;
                          }),
            1);
  EXPECT_TRUE(sourceWork->owners().empty());
}

// The claim succeeds on the backend, but its lease cannot be run here. It must go back with a
// reason instead of being kept until it lapses, and the reason sent to the backend differs from
// the text in the log.
TEST_F(MainChatSchedulerTest, AClaimThatCannotStartIsReleasedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(RivuMainChatLaneLease&)> change;
    std::string releaseReason;
    std::string logged;
  };
  const Case cases[] = {
      {"another repository", [](auto& l) { l.repositoryId = "repo-2"; },
       "The claimed Main Chat source no longer matches the project catalog on this Mac.",
       "The claimed Main Chat source does not match its project."},
      {"another folder", [](auto& l) { l.pathInRepository = "apps/web"; },
       "The claimed Main Chat source no longer matches the project catalog on this Mac.",
       "The claimed Main Chat source does not match its project."},
      {"no client for the provider", [](auto& l) { l.agentBackend = "claude"; },
       "The selected coding provider is unavailable on this Mac.",
       "The selected coding provider is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before makeScheduler(), which copies the pointer; the log sink is cleared as well,
    // so calls and lines belong to this case.
    backend = std::make_shared<test::ScriptedMainChatBackend>();
    sink->clear();
    backend->onClaim = [&](const std::string& projectId, std::optional<std::string>) {
      // Starts from a lease that fits the project and lets the case change one field.
      RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1", projectId));
      c.change(lease);
      return std::optional(lease);
    };
    const auto scheduler = makeScheduler();
    scheduler->start();
    scheduler->catalog().synchronizeRepositories("org-1", {localRepository()});
    scheduler->catalog().synchronizeProjects("org-1", {projectNamed("p")});
    deliver("p", authorizedLane());
    settle(scheduler);
    // Exactly one release, so the project is not claimed over and over while its lane still asks
    // for work.
    EXPECT_THAT(backend->releaseReasons, ElementsAre(c.releaseReason));
    const std::vector<std::string> lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(c.logged) != std::string::npos;
    }));
    // Both the claim and the reservation have to be gone, or the next pass could not start.
    EXPECT_FALSE(scheduler->claiming());
    EXPECT_TRUE(sourceWork->owners().empty());
  }
}

// An ineligible host takes no new work but still clears up after a stop. The test fails the claim
// once and the release once, and follows each through its own delay.
TEST_F(MainChatSchedulerTest, AnIneligibleHostFinishesStopCleanupsAndRetriesATransientFailure) {
  eligible = false;
  int stopClaims = 0;
  backend->onClaim =
      [&](const std::string& projectId,
          std::optional<std::string> stopGeneration) -> std::optional<RivuMainChatLaneLease> {
    claimedProjects.push_back(projectId);
    // "unavailable" is a passing failure, so the claim is put off rather than dropped.
    if (++stopClaims == 1) throw test::mainChatRejection("unavailable");
    // A stop cleanup is claimed for a named generation, so the value is present here; an ordinary
    // claim would have none.
    RivuMainChatLaneLease lease = leaseOf(generationNamed(*stopGeneration, projectId));
    lease.stopCleanupSequence = 2;
    return lease;
  };
  int releases = 0;
  backend->onRelease = [&](int) {
    // Also a passing failure: the release has to be repeated, since the lease is still held.
    if (++releases == 1) throw test::mainChatRejection("deadline-exceeded");
  };
  const auto scheduler = makeScheduler();
  scheduler->start();
  scheduler->catalog().synchronizeRepositories("org-1", {localRepository()});
  scheduler->catalog().synchronizeProjects(
      "org-1", {projectNamed("working", "2026-02-01T00:00:00.000Z"), projectNamed("stopped")});
  // "working" has an authorized merge and the later activity, so just the missing eligibility
  // keeps it from being claimed.
  deliver("working", authorizedLane());
  deliver("stopped", stopLane(2));
  settle(scheduler);
  EXPECT_THAT(claimedProjects, ElementsAre("stopped"));  // nothing else on an ineligible host

  // The project waits 15 s before its stop cleanup is claimed again.
  clock.advance(std::chrono::seconds(14));
  scheduler->schedule();
  settle(scheduler);
  // One second short of the delay, even an explicit pass leaves the project alone.
  EXPECT_EQ(claimedProjects.size(), 1u);
  clock.advance(std::chrono::seconds(1));
  scheduler->schedule();
  // Waits until the first release has failed before the clock moves on; the 400 ms run from that
  // failure, so advancing sooner would miss the retry.
  ASSERT_TRUE(test::spinUntil([&] { return claimedProjects.size() == 2 && releases == 1; }));
  // The release is tried again 400 ms after its transient failure.
  clock.advance(std::chrono::milliseconds(400));
  settle(scheduler);
  EXPECT_EQ(releases, 2);
  // The reason is noted on each attempt, the failed one included, hence the same text twice.
  EXPECT_THAT(backend->releaseReasons,
              ElementsAre("The Mac finished an interrupted Stop. The source checkpoint remains "
                          "paused on this Mac.",
                          "The Mac finished an interrupted Stop. The source checkpoint remains "
                          "paused on this Mac."));
  EXPECT_TRUE(sourceWork->owners().empty());
}

// The reservation is shared by name with other source work. A refused pass must leave the lane's
// work in place and be woken by the release.
TEST_F(MainChatSchedulerTest, ARefusedReservationClaimsNothingUntilTheSourceIsReleased) {
  // "main-chat" held elsewhere: no pass claims anything.
  ASSERT_TRUE(sourceWork->tryReserve("main-chat"));
  backend->onClaim = [&](const std::string& projectId, std::optional<std::string>) {
    claimedProjects.push_back(projectId);
    return std::optional<RivuMainChatLaneLease>();
  };
  const auto scheduler = makeScheduler();
  scheduler->start();
  scheduler->catalog().synchronizeRepositories("org-1", {localRepository()});
  scheduler->catalog().synchronizeProjects("org-1", {projectNamed("p")});
  deliver("p", authorizedLane());
  settle(scheduler);
  // The lane does have work, so an empty list is due to the reservation.
  EXPECT_TRUE(claimedProjects.empty());
  // The release alone brings the pass back: nothing else may come to wake it.
  sourceWork->release("main-chat");
  settle(scheduler);
  EXPECT_THAT(claimedProjects, ElementsAre("p"));
  // The scheduler took the reservation for its own claim, and it gives it back when the claim
  // brings no lease.
  EXPECT_TRUE(sourceWork->owners().empty());
}

TEST_F(MainChatSchedulerTest, WithoutAnActiveChangeItsDrainStepsFinishAtOnceAndDisposalActsOnce) {
  const auto scheduler = makeScheduler();
  scheduler->start();
  scheduler->catalog().synchronizeRepositories("org-1", {localRepository()});
  scheduler->catalog().synchronizeProjects("org-1", {projectNamed("p")});
  // With no change running, the drain steps have nothing to wait for and must still complete, so a
  // shutdown can go through them without asking first.
  test::runTask(scheduler->checkpointActiveChange(false));
  test::runTask(scheduler->waitForActiveChangeToSettle());
  test::runTask(scheduler->releaseRecoverableChange());

  // Taken by the test itself, to show that disposal gives the reservation back without a claim
  // having run.
  ASSERT_TRUE(sourceWork->tryReserve("main-chat"));
  const Future<> disposing = scheduler->dispose();
  // A second call returns the future of the first, so callers that dispose at the same time wait
  // for one shutdown.
  EXPECT_EQ(scheduler->dispose(), disposing);
  test::runTask([](Future<> disposal) -> QCoro::Task<void> { co_await disposal; }(disposing));
  EXPECT_TRUE(sourceWork->owners().empty());
  // Disposing the scheduler also ends the catalog's lane listeners.
  EXPECT_EQ(scheduler->catalog().laneSubscriptionCount(), 0u);
  // Nothing reacts once disposed.
  scheduler->catalog().synchronizeProjects("org-1", {projectNamed("q")});
  EXPECT_EQ(scheduler->catalog().projectCount(), 0u);
}

}  // namespace main_chat_change_scheduler_test
}  // namespace trevix
