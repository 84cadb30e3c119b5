/*
 * Checks how a running turn is brought to an end from outside: by a member's pause or cancel, by
 * the host draining, by a change of provider or by the loss of the lease. A test starts a run with
 * a fake client, makes a request or shows the executor a changed run, and then waits for the run
 * to settle. The results are read from the stored run, from the payloads sent to the backend and
 * from the executor's end state. Retry and drain delays pass by advancing the fixture's clock, so
 * no test sits through them. The last two tests follow the lease on the board's host work and the
 * live output of a stopped run.
 */
#include "agents/runs/foundation_active_run_executor.h"

#include "agents/runs/foundation_run_live_output.h"
#include "agents/runs/run_control_fixture.h"
#include "backend/api/callable_error.h"
#include "base/enum_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_member_control_test {

using std::chrono::seconds;
using test::runTask;
using test::spinUntil;

class FoundationMemberControlTest : public test::RunControlTest {};

TEST_F(FoundationMemberControlTest, AMembersControlStopsTheTurnAcknowledgesAndEndsTheRun) {
  // `released` tells the two endings apart: true means that the lease was given back and the run
  // can go on later, false that the run finished with a failure code. A checkpoint is expected for
  // the cancel alone; the other two keep the work on this Mac.
  struct ControlCase {
    const char* name;
    RivuRunControlAction action;
    bool throughTheBackend;  // else written on the run as another path would
    const char* phase;
    std::size_t checkpoints;
    bool released;
  };
  const std::vector<ControlCase> cases = {
      {"a pause", RivuRunControlAction::pause, true, "paused", 0, true},
      {"a cancel", RivuRunControlAction::cancel, true, "cancelled", 1, false},
      // The backend refuses to take a held run out of the queue; one that reaches the run all
      // the same must still let it settle and free its slot.
      {"a removal from the queue", RivuRunControlAction::removeFromQueue, false, "paused", 0,
       true},
  };
  int number = 0;
  for (const ControlCase& control : cases) {
    SCOPED_TRACE(control.name);
    const std::string runId = "run-" + std::to_string(++number);
    // The counts below are per case, so the calls and checkpoints of the previous run are dropped
    // first.
    recorded->calls.clear();
    road->checkpoints.clear();
    const auto run = workingRun(runId);
    if (control.throughTheBackend) {
      requestControl(run, control.action);
    } else {
      // The stored run is read, extended and written back whole, so its lease fields stay as the
      // claim left them and the executor still sees itself as the owner.
      Value held = stored(runPath(runId));
      held["controlRequest"] = std::string(enumName(control.action));
      held["controlRequestedAtIso8601"] = clock.now().toIso8601();
      seed(runPath(runId), held);
    }
    observe(run);
    observe(run);  // seen again: handled once
    ASSERT_TRUE(spinUntil([&] { return ended(runId); }));
    EXPECT_FALSE(executions.at(runId).hasError());
    // The interrupts are not cleared between cases, so the case number is also the expected total:
    // 1, 2, then 3. This shows one interrupt per run although the control was observed twice.
    EXPECT_EQ(client->interrupted.size(), static_cast<std::size_t>(number));

    // Acknowledged once, with the stop's step, under the lease's fence.
    const std::vector<Value> renewals = payloadsOf("renewRunLease");
    // Ordinary renewals may be among these payloads, so only those that carry the acknowledgement
    // are counted.
    const auto acknowledged = std::count_if(renewals.begin(), renewals.end(), [](const Value& p) {
      return p.contains("acknowledgedControlRequest");
    });
    EXPECT_EQ(acknowledged, 1);
    for (const Value& renewal : renewals) {
      if (!renewal.contains("acknowledgedControlRequest")) continue;
      EXPECT_EQ(renewal.value("acknowledgedControlRequest", ""), enumName(control.action));
      EXPECT_EQ(renewal.value("currentStep", ""),
                "Stop requested; provider cancellation triggered.");
    }
    // The local name hides the helper of the same name, hence the call through `this`.
    const Value stored = this->stored(runPath(runId));
    EXPECT_EQ(stored.value("phase", ""), control.phase) << stored.dump();
    // The two ends exclude each other: a released run is not finished, and a finished one was not
    // released.
    EXPECT_EQ(run->state().end.released(), control.released);
    EXPECT_EQ(run->state().end.finished(), !control.released);
    ASSERT_EQ(road->checkpoints.size(), control.checkpoints);
    if (control.released) {
      EXPECT_EQ(stored.value("releaseReason", ""),
                "Paused by a project member. Local work is retained on this Mac.");
      ASSERT_EQ(payloadsOf("releaseRunLease").size(), 1u);
      EXPECT_EQ(payloadsOf("releaseRunLease")[0].value("pauseRequested", false), true);
    } else {
      EXPECT_EQ(stored.value("failureCode", ""), "cancelled_by_member");
      EXPECT_EQ(stored.value("failureMessage", ""),
                "Cancelled by a project member after checkpoint effort.");
      // The turn's own final words summarize the cancelled work.
      EXPECT_EQ(road->checkpoints[0].summary, "Half the notes.");
      EXPECT_EQ(road->checkpoints[0].nextAction, "The run was cancelled after this checkpoint.");
    }
    // Nothing more is sent for an ended run.
    const std::size_t sent = recorded->calls.size();
    // The stored run still carries the control request, so observing it again would send calls if
    // the executor did not see that the run is over.
    observe(run);
    flushEvents();
    EXPECT_EQ(recorded->calls.size(), sent);
  }
}

