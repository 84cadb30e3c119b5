/*
 * Follows UpdateCoordinator as it weighs a release policy against what the native service offers.
 * A policy leads to a check, a matching release to a download, and then either the user decides or
 * a required release drains the host and installs. The tests set the scripted service and the host
 * actions first, call start(), and read the outcome from now() and the two recorded call lists.
 * Order within those lists matters wherever they are compared whole. Steps that have to stay open
 * are held by completers, and time passes only through advance().
 */
#include "shell/updates/update_coordinator.h"

#include "base/channels/channel_hub.h"
#include "base/error.h"
#include "shell/updates/update_bridge.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/recording_host_actions.h"
#include "support/run_task.h"
#include "support/scripted_release_gateway.h"
#include "support/scripted_update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Phase = UpdateCoordinationPhase;

// The defaults name a release newer than the running build 1.4.0 (140), so this policy asks for an
// update. Passing "1.4.0" and "140" gives one that is already satisfied.
RivuAppReleasePolicy releasePolicy(std::string latestVersion = "1.5.0",
                                   std::string latestBuild = "150") {
  return test::stableReleasePolicy(std::move(latestVersion), std::move(latestBuild));
}

// The same release made mandatory, with a date set far back. Tests that use it expect the host to
// begin draining as soon as the policy is applied.
RivuAppReleasePolicy requiredPolicy() {
  RivuAppReleasePolicy policy = releasePolicy();
  policy.requirement = "required";
  policy.mandatoryAtIso8601 = "2020-01-01T00:00:00.000000Z";
  return policy;
}

std::size_t countOf(const std::vector<std::string>& calls, const std::string& method) {
  // std::count returns a signed number; the cast lets the result be compared with unsigned
  // literals such as 1u without a sign warning.
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), method));
}

class UpdateCoordinatorTest : public test::ManualClockTest {
 protected:
  // Disposal is a task, so it is run to its end while the hub, the service and the actions still
  // exist. GoogleTest calls this after a failed ASSERT too, so an aborted test is also wound down.
  void TearDown() override {
    test::runTask(coordinator->dispose());
    settle();
  }

  // Lets the native service's replies and events go around until nothing moves.
  static void settle() {
    for (int round = 0; round < 6; ++round) flushEvents();
  }

  // Initializing is settled before the policy is applied, so that the native state is known when
  // the two are compared. An empty policy stands for no active release policy. Whatever the
  // service should offer or fail with has to be scripted before this call.
  void start(std::optional<RivuAppReleasePolicy> policy) {
    test::runTask(coordinator->initialize());
    settle();
    test::runTask(coordinator->applyPolicy(std::move(policy)));
    settle();
  }

  // Asks the coordinator anew on each call, so a check after settle() sees the latest state.
  const UpdateCoordinatorSnapshot& now() const { return coordinator->snapshot(); }

  ChannelHub hub;
  // Optional so that a test can destroy the service and leave the hub without its channel.
  std::optional<test::ScriptedUpdateService> native{std::in_place, hub};
  std::shared_ptr<UpdateBridge> bridge = std::make_shared<UpdateBridge>(hub, clock);
  std::shared_ptr<test::RecordingHostActions> actions =
      std::make_shared<test::RecordingHostActions>();
  std::shared_ptr<UpdateCoordinator> coordinator =
      UpdateCoordinator::create(bridge, actions, clock);
};

