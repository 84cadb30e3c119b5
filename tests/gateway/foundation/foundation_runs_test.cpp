/*
 * Tests how runs are decoded from stored documents, changed by commands and reported back on the
 * run, the ticket card and the project drawer. Two tests call the decoders directly on
 * hand-written values. The fixture tests go through the gateway to an embedded server: they accept
 * a ticket, take the run id from it, send commands and then read the documents back. States that
 * the tests do not reach by command, such as a working or completed run, are merged straight into
 * the stored run. A scripted gateway supplies malformed answers that the tests need to see
 * rejected.
 */
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/document_write.h"
#include "backend/api/field_path.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_read_meter.h"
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

// Runs, their history and the commands on them, against the embedded backend.
class FoundationRunsTest : public test::FoundationProjectTest {
 protected:
  // Builds the idempotency key from the serial, so serial 0 sends "queue-ticket-1000000" and
  // serial 2 sends "queue-ticket-1000002". Give each new queueing within a test its own serial.
  RivuTicketRunTransition queue(const std::string& ticketId, int serial) {
    return runTask(foundation->queueTicket(
        {.idempotencyKey = "queue-ticket-" + std::to_string(1'000'000 + serial),
         .organizationId = organizationId,
         .projectId = projectId,
         .ticketId = ticketId,
         .startImmediately = false}));
  }

  // The serial decides whether this is a new command or a repeat: the same serial yields the same
  // key, which the pause test uses on purpose to replay a command. The prefix differs from the one
  // in queue, so both helpers can use serial 0 in one test.
  RivuTicketRunControlTransition control(RivuRunControlAction action, const std::string& ticketId,
                                         const std::string& runId, int serial) {
    return runTask(foundation->controlTicketRun(
        {.action = action,
         .idempotencyKey = "control-run-" + std::to_string(1'000'000 + serial),
         .organizationId = organizationId,
         .projectId = projectId,
         .runId = runId,
         .ticketId = ticketId}));
  }

  // Gives an empty string when the ticket has no current run. The ticket itself must exist,
  // because the read result is dereferenced without a check.
  std::string currentRun(const std::string& ticketId) {
    return runTask(foundation->readTicket(organizationId, projectId, ticketId))
        ->currentRunId.value_or("");
  }

  // Only for runs that exist, since the optional is dereferenced unchecked; a test for a missing
  // run has to call readRun itself. Each call is also a metered read, which matters to the test
  // that checks the read count.
  RivuRun run(const std::string& runId) {
    return *runTask(foundation->readRun(organizationId, runId));
  }

  // What the account's project drawer shows of the project's activity.
  std::string drawerActivity() {
    // Reads the row from the embedded server's store instead of through the gateway, so the result
    // is what the server holds. The row must exist because its data is dereferenced; a row without
    // an activityState yields an empty string.
    const StoredDocument row = server->documents()->readTrusted(
        "ostrel/v2/accounts/" + accountId() + "/projectDrawer/" + projectId);
    return toValue(*row.data).value("activityState", std::string());
  }

  // Asks for a single ticket and takes the first entry, so at(0) throws if the board returns
  // nothing for that id.
  RivuTicketBoardEntry card(const std::string& ticketId) {
    return runTask(foundation->readTicketBoardEntries(organizationId, projectId, {ticketId})).at(0);
  }
};

