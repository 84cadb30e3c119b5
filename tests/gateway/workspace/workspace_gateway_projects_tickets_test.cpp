// Projects, tickets and the ticket board through the workspace gateway on the embedded backend.

#include "backend/api/callable_error.h"
#include "base/async/future.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/workspace/rivu_workspace_projects.h"
#include "models/rivu_project_defaults.h"
#include "support/error_matchers.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevix::test {
namespace {

using ::testing::StartsWith;

// The two timestamps lie a day apart so that swapping them would show. The embedded project, the
// default branch and the recent activity stay unset; tests that need them add them.
RivuFoundationProject backendProject(const std::string& id, const std::string& name,
                                     const std::string& path) {
  RivuFoundationProject project;
  project.id = id;
  project.organizationId = "org-1";
  project.name = name;
  project.ticketPrefix = "APP";
  project.pathInRepository = path;
  project.createdAtIso8601 = "2026-01-02T03:04:05.000Z";
  project.updatedAtIso8601 = "2026-01-03T03:04:05.000Z";
  return project;
}

RivuRepository repositoryNamed(const std::string& name) {
  RivuRepository repository;
  repository.name = name;
  return repository;
}

class WorkspaceProjectsTest : public WorkspaceGatewayTest {};

TEST_F(WorkspaceProjectsTest, SourceLabelsJoinTheRepositoryNameAndThePathWithinIt) {
  struct Case {
    std::optional<std::string> repository;
    std::string path;
    std::string label;
  };
  // A path of "." or blanks stands for the repository itself and adds nothing, so "app" stays
  // "app", while "web" gives "app/web". The name is trimmed first, and an empty name counts as no
  // repository, which leaves the path alone without a leading slash.
  const std::vector<Case> cases = {
      {"app", ".", "app"},   {"app", "web", "app/web"}, {std::nullopt, "web", "web"},
      {" app ", " ", "app"}, {"", "web", "web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The optional keeps a missing repository apart from one whose name is empty; both cases must
    // come out as "web".
    const std::optional<RivuRepository> repository =
        c.repository ? std::optional(repositoryNamed(*c.repository)) : std::nullopt;
    EXPECT_EQ(RivuWorkspaceProjects::sourceLabelOf(backendProject("p1", "App", c.path), repository),
              c.label);
  }
}

TEST_F(WorkspaceProjectsTest, ABackendProjectWithoutTheOlderFieldsGetsTheWorkspaceDefaults) {
  const RivuProject project =
      workspace->workspaceProject(backendProject("p1", "App", "web"), repositoryNamed("app"));
  EXPECT_EQ(project.id, "p1");
  EXPECT_EQ(project.repoPath, "web");
  EXPECT_EQ(project.baseBranch, "main");
  EXPECT_EQ(project.branchPrefix, "trevix/tickets/");
  EXPECT_EQ(project.iconKey, "catalog:material:rivu_rounded");
  // The expected value comes from the same helper, so this fixes the seed, the id and name joined
  // as "p1-App", and not a particular colour.
  EXPECT_EQ(project.colorKey, RivuProjectDefaults::colorKey("p1-App"));
  EXPECT_EQ(project.subtitle, "app/web");
  EXPECT_EQ(project.ticketPrefix, "APP");
  EXPECT_EQ(project.activityState, RivuProjectActivityState::idle);
  EXPECT_EQ(project.notificationPreference, RivuNotificationPreference::perTicket);
  EXPECT_EQ(project.createdAtIso8601, "2026-01-02T03:04:05.000Z");

  // Without a default branch the result above was "main"; a branch on the backend record replaces
  // that default.
  RivuFoundationProject branched = backendProject("p1", "App", ".");
  branched.defaultBranch = "trunk";
  EXPECT_EQ(workspace->workspaceProject(branched, std::nullopt, "given").baseBranch, "trunk");
  // There is no repository here and the path is ".", so the label passed by the caller supplies
  // the subtitle.
  EXPECT_EQ(workspace->workspaceProject(branched, std::nullopt, "given").subtitle, "given");
}

TEST_F(WorkspaceProjectsTest, AnEmbeddedProjectKeepsItsFieldsButNeverAFinishedActivity) {
  RivuFoundationProject stored = backendProject("p1", "App", "web");
  stored.recentActivityAtIso8601 = "2026-02-01T00:00:00.000Z";
  // The embedded project disagrees with the backend record on purpose. The record wins for the id,
  // path and recent activity, and the subtitle is built anew from the repository and path; the
  // base branch and description survive from the embedded project.
  RivuProject older;
  older.id = "old-id";
  older.name = "App";
  older.repoPath = "elsewhere";
  older.baseBranch = "develop";
  older.description = "Kept";
  for (const RivuProjectActivityState state :
       {RivuProjectActivityState::complete, RivuProjectActivityState::failed,
        RivuProjectActivityState::working}) {
    // The state is set before the project is embedded again, so each pass maps its own state.
    older.activityState = state;
    stored.project = older;
    const RivuProject project = workspace->workspaceProject(stored, repositoryNamed("app"));
    EXPECT_EQ(project.id, "p1");
    EXPECT_EQ(project.repoPath, "web");
    EXPECT_EQ(project.subtitle, "app/web");
    EXPECT_EQ(project.baseBranch, "develop");
    EXPECT_EQ(project.description, "Kept");
    EXPECT_EQ(project.recentActivityAtIso8601, "2026-02-01T00:00:00.000Z");
    // Complete and failed both come back as idle, while working passes through unchanged.
    EXPECT_EQ(project.activityState, state == RivuProjectActivityState::working
                                         ? RivuProjectActivityState::working
                                         : RivuProjectActivityState::idle);
  }
}

TEST_F(WorkspaceProjectsTest, TheBackendProjectIsFoundByIdOrByAnUnambiguousShape) {
  // The two projects share their name, prefix and organization and differ only in the path, so
  // nothing but the path can tell them apart by shape.
  workspace->acceptLinkedProject(backendProject("p1", "App", "web"));
  workspace->acceptLinkedProject(backendProject("p2", "App", "api"));
  RivuProject wanted;
  // No known project has this id, which forces the comparison by shape. The blanks around the name
  // must not prevent a match.
  wanted.id = "screen-id";
  wanted.name = " App ";
  wanted.ticketPrefix = "APP";
  EXPECT_EQ(workspace->foundationProjectFor(wanted), std::nullopt);  // both match
  // With the path added only p2 still fits, so the shape is no longer ambiguous.
  wanted.repoPath = "api";
  ASSERT_TRUE(workspace->foundationProjectFor(wanted));
  EXPECT_EQ(workspace->foundationProjectFor(wanted)->id, "p2");
  // The id takes precedence over the shape: the path still says "api", which is p2's, but p1 is
  // returned.
  wanted.id = "p1";
  EXPECT_EQ(workspace->foundationProjectFor(wanted)->id, "p1");
}

TEST_F(WorkspaceProjectsTest, ProjectsAreListedSavedAndDeletedThroughTheirOrganization) {
  const std::vector<RivuProject> listed =
      projectsOnce([](const std::vector<RivuProject>& list) { return list.size() == 1; });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, projectId);
  EXPECT_EQ(listed[0].name, "Shop");
  EXPECT_EQ(listed[0].ticketPrefix, "SHOP");
  // No project was linked or targeted in this test; receiving the list is what made this one known
  // to the gateway, together with its organization.
  ASSERT_TRUE(workspace->foundationProjectFor(listed[0]));
  EXPECT_EQ(workspace->foundationProjectFor(listed[0])->organizationId, organizationId);

  RivuProject renamed = listed[0];
  renamed.name = "Shop front";
  EXPECT_EQ(runTask(workspace->updateProject(renamed)).name, "Shop front");
  // Each call listens afresh and may see the old name first, so the predicate waits for the new
  // one. The id must stay the same across the rename.
  EXPECT_EQ(projectsOnce([](const std::vector<RivuProject>& list) {
              return list.size() == 1 && list[0].name == "Shop front";
            })[0]
                .id,
            projectId);

  // One project's stream follows the list.
  std::vector<std::optional<RivuProject>> one;
  StreamSubscription following = workspace->observeProject(projectId).listen(
      [&one](const std::optional<RivuProject>& project) { one.push_back(project); });
  // The stream has to show the project before it is deleted; otherwise an empty first value could
  // pass for the deletion awaited below.
  ASSERT_TRUE(spinUntil([&] { return !one.empty() && one.back(); }));

  runTask(workspace->deleteProject(renamed));
  ASSERT_TRUE(spinUntil([&] { return !one.back(); }));
  // The listener writes into a local vector, so it is cancelled as soon as the deletion has been
  // seen.
  following.cancel();
  EXPECT_TRUE(
      projectsOnce([](const std::vector<RivuProject>& list) { return list.empty(); }).empty());
}

class WorkspaceTicketsTest : public WorkspaceGatewayTest {
 protected:
  // A missing ticket is recorded as a failure and replaced by an empty one, so the test goes on
  // without dereferencing an empty optional. Reading through the gateway also records the ticket's
  // project.
  RivuTicket read(const std::string& ticketId) {
    const std::optional<RivuTicket> ticket = runTask(workspace->readTicket(projectId, ticketId));
    EXPECT_TRUE(ticket);
    return ticket.value_or(RivuTicket{});
  }
};

TEST_F(WorkspaceTicketsTest, TicketsAreReadWithTheirBoardStatusAndCommanded) {
  const std::string first = accept("Checkout", 1).ticketId;
  const std::string second = accept("Basket", 2).ticketId;
  RivuTicket ticket = read(first);
  EXPECT_EQ(ticket.title, "Checkout");
  EXPECT_EQ(ticket.projectId, projectId);
  EXPECT_EQ(ticket.status, RivuTicketStatus::planned);
  EXPECT_EQ(runTask(workspace->readTicket(projectId, "no-such-ticket")), std::nullopt);
  // Only a ticket that was found is recorded; a miss must not tie an unknown id to the project
  // that was asked.
  EXPECT_FALSE(workspace->projectIdByTicketId().contains("no-such-ticket"));

  ticket.title = "Checkout flow";
  EXPECT_EQ(runTask(workspace->updateTicketDetails(ticket)).title, "Checkout flow");
  EXPECT_EQ(read(first).title, "Checkout flow");

  runTask(workspace->reorderTicket(
      {.beforeTicketId = first, .projectId = projectId, .ticketId = second}));
  // Only the order is compared, since the position values are up to the backend. The second ticket
  // was accepted later, so it comes first only if the reorder took effect.
  EXPECT_LT(read(second).position, read(first).position);

  // The ticket is read again so that the command gets its state after the edit and the reorder,
  // not the copy from the start of the test.
  runTask(workspace->queueTicket(read(first), std::nullopt, false));
  EXPECT_EQ(read(first).status, RivuTicketStatus::queued);

  runTask(workspace->deleteTicket(read(second)));
  // Two tickets were planned; one has been queued and the other deleted, so the section must now
  // be empty. Either command failing to take effect would leave an entry.
  const RivuTicketBoardWindow planned = runTask(workspace->loadTicketBoardSectionPage(
      std::nullopt, 20, projectId, RivuTicketBoardSection::planned));
  EXPECT_TRUE(planned.changes.empty());
}

TEST_F(WorkspaceTicketsTest, BoardReadsRecordTheProjectOfEveryTicketTheyReturn) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(accept("Ticket " + std::to_string(i), i).ticketId);
  // The page size of 20 is well above the three tickets, so a single page returns them all and
  // each id can be checked.
  const RivuTicketBoardWindow page = runTask(workspace->loadTicketBoardSectionPage(
      std::nullopt, 20, projectId, RivuTicketBoardSection::planned));
  ASSERT_EQ(page.changes.size(), 3u);
  for (const std::string& id : ids) EXPECT_EQ(workspace->projectIdByTicketId().at(id), projectId);
  // Two projects are known, so only the recorded ticket tells the project of its role chat.
  workspace->acceptLinkedProject(RivuFoundationProject{.id = "other", .organizationId = "o"});
  EXPECT_EQ(workspace->projectIdForConversation("ticket-" + ids[1] + "-manager"), projectId);

