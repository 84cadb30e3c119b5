// One local integration from its lease to the next generation, on real git against the embedded
// backend's own Main Chat callables: the first host stops right after a journal state, and a
// restarted host's scheduler finishes the integration once, or acknowledges its rollback once when
// the backend rejected it.

#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/host/main_chat/foundation_main_chat_local_integration_store_impl.h"
#include "agents/turns/agent_preview_access.h"
#include "agents/turns/foundation_build_slot.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "main_chat_change_fixture.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace main_chat_end_to_end_test {

using test::runTask;

// The last segment has to match the lane's currentGenerationId, which SetUp seeds as gen-1, and
// the id passed to commitMainChatCandidate. A change to one of them needs the same change in the
// others.
const std::string kMainChatGeneration =
    "ostrel/v2/organizations/org-1/projects/project-1/mainChatLanes/project/generations/gen-1";

// One set of members serves both launches, so a restart is a second launch identity plus newly
// built collaborators over the same checkout, journal and backend. Whatever the second launch
// knows about the first has to come from those shared objects.
class MainChatEndToEndFixture : public test::HostGatewayTest, protected test::SourceEnvironment {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    // The returned revision is where main starts. It goes into the authorization as the current
    // default branch revision, and the rollback scenario compares main with it afterwards.
    initialRevision = attachedCheckout(*attachments, "org-1", "repo-1");
    checkout = SourceEnvironment::temp / "checkout";

