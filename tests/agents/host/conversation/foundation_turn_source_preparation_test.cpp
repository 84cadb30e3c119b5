/*
 * Checks which folder a conversation turn works in: the lane of a ticket's run, the main lane, or
 * a routing folder when the source cannot be used. The fixture builds real git checkouts where the
 * storage expects lanes, and each turn gets its own preparation object. prepareTurnInternal() has
 * to be awaited first, because the readiness failure and the instructions read afterwards describe
 * its outcome. The closing test needs no checkout and covers how a lease's work tier becomes a
 * model.
 */
#include "agents/host/conversation/foundation_turn_source_preparation.h"

#include "agents/host/conversation/conversation_turn_fakes.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace trevix {
namespace turn_source_preparation_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class TurnSourcePreparationTest : public test::SourceFixture {
 public:
  // The lanes folder is derived from the storage's own descriptor, so the checkouts made by the
  // tests lie where the preparation looks for them.
  TurnSourcePreparationTest() {
    const RivuWorkspaceRootDescriptor workspace =
        await(storage->resolveWorkspaceDescriptor(identity, "org-1", "repo-1"));
    lanes = fs::path(workspace.repositoriesDirectory()) / "repo-1" / "lanes";
  }

  // The default path "app" matches the folder that lane() commits, and the organization, project
  // and message ids reappear in routingFolder(). Change them together.
  RivuProjectConversationTurnLease lease(std::string pathInRepository = "app") const {
    RivuProjectConversationTurnLease made;
    made.organizationId = "org-1";
    made.projectId = "project-1";
    made.repositoryId = "repo-1";
    made.pathInRepository = std::move(pathInRepository);
    made.conversationId = "main";
    made.messageId = "message-1";
    made.provider = "codex";
    made.workTier = "normal";
    made.reasoningLevel = "medium";
    made.hostId = identity.hostId();
    made.sessionId = identity.sessionId();
    return made;
  }

  // A lane checkout with one commit holding "app/README.md".
  fs::path lane(const fs::path& folder) {
    fs::create_directories(folder);
    test::git(folder, {"init", "--quiet", "--initial-branch=main"});
    test::writeFile(folder / "app" / "README.md", "hello\n");
    test::git(folder, {"add", "--all"});
    // The commit matters: a repository that is only initialized is treated as having no usable
    // source, as a case further down shows.
    test::git(folder, {"commit", "--quiet", "-m", "Initial commit"});
    // Canonical, because the tests compare paths as strings and a link somewhere above the
    // temporary folder would make equal folders look different.
    return fs::canonical(folder);
  }

  // Makes a new object for each turn, since the readiness failure is kept in the preparation and
  // one turn's result must not be read as another's.
  std::shared_ptr<FoundationTurnSourcePreparation> preparation(
      RivuProjectConversationTurnLease turnLease) {
    return std::make_shared<FoundationTurnSourcePreparation>(
        FoundationTurnSourcePreparation::Services{.repositoryAttachments = attachments,
                                                  .workspaceStorage = storage,
                                                  .orchestrator = orchestrator,
                                                  .runner = runner,
                                                  .foundation = foundation},
        identity, std::move(turnLease), "codex", RivuTicketWorkProfile{}, clock);
  }

  // Built from the host identity and the ids in lease(), ending in the message id, so this is the
  // folder of one message's turn.
  std::string routingFolder() const {
    return (fs::path(RivuManagedPathPolicy::resolveForLaunch(identity.hostId(),
                                                             identity.sessionId())
                         .hostRuntimeDirectory) /
            "chat-routing" / "org-1" / "project-1" / "message-1")
        .string();
  }

  // Stands before `orchestrator`, whose initializer is given this clock; members are initialized
  // in the order of their declaration.
  ManualClock clock;
  RivuHostLaunchIdentity identity{"host-1", "session-1", "proof-1"};
  std::shared_ptr<test::TurnFoundation> foundation = std::make_shared<test::TurnFoundation>();
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> storage =
      std::make_shared<RivuRepositoryWorkspaceStorageImpl>();
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*runner, clock,
                                                      RivuRepositoryIntegrationLock());
  fs::path lanes;
};

TEST_F(TurnSourcePreparationTest, ATicketTurnWorksInItsRunsLaneUnlessTheTicketIsCompleted) {
  // Both lanes exist in both rounds, so the ticket's lifecycle decides and not which folder
  // happens to be there.
  const fs::path main = lane(lanes / "main");
  const fs::path ticketLane = lane(lanes / "tickets" / "run-1");
  for (const auto lifecycle : {RivuTicketLifecycle::active, RivuTicketLifecycle::completed}) {
    auto ticketLease = lease();
    ticketLease.targetTicketId = "ticket-1";
    // The context's ticketId equals the lease's targetTicketId, and currentRunId "run-1" names the
    // folder lanes/tickets/run-1. An active ticket therefore gives lanes/tickets/run-1/app and a
    // completed one lanes/main/app.
    ticketLease.ticketContexts = {
        RivuProjectConversationTicketContext{.ticketId = "ticket-1",
                                             .lifecycle = lifecycle,
                                             .currentRunId = "run-1"}};
    auto prepared = preparation(ticketLease);
    const auto assignment = await(prepared->prepareTurnInternal());
    const fs::path expected =
        (lifecycle == RivuTicketLifecycle::completed ? main : ticketLane) / "app";
    EXPECT_EQ(assignment.projectDirectory, expected.string());
    EXPECT_FALSE(prepared->sourceReadinessFailure());
    EXPECT_EQ(prepared->sourceReadinessInstructions(), "");
  }
  // A Main Chat turn takes the main lane.
  EXPECT_EQ(await(preparation(lease())->prepareTurnInternal()).projectDirectory,
            (main / "app").string());
}