  // Of the two ids asked for, the unknown one is left out without an error or a blank entry, so
  // one entry remains.
  const std::vector<RivuTicketBoardEntry> entries =
      runTask(workspace->readTicketBoardEntries(projectId, {ids[2], "no-such-ticket"}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ticket.title, "Ticket 2");

  // The first delivery already holds the tickets accepted before anyone listened, one event each,
  // with the last accepted at the end.
  const RivuTicketBoardEvents events =
      runTask(workspace->observeTicketBoardEvents(projectId).first());
  EXPECT_EQ(events.events.size(), 3u);
  EXPECT_EQ(events.events.back().ticketId, ids[2]);
}

TEST_F(WorkspaceTicketsTest, CommandsCarryKeysOfTheirOperationTicketAndTime) {
  const std::string ticketId = accept("Checkout", 1).ticketId;
  // The ticket is read through the fixture's gateway, whose callables really answer; the scripted
  // one below is used only to send commands.
  RivuTicket ticket = read(ticketId);
  // The same organization lookups, with callables that record what they were sent.
  const std::shared_ptr<RivuFoundationWorkspaceGateway> scripted =
      makeWorkspace(RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry));
  // The scripted callables fail each command with "not-found", but they record the payload first,
  // so the key can be taken from the latest call. The command must have run before that call is
  // looked at.
  const auto keySent = [this](QCoro::Task<void> command) {
    EXPECT_THAT(std::move(command), FailsWithCode("not-found"));
    return callables->calls.back().payload.at("idempotencyKey").get<std::string>();
  };
  // The test clock moves only when advanced, so one reading serves for the keys of all the
  // commands up to the edits.
  const std::string now = std::to_string(clock.now().microsecondsSinceEpoch());

