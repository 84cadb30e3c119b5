#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/core/rivu_run_lease.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

// The commands on a run that a host holds: they reach the host through its lease renewals, and
// a silent host's runs go back to the queue.
class FoundationHeldRunsTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    seed(ticketPath(), Value{{"id", kTicket},
                             {"title", "A ticket"},
                             {"state", "queued"},
                             {"currentRunId", "run-1"}});
    seedRun("run-1");
  }

  RivuRunLease claim(const RivuHostLaunchIdentity& launch) {
    return runTask(gateway->claimRun(
        launch, RivuRunClaim{.organizationId = kOrganization,
                             .runId = "run-1",
                             .idempotencyKey = RivuHostGatewayImpl::claimIdempotencyKey(
                                 launch.sessionId(), "run-1"),
                             .agentBackend = "codex"}));
  }

  QCoro::Task<RivuTicketRunControlTransition> control(RivuRunControlAction action, int serial) {
    return foundation->controlTicketRun(
        {.action = action,
         .idempotencyKey = "control-run-" + std::to_string(1'000'000 + serial),
         .organizationId = kOrganization,
         .projectId = kProject,
         .runId = "run-1",
         .ticketId = kTicket});
  }

  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  std::shared_ptr<RivuFoundationGatewayImpl> foundation =
      RivuFoundationGatewayImpl::create(backend, clock, telemetry);
};

TEST_F(FoundationHeldRunsTest, ControlsOfAHeldRunReachItsHostAtTheNextRenewal) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const RivuRunLease lease = claim(launch);

  runTask(control(RivuRunControlAction::pause, 0));
  EXPECT_EQ(stored(runPath("run-1"))["phase"], "claimed");
  EXPECT_EQ(stored(ticketPath())["executionControlState"], "pauseRequested");
  const RivuRunLease renewed = runTask(gateway->renewRunLease(
      launch, lease, RivuRunRenewal{.phase = RivuRunPhase::working, .currentStep = "Editing"}));
  EXPECT_EQ(renewed.controlRequest, RivuRunControlAction::pause);

  // A held run is cancelled by its host, and cannot be taken out of the queue.
  runTask(control(RivuRunControlAction::cancel, 1));
  EXPECT_EQ(stored(runPath("run-1"))["controlRequest"], "cancel");
  EXPECT_EQ(stored(ticketPath())["executionControlState"], "cancelRequested");
  EXPECT_THAT(control(RivuRunControlAction::removeFromQueue, 2),
              FailsWithCode<RivuFoundationException>("failed-precondition"));
  EXPECT_EQ(stored(runPath("run-1"))["phase"], "working");
}

TEST_F(FoundationHeldRunsTest, ASilentHostsRunGoesBackToTheQueue) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  claim(launch);
  const std::string lastSeen = stored("ostrel/v2/accounts/" + std::string(kAccount) + "/devices/" +
                                      launch.hostId())["lastSeenAtIso8601"]
                                   .get<std::string>();
  runTask(foundation->reconcileStaleHostRuns(launch.hostId(), launch.sessionId(), lastSeen));
  const Value run = stored(runPath("run-1"));
  EXPECT_EQ(run["phase"], "queued");
  EXPECT_FALSE(run.contains("leaseSessionId"));
  // The fence stays: the silent launch's lease cannot come back.
  EXPECT_EQ(run["leaseFence"], 1);
  // The board's host work shows the run waiting again, as after any release.
  const Value work = stored("ostrel/v2/organizations/" + std::string(kOrganization) +
                            "/projects/" + kProject + "/hostWork/" + kTicket);
  EXPECT_EQ(work["run"]["phase"], "queued");
  EXPECT_FALSE(work["run"].contains("leaseHostId"));
  // The check-in it rested on is marked as settled for the account's other Macs.
  EXPECT_EQ(stored("ostrel/v2/accounts/" + std::string(kAccount) + "/devices/" +
                   launch.hostId())["livenessReconciledLastSeenAtIso8601"],
            lastSeen);
}

}  // namespace
}  // namespace trevix
