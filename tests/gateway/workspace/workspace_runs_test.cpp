/*
 * Checks how a stored run becomes the job a workspace shows, and how the workspace runs family
 * lists, re-reads, controls and merges those runs. The first tests map hand-built runs directly.
 * The later ones put a ticket and its run through the foundation gateway, change the stored run
 * document, and then watch the family's job stream or stored state. Listing comes before most
 * commands, because commands look a run up by id among those the family has already seen. Tests of
 * waiting start the command without awaiting it, move the test clock or change the document, and
 * then read the recorded outcome.
 */
#include "gateway/workspace/rivu_workspace_runs.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/enum_names.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "models/rivu_ticket.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// How a task that a test leaves running ended.
struct Outcome {
  bool done = false;
  // Stays null when the task completes normally, so a null error means success only once done is
  // true.
  std::exception_ptr error;
};

// Takes both arguments by value so that the coroutine frame owns them while it is suspended. A
// failure is stored rather than rethrown, so the test decides when to look at it.
QCoro::Task<void> recordInto(QCoro::Task<void> task, std::shared_ptr<Outcome> outcome) {
  try {
    co_await std::move(task);
  } catch (...) {
    outcome->error = std::current_exception();
  }
  // Set last and on both paths: a test that polls done can then read error knowing it is final.
  outcome->done = true;
}

// Builds a run from a map of stored fields. The defaults hold identity and timestamps but no
// phase, lease or candidate, so a test that needs one of those must pass it.
RivuRun runOf(Value fields) {
  Value map{{"id", "r1"},
            {"organizationId", "o1"},
            {"projectId", "p1"},
            {"ticketId", "t1"},
            {"requestedByAccountId", "a1"},
            {"createdAtIso8601", "2026-03-01T09:00:00.000Z"},
            {"updatedAtIso8601", "2026-03-01T11:00:00.000Z"}};
  // The caller's fields win over the defaults of the same name, and fields the defaults lack are
  // added.
  map.update(fields);
  return RivuRun::fromMap(map);
}

TEST(RivuWorkspaceJobTest, EveryRunPhaseShowsAsItsJobStatus) {
  // Several phases fold into one status: claimed, planning, working and checkpointing all show as
  // working, and integrating and publishing both show as merging. The loop covers just the rows
  // written here, so a new phase needs its own row.
  const std::pair<RivuRunPhase, RivuJobStatus> table[] = {
      {RivuRunPhase::waitingForHost, RivuJobStatus::queued},
      {RivuRunPhase::queued, RivuJobStatus::queued},
      {RivuRunPhase::claimed, RivuJobStatus::working},
      {RivuRunPhase::planning, RivuJobStatus::working},
      {RivuRunPhase::working, RivuJobStatus::working},
      {RivuRunPhase::checkpointing, RivuJobStatus::working},
      {RivuRunPhase::reviewing, RivuJobStatus::reviewing},
      {RivuRunPhase::changesRequested, RivuJobStatus::changesRequested},
      {RivuRunPhase::validating, RivuJobStatus::validating},
      {RivuRunPhase::previewing, RivuJobStatus::previewing},
      {RivuRunPhase::awaitingMergeAuthorization, RivuJobStatus::approved},
      {RivuRunPhase::integrating, RivuJobStatus::merging},
      {RivuRunPhase::publishing, RivuJobStatus::merging},
      {RivuRunPhase::paused, RivuJobStatus::paused},
      {RivuRunPhase::completed, RivuJobStatus::complete},
      {RivuRunPhase::failed, RivuJobStatus::failed},
      {RivuRunPhase::cancelled, RivuJobStatus::cancelled},
  };
  // The phase name is printed on failure because the compared statuses alone would not tell which
  // row broke, as several rows share a status.
  for (const auto& [phase, status] : table) {
    EXPECT_EQ(RivuWorkspaceRuns::workspaceJobStatus(phase), status) << enumName(phase);
  }
}

