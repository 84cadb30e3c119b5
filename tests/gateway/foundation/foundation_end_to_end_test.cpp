/*
 * Drives the gateway as an application would, taking tickets from draft through acceptance, queue,
 * reorder and archive, and checks the outcome both in the gateway's answers and board pages and in
 * the documents the embedded backend holds. A project is created before each test, and the helpers
 * build on its id and the organization's. Steps within a test depend on those before them, since
 * board order, ticket numbers and run ids carry over from call to call. Retries and a second
 * account show how repeated and foreign requests are answered.
 */
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "backend/api/query_snapshot.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// From the first sign-in to a ticket queued, moved and archived, through the application's
// gateway and the embedded backend's own callables and projections.
class FoundationEndToEndTest : public test::FoundationTest {
 protected:
  // The base fixture is set up before its gateway and account are used, and the organization id is
  // read before the project request that contains it.
  void SetUp() override {
    FoundationTest::SetUp();
    organizationId = personalOrganizationId();
    // The stray spaces and the lower-case prefix are deliberate: the project must come back as
    // "Web shop" with the prefix "SHOP", which then shows up in ticket codes such as SHOP-1.
    project = runTask(foundation->createProject({.idempotencyKey = "create-project-0000001",
                                                 .organizationId = organizationId,
                                                 .projectName = "  Web shop ",
                                                 .ticketPrefix = " shop"}));
  }

  // A draft proposed with `key`, accepted into `state`.
  RivuTicketAcceptance accepted(const std::string& title, const std::string& key,
                                RivuTicketLifecycle state) {
    // Proposing and accepting are two requests with a key each: `proposal-first-0001` for the
    // draft gives `accept-proposal-first-0001` for the acceptance. Calling the helper twice with
    // the same arguments therefore repeats both requests.
    const RivuTicketDraft draft =
        runTask(foundation->createTicketDraft({.title = title,
                                               .description = "Details of " + title,
                                               .organizationId = organizationId,
                                               .projectId = project.id,
                                               .idempotencyKey = key}));
    return runTask(foundation->acceptTicketDraft({.draftId = draft.id,
                                                  .idempotencyKey = "accept-" + key,
                                                  .initialState = state,
                                                  .organizationId = organizationId,
                                                  .projectId = project.id}));
  }

  // The titles of one board section in the order the page lists them, so a comparison with a
  // vector checks position as well as membership. It loads a single page, which is enough for the
  // three tickets used here.
  std::vector<std::string> section(RivuTicketBoardSection which) {
    const RivuTicketBoardWindow window =
        runTask(foundation->loadTicketBoardPage(std::nullopt, organizationId, project.id, which));
    std::vector<std::string> titles;
    for (const RivuTicketBoardChange& change : window.changes) {
      titles.push_back(change.entry.ticket.title);
    }
    return titles;
  }

  // Reads a document below the organization from the server, so the check does not rest on a local
  // cache. A missing document yields a snapshot whose exists() is false, which is how a deletion
  // is recognized.
  DocumentSnapshot stored(const std::string& relativePath) {
    return runTask(backend->documents().get(
        DocumentReference("ostrel/v2/organizations/" + organizationId + "/" + relativePath),
        Source::Server));
  }

  std::string organizationId;
  RivuFoundationProject project;
};

TEST_F(FoundationEndToEndTest, TheFirstSignInMakesAPersonalOrganizationWithAnActiveMembership) {
  // A collection group query looks in the `members` collections at any depth, which is why one
  // query finds both the membership below the organization and the one below its project.
  const QuerySnapshot memberships = runTask(backend->documents().get(
      Query::collectionGroup("members")
          .where("accountId", FilterOperator::Equal, BackendValue(accountId()))
          .where("status", FilterOperator::Equal, BackendValue("active")),
      Source::Server));
  std::vector<std::string> paths;
  for (const DocumentSnapshot& membership : memberships.documents()) {
    paths.push_back(membership.reference().path());
  }
  // The organization's membership, and the project's of its creator.
  EXPECT_THAT(paths, testing::UnorderedElementsAre(
                         "ostrel/v2/organizations/" + organizationId + "/members/" + accountId(),
                         "ostrel/v2/organizations/" + organizationId + "/projects/" + project.id +
                             "/members/" + accountId()));
  const DocumentSnapshot organization = runTask(backend->documents().get(
      DocumentReference("ostrel/v2/organizations/" + organizationId), Source::Server));
  ASSERT_TRUE(organization.exists());
  // The empty fallback makes a missing `kind` fail the comparison instead of the lookup.
  EXPECT_EQ(toValue(organization.data()).value("kind", ""), "personal");
}