// Pins the fallbacks for sparse run documents. Without a usable phase, the state decides: active
// and queued become queued, and the other states here, or none, become waitingForHost. A missing
// ticketId falls back to the run's own id.
TEST(RivuRunDocumentTest, StoredRunsDecodeWithPhaseTicketAndCheckpointsFilledIn) {
  const Value checkpoint{{"id", "c1"},         {"sequence", 1},      {"branch", "b"},
                         {"commitSha", "abc"}, {"message", "first"}, {"paths", Value::array()}};
  // A copy that differs only in its id, so the test can tell which of the two checkpoints was
  // kept.
  Value second = checkpoint;
  second["id"] = "c2";
  struct Case {
    const char* what;
    Value stored;
    RivuRunPhase phase;
    const char* ticketId;
    std::vector<std::string> checkpoints;
  };
  // A phase in the document beats the state: active with phase working decodes as working, while
  // an empty phase counts as absent, so paused with "" gives waitingForHost. A lone
  // latestCheckpoint becomes a list of one, but once a checkpoints list exists it is used as it
  // stands: latest c2 beside a list holding c1 yields just c1.
  const Case cases[] = {
      {"active without a phase",
       {{"state", "active"}, {"ticketId", "t1"}},
       RivuRunPhase::queued,
       "t1",
       {}},
      {"queued without a phase", {{"state", "queued"}}, RivuRunPhase::queued, "r1", {}},
      {"another state", {{"state", "review"}}, RivuRunPhase::waitingForHost, "r1", {}},
      {"a stored phase",
       {{"state", "active"}, {"phase", "working"}},
       RivuRunPhase::working,
       "r1",
       {}},
      {"an empty phase",
       {{"state", "paused"}, {"phase", ""}},
       RivuRunPhase::waitingForHost,
       "r1",
       {}},
      {"a lone latest checkpoint",
       {{"latestCheckpoint", checkpoint}},
       RivuRunPhase::waitingForHost,
       "r1",
       {"c1"}},
      {"checkpoints beside the latest",
       {{"latestCheckpoint", second}, {"checkpoints", Value::array({checkpoint})}},
       RivuRunPhase::waitingForHost,
       "r1",
       {"c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RivuRun run = RivuFoundationRuns::decodeRunDocument("r1", c.stored, "o1");
    EXPECT_EQ(run.id, "r1");
    // The organization comes from the argument, as none of the stored values carries one. Absent
    // project and requester fields decode to empty strings rather than failing.
    EXPECT_EQ(run.organizationId, "o1");
    EXPECT_EQ(run.projectId, "");
    EXPECT_EQ(run.phase, c.phase);
    EXPECT_EQ(run.ticketId, c.ticketId);
    EXPECT_EQ(run.requestedByAccountId, "");
    std::vector<std::string> ids;
    for (const RivuRunCheckpoint& kept : run.checkpoints) ids.push_back(kept.id);
    EXPECT_EQ(ids, c.checkpoints);
  }
}

// A terminal record is built from two sources: the outcome from the terminal value, and the title
// and times from the ticket wherever the terminal value has none of its own.
TEST(RivuBoardCardTest, TerminalRecordsReadTheOutcomeOfAFinishedTicket) {
  const Value card{{"title", "Ship it"},
                   {"number", 4},
                   {"createdAtIso8601", "2026-03-01T10:00:00.000Z"},
                   {"updatedAtIso8601", "2026-03-02T10:00:00.000Z"}};
  const RivuFoundationTicket ticket = RivuFoundationTicket::fromMap("t4", card, "o1", "p1");
  struct Case {
    const char* what;
    Value terminal;
    std::int64_t confidence;
    RivuReviewDecision decision;
    const char* archiveStatus;
    // Empty means that no usage summary may exist at all, which is different from a summary whose
    // duration is zero.
    std::optional<std::int64_t> workingMillis;
  };
  // Only a true succeeded flag gives confidence 100 and approve; a missing flag is treated like a
  // failure, with 0 and needsHuman. The archive status follows the outcome unless one is stored,
  // so a failed ticket with "archived" keeps "archived" instead of "error".
  const Case cases[] = {
      {"succeeded", {{"succeeded", true}}, 100, RivuReviewDecision::approve, "complete", {}},
      {"no outcome", Value::object(), 0, RivuReviewDecision::needsHuman, "error", {}},
      {"failed with a stored status",
       {{"succeeded", false}, {"archiveStatus", "archived"}},
       0,
       RivuReviewDecision::needsHuman,
       "archived",
       {}},
      {"only a working duration",
       {{"workingDurationMillis", 9000}},
       0,
       RivuReviewDecision::needsHuman,
       "error",
       9000},
      {"a usage summary",
       {{"succeeded", true}, {"usageSummary", Value{{"totalTokens", 12}, {"turnCount", 2}}}},
       100,
       RivuReviewDecision::approve,
       "complete",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RivuReviewItem item = RivuBoardCard::terminalRecordFrom(c.terminal, "p1", ticket);
    // With no stored id, the record's id is derived from the ticket id, here t4, so decoding the
    // same ticket again gives the same id.
    EXPECT_EQ(item.id, "foundation-ticket-terminal-t4");
    EXPECT_EQ(item.ticketId, "t4");
    EXPECT_EQ(item.title, "Ship it");
    EXPECT_EQ(item.confidence, c.confidence);
    EXPECT_EQ(item.decision, c.decision);
    EXPECT_EQ(item.archiveStatus, c.archiveStatus);
    // The creation time is taken from the ticket's creation and the acceptance time from its last
    // update, as the terminal values in these cases hold neither.
    EXPECT_EQ(item.createdAtIso8601, "2026-03-01T10:00:00.000Z");
    EXPECT_EQ(item.acceptedAtIso8601, "2026-03-02T10:00:00.000Z");
    EXPECT_EQ(item.projectId, "p1");
    EXPECT_TRUE(item.immutable);
    EXPECT_EQ(item.screenshotStatus, RivuScreenshotStatus::notApplicable);
    // Must be an ASSERT, since the next check dereferences the summary. A bare
    // workingDurationMillis of 9000 is enough to create one, and a usageSummary without a duration
    // reports 0.
    ASSERT_EQ(item.usageSummary != nullptr, c.workingMillis.has_value());
    if (c.workingMillis) {
      EXPECT_EQ(item.usageSummary->workingDurationMillis, *c.workingMillis);
    }
  }
  // Fields present in the terminal value win over the derived ones: the id is "terminal-9" instead
  // of the one built from t4, and the April creation time replaces the ticket's March one.
  const RivuReviewItem stored =
      RivuBoardCard::terminalRecordFrom(Value{{"id", "terminal-9"},
                                              {"summary", "Done"},
                                              {"changeBullets", Value::array({"one", 2, "three"})},
                                              {"mergeCommit", "abc123"},
                                              {"failureRivu", "none"},
                                              {"createdAtIso8601", "2026-04-01T00:00:00.000Z"}},
                                        "p1", ticket);
  EXPECT_EQ(stored.id, "terminal-9");
  EXPECT_EQ(stored.summary, "Done");
  // The number 2 among the bullets is dropped without failing the record, and the order of the
  // remaining strings is kept.
  EXPECT_THAT(stored.changeBullets, testing::ElementsAre("one", "three"));
  EXPECT_EQ(stored.mergeCommit, "abc123");
  // The failure code is read from the stored key failureRivu, so the two names have to be kept
  // apart when either side is changed.
  EXPECT_EQ(stored.failureCode, "none");
  EXPECT_EQ(stored.createdAtIso8601, "2026-04-01T00:00:00.000Z");
}

TEST_F(FoundationRunsTest, ARunIsObservedOnlyInTheStatesTheServerConfirmed) {
  const RivuTicketAcceptance ticket = accept("Build it", 0, RivuTicketLifecycle::queued);
  const std::string runId = currentRun(ticket.ticketId);
  const RivuRun stored = run(runId);
  EXPECT_EQ(stored.ticketId, ticket.ticketId);
  EXPECT_EQ(stored.projectId, projectId);
  // Accepting a ticket directly into the queued lifecycle already creates a run, and that run
  // starts out waiting for a host.
  EXPECT_EQ(stored.phase, RivuRunPhase::waitingForHost);
  EXPECT_EQ(runTask(foundation->readRun(organizationId, "no-such-run")), std::nullopt);
  // Each read counts, the missing run's too.
  EXPECT_EQ(telemetry
                ->meterFor("read-run", "organizations/{organizationId}/runs/{runId}",
                           RivuReadSource::firestore)
                .onceReads,
            2);

  // Declared before the subscription so that it outlives it: the listener holds a reference to
  // this vector and appends to it until cancelled.
  std::vector<std::optional<RivuRun>> seen;
  StreamSubscription subscription =
      foundation->observeRun(organizationId, runId)
          .listen([&seen](const std::optional<RivuRun>& value) { seen.push_back(value); });
  // Waits for the first value before the forged write, so the listener is already active when that
  // write is tried and a leaked optimistic state would be recorded.
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty(); }));
  ASSERT_TRUE(seen.back().has_value());
  EXPECT_EQ(seen.back()->phase, RivuRunPhase::waitingForHost);

  // A client's own write to a run is refused by the rules; its optimistic state never shows.
  const FieldUpdates forged{{FieldPath({"phase"}), BackendValue("completed")}};
  EXPECT_THAT(backend->documents().update(DocumentReference(runPath(runId)), forged),
              FailsWithCode<BackendError>("permission-denied"));
  control(RivuRunControlAction::pause, ticket.ticketId, runId, 0);
  // The wait checks that the last value holds a run before looking at its phase, because the
  // stream can also deliver an empty optional.
  ASSERT_TRUE(
      test::spinUntil([&] { return seen.back() && seen.back()->phase == RivuRunPhase::paused; }));
  // Goes through the whole record rather than the last value, as a completed phase that showed
  // briefly and was rolled back would otherwise go unnoticed.
  for (const auto& value : seen) {
    ASSERT_TRUE(value.has_value());
    EXPECT_NE(value->phase, RivuRunPhase::completed);
  }
  subscription.cancel();
}

