// The workspace gateway's identities: screen conversation identifiers, the per-account state
// and how it follows the signed-in account, and how a project's organization is found.

#include "base/async/future.h"
#include "gateway/workspace/rivu_screen_conversation_ids.h"
#include "gateway/workspace/rivu_workspace_projects.h"
#include "support/error_matchers.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevix::test {
namespace {

using Projects = RivuWorkspaceProjects;

// Only the id, organization and name are set; the other fields keep their defaults. Linking or
// targeting such a record tells the gateway of a project the backend never created, so "p8" in
// "org-1" exists only in the gateway's own state.
RivuFoundationProject linked(const std::string& id, const std::string& organizationId) {
  RivuFoundationProject project;
  project.id = id;
  project.organizationId = organizationId;
  project.name = "Linked " + id;
  return project;
}

TEST(ScreenConversationIdentifiers, MapToTicketSketchBackendConversationAndFeedScope) {
  struct Case {
    std::string id;
    std::optional<std::string> ticket;
    std::optional<std::string> sketch;
    std::string transport;
    // In these cases the feed differs from the transport only for tickets: "ticket::p1::t1" talks
    // over "project" but reads the feed "ticket-t1". A sketch has both to itself, "sketch-s1".
    std::string feed;
  };
  // Outer blanks are dropped before a ticket form is split, so "  ticket::p1::t2 " still gives t2.
  // An empty last part or a fourth part gives no ticket at all, and both scopes then fall back to
  // "project". The same fallback catches the dashed forms, whose text is not searched for a
  // ticket.
  const std::vector<Case> cases = {
      {"ticket::p1::t1", "t1", std::nullopt, "project", "ticket-t1"},
      {"  ticket::p1::t2 ", "t2", std::nullopt, "project", "ticket-t2"},
      {"ticket::p1::", std::nullopt, std::nullopt, "project", "project"},
      {"ticket::p1::t1::x", std::nullopt, std::nullopt, "project", "project"},
      {"sketch::p1::s1", std::nullopt, "s1", "sketch-s1", "sketch-s1"},
      {"sketch::p1::", std::nullopt, std::nullopt, "project", "project"},
      {"sketches::p1::gallery", std::nullopt, std::nullopt, "sketches", "sketches"},
      {"sketches", std::nullopt, std::nullopt, "sketches", "sketches"},
      // Only the exact text is the gallery.
      {" sketches", std::nullopt, std::nullopt, "project", "project"},
      {"project-p1", std::nullopt, std::nullopt, "project", "project"},
      {"ticket-t9-worker", std::nullopt, std::nullopt, "project", "project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(RivuScreenConversationIds::ticketIdOf(c.id), c.ticket);
    EXPECT_EQ(RivuScreenConversationIds::sketchIdOf(c.id), c.sketch);
    EXPECT_EQ(RivuScreenConversationIds::transportConversationIdOf(c.id), c.transport);
    EXPECT_EQ(RivuScreenConversationIds::feedScopeOf(c.id), c.feed);
  }
}

class WorkspaceCoreTest : public WorkspaceGatewayTest {};

// The steps build on each other and their order matters: first no state, then one recorded ticket,
// then several known projects, and a target last, because a target would answer the lookups that
// must fail before it.
TEST_F(WorkspaceCoreTest,
       ConversationProjectsFollowTheFormsThenTheRecordedTicketsTargetAndKnownProjects) {
  // Forms that carry their project need no state.
  EXPECT_EQ(workspace->projectIdForConversation("project-p1"), "p1");
  EXPECT_EQ(workspace->projectIdForConversation(" ticket::p1::t1 "), "p1");
  EXPECT_EQ(workspace->projectIdForConversation("sketches::p2::gallery"), "p2");
  // The project part is filled in, yet without a ticket part the form does not count, so p1 is not
  // taken from it.
  EXPECT_THAT([&] { workspace->projectIdForConversation("ticket::p1::"); },
              ThrowsCode("invalid_state", "Conversation ticket::p1:: has no project identity."));

  // A role conversation of a ticket read through the gateway maps to the ticket's project.
  const std::string ticketId = accept("Checkout", 1).ticketId;
  // The read is what records the ticket's project, so it has to finish before the role
  // conversation is looked up.
  ASSERT_TRUE(runTask(workspace->readTicket(projectId, ticketId)));
  EXPECT_EQ(workspace->projectIdForConversation("ticket-" + ticketId + "-reviewer"), projectId);
  EXPECT_EQ(workspace->projectIdByTicketId().at(ticketId), projectId);

  // Unrecorded, a role conversation takes no project while nothing is targeted and several are
  // known; then the targeted project; a known project id names itself.
  workspace->acceptLinkedProject(linked("p8", organizationId));
  // A second linked project is needed here. With p8 alone, the single known project would own the
  // conversation and nothing would be thrown.
  workspace->acceptLinkedProject(linked("p9", organizationId));
  EXPECT_THAT(
      [&] { workspace->projectIdForConversation("ticket-t9-worker"); },
      ThrowsCode("invalid_state", "Conversation ticket-t9-worker has no project identity."));
  EXPECT_EQ(workspace->projectIdForConversation("p9"), "p9");
  // Ticket t9 was never read, so only the target can decide between the known projects. The role
  // at the end of the id makes no difference: worker and publisher both go to p8.
  workspace->targetProject(linked("p8", organizationId));
  EXPECT_EQ(workspace->projectIdForConversation("ticket-t9-worker"), "p8");
  EXPECT_EQ(workspace->projectIdForConversation("ticket-t9-publisher"), "p8");
}

TEST_F(WorkspaceCoreTest, TheSingleKnownProjectOwnsConversationsWithoutIdentity) {
  // Nothing has listened to the project list yet, so p8 is the only project the gateway knows,
  // although "Shop" exists on the backend.
  workspace->acceptLinkedProject(linked("p8", organizationId));
  EXPECT_EQ(workspace->projectIdForConversation("ticket-t9-manager"), "p8");
  EXPECT_EQ(workspace->projectIdForConversation("manager"), "p8");
}

TEST_F(WorkspaceCoreTest, AnotherAccountStartsWithEmptyStateAndNoTarget) {
  const std::string ticketId = accept("Checkout", 1).ticketId;
  // The first account leaves a recorded ticket, a target and a resolved organization behind, so
  // that each check after the switch has something that could leak through.
  ASSERT_TRUE(runTask(workspace->readTicket(projectId, ticketId)));
  workspace->targetProject(linked("p8", organizationId));
  EXPECT_EQ(runTask(workspace->organizationIdForProject("p8")), organizationId);
  const std::string alice = workspace->reconcileWorkspaceAccount();

  signInByCode("bob@example.com", "second");
  // Reconciling is the step that notices the new account. It comes before the reads below, which
  // must find the earlier account's state gone.
  EXPECT_NE(workspace->reconcileWorkspaceAccount(), alice);
  EXPECT_TRUE(workspace->projectIdByTicketId().empty());
  // The record serves only as a probe with the id the earlier account targeted; a match would mean
  // the target or the known projects had survived the switch.
  EXPECT_EQ(workspace->foundationProjectFor(workspace->workspaceProject(linked("p8", ""))),
            std::nullopt);
  EXPECT_THAT([&] { workspace->projectIdForConversation("ticket-" + ticketId + "-worker"); },
              ThrowsCode("invalid_state"));
  // Bob's default organization lists none of Alice's projects.
  Future<std::string> lookup = toFuture(workspace->organizationIdForProject(projectId));
  // The lookup must have started its wait before the clock moves; otherwise the time limit would
  // be counted from the later time and the advance would not reach it.
  flushEvents();
  advance(Projects::kProjectListWait);
  // This is an assertion that stops the test, so the result is not taken from a future that is
  // still pending.
  ASSERT_TRUE(spinUntil([&] { return lookup.isDone(); }));
  EXPECT_THAT([&] { lookup.result(); },
              ThrowsCode("invalid_state", "Project " + projectId + " is not available."));
}

TEST_F(WorkspaceCoreTest, AListedProjectResolvesToItsOrganizationAndAnUnlistedOneGivesUpAfter30s) {
  EXPECT_EQ(runTask(workspace->organizationIdForProject(projectId)), organizationId);

  Future<std::string> ghost = toFuture(workspace->organizationIdForProject("ghost"));
  flushEvents();
  // The clock stops one second short of the limit and is then moved by that last second, which
  // pins the limit from both sides: still waiting just before it, failed once it is reached.
  advance(Projects::kProjectListWait - std::chrono::seconds(1));
  // A timer that fired too early would deliver its failure here, before the check that the lookup
  // is still pending.
  flushEvents();
  EXPECT_FALSE(ghost.isDone());
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(spinUntil([&] { return ghost.isDone(); }));
  EXPECT_THAT([&] { ghost.result(); },
              ThrowsCode("invalid_state", "Project ghost is not available."));
}

TEST_F(WorkspaceCoreTest, OtherOrganizationsResolveOnlyOnceTargetedAndThePersonalOneIsTheDefault) {
  // An organization that sorts before the personal one, with a project of its own.
  storeTrusted("ostrel/v2/organizations/org-alpha", {{"name", "Alpha"}});
  storeTrusted("ostrel/v2/organizations/org-alpha/members/" + accountId(),
               {{"accountId", accountId()}, {"status", "active"}, {"role", "admin"}});
  // The project is created through the foundation gateway directly, so the workspace gateway is
  // not handed it and has no knowledge of alpha until it is targeted.
  const RivuFoundationProject alpha =
      runTask(foundation->createProject({.idempotencyKey = "create-project-alpha001",
                                         .organizationId = "org-alpha",
                                         .projectName = "Alpha app",
                                         .ticketPrefix = "ALP"}));

  EXPECT_EQ(runTask(workspace->defaultOrganizationId()), organizationId);
  EXPECT_EQ(runTask(workspace->primaryOrganizationId()), organizationId);
  const std::vector<RivuProject> listed =
      projectsOnce([](const std::vector<RivuProject>& list) { return !list.empty(); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, projectId);

  // Membership alone is not enough: the lookup watches the personal organization's list, where
  // alpha does not appear, and runs into the time limit.
  Future<std::string> unlisted = toFuture(workspace->organizationIdForProject(alpha.id));
  flushEvents();
  advance(Projects::kProjectListWait);
  ASSERT_TRUE(spinUntil([&] { return unlisted.isDone(); }));
  EXPECT_TRUE(unlisted.hasError());

  // The targeted record carries its organization, so the same lookup now succeeds without the
  // clock being moved.
  workspace->targetProject(alpha);
  EXPECT_EQ(runTask(workspace->organizationIdForProject(alpha.id)), "org-alpha");
  // The list now follows the targeted organization.
  const std::vector<RivuProject> targeted =
      projectsOnce([&alpha](const std::vector<RivuProject>& list) {
        // The stream may first deliver a list from before the switch, so the predicate waits for a
        // list holding alpha alone; one that still contained "Shop" would not do.
        return list.size() == 1 && list[0].id == alpha.id;
      });
  EXPECT_EQ(targeted.size(), 1u);
}

// An account in no organization waits for one without a bound of its own: disposing the gateway
// ends the wait and lets go of the organization list, which would otherwise keep the lower
// gateway and its backend alive.
TEST_F(WorkspaceCoreTest, DisposingEndsTheWaitForAFirstOrganization) {
  runTask(backend->authentication().signInWithCustomToken(
      server->auth()->createCustomToken("account-without-organizations")));
  // This test makes its own lower gateway, because the fixture's is also held by the fixture and
  // could not be seen to go away.
  std::shared_ptr<RivuFoundationGatewayImpl> lower =
      RivuFoundationGatewayImpl::create(backend, clock, telemetry);
  // The weak pointer is taken before the move below empties the shared one, and it observes the
  // gateway without prolonging its life.
  const std::weak_ptr<RivuFoundationGatewayImpl> lowerLeft = lower;
  std::shared_ptr<RivuFoundationWorkspaceGateway> lonely = makeWorkspace(std::move(lower));
  Future<std::string> primary = toFuture(lonely->primaryOrganizationId());
  Future<std::string> fallback = toFuture(lonely->defaultOrganizationId());
  flushEvents();
  // An hour is far beyond the limit on project lookups, which shows that these two waits do not
  // share it.
  advance(std::chrono::hours(1));
  EXPECT_FALSE(primary.isDone());
  EXPECT_FALSE(fallback.isDone());

  lonely->dispose();
  ASSERT_TRUE(spinUntil([&] { return primary.isDone() && fallback.isDone(); }));
  for (const Future<std::string>* wait : {&primary, &fallback}) {
    EXPECT_THAT([&] { wait->result(); },
                ThrowsCode("cancelled", "The workspace gateway was closed."));
  }
  // Both steps are needed before the check: the reset gives up the test's handle, and the flush
  // lets queued work release whatever references it still holds.
  lonely.reset();
  flushEvents();
  EXPECT_TRUE(lowerLeft.expired());
}

TEST_F(WorkspaceCoreTest, SignedOutLookupsFailUnauthenticated) {
  // The project asked for below resolves while its owner is signed in, so the failure comes from
  // the sign-out alone. It arrives without the clock being moved, unlike that of an unlisted
  // project.
  runTask(workspace->signOut());
  EXPECT_EQ(workspace->reconcileWorkspaceAccount(), "");
  EXPECT_THAT(
      workspace->organizationIdForProject(projectId),
      FailsWithCode("unauthenticated", "An authenticated Trevix Rivu account is required."));
}

TEST_F(WorkspaceCoreTest, LocalHooksAreCalledOnlyOnceInstalled) {
  // With no hook installed these calls do nothing, and they are not kept for later: the final list
  // holds one entry of each kind, from the second round.
  workspace->notifyConversationCleared("project-p1");
  workspace->notifyLocalRepositoryAttachmentChanged("o1", "r1");
  // Both hooks keep a reference to this local list, so they must not be called once the test body
  // has ended, which is before the fixture disposes the gateway.
  std::vector<std::string> calls;
  workspace->connectLocalConversationIngress(
      {.conversationCleared = [&calls](std::string id) { calls.push_back("cleared " + id); }});
  workspace->setLocalRepositoryAttachmentChanged(
      [&calls](std::string organization, std::string repository) {
        calls.push_back("attachment " + organization + "/" + repository);
      });
  workspace->notifyConversationCleared("project-p1");
  workspace->notifyLocalRepositoryAttachmentChanged("o1", "r1");
  EXPECT_EQ(calls, (std::vector<std::string>{"cleared project-p1", "attachment o1/r1"}));
}

TEST_F(WorkspaceCoreTest, TheResolverForNeighbouringFamiliesResolvesLikeTheGateway) {
  const RivuProjectOrganizationResolver resolve = workspace->projectOrganizationResolver();
  EXPECT_EQ(runTask(resolve(projectId)), organizationId);
  int resets = 0;
  workspace->addAccountStateReset([&resets] { ++resets; });
  signInByCode("bob@example.com", "second");
  // The first call sees the switch to Bob and runs the reset; the second finds the same account
  // and must not run it again, hence a count of 1.
  workspace->reconcileWorkspaceAccount();
  workspace->reconcileWorkspaceAccount();
  EXPECT_EQ(resets, 1);
}

}  // namespace
}  // namespace trevix::test