// Both cases run on the same coordinator, so the second start() works on one that is already
// initialized. An offer that no policy asks for has to be discarded without a download, after
// which the native snapshot names no update version.
TEST_F(UpdateCoordinatorTest, AnOfferedReleaseIsDiscardedWhenNoPolicyAsksForIt) {
  struct Case {
    const char* name;
    std::optional<RivuAppReleasePolicy> policy;
  };
  const std::vector<Case> cases = {
      {"no policy", std::nullopt},
      {"a policy that names this build", releasePolicy("1.4.0", "140")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.policy);
    // Forgets the calls made by start() and by the previous case, so that a "discard" found below
    // belongs to this offer.
    native->calls.clear();
    native->select("1.5.0", "150", "updateAvailable");
    native->sendEvent(native->state);
    settle();

    EXPECT_THAT(native->calls, Contains("discard"));
    EXPECT_THAT(native->calls, Not(Contains("download")));
    EXPECT_EQ(now().requirement, UpdateRequirement::none);
    EXPECT_EQ(now().coordinationPhase, Phase::idle);
    EXPECT_FALSE(now().native.updateVersion.has_value());
  }
}

// Checking and downloading need no consent, but installing does: the calls stop after "download"
// and the phase rests at readyToInstall.
TEST_F(UpdateCoordinatorTest, AStandardReleaseIsCheckedDownloadedAndAwaitsTheUsersDecision) {
  native->offer("1.5.0", "150");
  start(releasePolicy());

  // Comparing the full list proves the order and also that no "install" followed.
  EXPECT_EQ(native->calls, (std::vector<std::string>{"configure", "check", "download"}));
  EXPECT_EQ(now().requirement, UpdateRequirement::standard);
  EXPECT_EQ(now().coordinationPhase, Phase::readyToInstall);
  EXPECT_TRUE(now().hostSessionEligible);
  EXPECT_EQ(actions->calls,
            (std::vector<std::string>{
                "setHostSessionEligibility(true, This host satisfies the minimum supported Mac "
                "version.)"}));
}

// A deferral has to outlast a repeated native event and the same policy applied again. Either
// could restart the cycle, which would show as a second "download" or "defer".
TEST_F(UpdateCoordinatorTest, ADeferredStandardReleaseIsNotDownloadedAgain) {
  native->offer("1.5.0", "150");
  start(releasePolicy());
  test::runTask(coordinator->choose(UpdateDecision::defer));
  settle();
  // Later snapshots of the same deferred release change nothing.
  native->sendEvent(native->state);
  test::runTask(coordinator->applyPolicy(releasePolicy()));
  settle();

  EXPECT_EQ(now().coordinationPhase, Phase::deferred);
  EXPECT_EQ(countOf(native->calls, "download"), 1u);
  EXPECT_EQ(countOf(native->calls, "defer"), 1u);
}

// The steps of the drain share one time limit, and neither a step that hangs nor one that fails
// may keep a required release from being installed. Here the checkpoint hangs and the lease
// release fails, yet the processes are terminated and "install" is called.
TEST_F(UpdateCoordinatorTest, ARequiredReleaseDrainsTheHostWithinItsGraceAndInstalls) {
  // Set before start(), because the checkpoint already begins during it. While this completer is
  // open, the step does not finish.
  Completer<void> neverCheckpointed = actions->holds["checkpointActiveRuns()"];
  actions->failures["releaseRecoverableRunLeases()"] = "The lease service is down.";
  native->offer("1.5.0", "150");
  start(requiredPolicy());
  ASSERT_EQ(now().coordinationPhase, Phase::checkpointing);

  // Moves the clock by the whole grace at once. The checkpoint uses all of it, so the time left
  // for terminating the processes is 0ms.
  advance(UpdateCoordinator::kRequiredInstallGrace);
  settle();

  // The grace is spent by the checkpoint: the later steps run with nothing left.
  EXPECT_THAT(actions->calls, Contains("releaseRecoverableRunLeases()"));
  EXPECT_THAT(actions->calls, Contains("terminateProviderProcesses(0ms)"));
  EXPECT_THAT(native->calls, Contains("install"));
  EXPECT_EQ(now().requirement, UpdateRequirement::required);
  EXPECT_EQ(now().native.phase, UpdatePhase::installing);
  // Lets the held checkpoint end before TearDown disposes of the coordinator.
  neverCheckpointed.complete();
  settle();
}

