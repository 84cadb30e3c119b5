/*
 * Runs the foundation gateway against an embedded document server and reads its board, search,
 * host work and drafts back. Tests write through the gateway and drive each task to its result
 * with runTask. Two of them change stored documents directly on the server, to see how reads
 * report a bad card and how the repair rebuilds lost ones. The last test swaps in scripted
 * callables to follow the repair's paging loop call by call. The manual clock is moved where order
 * or creation times matter.
 */
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/document_write.h"
#include "backend/embedded/server/embedded_document_server.h"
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

// The board, search, host work and drafts of one project, read back through the gateway.
class FoundationBoardTest : public test::FoundationProjectTest {
 protected:
  // Keeps the order of the tickets, so callers can check sorting as well as content.
  std::vector<std::string> titles(const std::vector<RivuFoundationTicket>& tickets) {
    std::vector<std::string> found;
    for (const auto& ticket : tickets) found.push_back(ticket.ticket.title);
    return found;
  }
};

TEST_F(FoundationBoardTest, SectionsArePagedTwentyCardsAtATimeInBoardOrder) {
  // The number in the title follows the accept order: the first page of twenty holds 100 to 119,
  // and the second holds 120 to 124.
  for (int i = 0; i < 25; ++i) accept("Ticket " + std::to_string(100 + i), i);
  // A cursor of blanks counts as no cursor, so this reads from the start of the section.
  const RivuTicketBoardWindow first = runTask(foundation->loadTicketBoardPage(
      std::string("  "), organizationId, projectId, RivuTicketBoardSection::planned));
  ASSERT_EQ(first.changes.size(), 20u);
  EXPECT_FALSE(first.reachedEnd);
  EXPECT_EQ(first.changes.front().entry.ticket.title, "Ticket 100");
  EXPECT_EQ(first.changes.front().entry.ticket.status, RivuTicketStatus::planned);
  // The board order of the last card is the cursor for the next page, which begins after that
  // card.
  EXPECT_EQ(first.lastBoardOrder, first.changes.back().entry.boardOrder);
  // An order value also tells its section, so a cursor belongs to one section.
  EXPECT_EQ(RivuSurfaceProjectionValues::sectionForOrder(*first.lastBoardOrder),
            RivuTicketBoardSection::planned);

  const RivuTicketBoardWindow second = runTask(foundation->loadTicketBoardPage(
      first.lastBoardOrder, organizationId, projectId, RivuTicketBoardSection::planned));
  ASSERT_EQ(second.changes.size(), 5u);
  EXPECT_TRUE(second.reachedEnd);
  EXPECT_EQ(second.changes.back().entry.ticket.title, "Ticket 124");

  const RivuTicketBoardWindow empty = runTask(foundation->loadTicketBoardPage(
      std::nullopt, organizationId, projectId, RivuTicketBoardSection::review));
  EXPECT_TRUE(empty.changes.empty());
  EXPECT_TRUE(empty.reachedEnd);
  // An empty section has no last card and so gives no cursor; callers go by reachedEnd.
  EXPECT_EQ(empty.lastBoardOrder, std::nullopt);

  // Unknown ids are left out without an error, so the result can be shorter than the request and
  // can't be matched to it by index.
  const std::vector<RivuTicketBoardEntry> entries = runTask(foundation->readTicketBoardEntries(
      organizationId, projectId, {second.changes[0].ticketId, "no-such-ticket"}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ticket.title, "Ticket 120");
  // Ticket 120 was accepted with 20 and reads back as position 21.
  EXPECT_EQ(entries[0].ticket.position, 21);
}

TEST_F(FoundationBoardTest, ACardThatDoesNotDecodeFailsUnderTheReadsLabel) {
  const std::string ticketId = accept("Spoilt", 0).ticketId;
  const std::string projectPath =
      "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId;
  // Written straight to the server, past the gateway, because boardSequence as a string is a value
  // the gateway's reads must fail to decode.
  server->documents()->commitTrusted(
      {DocumentWrite{DocumentWrite::Kind::Update,
                     DocumentReference(projectPath + "/boardCards/" + ticketId),
                     SetMode::Overwrite,
                     {},
                     {{FieldPath(std::vector<std::string>{"boardSequence"}),
                       BackendValue(std::string("x"))}}}},
      {});
  // Takes any task type, since the two reads return different results. It gives the operation
  // named in the failure, or "complete" when none is raised.
  const auto failureOf = [](auto task) -> std::string {
    try {
      runTask(std::move(task));
    } catch (const RivuFoundationException& e) {
      return e.operation();
    }
    return "complete";
  };
  EXPECT_EQ(failureOf(foundation->loadTicketBoardPage(std::nullopt, organizationId, projectId,
                                                      RivuTicketBoardSection::planned)),
            "load-ticket-board-page");
  // The same spoilt card now fails under another label: the operation names the read that was
  // asked for, not the decoding step.
  EXPECT_EQ(failureOf(foundation->readTicketBoardEntries(organizationId, projectId, {ticketId})),
            "read-ticket-board-entries");
}

TEST_F(FoundationBoardTest, EveryExactTicketReadCountsOnceMissingTicketsToo) {
  const RivuTicketAcceptance ticket = accept("Counted", 0);
  ASSERT_TRUE(runTask(foundation->readTicket(organizationId, projectId, ticket.ticketId)));
  // A missing ticket is an empty result and not a failure, yet it costs a read and is counted
  // below.
  EXPECT_EQ(runTask(foundation->readTicket(organizationId, projectId, "no-such-ticket")),
            std::nullopt);
  // The meter is keyed by the path with its placeholders, not by real ids, so both reads land on
  // the same one.
  EXPECT_EQ(telemetry
                ->meterFor("exact-ticket",
                           "organizations/{organizationId}/projects/{projectId}/tickets/{ticketId}",
                           RivuReadSource::firestore)
                .onceReads,
            2);
}

TEST_F(FoundationBoardTest, TheEventLogKeepsTheLatest128ChangesInSequence) {
  const RivuTicketAcceptance ticket = accept("Edited often", 0);
  RivuTicket edited =
      runTask(foundation->readTicket(organizationId, projectId, ticket.ticketId))->ticket;
  // Accepting the ticket is change 1 and the 140 edits bring the sequence to 141. With 128 events
  // kept, the oldest is 141 - 128 + 1 = 14.
  for (int i = 0; i < 140; ++i) {
    edited.title = "Edit " + std::to_string(i);
    // The returned ticket replaces the local one, so each edit builds on the stored state left by
    // the one before. Each edit also has its own idempotency key, so that it counts as a new
    // change.
    edited = runTask(foundation->updateTicketDetails("edit-ticket-" + std::to_string(1'000'000 + i),
                                                     organizationId, edited));
  }
  const RivuTicketBoardEvents events =
      runTask(foundation->observeTicketBoardEvents(organizationId, projectId).first());
  ASSERT_EQ(events.events.size(), 128u);
  EXPECT_EQ(events.sequence(), 141);
  EXPECT_EQ(events.events.front().sequence, 14);
  EXPECT_EQ(events.events.back().ticketId, ticket.ticketId);
  EXPECT_FALSE(events.events.back().removed);
  const std::vector<RivuTicketBoardEntry> entries =
      runTask(foundation->readTicketBoardEntries(organizationId, projectId, {ticket.ticketId}));
  ASSERT_EQ(entries.size(), 1u);
  // The card carries the sequence of its latest event, so the card and the log agree on how far
  // the board has moved.
  EXPECT_EQ(entries[0].boardSequence, 141);
  EXPECT_EQ(entries[0].ticket.title, "Edit 139");
}

TEST_F(FoundationBoardTest, TicketsAreFoundByTheirWordsNewestFirstPageByPage) {
  accept("Fix the login page", 0);
  // One second between tickets gives them distinct update times, which newest-first order depends
  // on.
  clock.advance(std::chrono::seconds(1));
  accept("Login with passkeys", 1);
  clock.advance(std::chrono::seconds(1));
  accept("Pay by card in Straße", 2);

  const auto search = [&](std::string query, int limit = 20,
                          std::optional<std::string> afterTicketId = {},
                          std::optional<std::string> afterUpdated = {}) {
    return runTask(foundation->searchTickets({.organizationId = organizationId,
                                              .projectId = projectId,
                                              .query = std::move(query),
                                              .limit = limit,
                                              .afterTicketId = std::move(afterTicketId),
                                              .afterUpdatedAtIso8601 = std::move(afterUpdated)}));
  };
  // Case and punctuation don't matter: "LOGIN!" finds both spellings of the word.
  EXPECT_THAT(titles(search("LOGIN!").tickets),
              testing::ElementsAre("Login with passkeys", "Fix the login page"));
  // A query of several words lists a matching ticket once.
  EXPECT_THAT(titles(search("strasse straße").tickets),
              testing::ElementsAre("Pay by card in Straße"));
  // Any word matches: the code's number finds its ticket.
  EXPECT_THAT(titles(search("1").tickets), testing::ElementsAre("Fix the login page"));
  // A blank query lists all three tickets, unlike "!!!" below, which has characters but no word to
  // search for and fails.
  EXPECT_EQ(search("   ").tickets.size(), 3u);

  const RivuTicketSearchPage first = search("login", 1);
  EXPECT_TRUE(first.hasMore);
  // The cursor has two parts, the ticket id and its update time, and both go back with the same
  // query. The first page held the passkeys ticket, so the older one follows.
  const RivuTicketSearchPage next =
      search("login", 1, first.afterTicketId, first.afterUpdatedAtIso8601);
  EXPECT_THAT(titles(next.tickets), testing::ElementsAre("Fix the login page"));
  EXPECT_FALSE(next.hasMore);

  EXPECT_THAT(foundation->searchTickets(
                  {.organizationId = organizationId, .projectId = projectId, .query = "!!!"}),
              FailsWithCode<RivuFoundationException>(
                  "unknown", "The foundation operation failed unexpectedly."));
}

TEST_F(FoundationBoardTest, HostWorkFollowsQueuedTicketsUntilTheyLeave) {
  const RivuTicketAcceptance queued = accept("Build it", 0, RivuTicketLifecycle::queued);
  Stream<std::vector<RivuFoundationHostWork>> work =
      foundation->observeHostWork(organizationId, projectId);
  // Keeps every emission in turn. It is declared before the subscription because the listener
  // writes to it by reference.
  std::vector<std::vector<RivuFoundationHostWork>> seen;
  StreamSubscription subscription = work.listen(
      [&seen](const std::vector<RivuFoundationHostWork>& items) { seen.push_back(items); });
  // The stream may deliver an empty list first, so this waits for one with work in it.
  test::spinUntil([&] { return !seen.empty() && !seen.back().empty(); });
  ASSERT_EQ(seen.back().size(), 1u);
  EXPECT_EQ(seen.back()[0].ticket.ticket.id, queued.ticketId);
  EXPECT_EQ(seen.back()[0].run.phase, RivuRunPhase::waitingForHost);
  // The ticket and the work item must name the same run.
  EXPECT_EQ(seen.back()[0].ticket.currentRunId, seen.back()[0].run.id);

  runTask(foundation->archiveTicket({.idempotencyKey = "archive-ticket-000001",
                                     .organizationId = organizationId,
                                     .projectId = projectId,
                                     .ticketId = queued.ticketId}));
  // At least one list has arrived by now, so back() is valid without a check for empty.
  test::spinUntil([&] { return seen.back().empty(); });
  subscription.cancel();
}

TEST_F(FoundationBoardTest, DraftsAreWrittenOnceAndEditedOnlyAtTheirRevision) {
  const RivuTicketDraft first = draft("Proposed", "conversation-ticket:message-1");
  // The id follows from the key alone, which is how a second proposal for the same message finds
  // the first.
  EXPECT_EQ(first.id, RivuFoundationTickets::stableDraftId("conversation-ticket:message-1"));
  // The clock moves so that a rewritten draft would show another creation time.
  clock.advance(std::chrono::seconds(5));
  const RivuTicketDraft again = draft("Proposed again", "conversation-ticket:message-1");
  EXPECT_EQ(again.id, first.id);
  // The second title is ignored: the stored draft is returned and not overwritten.
  EXPECT_EQ(again.title, "Proposed");
  EXPECT_EQ(again.createdAtIso8601, first.createdAtIso8601);

  RivuTicketDraft edit = first;
  edit.title = "  Proposed, edited ";
  // The update raises the revision to 1 and trims the blanks around the title. The local edit
  // keeps its older revision, which the next call relies on.
  const RivuTicketDraft edited = runTask(foundation->updateTicketDraft(edit));
  EXPECT_EQ(edited.revision, 1);
  EXPECT_EQ(edited.title, "Proposed, edited");
  // Another writer moved the draft on: an edit of the older revision is refused.
  EXPECT_THAT(foundation->updateTicketDraft(edit),
              FailsWithCode<RivuFoundationException>(
                  "aborted", "The ticket draft changed before this update."));

  runTask(foundation->acceptTicketDraft({.draftId = first.id,
                                         .idempotencyKey = "accept-ticket-1000000",
                                         .initialState = RivuTicketLifecycle::planned,
                                         .organizationId = organizationId,
                                         .projectId = projectId}));
  // This edit has the current revision, so it is the accepted state that refuses it, with
  // failed-precondition and not aborted.
  EXPECT_THAT(foundation->updateTicketDraft(edited),
              FailsWithCode<RivuFoundationException>(
                  "failed-precondition", "This proposal was already accepted or dismissed."));
  // Discarding an accepted draft raises nothing and leaves it accepted. Callers must read the
  // returned status to learn what happened.
  EXPECT_EQ(runTask(foundation->discardTicketDraft(first.id, organizationId, projectId)),
            RivuPlanProposalStatus::accepted);
  const RivuTicketDraft other = draft("Not wanted");
  EXPECT_EQ(runTask(foundation->discardTicketDraft(other.id, organizationId, projectId)),
            RivuPlanProposalStatus::rejected);

  RivuTicketDraft foreign = other;
  // The draft was already rejected, yet the answer is permission-denied, so the creator is checked
  // before the status.
  foreign.createdByAccountId = "someone-else";
  EXPECT_THAT(foundation->updateTicketDraft(foreign),
              FailsWithCode<RivuFoundationException>(
                  "permission-denied", "Only the draft creator may update this draft."));
}

TEST_F(FoundationBoardTest, TheRepairRebuildsLostCardsAndHostWorkPageByPage) {
  std::vector<std::string> ids;
  // 29 planned tickets fill one page of twenty and part of a second, so the check below has to
  // follow the cursor once.
  for (int i = 0; i < 29; ++i)
    ids.push_back(accept("Ticket " + std::to_string(100 + i), i).ticketId);
  const RivuTicketAcceptance queued = accept("Queued", 29, RivuTicketLifecycle::queued);
  const std::string projectPath =
      "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId;
  // The read models drift away (as after a failed projection write).
  std::vector<DocumentWrite> losses;
  for (const std::string& id : ids) {
    losses.push_back(DocumentWrite{DocumentWrite::Kind::Delete,
                                   DocumentReference(projectPath + "/boardCards/" + id),
                                   SetMode::Overwrite,
                                   {},
                                   {}});
  }
  // The queued ticket loses its host work and not its card, so the repair has to rebuild both
  // kinds of read model.
  losses.push_back(DocumentWrite{DocumentWrite::Kind::Delete,
                                 DocumentReference(projectPath + "/hostWork/" + queued.ticketId),
                                 SetMode::Overwrite,
                                 {},
                                 {}});
  server->documents()->commitTrusted(losses, {});
  // Confirms that the cards are gone; otherwise the later check could pass on cards that were
  // never lost.
  ASSERT_TRUE(runTask(foundation->loadTicketBoardPage(std::nullopt, organizationId, projectId,
                                                      RivuTicketBoardSection::planned))
                  .changes.empty());

  // The blanks around the project id are trimmed, so the padded id still names this project.
  runTask(foundation->reconcileSurfaceProjections(" " + projectId + " "));
  const RivuTicketBoardWindow first = runTask(foundation->loadTicketBoardPage(
      std::nullopt, organizationId, projectId, RivuTicketBoardSection::planned));
  const RivuTicketBoardWindow second = runTask(foundation->loadTicketBoardPage(
      first.lastBoardOrder, organizationId, projectId, RivuTicketBoardSection::planned));
  std::vector<std::string> rebuilt;
  for (const auto* window : {&first, &second}) {
    for (const RivuTicketBoardChange& change : window->changes) rebuilt.push_back(change.ticketId);
  }
  // Compares whole lists in any order, so a missing card and a doubled one both fail.
  EXPECT_THAT(rebuilt, testing::UnorderedElementsAreArray(ids));
  EXPECT_TRUE(second.reachedEnd);
  // Asks the server itself, so a locally cached copy can't stand in for the rebuilt document.
  const DocumentSnapshot work = runTask(backend->documents().get(
      DocumentReference(projectPath + "/hostWork/" + queued.ticketId), Source::Server));
  EXPECT_TRUE(work.exists());
}

TEST_F(FoundationBoardTest, TheRepairLoopFollowsNewCursorsAndStopsOnARepeatedPage) {
  // Builds an unfinished answer whose cursor differs only in "after". The pointer is captured as
  // it is, which holds because the callers pass string literals.
  const auto page = [](const char* after) {
    return [after] {
      return Value{{"complete", false}, {"cursor", Value{{"stage", "a"}, {"after", after}}}};
    };
  };
  const auto done = [] { return Value{{"complete", true}}; };
  struct Case {
    const char* what;
    std::vector<std::function<Value()>> answers;
    std::size_t calls;
    const char* failure;  // null: completes
  };
  // Cursors x and then y are progress, and the third answer completes. When x comes back a second
  // time the loop stops after two calls instead of running on. An unfinished answer without a
  // cursor fails at once, while an answer that is no map ends the repair without a failure.
  const Case cases[] = {
      {"new pages until complete", {page("x"), page("y"), done}, 3, nullptr},
      {"a repeated page", {page("x"), page("x")}, 2, "Board projection repair repeated a page."},
      {"no cursor",
       {[] {
         return Value{{"complete", false}};
       }},
       1,
       "Board projection repair did not advance."},
      {"an answer that is no map", {[] { return Value::array(); }}, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The scripted client is shared by the cases, so earlier calls are cleared before the count is
    // checked.
    callables->calls.clear();
    callables->scriptSequence("refreshSurfaceProjections", c.answers);
    auto scripted = RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry);
    if (c.failure) {
      EXPECT_THAT(scripted->reconcileSurfaceProjections("p1"),
                  FailsWithCode<RivuFoundationException>("unknown", c.failure));
    } else {
      runTask(scripted->reconcileSurfaceProjections("p1"));
    }
    ASSERT_EQ(callables->calls.size(), c.calls);
    // The first call carries the project id alone, with no cursor.
    EXPECT_EQ(callables->calls[0].payload, (Value{{"projectId", "p1"}}));
    if (c.calls > 1) {
      // The cursor goes back exactly as the first answer gave it, with stage "a" and after "x".
      EXPECT_EQ(callables->calls[1].payload.at("cursor"), (Value{{"stage", "a"}, {"after", "x"}}));
    }
  }
}

}  // namespace
}  // namespace trevix