// One lookup accepts a ticket code, a bare number or a document id. The two tickets get numbers 1
// and 2 in the order they are accepted, which the expected titles rely on.
TEST_F(FoundationRunsTest, TicketsResolveByCodeNumberOrId) {
  const RivuTicketAcceptance first = accept("First", 0);
  const RivuTicketAcceptance second = accept("Second", 1);
  // Turns a lookup without a match into the word "nothing", so found and missing tickets can be
  // compared in the same way.
  const auto resolved = [&](const std::string& identifier) -> std::string {
    const std::optional<RivuFoundationTicket> found =
        runTask(foundation->resolveTicket(identifier, organizationId, projectId));
    return found ? found->ticket.title : "nothing";
  };
  // Surrounding spaces and letter case do not matter, so " shop-2 " finds the ticket with code
  // SHOP-2. Further down, a signed "+1" is read as the number 1.
  EXPECT_EQ(resolved(" shop-2 "), "Second");
  EXPECT_EQ(resolved("SHOP-1"), "First");
  EXPECT_EQ(resolved("2"), "Second");
  EXPECT_EQ(resolved("+1"), "First");
  EXPECT_EQ(resolved(first.ticketId), "First");
  // A well-formed code without a ticket and a text that fits no ticket both give an empty result.
  // A blank identifier is different: it fails with an error.
  EXPECT_EQ(resolved("SHOP-9"), "nothing");
  EXPECT_EQ(resolved("ABC7"), "nothing");
  EXPECT_THAT(foundation->resolveTicket("  ", organizationId, projectId),
              FailsWithCode<RivuFoundationException>("unknown"));

  // Two tickets under one number (as after a faulty import) name no single ticket.
  storeTrusted(
      "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId + "/tickets/imported",
      Value{{"id", "imported"}, {"title", "Imported"}, {"number", second.number}});
  // The number 2 now belongs to both Second and the imported ticket, so the lookup has to fail
  // instead of picking one of them.
  EXPECT_THAT(foundation->resolveTicket("2", organizationId, projectId),
              FailsWithCode<RivuFoundationException>(
                  "data-loss", "More than one ticket matches this identifier."));
}

