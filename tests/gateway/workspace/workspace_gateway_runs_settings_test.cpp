// The workspace gateway's runs, settings and host presence as the screens reach them: the
// families find organizations through the gateway, forget the previous account's runs and
// settings when another account signs in, and refuse work once the gateway is closed.

#include "backend/api/realtime_reference.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "gateway/core/rivu_failures.h"
#include "models/rivu_ticket.h"
#include "support/error_matchers.h"
#include "workspace/workspace_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

// How a task that a test leaves running ended.
struct Outcome {
  // Set on success and on failure alike, so a test polls this first and then looks at the error,
  // which stays null when the task simply returned.
  bool done = false;
  std::exception_ptr error;
};

// Awaits the task and turns its ending into data, so a test can start it, move the clock and look
// at the result later. The parameters are held by the coroutine itself, and the shared pointer
// keeps the outcome valid for as long as either the coroutine or the test still uses it.
QCoro::Task<void> recordInto(QCoro::Task<void> task, std::shared_ptr<Outcome> outcome) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Keeping the exception here means the outer task finishes normally; the test classifies the
    // stored error afterwards.
    outcome->error = std::current_exception();
  }
  // Stands after the catch block so that both paths reach it, and so that the error is already
  // stored when a polling test sees the flag.
  outcome->done = true;
}

// Works on runs that come from queued tickets. Each test first gets its jobs through the gateway's
// own list and then acts on the job value it received, while direct writes to the run document
// play the part of the host.
class WorkspaceRunsThroughGatewayTest : public WorkspaceGatewayTest {
 protected:
  struct Queued {
    std::string ticketId;
    std::string runId;
  };
  // Accepts a ticket straight into the queue and reads it back, because the acceptance is used
  // here for the ticket id and the run id is taken from the stored ticket. A ticket without a
  // current run gives an empty run id.
  Queued queued(const std::string& title) {
    const RivuTicketAcceptance accepted = accept(title, 0, RivuTicketLifecycle::queued);
    const std::string runId =
        runTask(foundation->readTicket(organizationId, projectId, accepted.ticketId))
            ->currentRunId.value_or("");
    return {accepted.ticketId, runId};
  }

  // The project's jobs through the gateway once the latest list satisfies `settled`.
  std::vector<RivuJob> jobsWhen(std::function<bool(const std::vector<RivuJob>&)> settled) {
    // Empty until the first list arrives, which keeps "nothing heard yet" apart from "heard an
    // empty list"; the wait below needs that difference before it calls the predicate.
    std::optional<std::vector<RivuJob>> latest;
    StreamSubscription subscription = workspace->observeJobs(projectId).listen(
        [&latest](const std::vector<RivuJob>& jobs) { latest = jobs; });
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value.
    // After a timeout the caller gets the last list seen, or an empty one, and so checks the size
    // itself before it indexes.
    EXPECT_TRUE(spinUntil([&] { return latest && settled(*latest); }));
    return latest.value_or(std::vector<RivuJob>{});
  }
  static bool oneJob(const std::vector<RivuJob>& jobs) { return jobs.size() == 1; }
};