// Covers what the phase alone does not decide: a pending pause request, the step shown while
// waiting, and whether the run's last release still needs a reason shown.
TEST(RivuWorkspaceJobTest, AJobShowsPauseRequestsWaitingStepsAndReleasesOfItsRun) {
  struct Case {
    const char* what;
    Value run;
    RivuJobStatus status;
    std::string currentStep;
    std::optional<std::string> pausedAt;
    std::optional<std::string> recoveryReason;
  };
  // A paused run that lost its host at 10:00. The cases below vary only the resume time against
  // that release.
  const Value released{{"phase", "paused"},
                       {"pauseReason", "host-lost"},
                       {"pausedAtIso8601", "2026-03-01T10:00:00.000Z"},
                       {"releasedAtIso8601", "2026-03-01T10:00:00.000Z"}};
  // Copies the released run before adding the resume time, so the cases do not affect one another.
  const auto resumedAt = [&](const char* time) {
    Value run = released;
    run["resumedAtIso8601"] = time;
    return run;
  };
  // The recovery reason depends on comparing resume and release times. With a release at 10:00, a
  // resume at 09:00 or at exactly 10:00 keeps "host-lost", while one at 10:05 clears it. A resume
  // time that does not parse counts as no later resume. A pause reason without any release gives
  // no recovery reason. A pause request turns a working run into a paused job dated by the
  // request, but leaves a completed run complete.
  const Case cases[] = {
      {"a pause requested while working",
       {{"phase", "working"},
        {"currentStep", "editing"},
        {"controlRequest", "pause"},
        {"controlRequestedAtIso8601", "2026-03-01T10:30:00.000Z"}},
       RivuJobStatus::paused,
       "editing",
       "2026-03-01T10:30:00.000Z",
       std::nullopt},
      {"a pause requested of a finished run",
       {{"phase", "completed"}, {"controlRequest", "pause"}},
       RivuJobStatus::complete,
       "completed",
       std::nullopt,
       std::nullopt},
      {"waiting for a host",
       {{"phase", "waitingForHost"}, {"currentStep", "x"}},
       RivuJobStatus::queued,
       "waitingForHost",
       std::nullopt,
       std::nullopt},
      {"released after its resume", resumedAt("2026-03-01T09:00:00.000Z"), RivuJobStatus::paused,
       "paused", "2026-03-01T10:00:00.000Z", "host-lost"},
      {"released and resumed at once", resumedAt("2026-03-01T10:00:00.000Z"), RivuJobStatus::paused,
       "paused", "2026-03-01T10:00:00.000Z", "host-lost"},
      {"resumed after its release", resumedAt("2026-03-01T10:05:00.000Z"), RivuJobStatus::paused,
       "paused", "2026-03-01T10:00:00.000Z", std::nullopt},
      {"resumed at a time that does not parse", resumedAt("soon"), RivuJobStatus::paused, "paused",
       "2026-03-01T10:00:00.000Z", "host-lost"},
      {"never released",
       {{"phase", "paused"}, {"pauseReason", "user"}},
       RivuJobStatus::paused,
       "paused",
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the case's description to each failure in this pass, since the expectations are the
    // same for all cases.
    SCOPED_TRACE(c.what);
    const RivuJob job = RivuWorkspaceRuns::workspaceJob(runOf(c.run));
    EXPECT_EQ(job.status, c.status);
    EXPECT_EQ(job.currentStep, c.currentStep);
    EXPECT_EQ(job.pausedAtIso8601, c.pausedAt);
    EXPECT_EQ(job.recoveryReason, c.recoveryReason);
  }
}

TEST(RivuWorkspaceJobTest, AJobCarriesTheRunsIdentityLeaseCandidateAndCheckpoints) {
  const Value checkpoint{{"id", "c1"},         {"sequence", 1},      {"branch", "b"},
                         {"commitSha", "abc"}, {"message", "first"}, {"paths", Value::array()}};
  // Each field is given a distinct value, so a job field filled from the wrong run field would
  // fail its comparison.
  const RivuJob job =
      RivuWorkspaceRuns::workspaceJob(runOf({{"phase", "awaitingMergeAuthorization"},
                                             {"leaseHostId", "host-1"},
                                             {"leaseFence", 7},
                                             {"leaseExpiresAtIso8601", "2026-03-01T12:00:00.000Z"},
                                             {"candidateReadyId", "ready-1"},
                                             {"candidateValidationId", "validation-1"},
                                             {"draftPullRequestUrl", "https://example.test/pr/1"},
                                             {"failureMessage", "stuck"},
                                             {"agentBackend", "claude"},
                                             {"queuedAtIso8601", "2026-03-01T09:30:00.000Z"},
                                             {"checkpoints", Value::array({checkpoint})}}));
  EXPECT_EQ(job.id, "r1");
  EXPECT_EQ(job.projectId, "p1");
  EXPECT_EQ(job.ticketId, "t1");
  EXPECT_EQ(job.status, RivuJobStatus::approved);
  // Joins the run id and the lease fence: "r1" with fence 7 gives "r1:7".
  EXPECT_EQ(job.executionId, "r1:7");
  EXPECT_EQ(job.leaseOwner, "host-1");
  EXPECT_EQ(job.leaseExpiresAtIso8601, "2026-03-01T12:00:00.000Z");
  EXPECT_EQ(job.candidateReadyId, "ready-1");
  EXPECT_EQ(job.candidateValidationId, "validation-1");
  EXPECT_EQ(job.prUrl, "https://example.test/pr/1");
  EXPECT_EQ(job.blocker, "stuck");
  EXPECT_EQ(job.agentBackend, "claude");
  // Comes from the runOf default, as the fields passed above do not set it.
  EXPECT_EQ(job.updatedAtIso8601, "2026-03-01T11:00:00.000Z");
  EXPECT_EQ(job.queuedAtIso8601, "2026-03-01T09:30:00.000Z");
  EXPECT_EQ(job.pausedDurationMillis, 0);
  // Must stop the test when it fails, because the lines after it dereference the optional and
  // index the array.
  ASSERT_TRUE(job.checkpoints);
  ASSERT_EQ(job.checkpoints->size(), 1u);
  EXPECT_EQ(job.checkpoints->at(0).at("id"), "c1");
  // A run with just the defaults still yields a job. Its checkpoints are an empty array rather
  // than absent, while its execution id is absent because there is no lease fence to build it
  // from.
  const RivuJob bare = RivuWorkspaceRuns::workspaceJob(runOf(Value::object()));
  EXPECT_EQ(*bare.checkpoints, Value::array());
  EXPECT_EQ(bare.executionId, std::nullopt);
}

// The runs family over the foundation gateway of a signed-in account with one project.
class WorkspaceRunsTest : public test::FoundationProjectTest {
 protected:
  void SetUp() override {
    // Has to run first: the family built next uses the gateway, organization and project of the
    // base fixture.
    FoundationProjectTest::SetUp();
    runs = familyOver(foundation);
  }

  // Builds a family over any gateway, so a test can swap in one with scripted callables. A new
  // family has seen no runs, so such a test must list jobs again before it controls one.
  std::shared_ptr<RivuWorkspaceRuns> familyOver(std::shared_ptr<RivuFoundationGateway> gateway) {
    const std::string organization = organizationId;
    const std::string project = projectId;
    auto resolve = [organization, project](std::string id) -> QCoro::Task<std::string> {
      // Just the fixture's own project resolves. The thrown text is what a listener of another
      // project's jobs is expected to receive.
      if (id != project) throw PlatformStateError("Project " + id + " is not available.");
      co_return organization;
    };
    auto reconcile = [this] {
      // Counts the calls so that a test can tell the family did reconcile.
      ++reconciled;
      return std::string();
    };
    return RivuWorkspaceRuns::create(std::move(gateway), clock, resolve, reconcile);
  }

  struct Queued {
    std::string ticketId;
    std::string runId;
  };
  // Accepts a ticket in the queued lifecycle, then reads it back to learn the id of its run. Tests
  // that queue several tickets pass a different serial for each.
  Queued queued(const std::string& title, int serial) {
    const RivuTicketAcceptance accepted = accept(title, serial, RivuTicketLifecycle::queued);
    // A ticket without a current run gives an empty run id here instead of failing.
    const std::string runId =
        runTask(foundation->readTicket(organizationId, projectId, accepted.ticketId))
            ->currentRunId.value_or("");
    return {accepted.ticketId, runId};
  }

  // Listens to the project's jobs until the latest list satisfies `settled`.
  std::vector<RivuJob> jobsWhen(std::function<bool(const std::vector<RivuJob>&)> settled) {
    // Empty until the first list arrives, which keeps "nothing heard yet" apart from "heard an
    // empty list". A test that waits for an empty list relies on this.
    std::optional<std::vector<RivuJob>> latest;
    // Listening also makes the family remember the runs it receives, so some tests call this
    // helper for that effect and ignore the result. The subscription ends when the helper returns.
    StreamSubscription subscription = runs->observeJobs(projectId).listen(
        [&latest](const std::vector<RivuJob>& jobs) { latest = jobs; });
    // An expectation rather than an assertion, since a fatal assertion cannot be used in a
    // function that returns a value. After a timeout the caller gets the last list seen, or an
    // empty one.
    EXPECT_TRUE(test::spinUntil([&] { return latest && settled(*latest); }));
    return latest.value_or(std::vector<RivuJob>{});
  }

  // Makes a job that carries nothing but its id. A command that succeeds with it must have taken
  // the ticket and other details from the run the family knows.
  RivuJob jobOf(const std::string& runId) {
    RivuJob job;
    job.id = runId;
    return job;
  }

  std::shared_ptr<RivuWorkspaceRuns> runs;
  int reconciled = 0;
};

TEST_F(WorkspaceRunsTest, JobsListTheProjectsLiveRunsAndRememberEveryListedRun) {
  const Queued first = queued("First", 0);
  const Queued second = queued("Second", 1);
  const Queued third = queued("Third", 2);
  // This run is still in the working phase in the store, so its paused status in the list can come
  // only from the pause request.
  changeRun(first.ticketId, first.runId,
            {{"phase", "working"},
             {"controlRequest", "pause"},
             {"controlRequestedAtIso8601", "2026-03-01T10:30:00.000Z"}});
  changeRun(third.ticketId, third.runId, {{"phase", "completed"}});

  // In the host work's order, which is by ticket id.
  const std::vector<RivuJob> jobs = jobsWhen([&](const std::vector<RivuJob>& listed) {
    // Waiting for two entries alone could accept a list from before the pause request showed, so
    // one of them must be paused as well.
    return listed.size() == 2 &&
           (listed[0].status == RivuJobStatus::paused || listed[1].status == RivuJobStatus::paused);
  });
  ASSERT_EQ(jobs.size(), 2u);
  // Which ticket id sorts first is not fixed by the order of creation, so the expected positions
  // are worked out from the ids.
  const bool firstFirst = first.ticketId < second.ticketId;
  const RivuJob& pausing = jobs[firstFirst ? 0 : 1];
  const RivuJob& waiting = jobs[firstFirst ? 1 : 0];
  EXPECT_EQ(pausing.id, first.runId);
  EXPECT_EQ(pausing.status, RivuJobStatus::paused);
  EXPECT_EQ(pausing.pausedAtIso8601, "2026-03-01T10:30:00.000Z");
  EXPECT_EQ(waiting.id, second.runId);
  EXPECT_EQ(waiting.status, RivuJobStatus::queued);
  EXPECT_EQ(waiting.currentStep, "waitingForHost");
  // The finished run is not listed, yet it is known to later commands.
  ASSERT_TRUE(runs->knownRun(third.runId));
  EXPECT_EQ(runs->knownRun(third.runId)->phase, RivuRunPhase::completed);

  // Forgets the remembered runs, so the next account cannot act on a run listed for the previous
  // one.
  runs->resetForAccount();
  EXPECT_EQ(runs->knownRun(first.runId), std::nullopt);
}

TEST_F(WorkspaceRunsTest, JobsOfAProjectWithoutOrganizationFailWithTheResolversError) {
  std::exception_ptr failure;
  bool ended = false;
  StreamSubscription subscription =
      runs->observeJobs("elsewhere")
          .listen([](const std::vector<RivuJob>&) { ADD_FAILURE() << "no jobs expected"; },
                  [&failure](std::exception_ptr error) { failure = error; },
                  [&ended] { ended = true; });
  // Waits for the stream to end rather than for the error, which also checks that the stream
  // closes after failing.
  ASSERT_TRUE(test::spinUntil([&] { return ended; }));
  EXPECT_THAT([&] { std::rethrow_exception(failure); },
              test::ThrowsCode("invalid_state", "Project elsewhere is not available."));
}

TEST_F(WorkspaceRunsTest, AJobIsReadAgainOnlyWhileItsRunIsKnownAndExists) {
  // The run exists in the store from here on, yet the first read fails because no listing has made
  // it known.
  const Queued work = queued("Read me", 0);
  EXPECT_THAT(runs->readWorkspaceJob(jobOf(work.runId)),
              FailsWithCode("invalid_state", "Ticket execution is unavailable."));
  jobsWhen([](const std::vector<RivuJob>& listed) { return listed.size() == 1; });

  // Changes the document after the listing subscription has ended, so the new phase and step can
  // reach the job only through a fresh read.
  mergeTrusted(runPath(work.runId), {{"phase", "working"}, {"currentStep", "testing"}});
  const RivuJob fresh = runTask(runs->readWorkspaceJob(jobOf(work.runId)));
  EXPECT_EQ(fresh.status, RivuJobStatus::working);
  EXPECT_EQ(fresh.currentStep, "testing");
  // The read also replaces the remembered run, so later commands work from the newer phase.
  EXPECT_EQ(runs->knownRun(work.runId)->phase, RivuRunPhase::working);
  EXPECT_GE(reconciled, 2);

  // The run is still remembered here but its document is gone, and that gives the same error as a
  // run never listed.
  removeTrusted(runPath(work.runId));
  EXPECT_THAT(runs->readWorkspaceJob(jobOf(work.runId)),
              FailsWithCode("invalid_state", "Ticket execution is unavailable."));
}

TEST_F(WorkspaceRunsTest, ControllingAnUnknownRunFailsBeforeAnyCall) {
  // The scripted callables record each call, which lets the test prove that none was made.
  auto scripted = RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry);
  runs = familyOver(scripted);
  EXPECT_THAT(runs->cancelJob(jobOf("r-unknown")),
              FailsWithCode("invalid_state", "Run r-unknown is not available."));
  EXPECT_THAT(runs->removeQueuedTicket(jobOf("r-unknown")),
              FailsWithCode("invalid_state", "Run r-unknown is not available."));
  EXPECT_TRUE(callables->calls.empty());
}