TEST_F(FoundationRunsTest, RunHistoryPagesATicketsRunsNewestFirst) {
  const RivuTicketAcceptance ticket = accept("Try again", 0);
  std::vector<std::string> runIds;
  // Each round queues the ticket, notes the new run and cancels it again, leaving three finished
  // runs on one ticket. The clock moves ten seconds per round so that their creation times differ
  // and newest first has one clear answer.
  for (int attempt = 0; attempt < 3; ++attempt) {
    clock.advance(std::chrono::seconds(10));
    const RivuTicketRunTransition queued = queue(ticket.ticketId, attempt);
    runIds.push_back(queued.runId);
    control(RivuRunControlAction::removeFromQueue, ticket.ticketId, queued.runId, attempt);
  }
  // Both cursor parts default to empty, which asks for the first page; a later page needs both.
  const auto page = [&](int limit, std::optional<std::string> before = {},
                        std::optional<std::string> beforeRunId = {}) {
    return runTask(foundation->readTicketRunHistory({.organizationId = organizationId,
                                                     .projectId = projectId,
                                                     .ticketId = ticket.ticketId,
                                                     .limit = limit,
                                                     .beforeCreatedAtIso8601 = std::move(before),
                                                     .beforeRunId = std::move(beforeRunId)}));
  };
  // Three runs with a limit of 2 give the third and second run and leave one over, so hasMore is
  // true. The returned cursor names the last run on the page, not the first of the next one.
  const RivuTicketRunPage first = page(2);
  ASSERT_EQ(first.runs.size(), 2u);
  EXPECT_EQ(first.runs[0].id, runIds[2]);
  EXPECT_EQ(first.runs[1].id, runIds[1]);
  EXPECT_EQ(first.runs[1].phase, RivuRunPhase::cancelled);
  EXPECT_TRUE(first.hasMore);
  EXPECT_EQ(first.beforeRunId, runIds[1]);
  EXPECT_EQ(first.beforeCreatedAtIso8601, first.runs[1].createdAtIso8601);

  // The cursor is exclusive: passing the second run's time and id returns only the first run,
  // without repeating the second, and hasMore turns false.
  const RivuTicketRunPage rest = page(2, first.beforeCreatedAtIso8601, first.beforeRunId);
  ASSERT_EQ(rest.runs.size(), 1u);
  EXPECT_EQ(rest.runs[0].id, runIds[0]);
  EXPECT_FALSE(rest.hasMore);
  // A limit of 0 is raised to one run instead of giving an empty page or an error.
  EXPECT_EQ(page(0).runs.size(), 1u);

  // A run id without its creation time is refused, as is a time that cannot be parsed; neither
  // falls back to the first page.
  EXPECT_THAT(foundation->readTicketRunHistory({.organizationId = organizationId,
                                                .projectId = projectId,
                                                .ticketId = ticket.ticketId,
                                                .beforeRunId = runIds[0]}),
              FailsWithCode<RivuFoundationException>(
                  "unknown", "Both run history cursor fields are required."));
  EXPECT_THAT(
      foundation->readTicketRunHistory({.organizationId = organizationId,
                                        .projectId = projectId,
                                        .ticketId = ticket.ticketId,
                                        .beforeCreatedAtIso8601 = "yesterday",
                                        .beforeRunId = runIds[0]}),
      FailsWithCode<RivuFoundationException>("unknown", "The run cursor timestamp is invalid."));
}