// Problems met while draining do not stop the installation, but they are kept. When the install
// fails as well, a single failure text holds all three, each after the name of its step, and the
// phase becomes failed.
TEST_F(UpdateCoordinatorTest, TheDrainsProblemsAreShownWithTheInstall) {
  Completer<void> neverCheckpointed = actions->holds["checkpointActiveRuns()"];
  actions->failures["releaseRecoverableRunLeases()"] = "The lease service is down.";
  native->failures.emplace("install", ChannelError("update_service_unavailable",
                                                   "The resident Mac update service is "
                                                   "unavailable."));
  native->offer("1.5.0", "150");
  start(requiredPolicy());
  advance(UpdateCoordinator::kRequiredInstallGrace);
  settle();

  ASSERT_TRUE(now().failure.has_value());
  EXPECT_EQ(now().coordinationPhase, Phase::failed);
  EXPECT_THAT(*now().failure, HasSubstr("Checkpoint active runs: "));
  EXPECT_THAT(*now().failure, HasSubstr("Release recoverable leases: The lease service is down."));
  EXPECT_THAT(*now().failure, HasSubstr("Install update: install failed "
                                        "(update_service_unavailable)"));
  neverCheckpointed.complete();
  settle();
}

// Two conditions are checked in turn, each with its own message: a standard release has to be
// required by the policy, and the matching update has to be downloaded. Deferring needs just the
// first.
TEST_F(UpdateCoordinatorTest, DecisionsNeedAStandardReleaseThatIsReadyToInstall) {
  // Without a policy there is nothing to decide.
  start(std::nullopt);
  EXPECT_THAT(coordinator->choose(UpdateDecision::restartNow),
              test::FailsWithCode("invalid_state",
                                  "A standard update decision is not currently available."));

  // A standard release whose download fails is not installable yet.
  native->failures.emplace("download", ChannelError("update_service_not_configured",
                                                    "The Mac update service is not configured."));
  native->offer("1.5.0", "150");
  test::runTask(coordinator->applyPolicy(releasePolicy()));
  settle();
  ASSERT_EQ(now().requirement, UpdateRequirement::standard);
  // Each of these choices would lead to an installation, so all three are refused while the
  // download has failed. A refusal leaves the phase as it was.
  for (const UpdateDecision decision :
       {UpdateDecision::restartNow, UpdateDecision::waitForActiveRuns,
        UpdateDecision::installOnQuit}) {
    EXPECT_THAT(coordinator->choose(decision),
                test::FailsWithCode("invalid_state",
                                    "The policy-matching Sparkle update is not ready to install."));
    EXPECT_EQ(now().coordinationPhase, Phase::failed);
  }
  // The refusals come before queue claiming is paused, so a rejected choice leaves nothing to
  // undo.
  EXPECT_THAT(actions->callsOf("setQueueClaimingPaused"), ::testing::IsEmpty());

  // Deferring needs no installable release.
  test::runTask(coordinator->choose(UpdateDecision::defer));
  EXPECT_EQ(now().coordinationPhase, Phase::deferred);
}

// The policy names 1.5.0 (150) but the service offers 1.5.1 (151). Being newer does not help: a
// release that differs from the policy is discarded and reported as a failure.
TEST_F(UpdateCoordinatorTest, AMismatchedReleaseIsRejectedUntilThePolicyChanges) {
  native->offer("1.5.1", "151");
  start(releasePolicy());

  EXPECT_EQ(countOf(native->calls, "check"), 1u);
  EXPECT_EQ(countOf(native->calls, "discard"), 1u);
  EXPECT_EQ(now().coordinationPhase, Phase::failed);
  EXPECT_EQ(now().failure, "Sparkle selected a release version that does not match policy.");

  // The same policy again: no new check for a release it already rejected.
  test::runTask(coordinator->applyPolicy(releasePolicy()));
  native->sendEvent(native->state);
  settle();
  EXPECT_EQ(countOf(native->calls, "check"), 1u);

  RivuAppReleasePolicy changed = releasePolicy();
  // The versions stay the same and only the time of the update differs. That is enough for the
  // policy to count as changed, so the earlier rejection no longer holds and a second check
  // follows.
  changed.updatedAtIso8601 = "2027-01-11T09:00:00.000000Z";
  test::runTask(coordinator->applyPolicy(changed));
  settle();
  EXPECT_EQ(countOf(native->calls, "check"), 2u);
}