  EXPECT_EQ(keySent(scripted->queueTicket(ticket, std::nullopt, true)),
            "queue:" + ticketId + ":" + now);
  EXPECT_EQ(callables->calls.back().payload.at("startImmediately"), true);
  // A failed ticket goes through the same method, but its key starts with "retry" instead of
  // "queue", so the two cannot collide even at the same time.
  ticket.status = RivuTicketStatus::failed;
  EXPECT_EQ(keySent(scripted->queueTicket(ticket, std::nullopt, false)),
            "retry:" + ticketId + ":" + now);
  EXPECT_EQ(keySent(scripted->reorderTicket({.projectId = projectId, .ticketId = ticketId})),
            "reorder:" + ticketId + ":" + now);
  // This key has no time in it: deleting the same ticket again later sends the same key, whereas
  // queueing or reordering it later sends a new one.
  EXPECT_EQ(keySent(scripted->deleteTicket(ticket)), "archive-ticket:" + ticketId);

  const auto editKey = [&] {
    EXPECT_THAT(scripted->updateTicketDetails(ticket), FailsWithCode("not-found"));
    return callables->calls.back().payload.at("idempotencyKey").get<std::string>();
  };
  const std::string firstEdit = editKey();
  // One microsecond is the smallest step the clock reading can show. The ticket itself is
  // unchanged, so the time alone must make the second edit's key different.
  advance(std::chrono::microseconds(1));
  const std::string secondEdit = editKey();
  EXPECT_THAT(firstEdit, StartsWith("proposal-ticket-update-"));
  EXPECT_NE(firstEdit, secondEdit);
  // The fixture disposes only its own gateway at the end, so this extra one is closed here.
  scripted->dispose();
}

}  // namespace
}  // namespace trevix::test