TEST_F(WorkspaceRunsTest, ARunNoHostHoldsIsControlledAtOnceWithAKeyOfTheActionAndTime) {
  auto scripted = RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry);
  // Replaces the family from SetUp, so the listing below is needed to make the run known to this
  // one.
  runs = familyOver(scripted);
  const Queued work = queued("Cancel me", 0);
  jobsWhen([](const std::vector<RivuJob>& listed) { return listed.size() == 1; });
  // Echoes the ticket, run and action of the request as the reply.
  callables->script("controlTicketRun", [](const Value& payload) {
    return Value{{"ticketId", payload.at("ticketId")},
                 {"runId", payload.at("runId")},
                 {"action", payload.at("action")}};
  });
  runTask(runs->cancelJob(jobOf(work.runId)));
  // The run has no lease, so the command goes out without the clock being advanced, and exactly
  // once.
  ASSERT_EQ(callables->calls.size(), 1u);
  const Value& payload = callables->calls[0].payload;
  EXPECT_EQ(payload.at("action"), "cancel");
  // The key is the action, the run id and the clock's microseconds joined by colons. The
  // comparison works because the test clock does not move between the call and this line.
  EXPECT_EQ(payload.at("idempotencyKey"),
            "cancel:" + work.runId + ":" + std::to_string(clock.now().microsecondsSinceEpoch()));
  EXPECT_EQ(payload.at("organizationId"), organizationId);
  EXPECT_EQ(payload.at("projectId"), projectId);
  EXPECT_EQ(payload.at("ticketId"), work.ticketId);
}