// Follows one run from queued through paused and resumed to cancelled, checking after the steps
// that the run, the board card and the drawer agree.
TEST_F(FoundationRunsTest, RunControlPausesResumesAndTakesAWaitingRunOutOfTheQueue) {
  const RivuTicketAcceptance ticket = accept("Controlled", 0, RivuTicketLifecycle::queued);
  const std::string runId = currentRun(ticket.ticketId);
  EXPECT_EQ(drawerActivity(), "queued");
  const RivuTicketRunControlTransition paused =
      control(RivuRunControlAction::pause, ticket.ticketId, runId, 0);
  EXPECT_EQ(drawerActivity(), "blocked");
  EXPECT_EQ(paused,
            (RivuTicketRunControlTransition{ticket.ticketId, runId, RivuRunControlAction::pause}));
  EXPECT_EQ(run(runId).phase, RivuRunPhase::paused);
  // Pausing alters the run and the drawer's activity but leaves the ticket's status at queued, so
  // the card alone does not tell that the work is paused.
  EXPECT_EQ(card(ticket.ticketId).ticket.status, RivuTicketStatus::queued);
  // The same key answers the same, even though the run has moved on since.
  control(RivuRunControlAction::resume, ticket.ticketId, runId, 1);
  EXPECT_EQ(run(runId).phase, RivuRunPhase::queued);
  EXPECT_EQ(control(RivuRunControlAction::pause, ticket.ticketId, runId, 0), paused);
  // Had the repeated pause been carried out again, the run would be paused here; the replay
  // returns the earlier answer without touching the run.
  EXPECT_EQ(run(runId).phase, RivuRunPhase::queued);

  EXPECT_EQ(drawerActivity(), "queued");

  // Serial 2 is new after 0 and 1, so this counts as a fresh command and not as a replay.
  control(RivuRunControlAction::removeFromQueue, ticket.ticketId, runId, 2);
  EXPECT_EQ(run(runId).phase, RivuRunPhase::cancelled);
  EXPECT_EQ(drawerActivity(), "idle");
  const RivuTicketBoardEntry planned = card(ticket.ticketId);
  EXPECT_EQ(planned.ticket.status, RivuTicketStatus::planned);
  // The cancelled run still exists, but the ticket lets go of it and returns to planned, in its
  // status as well as in the section encoded by its board order.
  EXPECT_EQ(planned.currentRunId, std::nullopt);
  EXPECT_EQ(RivuSurfaceProjectionValues::sectionForOrder(planned.boardOrder),
            RivuTicketBoardSection::planned);
  // The work entry offered to hosts must be gone too, or a cancelled run could still be picked up.
  // Source::Server asks for the server's state instead of a locally cached copy.
  EXPECT_FALSE(
      runTask(backend->documents().get(
                  DocumentReference("ostrel/v2/organizations/" + organizationId + "/projects/" +
                                    projectId + "/hostWork/" + ticket.ticketId),
                  Source::Server))
          .exists());
  // Uses a key that the helper has not sent in this test (serials 0 to 2 end at 1000002), so the
  // refusal comes from the run being cancelled and not from a stored answer.
  EXPECT_THAT(foundation->controlTicketRun({.action = RivuRunControlAction::resume,
                                            .idempotencyKey = "control-run-1000003",
                                            .organizationId = organizationId,
                                            .projectId = projectId,
                                            .runId = runId,
                                            .ticketId = ticket.ticketId}),
              FailsWithCode<RivuFoundationException>("failed-precondition"));
}

