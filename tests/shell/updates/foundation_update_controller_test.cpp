/*
 * Drives a FoundationUpdateController from start to dispose with a scripted update service on one
 * side and a scripted release gateway on the other. Native events and release policies go in, and
 * the results are read from the recorded host actions, the log lines and the number of listener
 * calls.
 */
#include "shell/updates/foundation_update_controller.h"

#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "shell/updates/update_bridge.h"
#include "support/manual_clock_fixture.h"
#include "support/recording_host_actions.h"
#include "support/scripted_release_gateway.h"
#include "support/scripted_update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class FoundationUpdateControllerTest : public test::ManualClockTest {
 protected:
  // Handling one event can queue another, so a single flush may not be enough. The number of
  // rounds is fixed, and a longer chain of events would need more of them.
  static void settle() {
    for (int round = 0; round < 6; ++round) flushEvents();
  }

  // Members are built from top to bottom and destroyed in reverse: the hub has to exist before the
  // service and the bridge that use it, and the sink before the log.
  ChannelHub hub;
  test::ScriptedUpdateService native{hub};
  std::shared_ptr<test::ScriptedReleaseGateway> releases =
      std::make_shared<test::ScriptedReleaseGateway>();
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  std::shared_ptr<test::RecordingHostActions> actions =
      std::make_shared<test::RecordingHostActions>();
  std::shared_ptr<FoundationUpdateController> controller =
      FoundationUpdateController::create({.bridge = std::make_shared<UpdateBridge>(hub, clock),
                                          .actions = actions,
                                          .releases = releases,
                                          .log = log},
                                         clock);
};

TEST_F(FoundationUpdateControllerTest, StartsOnceFollowsTheStablePolicyAndNotifiesItsSnapshots) {
  int heard = 0;
  controller->addListener([&heard] { ++heard; });
  controller->start();
  controller->start();
  settle();

  // The whole list is compared, so a second "configure" from the repeated start() would fail here.
  EXPECT_EQ(native.calls, std::vector<std::string>{"configure"});
  EXPECT_EQ(releases->channels, std::vector<std::string>{"stable"});
  EXPECT_GT(heard, 0);
  EXPECT_TRUE(controller->snapshot().native.bridgeAvailable);

  // An empty policy means that no release policy is active, and the host then stays eligible.
  releases->policies.add(std::nullopt);
  settle();
  EXPECT_THAT(actions->calls,
              Contains("setHostSessionEligibility(true, No Mac release policy is currently "
                       "active.)"));

  releases->policies.addError(std::make_exception_ptr(Error("unavailable", "Offline.")));
  settle();
  EXPECT_THAT(sink->lines(),
              Contains(HasSubstr("Trevix Rivu could not read the Mac release policy")));

  // Counted after everything has settled, so any later increase could come only from the two
  // events sent after dispose().
  const int before = heard;
  controller->dispose();
  releases->policies.add(std::nullopt);
  native.sendEvent(native.state);
  settle();
  EXPECT_EQ(heard, before);
  // The one call belongs to the first empty policy; neither the policy error nor the events after
  // dispose() added another.
  EXPECT_EQ(actions->callsOf("setHostSessionEligibility").size(), 1u);
}

}  // namespace
}  // namespace trevix