TEST_F(WorkspaceRunsThroughGatewayTest, JobsAreListedAndControlledUntilAnotherAccountSignsIn) {
  const Queued work = queued("Checkout");
  // The project's organization comes from the gateway's own project list.
  const std::vector<RivuJob> jobs = jobsWhen(oneJob);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, work.runId);
  EXPECT_EQ(jobs[0].status, RivuJobStatus::queued);

  // Changes the run behind the gateway's back. The job in hand still says queued, so the read that
  // follows passes only if it fetches the run again instead of returning its argument.
  mergeTrusted(runPath(work.runId), {{"phase", "working"}, {"currentStep", "testing"}});
  const RivuJob fresh = runTask(workspace->readWorkspaceJob(jobs[0]));
  EXPECT_EQ(fresh.status, RivuJobStatus::working);
  EXPECT_EQ(fresh.currentStep, "testing");
  runTask(workspace->cancelJob(fresh));
  EXPECT_EQ(stored(runPath(work.runId)).at("phase"), "cancelled");

  // Bob never saw Alice's runs: nothing of them reaches the backend under his account.
  signInByCode("bob@example.com", "second");
  // The job value from Alice's session is still in hand after the switch. The three refusals carry
  // different messages because each operation looks for its own remembered state: the execution,
  // the run and the ticket review.
  EXPECT_THAT(workspace->readWorkspaceJob(fresh),
              FailsWithCode("invalid_state", "Ticket execution is unavailable."));
  EXPECT_THAT(workspace->cancelJob(fresh),
              FailsWithCode("invalid_state", "Run " + work.runId + " is not available."));
  RivuTicket ticket;
  ticket.id = work.ticketId;
  EXPECT_THAT(workspace->authorizeWorkspaceTicketMerge(fresh, ticket),
              FailsWithCode("invalid_state", "The ticket review is no longer available."));
}

TEST_F(WorkspaceRunsThroughGatewayTest, AResumeWaitsTwoMinutesForTheHostThatHoldsTheRun) {
  const Queued work = queued("Resume me");
  // A paused run that still names a lease host and session is what makes a resume wait; the second
  // half of the test removes exactly these two fields.
  changeRun(work.ticketId, work.runId,
            {{"phase", "paused"},
             {"pausedAtIso8601", "2026-03-01T10:00:00.000Z"},
             {"leaseHostId", "host-1"},
             {"leaseSessionId", "session-1"}});
  const std::vector<RivuJob> jobs = jobsWhen([](const std::vector<RivuJob>& listed) {
    return listed.size() == 1 && listed[0].status == RivuJobStatus::paused;
  });
  ASSERT_EQ(jobs.size(), 1u);

  auto held = std::make_shared<Outcome>();
  // Started without being awaited, so the test can move the clock while the resume is pending.
  QCoro::Task<void> first =
      recordInto(workspace->controlWorkspaceRun(RivuRunControlAction::resume, jobs[0]), held);
  flushEvents();
  // Stops one second short of the limit: 119 s must leave the resume waiting, and the further 1 s
  // makes 120 s, the full two minutes. The events are flushed before the clock moves so that the
  // wait has begun, and again afterwards so that an early ending would show.
  advance(std::chrono::seconds(119));
  flushEvents();
  EXPECT_FALSE(held->done);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(spinUntil([&] { return held->done; }));
  EXPECT_EQ(RivuFailures::classify(held->error), RivuFailure::timedOut);
  // Giving up must not change the run, which is also what allows the same job to be resumed again
  // below.
  EXPECT_EQ(stored(runPath(work.runId)).at("phase"), "paused");

  auto released = std::make_shared<Outcome>();
  QCoro::Task<void> second =
      recordInto(workspace->controlWorkspaceRun(RivuRunControlAction::resume, jobs[0]), released);
  flushEvents();
  EXPECT_FALSE(released->done);
  // Nulls for both lease fields release the run. The clock does not move in this half, so the
  // waiting resume can only have ended because it noticed the release, and the run goes from
  // paused to queued.
  mergeTrusted(runPath(work.runId), {{"leaseHostId", nullptr}, {"leaseSessionId", nullptr}});
  ASSERT_TRUE(spinUntil([&] { return released->done; }));
  EXPECT_FALSE(released->error) << describeException(released->error);
  EXPECT_EQ(stored(runPath(work.runId)).at("phase"), "queued");
}