TEST_F(FoundationRunsTest, AMergeIsAuthorizedForTheCurrentCandidateAndFinishesTheTicket) {
  const RivuTicketAcceptance ticket = accept("Deliver", 0, RivuTicketLifecycle::queued);
  const std::string runId = currentRun(ticket.ticketId);
  // Puts the run directly into the phase that waits for a merge decision and names its current
  // candidate, which the authorizations below are matched against.
  mergeTrusted(runPath(runId), Value{{"phase", "awaitingMergeAuthorization"},
                                     {"candidateReadyId", "candidate-ready-1"}});
  // Returns the pending task instead of running it, so the same helper serves the failure matcher
  // and runTask.
  const auto authorize = [&](const std::string& candidate, int serial) {
    return foundation->authorizeTicketMerge(
        {.candidateReadyId = candidate,
         .idempotencyKey = "authorize-merge-" + std::to_string(1'000'000 + serial),
         .organizationId = organizationId,
         .projectId = projectId,
         .runId = runId,
         .ticketId = ticket.ticketId});
  };
  // The run's candidate is candidate-ready-1, so authorizing candidate-ready-0 is refused even
  // though the phase is right.
  EXPECT_THAT(authorize("candidate-ready-0", 0),
              FailsWithCode<RivuFoundationException>("failed-precondition"));
  const RivuTicketMergeAuthorization authorized = runTask(authorize("candidate-ready-1", 1));
  EXPECT_FALSE(authorized.authorizationId.empty());
  EXPECT_EQ(run(runId).mergeAuthorizationId, authorized.authorizationId);
  // Serial 2 makes this a new command, yet it returns the same authorization: a candidate that is
  // already authorized does not get a second one.
  EXPECT_EQ(runTask(authorize("candidate-ready-1", 2)), authorized);

  // An authorization alone does not finish the ticket. While the run is not completed, reconciling
  // reports false, which is an ordinary answer and not an error.
  EXPECT_FALSE(
      runTask(foundation->reconcileExternallyMergedTicketReview({.organizationId = organizationId,
                                                                 .projectId = projectId,
                                                                 .runId = runId,
                                                                 .ticketId = ticket.ticketId})));
  // Completing the run and recording the integrated revision is what lets the next reconcile
  // return true. That revision then appears as the mergeCommit of the review item.
  mergeTrusted(runPath(runId), Value{{"phase", "completed"}, {"integratedRevision", "abc123"}});
  EXPECT_TRUE(
      runTask(foundation->reconcileExternallyMergedTicketReview({.organizationId = organizationId,
                                                                 .projectId = projectId,
                                                                 .runId = runId,
                                                                 .ticketId = ticket.ticketId})));
  EXPECT_EQ(drawerActivity(), "complete");
  const RivuTicketBoardEntry finished = card(ticket.ticketId);
  EXPECT_EQ(finished.ticket.status, RivuTicketStatus::merged);
  EXPECT_EQ(RivuSurfaceProjectionValues::sectionForOrder(finished.boardOrder),
            RivuTicketBoardSection::completed);
  ASSERT_TRUE(finished.reviewItem.has_value());
  EXPECT_EQ(finished.reviewItem->decision, RivuReviewDecision::approve);
  EXPECT_EQ(finished.reviewItem->mergeCommit, "abc123");
  EXPECT_EQ(finished.reviewItem->archiveStatus, "complete");
}