TEST_F(UpdateCoordinatorTest, DeferringWhileWaitingForActiveRunsResumesClaimingAndInstallsNothing) {
  // Keeps the active runs unsettled, so the first choice is still waiting when the second one is
  // made.
  Completer<void> runsSettle = actions->holds["waitForActiveRunsToSettle()"];
  native->offer("1.5.0", "150");
  start(releasePolicy());
  ASSERT_EQ(now().coordinationPhase, Phase::readyToInstall);

  // Kept as a task and not run to its end here, because it would wait for runs that are still
  // held.
  auto waiting = coordinator->choose(UpdateDecision::waitForActiveRuns);
  settle();
  ASSERT_EQ(now().coordinationPhase, Phase::waitingForActiveRuns);

  // The second choice overrules the one in progress and has to undo its pause, so claiming goes
  // from true back to false.
  test::runTask(coordinator->choose(UpdateDecision::defer));
  settle();
  EXPECT_EQ(
      actions->callsOf("setQueueClaimingPaused"),
      (std::vector<std::string>{"setQueueClaimingPaused(true)", "setQueueClaimingPaused(false)"}));
  EXPECT_EQ(now().coordinationPhase, Phase::deferred);
  // Deferring also ends the first choice. If it did not, this line would wait for runs that settle
  // only further down.
  test::runTask(std::move(waiting));

  // The runs settle later: nothing is released or installed for the deferred release.
  runsSettle.complete();
  settle();
  EXPECT_THAT(native->calls, Not(Contains("install")));
  EXPECT_THAT(actions->calls, Not(Contains("releaseRecoverableRunLeases()")));
  EXPECT_EQ(now().coordinationPhase, Phase::deferred);
}

// Without a bridge the running version is unknown, so the minimum of 1.2.0 cannot be judged. The
// host then keeps its eligibility, and the missing bridge is shown as the failure.
TEST_F(UpdateCoordinatorTest, AMissingBridgeKeepsTheHostEligibleAndShowsTheBridgeFailure) {
  // Destroyed before start(), so that initializing already finds no channel.
  native.reset();
  RivuAppReleasePolicy withMinimum = releasePolicy();
  withMinimum.minimumSupportedVersion = "1.2.0";
  start(withMinimum);

  EXPECT_TRUE(now().hostSessionEligible);
  EXPECT_THAT(actions->calls, Not(Contains(HasSubstr("setHostSessionEligibility(false"))));
  ASSERT_TRUE(now().failure.has_value());
  EXPECT_THAT(*now().failure, HasSubstr("does not include the update bridge"));
}

// The policy also offers 1.5.0, but the minimum decides: 1.1.0 is below 1.2.0, so the requirement
// is incompatible and not standard, and the host loses its eligibility.
TEST_F(UpdateCoordinatorTest, ABuildBelowTheMinimumLosesItsEligibility) {
  // Replaced before start(), because the version has to be in place when the coordinator first
  // reads the native state.
  native->state = test::ScriptedUpdateService::runningSnapshot("1.1.0", "110");
  RivuAppReleasePolicy withMinimum = releasePolicy();
  withMinimum.minimumSupportedVersion = "1.2.0";
  start(withMinimum);

  EXPECT_EQ(now().requirement, UpdateRequirement::incompatible);
  EXPECT_FALSE(now().hostSessionEligible);
  EXPECT_THAT(actions->calls,
              Contains("setHostSessionEligibility(false, This Mac build is below the minimum "
                       "supported version.)"));
}

}  // namespace
}  // namespace trevix