// Covers live settings against the real backend and saves against scripted callables. The scripted
// form records the calls, so a test can tell whether a save also wrote the organization's policy.
class WorkspaceSettingsThroughGatewayTest : public WorkspaceGatewayTest {
 protected:
  // The gateway over callables that store nothing: the account settings come back as sent.
  void useScriptedCallables() {
    // Echoes the payload as the saved settings, without the work profile patch and with a fresh
    // update time.
    callables->script("setAccountWorkspaceSettings", [this](const Value& payload) {
      Value answer = payload;
      answer.erase("ticketWorkProfilePatch");
      answer["updatedAtIso8601"] = clock.now().toIso8601();
      return answer;
    });
    callables->script("setOrganizationWorkPolicy", [this](const Value& payload) {
      return Value{{"policy",
                    {{"ticketMergePolicy", payload.at("ticketMergePolicy")},
                     {"createdAtIso8601", clock.now().toIso8601()},
                     {"updatedAtIso8601", clock.now().toIso8601()}}}};
    });
    // The workspace from the fixture is closed before its replacement is built, so two gateways do
    // not follow the same account at once.
    workspace->dispose();
    workspace =
        makeWorkspace(RivuFoundationGatewayImpl::create(withScriptedCallables(), clock, telemetry));
  }

  // Saves with `skipReviews` and gives the names of the calls it made.
  std::vector<std::string> saveSkippingReviews(bool skipReviews) {
    // Cleared before every save, so the returned names and a later calls.at(1) speak of this save
    // alone.
    callables->calls.clear();
    const RivuWorkspaceSettings saved = runTask(workspace->updateWorkspaceSettings(
        {.notificationPreference = RivuNotificationPreference::always,
         .skipReviews = skipReviews,
         .workModel = "gpt-5"}));
    EXPECT_EQ(saved.skipReviews, skipReviews);
    std::vector<std::string> names;
    for (const auto& call : callables->calls) names.push_back(call.name);
    return names;
  }
};

TEST_F(WorkspaceSettingsThroughGatewayTest, TheLiveSettingsTakeSkipReviewsFromThePersonalPolicy) {
  std::vector<RivuWorkspaceSettings> seen;
  StreamSubscription subscription = workspace->observeWorkspaceSettings().listen(
      [&seen](const RivuWorkspaceSettings& settings) { seen.push_back(settings); });
  // Waits for the first settings before the policy changes. The change then has to arrive as a
  // later event, and seen.back() is valid in the next wait.
  ASSERT_TRUE(spinUntil([&] { return !seen.empty(); }));
  runTask(foundation->setOrganizationWorkPolicy("policy-automatic-01", personalOrganizationId(),
                                                RivuMergePolicy::automatic, std::nullopt));
  ASSERT_TRUE(spinUntil([&] { return seen.back().skipReviews; }));

  std::vector<std::vector<RivuModelOption>> catalogs;
  bool ended = false;
  // The catalog stream is expected to give one empty list and then end, so the test waits for the
  // end before it counts the lists.
  StreamSubscription catalog = workspace->observeModelCatalog().listen(
      [&catalogs](const std::vector<RivuModelOption>& options) { catalogs.push_back(options); }, {},
      [&ended] { ended = true; });
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_TRUE(catalogs[0].empty());
}