// Here the server's answers are scripted, so the gateway's own checks are what is tested: an
// answer that does not match the request counts as lost data and not as success.
TEST_F(FoundationRunsTest, RunCommandAnswersMustDescribeTheRequestedTransition) {
  auto scripted = RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry);
  const RivuTicketRunControl pause{.action = RivuRunControlAction::pause,
                                   .idempotencyKey = "control-run-1000000",
                                   .organizationId = "o1",
                                   .projectId = "p1",
                                   .runId = "r1",
                                   .ticketId = "t1"};
  // Ticket and run match the request, but the action says resume where pause was asked, and that
  // alone makes the answer unacceptable.
  callables->script("controlTicketRun", [](const Value&) {
    return Value{{"ticketId", "t1"}, {"runId", "r1"}, {"action", "resume"}};
  });
  EXPECT_THAT(scripted->controlTicketRun(pause),
              FailsWithCode<RivuFoundationException>(
                  "data-loss", "The work control returned an incomplete result."));
  RivuTicketRunControl badKey = pause;
  badKey.idempotencyKey = "short";
  // Forgets the call made by the previous check, so that an empty list afterwards proves the short
  // key was refused before anything was sent.
  callables->calls.clear();
  EXPECT_THAT(scripted->controlTicketRun(badKey),
              FailsWithCode<RivuFoundationException>("invalid-argument",
                                                     "The idempotency key is invalid."));
  EXPECT_TRUE(callables->calls.empty());

  // The ids are right but there is no authorizationId, without which the caller would have nothing
  // to refer to.
  callables->script("authorizeTicketMerge", [](const Value&) {
    return Value{{"ticketId", "t1"}, {"runId", "r1"}};
  });
  EXPECT_THAT(scripted->authorizeTicketMerge({.candidateReadyId = "c1",
                                              .idempotencyKey = "authorize-merge-1000000",
                                              .organizationId = "o1",
                                              .projectId = "p1",
                                              .runId = "r1",
                                              .ticketId = "t1"}),
              FailsWithCode<RivuFoundationException>(
                  "data-loss", "The merge authorization result is incomplete."));

  // The first answer echoes the requested ids and nothing more, which reads as not merged and
  // gives false. The second names run r2 instead of r1 and is therefore rejected.
  callables->scriptSequence("reconcileExternallyMergedTicketReview",
                            {[] {
                               return Value{{"runId", "r1"}, {"ticketId", "t1"}};
                             },
                             [] {
                               return Value{{"runId", "r2"}, {"ticketId", "t1"}};
                             }});
  EXPECT_FALSE(runTask(scripted->reconcileExternallyMergedTicketReview(
      {.organizationId = "o1", .projectId = "p1", .runId = "r1", .ticketId = "t1"})));
  EXPECT_THAT(scripted->reconcileExternallyMergedTicketReview(
                  {.organizationId = "o1", .projectId = "p1", .runId = "r1", .ticketId = "t1"}),
              FailsWithCode<RivuFoundationException>("data-loss",
                                                     "The external merge result is incomplete."));
  // Compares the whole payload, so an added or dropped field fails the test. This command carries
  // the four ids and no idempotency key.
  EXPECT_EQ(
      callables->calls.back().payload,
      (Value{{"organizationId", "o1"}, {"projectId", "p1"}, {"ticketId", "t1"}, {"runId", "r1"}}));
}