TEST_F(FoundationEndToEndTest, ATicketGoesFromDraftToTheBoardToTheHostAndAway) {
  EXPECT_EQ(project.name, "Web shop");
  EXPECT_EQ(project.ticketPrefix, "SHOP");
  EXPECT_EQ(project.hostWorkVersion, 1);
  EXPECT_EQ(project.hostWorkReady, true);

  const RivuTicketAcceptance first =
      accepted("Fix login", "proposal-first-0001", RivuTicketLifecycle::planned);
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(section(RivuTicketBoardSection::planned), std::vector<std::string>{"Fix login"});
  const std::optional<RivuFoundationTicket> read =
      runTask(foundation->readTicket(organizationId, project.id, first.ticketId));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code, "SHOP-1");
  EXPECT_EQ(read->lifecycle, RivuTicketLifecycle::planned);

  // Queueing moves the ticket between sections and gives it a run, whose id is kept because the
  // host work and the cancelled run are checked against it below.
  const RivuTicketRunTransition queued =
      runTask(foundation->queueTicket({.idempotencyKey = "queue-first-000000001",
                                       .organizationId = organizationId,
                                       .projectId = project.id,
                                       .ticketId = first.ticketId,
                                       .startImmediately = false}));
  EXPECT_EQ(queued.state, RivuTicketLifecycle::queued);
  EXPECT_EQ(queued.attempt, 1);
  EXPECT_TRUE(section(RivuTicketBoardSection::planned).empty());
  EXPECT_EQ(section(RivuTicketBoardSection::queued), std::vector<std::string>{"Fix login"});

  // The host work document is named after the ticket, not the run. Its two halves must agree: the
  // ticket part points to the run just made, and the run part points back to the ticket.
  const DocumentSnapshot work = stored("projects/" + project.id + "/hostWork/" + first.ticketId);
  ASSERT_TRUE(work.exists());
  const Value entry = toValue(work.data());
  EXPECT_EQ(entry.at("version"), 1);
  EXPECT_EQ(entry.at("ticket").at("currentRunId"), queued.runId);
  EXPECT_EQ(entry.at("run").at("ticketId"), first.ticketId);
  EXPECT_EQ(entry.at("run").at("phase"), "waitingForHost");

  // Two more join the queue at its end; the last one is moved ahead of the second.
  const RivuTicketAcceptance second =
      accepted("Add cart", "proposal-second-001", RivuTicketLifecycle::queued);
  const RivuTicketAcceptance third =
      accepted("Pay by card", "proposal-third-0001", RivuTicketLifecycle::queued);
  // Numbering goes on across the project whatever state a ticket starts in, so the last of the two
  // accepted straight into the queue gets 3.
  EXPECT_EQ(third.number, 3);
  EXPECT_EQ(section(RivuTicketBoardSection::queued),
            (std::vector<std::string>{"Fix login", "Add cart", "Pay by card"}));
  // The target place is given by both neighbours, after the first ticket and before the second, so
  // the order 1, 2, 3 becomes 1, 3, 2.
  runTask(foundation->reorderTicket({.afterTicketId = first.ticketId,
                                     .beforeTicketId = second.ticketId,
                                     .idempotencyKey = "reorder-third-0000001",
                                     .organizationId = organizationId,
                                     .projectId = project.id,
                                     .ticketId = third.ticketId}));
  EXPECT_EQ(section(RivuTicketBoardSection::queued),
            (std::vector<std::string>{"Fix login", "Pay by card", "Add cart"}));

  // Archiving a queued ticket has three effects, checked in turn: it leaves the section while the
  // others keep their order, its host work document is deleted, and its run stays as a document
  // but turns to `cancelled`.
  runTask(foundation->archiveTicket({.idempotencyKey = "archive-first-0000001",
                                     .organizationId = organizationId,
                                     .projectId = project.id,
                                     .ticketId = first.ticketId}));
  EXPECT_EQ(section(RivuTicketBoardSection::queued),
            (std::vector<std::string>{"Pay by card", "Add cart"}));
  EXPECT_FALSE(stored("projects/" + project.id + "/hostWork/" + first.ticketId).exists());
  EXPECT_EQ(toValue(stored("runs/" + queued.runId).data()).at("state"), "cancelled");
}

TEST_F(FoundationEndToEndTest, ARepeatedRequestIsAnsweredOnceAndOutsidersAreRefused) {
  const RivuTicketAcceptance first =
      accepted("Fix login", "proposal-first-0001", RivuTicketLifecycle::planned);
  // The same acceptance again (a retry) yields the same ticket, not a second one.
  EXPECT_EQ(accepted("Fix login", "proposal-first-0001", RivuTicketLifecycle::planned), first);
  const RivuTicketRunTransition queued =
      runTask(foundation->queueTicket({.idempotencyKey = "queue-first-000000001",
                                       .organizationId = organizationId,
                                       .projectId = project.id,
                                       .ticketId = first.ticketId,
                                       .startImmediately = false}));
  // The same key with the same arguments must get the first answer back, although the ticket is no
  // longer planned.
  EXPECT_EQ(runTask(foundation->queueTicket({.idempotencyKey = "queue-first-000000001",
                                             .organizationId = organizationId,
                                             .projectId = project.id,
                                             .ticketId = first.ticketId,
                                             .startImmediately = false})),
            queued);
  // A new key makes this a new request rather than a retry, so it is judged by the present state:
  // the ticket is already queued, and the request is refused.
  EXPECT_THAT(foundation->queueTicket({.idempotencyKey = "queue-first-000000002",
                                       .organizationId = organizationId,
                                       .projectId = project.id,
                                       .ticketId = first.ticketId,
                                       .startImmediately = false}),
              FailsWithCode<RivuFoundationException>("failed-precondition"));

  // Another account is no member of this organization.
  runTask(auth->signOut());
  // The ids above still name the first account's organization, project and ticket, so it is the
  // caller that has changed and not the target.
  signInByCode("bob@example.com", "second");
  EXPECT_THAT(foundation->createProject({.idempotencyKey = "create-project-0000002",
                                         .organizationId = organizationId,
                                         .projectName = "Intruder",
                                         .ticketPrefix = "BAD"}),
              FailsWithCode<RivuFoundationException>("permission-denied"));
  EXPECT_THAT(foundation->archiveTicket({.idempotencyKey = "archive-first-0000001",
                                         .organizationId = organizationId,
                                         .projectId = project.id,
                                         .ticketId = first.ticketId}),
              FailsWithCode<RivuFoundationException>("permission-denied"));
}

}  // namespace
}  // namespace trevix