    context = test::mainChatContext("project-1");
    // The repositoryId is the repo-1 attached above, which ties the seeded project to the real
    // checkout.
    seed("ostrel/v2/organizations/org-1/projects/project-1",
         Value{{"name", "Project"}, {"repositoryId", "repo-1"}, {"pathInRepository", "."}});
    // The lane and its generation carry the same scopeRevision, 2, and the lane names gen-1 as
    // current. Keep the two documents in step when changing either.
    seed("ostrel/v2/organizations/org-1/projects/project-1/mainChatLanes/project",
         Value{{"currentGenerationId", "gen-1"},
               {"status", "queued"},
               {"scopeRevision", 2},
               {"mergeAuthorizationState", "authorized"},
               {"updatedAtIso8601", clock.now().toIso8601()}});
    // The agentBackend equals the name given to the fake client below, the one agent client the
    // scheduler receives.
    seed(kMainChatGeneration, Value{{"conversationId", "project"},
                                    {"scopeRevision", 2},
                                    {"sourceMessageIds", Value::array()},
                                    {"agentBackend", "codex"},
                                    {"mergePolicy", "automatic"},
                                    {"status", "queued"}});
  }

  // Each call builds a new service bound to the given launch, over the shared attachments, storage
  // and orchestrator. Nothing held inside one service object therefore carries over to the next
  // call or launch.
  std::shared_ptr<FoundationMainChatRepositoryService> repositoryService(
      const RivuHostLaunchIdentity& launch) {
    return std::make_shared<FoundationMainChatRepositoryService>(
        FoundationMainChatRepositoryService::Services{.repositoryAttachments = attachments,
                                                      .workspaceStorage = workspaceStorage,
                                                      .orchestrator = orchestrator,
                                                      .tipGateway = nullptr,
                                                      .runner = runner,
                                                      .mintToken = {}},
        launch, clock);
  }

  // The first launch claims the generation, checkpoints a change on its lane and is authorized
  // to integrate it here.
  RivuMainChatLaneLease authorizedLease(const RivuHostLaunchIdentity& launch) {
    // The dereference relies on the seeded lane being claimable, so SetUp must leave gen-1 queued
    // and current.
    RivuMainChatLaneLease lease =
        *runTask(conversations->claimMainChatChange(launch, "org-1", "project-1"));
    const FoundationPreparedMainChatChange prepared =
        runTask(repositoryService(launch)->prepare(context, lease));
    // This makes a real commit in the prepared workspace. Its id, commit and base are what the
    // authorization below refers to.
    const RivuMainChatCheckpoint checkpoint =
        test::commitMainChatCandidate(*orchestrator, prepared, launch, "gen-1");
    // Recording comes before the generation is read back. In the other order, seeding the earlier
    // copy would overwrite the checkpoint that the backend had just stored.
    const RivuMainChatGeneration recorded =
        runTask(conversations->recordMainChatCheckpoint(checkpoint, launch, lease));

    // The authorization is written straight into the stored document by read, change and write
    // back, so the fields the backend has already put there survive.
    Value generation = stored(kMainChatGeneration);
    // The authorization is pinned to this one checkpoint and to main as it stands now. A
    // checkpoint recorded later does not alter it, which is what the rollback scenario builds on.
    generation["localIntegrationAuthorization"] =
        Value{{"authorizationId", "local-1"},
              {"candidateReadyId", "ready-1"},
              {"checkpointId", checkpoint.id},
              {"candidateRevision", checkpoint.commitSha},
              {"candidateBaseRevision", checkpoint.baseCommitSha},
              {"currentDefaultBranchRevision", initialRevision},
              {"commitMessage", "Rename the parser"},
              {"commitTimestampIso8601", clock.now().toIso8601()}};
    seed(kMainChatGeneration, generation);
    // The lease was claimed before the checkpoint and the authorization existed, so both are
    // copied into it by hand. The authorization is parsed from the same value that was seeded, so
    // lease and document agree.
    lease.generation.latestCheckpoint = recorded.latestCheckpoint;
    lease.localIntegrationAuthorization = RivuMainChatLocalIntegrationAuthorization::fromMap(
        generation["localIntegrationAuthorization"]);
    return lease;
  }

  // The first launch runs the authorized integration and stops at `state`: before writing it
  // ("authorized") or right after writing it.
  void stopFirstLaunchAt(const RivuHostLaunchIdentity& launch, const RivuMainChatLaneLease& lease,
                         const std::string& state) {
    // The wrapper is built around the real journal, so what the first launch wrote before its stop
    // is what pendingRecords and the new scheduler find later.
    auto crashing = std::make_shared<test::CrashingMainChatJournal>(journal, nullptr);
    if (state == "authorized") {
      // For "authorized" the stop comes at the following write: the run gets as far as recording
      // "integratedLocally" and halts before it does. The journal then still holds the earlier
      // record.
      crashing->stopBeforeWriting = "integratedLocally";
    } else {
      // For "integratedLocally" and "rolledBackLocally" the record itself is written, and the run
      // halts before its next step.
      crashing->stopAfterWriting = state;
    }
    // The change is run directly with the prepared lease instead of through a scheduler, so the
    // lease edited by authorizedLease is the one used.
    const auto stopped = std::make_shared<FoundationActiveMainChatChange>(
        FoundationActiveMainChatChange::Collaborators{
            .client = client,
            .context = context,
            .conversations = conversations,
            .identity = launch,
            .lease = lease,
            .journal = crashing,
            .runtimePublisher = {},
            .preview = preview,
            .repositories = repositoryService(launch),
            .orchestrator = orchestrator,
            .buildSlot = buildSlot,
            .log = log,
            .clock = &clock,
        });
    // runTask drives a task while start() gives a future, so a small coroutine awaits it. The
    // future is passed as a parameter because parameters are kept in the coroutine's own frame,
    // unlike lambda captures.
    runTask([](Future<> execution) -> QCoro::Task<void> { co_await execution; }(stopped->start()));
  }

  // The restarted host's scheduler over the same disk, serving this project until `done`.
  void finishWithNewScheduler(const RivuHostLaunchIdentity& launch,
                              const std::shared_ptr<FoundationSourceWorkCoordinator>& sourceWork,
                              const std::function<bool()>& done) {
    // The scheduler receives the plain journal, not the crashing wrapper, so its writes go
    // through. The identity is captured by value, which leaves the provider independent of the
    // caller's variable.
    const auto scheduler = std::make_shared<FoundationMainChatChangeScheduler>(
        FoundationMainChatChangeScheduler::Collaborators{
            .conversations = conversations,
            .repositoryAttachments = attachments,
            .workspaceStorage = workspaceStorage,
            .preview = preview,
            .agentClients = {client},
            .sourceWork = sourceWork,
            .journal = journal,
            .orchestrator = orchestrator,
            .runner = runner,
            .mintToken = {},
            .buildSlot = buildSlot,
            .identityProvider = [launch] { return std::optional(launch); },
            .eligibility = [] { return true; },
            .capacityReleased = {},
            .runtimePublisher = {},
            .log = log,
            .clock = &clock,
        });
    scheduler->start();
    scheduler->catalog().synchronizeRepositories("org-1", {context.repository});
    scheduler->catalog().synchronizeProjects("org-1", {context.project});
    // Waiting for done() alone could end too early: a call may already be counted while the change
    // is still handling its answer. Requiring that no change is active lets it finish before
    // disposal. A timeout prints the log and, being an EXPECT, still reaches dispose().
    EXPECT_TRUE(test::spinUntil([&] { return done() && !scheduler->activeChange(); },
                                std::chrono::seconds(60)))
        << ::testing::PrintToString(sink->lines());
    scheduler->dispose();
  }

  // Asks git for main on every call, so the answer reflects the checkout itself and not a revision
  // remembered by the orchestrator.
  std::string defaultBranchRevision() const { return test::git(checkout, {"rev-parse", "main"}); }

  // The count spans both launches, because they share the gateway that records the calls. A total
  // of 1 at the end therefore proves that the restarted host did not repeat what the first had
  // done.
  std::size_t calls(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        recorded->calls.begin(), recorded->calls.end(),
        [&](const test::ScriptedCallables::Call& call) { return call.name == name; }));
  }

  // Takes the backend's services and replaces just the functions with the recorder, so callables
  // pass through what calls() counts while the other services stay the backend's own.
  std::shared_ptr<RivuProjectConversationGatewayImpl> makeConversations() {
    Backend::Services services = backend->services();
    services.functions = recorded;
    return std::make_shared<RivuProjectConversationGatewayImpl>(
        std::make_shared<Backend>(std::move(services)),
        std::make_shared<RivuProjectConversationRegistries>(clock));
  }

  std::filesystem::path checkout;
  std::string initialRevision;
  FoundationMainChatContext context;
  // Members are initialised in declaration order and some read earlier ones: the log takes the
  // sink, and the journal takes the log. Keep that order when adding or moving members.
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*runner, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage =
      std::make_shared<RivuRepositoryWorkspaceStorageImpl>();
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink, Duration::zero());
  // The journal gets a raw pointer to the log, so the log must be declared before it and outlive
  // it.
  std::shared_ptr<const FoundationMainChatLocalIntegrationStore> journal =
      std::make_shared<FoundationMainChatLocalIntegrationStoreImpl>(log.get());
  std::shared_ptr<FoundationBuildSlot> buildSlot =
      std::make_shared<FoundationBuildSlot>(clock, SourceEnvironment::temp / "build");
  std::shared_ptr<AgentPreviewAccess> preview = std::make_shared<NoAgentPreviewAccess>();
  std::shared_ptr<test::FakeAgentClient> client =
      std::make_shared<test::FakeAgentClient>("codex", clock);
  // This initialiser runs during construction, before SetUp, so it may use just what the base
  // classes have already built.
  std::shared_ptr<RivuProjectConversationGatewayImpl> conversations = makeConversations();
};