TEST_F(FoundationMemberControlTest, APauseNeverReplacesACancelButACancelReplacesAPause) {
  client->silent = true;  // the turn goes on, so the controls meet while it runs
  // Both ways of ending the run are refused, so it stays open long enough for the controls to meet
  // on it.
  script->before = [](const std::string& name) {
    if (name == "releaseRunLease" || name == "failRun") throw CallableError("unavailable", "");
  };
  const auto run = workingRun("run-1");
  run->acceptMemberControl(RivuRunControlAction::pause, "2026-12-17T18:00:00Z");
  EXPECT_EQ(run->control().controlAction, RivuRunControlAction::pause);
  run->acceptMemberControl(RivuRunControlAction::cancel, "2026-12-17T18:00:01Z");
  EXPECT_EQ(run->control().controlAction, RivuRunControlAction::cancel);
  // These requests carry later times than the cancel and are still ignored, so the kind of request
  // decides, not its age. The recorded time stays that of the cancel, 18:00:01.
  run->acceptMemberControl(RivuRunControlAction::pause, "2026-12-17T18:00:02Z");
  run->acceptMemberControl(RivuRunControlAction::resume, "2026-12-17T18:00:03Z");
  EXPECT_EQ(run->control().controlAction, RivuRunControlAction::cancel);
  EXPECT_EQ(run->control().controlRequestedAtIso8601, "2026-12-17T18:00:01Z");
  EXPECT_TRUE(run->state().stopRequested());
  // Commands started for the run are told to stop as well, not just the provider's turn.
  EXPECT_TRUE(run->commandCancellation().isDone());
}

TEST_F(FoundationMemberControlTest, AFailedHandlingIsRetriedAfter5_15_30_60And60Seconds) {
  // Five releases are refused and the sixth goes through. The first refusal comes at once; the
  // waits of 5, 15, 30 and 60 seconds lead to refusals two to five, and the last 60 seconds lead
  // to the release.
  int refusals = 0;
  script->before = [&refusals](const std::string& name) {
    if (name == "releaseRunLease" && refusals < 5) {
      ++refusals;
      throw CallableError("unavailable", "The service is down.");
    }
  };
  const auto run = workingRun("run-1");
  requestControl(run, RivuRunControlAction::pause);
  observe(run);
  ASSERT_TRUE(spinUntil([&] { return refusals == 1; }));
  for (const int delay : {5, 15, 30, 60, 60}) {
    SCOPED_TRACE(delay);
    const int before = refusals;
    flushEvents();
    // One millisecond before the delay is over no attempt may have been made; the next millisecond
    // brings it. Together they pin the delay exactly.
    advance(seconds(delay) - std::chrono::milliseconds(1));
    flushEvents();
    EXPECT_EQ(refusals, before);
    advance(std::chrono::milliseconds(1));
    // In the first four rounds the count goes up by one. In the last round it stays at five and
    // the release ends the wait instead.
    ASSERT_TRUE(spinUntil([&] { return refusals == before + 1 || run->state().end.released(); }));
  }
  ASSERT_TRUE(spinUntil([&] { return ended("run-1"); }));
  EXPECT_TRUE(run->state().end.released());
  EXPECT_EQ(client->interrupted.size(), 1u);  // interrupted once for all attempts
  EXPECT_THAT(sink->lines(), ::testing::Contains(::testing::HasSubstr(
                                 "Trevix Rivu could not finish the requested pause for run-1")));
}