TEST_F(FoundationRunsTest, RecentTicketsAreTheTenLastChangedAsTheServerConfirmedThem) {
  std::vector<std::string> titles;
  // Twelve tickets are accepted one second apart, so each has its own change time. Inserting at
  // the front keeps the expected titles newest first, and cutting to ten drops Ticket 1 and Ticket
  // 0.
  for (int i = 0; i < 12; ++i) {
    clock.advance(std::chrono::seconds(1));
    accept("Ticket " + std::to_string(i), i);
    titles.insert(titles.begin(), "Ticket " + std::to_string(i));
  }
  titles.resize(10);
  const std::vector<RivuFoundationTicket> recent =
      runTask(foundation->observeRecentTickets(organizationId, projectId).first());
  std::vector<std::string> seen;
  for (const RivuFoundationTicket& ticket : recent) seen.push_back(ticket.ticket.title);
  EXPECT_EQ(seen, titles);
}

TEST_F(FoundationRunsTest, AStaleHostsRunsGoBackToTheQueueOnlyWhileItStaysSilent) {
  const RivuTicketAcceptance ticket = accept("Held", 0, RivuTicketLifecycle::queued);
  const std::string runId = currentRun(ticket.ticketId);
  // Sets up a host last seen at 10:00 and then leases the run to its session. The calls below
  // differ only in the last-seen time that the caller claims to have observed.
  storeTrusted("ostrel/v2/accounts/" + accountId() + "/devices/host-b",
               Value{{"id", "host-b"},
                     {"status", "active"},
                     {"activeSessionId", "session-b"},
                     {"lastSeenAtIso8601", "2026-03-01T10:00:00.000Z"}});
  mergeTrusted(runPath(runId), Value{{"phase", "working"},
                                     {"leaseHostId", "host-b"},
                                     {"leaseSessionId", "session-b"},
                                     {"leaseAccountId", accountId()}});
  // The host was seen again after the caller looked: nothing is taken back.
  runTask(foundation->reconcileStaleHostRuns("host-b", "session-b", "2026-03-01T09:00:00.000Z"));
  EXPECT_EQ(run(runId).phase, RivuRunPhase::working);
  // The observed time now equals the stored 10:00, so the host has been silent since the caller
  // looked and its run is released. With 09:00 the stored time was later, and the lease stayed.
  runTask(foundation->reconcileStaleHostRuns("host-b", "session-b", "2026-03-01T10:00:00.000Z"));
  const RivuRun released = run(runId);
  EXPECT_EQ(released.phase, RivuRunPhase::queued);
  // The lease has to be cleared along with the phase, otherwise a queued run would still appear to
  // belong to the silent host.
  EXPECT_EQ(released.leaseHostId, std::nullopt);
  EXPECT_EQ(released.recoveryScope, "run");

  callables->calls.clear();
  auto scripted = RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry);
  // A session id made only of spaces is refused locally; the call list, cleared above, stays
  // empty.
  EXPECT_THAT(scripted->reconcileStaleHostRuns("host-b", "  ", "2026-03-01T10:00:00.000Z"),
              FailsWithCode<RivuFoundationException>("invalid-argument"));
  EXPECT_TRUE(callables->calls.empty());
}

}  // namespace
}  // namespace trevix