TEST_F(WorkspaceSettingsThroughGatewayTest, SavesWriteThePolicyOfTheSignedInAccountsOrganization) {
  useScriptedCallables();
  const std::string alice = accountId();
  const std::string alicesOrganization = personalOrganizationId();
  const std::vector<std::string> accountOnly = {"setAccountWorkspaceSettings"};
  const std::vector<std::string> withPolicy = {"setAccountWorkspaceSettings",
                                               "setOrganizationWorkPolicy"};
  // Saving false first shows that the policy call depends on a change of skipReviews: the first
  // save leaves it unchanged, the next one turns it on.
  EXPECT_EQ(saveSkippingReviews(false), accountOnly);
  EXPECT_EQ(saveSkippingReviews(true), withPolicy);
  // Index 1 is the policy call, since the comparison above fixed the order as account settings
  // first and policy second.
  EXPECT_EQ(callables->calls.at(1).payload.at("organizationId"), alicesOrganization);
  EXPECT_THAT(callables->calls.at(1).payload.at("idempotencyKey").get<std::string>(),
              testing::StartsWith("workspace-policy-"));
  // The saved choice is remembered: saving it again writes no policy.
  EXPECT_EQ(saveSkippingReviews(true), accountOnly);
  const RivuWorkspaceSettings tier =
      runTask(workspace->updateTicketWorkTier(std::nullopt, "codex", "fast"));
  // The tier update takes no skipReviews argument, so the true seen here must come from what the
  // gateway remembered of the earlier save.
  EXPECT_TRUE(tier.skipReviews);

  // Bob starts from his own settings, so his first save writes his organization's policy.
  signInByCode("bob@example.com", "second");
  // Guards the checks below: with equal organization ids they could not tell Bob's policy from
  // Alice's.
  ASSERT_NE(personalOrganizationId(), alicesOrganization);
  EXPECT_EQ(saveSkippingReviews(true), withPolicy);
  EXPECT_EQ(callables->calls.at(1).payload.at("organizationId"), personalOrganizationId());

  // Back to Alice: what the gateway remembered of her earlier session is gone too.
  signIn(alice);
  ASSERT_EQ(personalOrganizationId(), alicesOrganization);
  // Had Alice's earlier choice survived, this save would have made the account call alone, as her
  // repeated save did above.
  EXPECT_EQ(saveSkippingReviews(true), withPolicy);
}

TEST_F(WorkspaceGatewayTest, ThePreferredHostOfTheAccountIsObservedThroughTheGateway) {
  // The check-in is an hour old on purpose, so the online state has to come from the presence
  // entry. That entry must carry the same session id, s-1, as the device's active session.
  storeTrusted("ostrel/v2/accounts/" + accountId() + "/devices/mac-1",
               Value{{"id", "mac-1"},
                     {"displayName", "Mac mac-1"},
                     {"platform", "linux"},
                     {"status", "active"},
                     {"activeSessionId", "s-1"},
                     {"lastSeenAtIso8601", (clock.now() - std::chrono::hours(1)).toIso8601()},
                     {"capabilities", Value::object()}});
  server->realtime()->set(RealtimeReference("ostrel/v2/host_presence/" + accountId() + "/mac-1"),
                          fromValue(Value{{"sessionId", "s-1"}, {"online", true}}),
                          RealtimeCaller::backend());
  std::vector<std::optional<RivuHostPresence>> seen;
  StreamSubscription subscription = workspace->observeHostPresence().listen(
      [&seen](const std::optional<RivuHostPresence>& presence) { seen.push_back(presence); });
  // The first events may come before the presence entry is known, so this waits for a present host
  // with a known session state rather than for the first event.
  ASSERT_TRUE(
      spinUntil([&] { return !seen.empty() && seen.back() && seen.back()->sessionOnline; }));
  EXPECT_EQ(seen.back()->hostId, "mac-1");
  EXPECT_TRUE(seen.back()->hasEligibleSession);
}

TEST_F(WorkspaceGatewayTest, AClosedGatewayRefusesJobsAndSettings) {
  // Closing comes before the listen call: observing must still hand out a stream, and the refusal
  // arrives as an error event on it.
  workspace->dispose();
  std::exception_ptr failure;
  StreamSubscription subscription = workspace->observeJobs(projectId).listen(
      [](const std::vector<RivuJob>&) { ADD_FAILURE() << "no jobs expected"; },
      [&failure](std::exception_ptr error) { failure = error; });
  ASSERT_TRUE(spinUntil([&] { return failure != nullptr; }));
  // The matcher takes something to call, hence the lambda that throws the stored error again.
  EXPECT_THAT([&] { std::rethrow_exception(failure); }, ThrowsCode("cancelled"));
  EXPECT_THAT(workspace->updateWorkspaceSettings({.workModel = "gpt-5"}),
              FailsWithCode("cancelled"));
}

}  // namespace
}  // namespace trevix::test