TEST_F(FoundationMemberControlTest, AnotherOwnerOnTheRunIsLeaseLossAndALowerFenceIsIgnored) {
  const auto run = workingRun("run-1");
  const std::int64_t fence = run->state().claim.lease.fence;
  Value older = stored(runPath("run-1"));
  // A snapshot with a lower fence is older than the lease held here, so the foreign session in it
  // proves nothing. The second snapshot keeps the current fence, and there a foreign session means
  // that the lease is lost.
  older["leaseFence"] = fence - 1;
  older["leaseSessionId"] = "an-earlier-session";
  run->synchronizeControl(RivuRun::fromMap(older));
  EXPECT_FALSE(run->state().end.leaseLost());
  Value taken = stored(runPath("run-1"));
  taken["leaseSessionId"] = "another-session";
  run->synchronizeControl(RivuRun::fromMap(taken));
  EXPECT_TRUE(run->state().end.leaseLost());
  EXPECT_TRUE(run->commandCancellation().isDone());
  ASSERT_TRUE(spinUntil([&] { return ended("run-1"); }));
  // The lease belongs to someone else now, so the run ends locally and no release is sent for it.
  EXPECT_TRUE(payloadsOf("releaseRunLease").empty());
}

TEST_F(FoundationMemberControlTest, ADrainOfASilentTurnWaits10SecondsThenReleasesOnlyFromAPush) {
  struct DrainCase {
    const char* name;
    bool pushed;  // a pushed checkpoint exists to resume from
  };
  for (const DrainCase drain : {DrainCase{"with a pushed checkpoint", true},
                                DrainCase{"without one", false}}) {
    SCOPED_TRACE(drain.name);
    // A silent client does not finish its turn when interrupted, so the drain has to run into its
    // time limit.
    client->silent = true;
    const std::string runId = drain.pushed ? "run-pushed" : "run-local";
    const auto run = workingRun(runId);
    run->state().lane.latestCheckpointPushed = drain.pushed;
    // Kept as a future instead of being awaited, so the test can move the clock while the release
    // is waiting.
    const Future<> releasing =
        toFuture(run->releaseRecoverable("The Mac host checkpointed this run before stopping."));
    ASSERT_TRUE(spinUntil([&] { return client->interrupted.size() == 1; }));
    // Nine seconds are not enough and the tenth is, which places the limit between them.
    advance(seconds(9));
    flushEvents();
    EXPECT_FALSE(releasing.isDone());
    advance(seconds(1));
    ASSERT_TRUE(spinUntil([&] { return releasing.isDone(); }));
    // The run settles either way, so the host's drain never waits for it.
    EXPECT_TRUE(run->state().end.settled().isDone());
    // The turn did not finish, so there is no settled work to checkpoint. The release can then
    // point to an earlier pushed checkpoint, and without one it fails rather than hand on a run
    // that nobody could resume.
    EXPECT_TRUE(road->checkpoints.empty());
    EXPECT_EQ(run->state().end.released(), drain.pushed);
    if (drain.pushed) {
      EXPECT_FALSE(releasing.hasError());
      EXPECT_EQ(stored(runPath(runId)).value("releaseReason", ""),
                "The drain retry failed. Resume from the last known pushed checkpoint; later "
                "local provider work may need to be repeated.");
    } else {
      EXPECT_TRUE(releasing.hasError());
    }
    // Cleared so that the next round can again wait for exactly one interrupt.
    client->interrupted.clear();
  }
}