TEST_F(WorkspaceRunsTest, AResumeWaitsUntilTheHoldingHostLetsTheRunGo) {
  const Queued work = queued("Resume me", 0);
  // The lease fields are what make the resume wait: the run is already paused, but host-1 still
  // holds it.
  const Value held{{"phase", "paused"},
                   {"pausedAtIso8601", "2026-03-01T10:00:00.000Z"},
                   {"leaseHostId", "host-1"},
                   {"leaseSessionId", "session-1"}};
  changeRun(work.ticketId, work.runId, held);
  const std::vector<RivuJob> jobs =
      jobsWhen([](const std::vector<RivuJob>& listed) { return listed.size() == 1; });
  ASSERT_EQ(jobs[0].status, RivuJobStatus::paused);

  auto outcome = std::make_shared<Outcome>();
  // Started but not awaited, so the test can go on to move the clock and release the lease while
  // the command is pending.
  QCoro::Task<void> resuming =
      recordInto(runs->controlWorkspaceRun(RivuRunControlAction::resume, jobs[0]), outcome);
  // Lets the command reach its wait before the clock moves, so that the advance counts against the
  // wait.
  flushEvents();
  // One second short of the two-minute limit, so the command must still be pending and the stored
  // phase untouched.
  advance(std::chrono::seconds(119));
  flushEvents();
  EXPECT_FALSE(outcome->done);
  EXPECT_EQ(stored(runPath(work.runId)).at("phase"), "paused");

  // Clearing the lease fields is how the host lets go. The phase is left alone, so the later
  // change to queued comes from the resume itself.
  mergeTrusted(runPath(work.runId), {{"leaseHostId", nullptr}, {"leaseSessionId", nullptr}});
  ASSERT_TRUE(test::spinUntil([&] { return outcome->done; }));
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(stored(runPath(work.runId)).at("phase"), "queued");
  // The refreshed run replaced the listed one.
  EXPECT_EQ(runs->knownRun(work.runId)->leaseHostId, std::nullopt);
}