TEST_F(TurnSourcePreparationTest, MissingSourceIsRecordedAndTheTurnWorksInTheRoutingFolder) {
  struct Case {
    const char* name;
    std::function<void(TurnSourcePreparationTest&)> arrange;
    std::string pathInRepository;
    std::string repositoryId;
    std::string code;
    std::string message;
  };
  // Shared by the two cases that have a repository id but no usable lane; the case with an empty
  // id asks for a code folder in other words.
  const std::string unlinked =
      "This project needs a linked code folder. Choose its intended location to continue.";
  const Case cases[] = {
      {"no repository", [](auto&) {}, "app", "", "source_configuration_missing",
       "Choose or create the code folder for this project to continue source work."},
      {"no lanes and no known project", [](auto&) {}, "app", "repo-1",
       "source_configuration_missing", unlinked},
      {"an empty repository at the root falls back to recovery",
       [](TurnSourcePreparationTest& t) {
         // The lane folder exists and "." names its root, yet without a commit it does not count
         // as source.
         fs::create_directories(t.lanes / "main");
         test::git(t.lanes / "main", {"init", "--quiet"});
       },
       ".", "repo-1", "source_configuration_missing", unlinked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case arranged, so that each case starts without lanes.
    fs::remove_all(lanes);
    c.arrange(*this);
    auto turnLease = lease(c.pathInRepository);
    turnLease.repositoryId = c.repositoryId;
    auto prepared = preparation(turnLease);
    const auto assignment = await(prepared->prepareTurnInternal());
    EXPECT_EQ(assignment.projectDirectory, routingFolder());
    EXPECT_TRUE(fs::is_directory(routingFolder()));
    // Has to be an ASSERT, since the following lines dereference the failure.
    ASSERT_TRUE(prepared->sourceReadinessFailure());
    EXPECT_EQ(prepared->sourceReadinessFailure()->code(), c.code);
    EXPECT_EQ(prepared->sourceReadinessFailure()->message(), c.message);
    // The instructions repeat the failure's message word for word, so the agent is told the same
    // reason that was recorded.
    const std::string addendum = prepared->sourceReadinessInstructions();
    EXPECT_THAT(addendum, StartsWith("\nSource setup is pending: " + c.message +
                                     "\nConversation remains available in a read-only scratch"));
    EXPECT_THAT(addendum, HasSubstr("Choose code folder on the retained message"));
  }
}

TEST_F(TurnSourcePreparationTest, AnUnsafeRepositoryPathIsRefusedBeforeAnythingOutsideTheLaneIsRead) {
  const fs::path main = lane(lanes / "main");
  // Beyond the lane, a folder that each unsafe path could reach.
  const fs::path outside = temp.path() / "outside";
  // The .git folder makes outside/x look like a checkout, so a path that reached it could be taken
  // for usable source.
  fs::create_directories(outside / "x" / ".git");
  // The target of "a/../../x": from lanes/main, the path enters a, climbs to main and then to
  // lanes, and ends at lanes/x.
  fs::create_directories(lanes / "x");
  fs::create_directory_symlink(outside, main / "linked");
  // The paths cover a plain climb, a climb hidden behind a folder that does not exist, an absolute
  // path, and a link out of the lane used both as a parent and as the last part.
  for (const std::string path : {"..", "a/../../x", "/etc", "linked/x", "linked"}) {
    SCOPED_TRACE(path);
    auto prepared = preparation(lease(path));
    const auto assignment = await(prepared->prepareTurnInternal());
    EXPECT_EQ(assignment.projectDirectory, routingFolder());
    ASSERT_TRUE(prepared->sourceReadinessFailure());
    // A different code from the one for source that was never set up: the checkout is there, but
    // the path asked of it is refused.
    EXPECT_EQ(prepared->sourceReadinessFailure()->code(), "source_managed_checkout_unavailable");
    EXPECT_THAT(prepared->sourceReadinessInstructions(),
                HasSubstr("Explain the managed-checkout problem and that Retry recovers"));
  }
  // A link that stays inside the lane is followed.
  fs::create_directory_symlink(main / "app", main / "alias");
  // The result is the link's target main/app and not main/alias, so the directory handed to the
  // turn is already resolved.
  EXPECT_EQ(await(preparation(lease("alias"))->prepareTurnInternal()).projectDirectory,
            (main / "app").string());
}

TEST(TurnWorkAssignmentTest, AnUnknownModelRunsAsGivenAndTheOtherVendorsModelRunsBalanced) {
  ManualClock clock;
  // The services are left empty because conversationWorkAssignment() works here from the lease,
  // the provider and the profile alone.
  const auto assignmentFor = [&clock](std::string workTier) {
    RivuProjectConversationTurnLease lease;
    lease.workTier = std::move(workTier);
    lease.reasoningLevel = "high";
    FoundationTurnSourcePreparation preparation({}, RivuHostLaunchIdentity("h", "s", "p"), lease,
                                                "codex", RivuTicketWorkProfile{}, clock);
    return preparation.conversationWorkAssignment();
  };
  EXPECT_EQ(assignmentFor("house-model").model, "house-model");
  // A vendor model of neither kind that names the other vendor runs at the balanced stop.
  const auto balanced =
      TicketWorkCatalog::resolveAiModeStop("codex", RivuTicketWorkProfile{}, "balanced");
  // Compared with the catalog's own answer for the balanced stop instead of a literal name, so a
  // change of the catalog's models does not break the test.
  EXPECT_EQ(assignmentFor("claude-next").model, balanced.model);
  EXPECT_EQ(assignmentFor("claude-next").reasoning, balanced.reasoning);
}

}  // namespace turn_source_preparation_test
}  // namespace trevix