// The parameter is the journal state handed to stopFirstLaunchAt.
class MainChatEndToEndTest : public MainChatEndToEndFixture,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(MainChatEndToEndTest, ARestartedHostFinishesAStoppedLocalIntegrationOnce) {
  // The first launch integrates and stops at the journal state under test.
  const RivuHostLaunchIdentity first = registeredLaunch();
  stopFirstLaunchAt(first, authorizedLease(first), GetParam());
  // Neither outcome has reached the backend yet, so the calls counted at the end come from the
  // restarted host.
  EXPECT_EQ(calls("integrateMainChatMerge"), 0u);
  EXPECT_EQ(calls("failMainChatChange"), 0u);
  // The rest depends on this one pending record, hence an ASSERT.
  ASSERT_EQ(journal->pendingRecords(first).size(), 1u);

  // The host restarts; its scheduler finds the journal and finishes the generation.
  const RivuHostLaunchIdentity second = registeredLaunch();
  // Both launches must belong to the same host. Otherwise this would be another host taking over,
  // not a restart.
  ASSERT_EQ(second.hostId(), first.hostId());
  auto sourceWork = std::make_shared<FoundationSourceWorkCoordinator>();
  finishWithNewScheduler(second, sourceWork, [&] { return calls("completeMainChatMerge") == 1; });