TEST_F(FoundationMemberControlTest, ADrainCheckpointsOnceAndTheRecoverableReleaseFollows) {
  const auto run = workingRun("run-1");
  runTask(run->checkpointForDrain(true));
  // Finds the checkpoint already made for the drain and does not take another, which the count of
  // one below confirms.
  runTask(run->releaseRecoverable("The Mac host session is closing."));
  ASSERT_EQ(road->checkpoints.size(), 1u);
  EXPECT_EQ(road->checkpoints[0].nextAction,
            "Resume from this checkpoint after the Mac host reconnects.");
  EXPECT_EQ(road->checkpoints[0].summary, "Half the notes.");
  EXPECT_TRUE(run->state().end.released());
  const Value stored = this->stored(runPath("run-1"));
  // The run goes back to the queue instead of being paused, so it can be claimed again after the
  // reconnect.
  EXPECT_EQ(stored.value("phase", ""), "queued");
  EXPECT_EQ(stored.value("releaseReason", ""), "The Mac host session is closing.");
  ASSERT_TRUE(spinUntil([&] { return ended("run-1"); }));
}

TEST_F(FoundationMemberControlTest, AProviderHandOffChecksPointsAndNamesItsSuccessor) {
  const auto run = workingRun("run-1");
  runTask(run->releaseForProviderChange(
      "codex stopped because ticket capacity is unavailable. The source is retained for claude.",
      FoundationActiveRunExecutor::ProviderChange{
          .nextAgentBackend = "claude", .providerUnavailableReason = "usage_limit"}));
  EXPECT_EQ(client->interrupted.size(), 1u);
  ASSERT_EQ(road->checkpoints.size(), 1u);
  EXPECT_EQ(road->checkpoints[0].nextAction,
            "Continue from this source with claude after the provider notice.");
  // The release carries the reason and the successor, and it says that local work is kept. The
  // stored run then names `claude` as its backend, so its next claim is for that provider.
  const std::vector<Value> releases = payloadsOf("releaseRunLease");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].value("providerUnavailableReason", ""), "usage_limit");
  EXPECT_EQ(releases[0].value("nextAgentBackend", ""), "claude");
  EXPECT_EQ(releases[0].value("retainsLocalWork", false), true);
  EXPECT_EQ(stored(runPath("run-1")).value("agentBackend", ""), "claude");
  ASSERT_TRUE(spinUntil([&] { return ended("run-1"); }));

  // A hand-off after a member's control does nothing.
  client->silent = true;
  // Refusing the release keeps the paused run open, so the hand-off below meets a run that is
  // still stopping.
  script->before = [](const std::string& name) {
    if (name == "releaseRunLease") throw CallableError("unavailable", "");
  };
  const auto paused = workingRun("run-2");
  paused->acceptMemberControl(RivuRunControlAction::pause, clock.now().toIso8601());
  const std::size_t checkpoints = road->checkpoints.size();
  runTask(paused->releaseForProviderChange("A later resume."));
  EXPECT_EQ(road->checkpoints.size(), checkpoints);
}

TEST_F(FoundationMemberControlTest, OneReleaseIsInFlightAndItsReasonIsBoundedTo900Characters) {
  const auto run = workingRun("run-1");
  // 954 characters in all. The result has to be 900 letters with no leading blank, so the text is
  // trimmed before it is cut; cutting first would keep the two blanks and leave 898 letters.
  const std::string longReason = "  " + std::string(950, 'r') + "  ";
  // Both releases are started before either is awaited, so the second finds the first in flight.
  // It shares that result, and its own reason is not sent.
  const Future<> first = toFuture(run->releaseLease(longReason));
  const Future<> second = toFuture(run->releaseLease("Another reason."));
  // The futures are parameters, so the coroutine keeps its own copies and does not depend on
  // captures in a temporary lambda.
  runTask([](Future<> a, Future<> b) -> QCoro::Task<void> {
    co_await a;
    co_await b;
  }(first, second));
  const std::vector<Value> releases = payloadsOf("releaseRunLease");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].value("reason", ""), std::string(900, 'r'));
  EXPECT_TRUE(run->state().end.released());
  runTask(run->releaseLease("Once more."));  // released: nothing is sent
  EXPECT_EQ(payloadsOf("releaseRunLease").size(), 1u);
}