TEST_F(WorkspaceRunsTest, AResumeOfARunStillHeldAfterTwoMinutesTimesOutAndSendsNothing) {
  const Queued work = queued("Still held", 0);
  changeRun(work.ticketId, work.runId,
            {{"phase", "working"}, {"leaseHostId", "host-1"}, {"leaseSessionId", "session-1"}});
  const std::vector<RivuJob> jobs =
      jobsWhen([](const std::vector<RivuJob>& listed) { return listed.size() == 1; });

  auto outcome = std::make_shared<Outcome>();
  QCoro::Task<void> removing =
      recordInto(runs->controlWorkspaceRun(RivuRunControlAction::resume, jobs[0]), outcome);
  flushEvents();
  // Advances by the family's own constant, so the test keeps to the limit if its length changes.
  advance(RivuWorkspaceRuns::kReleaseWait);
  ASSERT_TRUE(test::spinUntil([&] { return outcome->done; }));
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(RivuFailures::classify(outcome->error), RivuFailure::timedOut);
  // The unchanged phase shows that the resume was given up, not sent late.
  EXPECT_EQ(stored(runPath(work.runId)).at("phase"), "working");
}

TEST_F(WorkspaceRunsTest, WaitingForARunWhoseDocumentGoesAwayFails) {
  const Queued work = queued("Vanishing", 0);
  // A lease host without a session is enough to make the command wait.
  changeRun(work.ticketId, work.runId, {{"phase", "paused"}, {"leaseHostId", "host-1"}});
  const std::vector<RivuJob> jobs =
      jobsWhen([](const std::vector<RivuJob>& listed) { return listed.size() == 1; });
  // Taking a paused job out of the queue waits as a resume does.
  auto outcome = std::make_shared<Outcome>();
  QCoro::Task<void> removing = recordInto(runs->removeQueuedTicket(jobs[0]), outcome);
  flushEvents();
  // Checked before the removal to prove the command was waiting, so the error below comes from the
  // document vanishing during that wait.
  EXPECT_FALSE(outcome->done);
  removeTrusted(runPath(work.runId));
  ASSERT_TRUE(test::spinUntil([&] { return outcome->done; }));
  EXPECT_THAT([&] { std::rethrow_exception(outcome->error); },
              test::ThrowsCode("invalid_state", "This ticket execution is no longer available."));
}