  EXPECT_EQ(calls("integrateMainChatMerge"), 1u);
  EXPECT_EQ(calls("completeMainChatMerge"), 1u);
  EXPECT_EQ(calls("failMainChatChange"), 0u);
  EXPECT_TRUE(journal->pendingRecords(second).empty());
  EXPECT_EQ(stored(kMainChatGeneration)["status"], "completed");
  // Completing the merge also moves the lane on: its current generation is no longer gen-1.
  EXPECT_NE(stored("ostrel/v2/organizations/org-1/projects/project-1/mainChatLanes/project")
                ["currentGenerationId"],
            "gen-1");
  // The finished change must leave no owner behind in the source work coordinator.
  EXPECT_TRUE(sourceWork->owners().empty());
}

// "rolledBackLocally" is not listed because reaching it takes a rejection by the backend, which
// the rollback scenario below sets up.
INSTANTIATE_TEST_SUITE_P(JournalStates, MainChatEndToEndTest,
                         ::testing::Values("authorized", "integratedLocally"));

using MainChatRollbackEndToEndTest = MainChatEndToEndFixture;

TEST_F(MainChatRollbackEndToEndTest, ARestartedHostAcknowledgesAStoppedRollbackOnce) {
  // After the authorization, the lane checkpoints a later change: the backend no longer
  // integrates the authorized checkpoint, and says so definitively.
  const RivuHostLaunchIdentity first = registeredLaunch();
  const RivuMainChatLaneLease lease = authorizedLease(first);
  // The different file content yields a second, newer candidate on the same lane. The lease is
  // const and keeps naming the first checkpoint, so authorization and latest checkpoint now
  // disagree.
  const RivuMainChatCheckpoint later = test::commitMainChatCandidate(
      *orchestrator, runTask(repositoryService(first)->prepare(context, lease)), first, "gen-1",
      "peppers\n");
  runTask(conversations->recordMainChatCheckpoint(later, first, lease));

  // The first launch integrates, is rejected, rolls the default branch back and stops right
  // after journalling the rollback, before the backend hears of it.
  stopFirstLaunchAt(first, lease, "rolledBackLocally");
  EXPECT_EQ(calls("integrateMainChatMerge"), 1u);
  EXPECT_EQ(calls("rollbackMainChatLocalIntegration"), 0u);
  EXPECT_EQ(defaultBranchRevision(), initialRevision);
  const std::vector<FoundationPendingMainChatLocalIntegration> pending =
      journal->pendingRecords(first);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.front().state, "rolledBackLocally");
  // The record keeps the integrated revision even after the rollback. That it differs from the
  // initial one shows that main really had moved, so the unchanged main above is the result of a
  // rollback and not of an integration that never ran.
  ASSERT_TRUE(pending.front().integratedRevision.has_value());
  EXPECT_NE(*pending.front().integratedRevision, initialRevision);

  // The restarted host's scheduler acknowledges the rollback and integrates nothing again.
  const RivuHostLaunchIdentity second = registeredLaunch();
  auto sourceWork = std::make_shared<FoundationSourceWorkCoordinator>();
  // An empty journal is the end condition here, since completeMainChatMerge is never called on
  // this path.
  finishWithNewScheduler(second, sourceWork,
                         [&] { return journal->pendingRecords(second).empty(); });

  EXPECT_EQ(calls("rollbackMainChatLocalIntegration"), 1u);
  // Still 1 from the first launch: the rejected integration is not sent again.
  EXPECT_EQ(calls("integrateMainChatMerge"), 1u);
  EXPECT_EQ(calls("completeMainChatMerge"), 0u);
  EXPECT_EQ(calls("failMainChatChange"), 0u);
  EXPECT_EQ(defaultBranchRevision(), initialRevision);
  EXPECT_TRUE(journal->pendingRecords(second).empty());
  Value generation = stored(kMainChatGeneration);
  // A rolled back change ends in review, not as failed, and the generation names the authorization
  // that was undone, the local-1 set by authorizedLease.
  EXPECT_EQ(generation["status"], "review");
  EXPECT_EQ(generation["rolledBackLocalIntegrationAuthorizationId"], "local-1");
  EXPECT_TRUE(sourceWork->owners().empty());
}

}  // namespace main_chat_end_to_end_test
}  // namespace trevix