TEST_F(FoundationMemberControlTest, TheBoardsHostWorkFollowsTheLeaseFromOneHostToAnother) {
  const std::string hostWork = "ostrel/v2/organizations/" + std::string(kOrganization) +
                               "/projects/" + kProject + "/hostWork/ticket-run-1";
  seedOwnTicketRun("run-1");
  // The key contains the session id, so a claim by another launch counts as a new request and not
  // as a repeat of the first one.
  const auto claimBy = [&](RivuHostGatewayImpl& hosts, const RivuHostLaunchIdentity& host) {
    return runTask(hosts.claimRun(
        host, RivuRunClaim{.organizationId = kOrganization,
                           .runId = "run-1",
                           .idempotencyKey = "claim:" + host.sessionId() + ":run-1"}));
  };
  const RivuRunLease first = claimBy(*gateway, *launch);
  EXPECT_EQ(stored(hostWork)["run"].value("leaseHostId", ""), launch->hostId());
  runTask(gateway->releaseRunLease(*launch, first,
                                   RivuRunLeaseRelease{.reason = "Handed on to another Mac."}));
  EXPECT_FALSE(stored(hostWork)["run"].contains("leaseHostId"));
  EXPECT_EQ(stored(hostWork)["run"].value("phase", ""), "queued");

  // Another Mac of the account claims it next.
  const auto otherStore = std::make_shared<test::MemoryInstallIdentityStore>();
  // Shares the backend with the first gateway but has its own install store, which is what gives
  // it a different host id.
  RivuHostGatewayImpl other(recorded, otherStore, noEnvironment());
  const RivuHostLaunchIdentity otherLaunch = registeredLaunch(other, *otherStore);
  ASSERT_NE(otherLaunch.hostId(), launch->hostId());
  const RivuRunLease second = claimBy(other, otherLaunch);
  EXPECT_EQ(stored(hostWork)["run"].value("leaseHostId", ""), otherLaunch.hostId());
  // The entry takes over the new lease's fence together with its host, so both describe the same
  // claim.
  EXPECT_EQ(stored(hostWork)["run"].value("leaseFence", 0), second.fence);
  // A pause takes the entry away, as a member's pause of a waiting run does.
  runTask(other.releaseRunLease(otherLaunch, second,
                                RivuRunLeaseRelease{.pauseRequested = true, .reason = "Paused."}));
  // The plain release above left the entry in place as `queued`; the one with `pauseRequested`
  // removes it.
  EXPECT_TRUE(stored(hostWork).is_null());
}

TEST_F(FoundationMemberControlTest, AStoppedRunShowsNoMoreLiveOutputButItsCompletedValue) {
  std::vector<RivuProjectConversationLiveTurn> shown;
  // Listening starts before the run does, so its first phase report is caught. Turns of other
  // messages are filtered out.
  StreamSubscription watching = liveTurns->stream().listen(
      [&shown](const RivuProjectConversationLiveTurn& turn) {
        if (turn.messageId == "run-1") shown.push_back(turn);
      });
  const auto run = workingRun("run-1");
  // Stops the test if nothing was shown, because `back()` on an empty vector is undefined.
  ASSERT_FALSE(shown.empty());  // the phase reports, at once on this Mac
  EXPECT_EQ(shown.back().activity, "working");
  EXPECT_EQ(shown.back().conversationId, "ticket-ticket-run-1");
  EXPECT_EQ(shown.back().streamKind, "source");
  requestControl(run, RivuRunControlAction::pause);
  observe(run);
  // Counted after the stop has been observed, so output shown up to that point is not mistaken for
  // something queued later.
  const std::size_t before = shown.size();
  run->liveOutput().queueTicketRuntime("working", "After the stop.");
  EXPECT_EQ(shown.size(), before);  // nothing is queued once the run is stopping
  ASSERT_TRUE(spinUntil([&] { return ended("run-1"); }));
  // Exactly one more value arrives, the completed one; the text queued after the stop is not shown
  // late either.
  ASSERT_EQ(shown.size(), before + 1);
  EXPECT_EQ(shown.back().activity, "completed");
  // The callback writes to a local vector, so the subscription ends before that vector does.
  watching.cancel();
}

}  // namespace foundation_member_control_test
}  // namespace trevix