TEST_F(WorkspaceRunsTest, AFinishedRunIsControlledWithoutWaiting) {
  const Queued work = queued("Finished", 0);
  // The lease host is still set, so only the finished phase can explain why the command does not
  // wait.
  changeRun(work.ticketId, work.runId, {{"phase", "cancelled"}, {"leaseHostId", "host-1"}});
  // The finished run is absent from the list but still becomes known through it, which the command
  // below needs.
  jobsWhen([](const std::vector<RivuJob>& listed) { return listed.empty(); });
  // The backend refuses at once what the run no longer allows; nothing waited for a release.
  EXPECT_THAT(runs->controlWorkspaceRun(RivuRunControlAction::resume, jobOf(work.runId)),
              FailsWithCode<RivuFoundationException>("failed-precondition"));
}

TEST_F(WorkspaceRunsTest, AMergeIsAuthorizedOnlyForTheRunsTicketAndVerifiedCandidate) {
  const Queued work = queued("Review me", 0);
  // A candidate id made up of spaces counts as no candidate.
  changeRun(work.ticketId, work.runId,
            {{"phase", "awaitingMergeAuthorization"}, {"candidateReadyId", "  "}});
  const std::vector<RivuJob> jobs =
      jobsWhen([](const std::vector<RivuJob>& listed) { return listed.size() == 1; });
  // Only the id is filled in, which is enough for the check that the ticket belongs to the run.
  RivuTicket ticket;
  ticket.id = work.ticketId;
  RivuTicket another;
  another.id = "another-ticket";

  EXPECT_THAT(runs->authorizeWorkspaceTicketMerge(jobOf("r-unknown"), ticket),
              FailsWithCode("invalid_state", "The ticket review is no longer available."));
  EXPECT_THAT(runs->authorizeWorkspaceTicketMerge(jobs[0], another),
              FailsWithCode("invalid_state", "The ticket review is no longer available."));
  // The run is known and the ticket matches, so this call gets as far as the candidate check and
  // fails there with its own message.
  EXPECT_THAT(runs->authorizeWorkspaceTicketMerge(jobs[0], ticket),
              FailsWithCode("invalid_state", "The ticket has no verified candidate to merge."));

  changeRun(work.ticketId, work.runId, {{"candidateReadyId", "candidate-ready-1"}});
  // Waits until the family has seen the new candidate; authorizing sooner could still find the
  // blank one.
  jobsWhen([](const std::vector<RivuJob>& listed) {
    return listed.size() == 1 && listed[0].candidateReadyId == "candidate-ready-1";
  });
  // The job passed is the one listed before the candidate was set, so success shows that the
  // candidate is not taken from the caller's job.
  runTask(runs->authorizeWorkspaceTicketMerge(jobs[0], ticket));
  EXPECT_TRUE(stored(runPath(work.runId)).contains("mergeAuthorizationId"));
}

}  // namespace
}  // namespace trevix
