/*
 * Checks the path between UpdateBridge and the native update service over a ChannelHub: a method
 * call goes out, its reply or event is decoded into an UpdateSnapshot, and a failure arrives as an
 * UpdateBridgeException with a code. Decoding is also tested directly through
 * UpdateSnapshot::fromMap. Time comes from a manual clock, so the call limit is reached by
 * advancing it and not by waiting.
 */
#include "shell/updates/update_bridge.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/scripted_update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace trevix {
namespace {

using ::testing::HasSubstr;

class UpdateBridgeTest : public test::ManualClockTest {
 protected:
  ChannelHub hub;
  // The hub has no update service at first. A test that needs one declares a ScriptedUpdateService
  // on it, and a test that leaves it out sees a missing channel.
  std::shared_ptr<UpdateBridge> bridge = std::make_shared<UpdateBridge>(hub, clock);
};

TEST_F(UpdateBridgeTest, ConfigureSendsTheStableChannelWithCoordinationAndDecodesTheReply) {
  test::ScriptedUpdateService native(hub);

  const UpdateSnapshot snapshot = test::runTask(bridge->configure());

  EXPECT_EQ(native.calls, std::vector<std::string>{"configure"});
  // The argument map is compared as a whole, so an additional or missing key fails as well as a
  // wrong value.
  EXPECT_EQ(native.received.front(), (Value{{"channel", "stable"}, {"coordinationEnabled", true}}));
  EXPECT_TRUE(snapshot.bridgeAvailable);
  EXPECT_EQ(snapshot.phase, UpdatePhase::idle);
  EXPECT_EQ(snapshot.currentVersion, "1.4.0");
  EXPECT_EQ(snapshot.currentBuildNumber, "140");
  EXPECT_EQ(snapshot.feedUrl, test::ScriptedUpdateService::kFeed);
  EXPECT_FALSE(snapshot.updateVersion.has_value());
  EXPECT_FALSE(snapshot.failure.has_value());
}

// A phase has to match its wire name exactly, so "ReadyToInstall" with a capital falls back to
// unavailable. A channel is read more loosely: "  BETA " still means beta despite its spaces and
// capitals. Unknown names and null do not throw but give unavailable and stable.
TEST(UpdateSnapshotDecoding, ReadsPhasesAndChannelsByTheirWireNames) {
  struct Case {
    Value phase;
    Value channel;
    UpdatePhase expectedPhase;
    UpdateChannel expectedChannel;
  };
  const std::vector<Case> cases = {
      {"readyToInstall", "beta", UpdatePhase::readyToInstall, UpdateChannel::beta},
      {"deferred", "  BETA ", UpdatePhase::deferred, UpdateChannel::beta},
      {"ReadyToInstall", "stable", UpdatePhase::unavailable, UpdateChannel::stable},
      {"sleeping", "nightly", UpdatePhase::unavailable, UpdateChannel::stable},
      {nullptr, nullptr, UpdatePhase::unavailable, UpdateChannel::stable},
  };
  for (const Case& c : cases) {
    // Each case starts from a complete valid snapshot, so the two replaced members alone decide
    // the result.
    Value map = test::ScriptedUpdateService::runningSnapshot();
    map["phase"] = c.phase;
    map["channel"] = c.channel;
    const UpdateSnapshot snapshot = UpdateSnapshot::fromMap(map);
    EXPECT_EQ(snapshot.phase, c.expectedPhase) << map.dump();
    EXPECT_EQ(snapshot.channel, c.expectedChannel) << map.dump();
  }
}

// Values are not converted between kinds: "yes" or 1 is no boolean, and the number 1.4 is no
// version text. One such member rejects the whole snapshot with "invalid_record", unlike an
// unknown phase or channel name, which has a fallback.
TEST(UpdateSnapshotDecoding, AMemberOfTheWrongKindFailsTheWholeSnapshot) {
  const std::vector<std::pair<std::string, Value>> wrong = {
      {"available", "yes"},       {"sessionInProgress", 1},       {"installOnQuit", "false"},
      {"canCheckForUpdates", 0},  {"eventAtIso8601", 1700000000}, {"currentVersion", 1.4},
      {"updateBuildNumber", 150}, {"failure", Value::object()},
  };
  for (const auto& [key, value] : wrong) {
    Value map = test::ScriptedUpdateService::runningSnapshot();
    map[key] = value;
    // The call is wrapped in a lambda so that the matcher can run it and catch what it throws.
    EXPECT_THAT([&] { UpdateSnapshot::fromMap(map); }, test::ThrowsCode("invalid_record")) << key;
  }
}

// Two replies are not maps at all, and the third is a map with a text where a boolean belongs. All
// three reach the caller as "bridge-failure", so a decoding error does not escape under its own
// code. Each reply is scripted for a different method, which lets one service serve the three
// checks.
TEST_F(UpdateBridgeTest, RepliesThatAreNotSnapshotsFailAsBridgeFailures) {
  test::ScriptedUpdateService native(hub);
  native.replies["status"] = Value::array({1, 2});
  native.replies["check"] = "ok";
  // A copy is changed, so the service's own state stays valid.
  Value wrongKind = native.state;
  wrongKind["available"] = "true";
  native.replies["download"] = wrongKind;

  EXPECT_THAT(bridge->status(),
              test::FailsWithCode<UpdateBridgeException>(
                  "bridge-failure", HasSubstr("The native update acknowledgement is invalid.")));
  EXPECT_THAT(bridge->check(), test::FailsWithCode<UpdateBridgeException>(
                                   "bridge-failure", HasSubstr("check failed (bridge-failure)")));
  EXPECT_THAT(bridge->download(), test::FailsWithCode<UpdateBridgeException>("bridge-failure"));
}

// The native code is passed on unchanged, and the text is the first that is not empty: the
// message, then the details, then "Native error." For defer the message is empty, so "No updater"
// is taken from the details; discard has neither and gets the fixed text.
TEST_F(UpdateBridgeTest, NativeFailuresKeepTheirCodeAndFallBackToDetailsThenAFixedText) {
  test::ScriptedUpdateService native(hub);
  native.failures.emplace("install",
                          ChannelError("update_coordination_disabled",
                                       "Host coordination must be enabled before installation."));
  native.failures.emplace("defer", ChannelError("update_service_not_configured", "", "No updater"));
  native.failures.emplace("discard", ChannelError("update_service_unavailable", ""));

  EXPECT_THAT(bridge->install(),
              test::FailsWithCode<UpdateBridgeException>(
                  "update_coordination_disabled",
                  "install failed (update_coordination_disabled): Host coordination must be "
                  "enabled before installation."));
  EXPECT_THAT(bridge->defer(), test::FailsWithCode<UpdateBridgeException>(
                                   "update_service_not_configured",
                                   "defer failed (update_service_not_configured): No updater"));
  EXPECT_THAT(bridge->discard(), test::FailsWithCode<UpdateBridgeException>(
                                     "update_service_unavailable",
                                     "discard failed (update_service_unavailable): Native error."));
}

// No service is declared here, so the channel does not exist. That has its own code,
// "bridge-unavailable", apart from the "bridge-failure" of a service that answers badly or too
// late.
TEST_F(UpdateBridgeTest, AMissingChannelMeansTheRunningProgramLacksTheBridge) {
  EXPECT_THAT(bridge->status(),
              test::FailsWithCode<UpdateBridgeException>(
                  "bridge-unavailable",
                  "status failed (bridge-unavailable): This running Mac binary does not include "
                  "the update bridge."));

  std::vector<std::string> errors;
  // For a stream the failure comes through the error callback and not from observe() itself, so
  // the test has to wait until it has been delivered.
  auto subscription = bridge->observe().listen(
      [](const UpdateSnapshot&) {},
      [&](std::exception_ptr error) { errors.push_back(describeException(error)); });
  EXPECT_TRUE(test::spinUntil([&] { return !errors.empty(); }));
  EXPECT_THAT(errors.front(), HasSubstr("observe failed (bridge-unavailable)"));
}

TEST_F(UpdateBridgeTest, AReplySlowerThanTheCallLimitFails) {
  test::ScriptedUpdateService native(hub);
  // Holds back the answer to "check", so that only the clock can end the call.
  Completer<void> release = native.hold("check");
  auto call = bridge->check();
  // Queued work of the call has to run before the clock moves. The two steps then add up to 14 + 1
  // = 15 seconds without a reply, after which the call has failed.
  flushEvents();
  advance(std::chrono::seconds(14));
  flushEvents();
  advance(std::chrono::seconds(1));

  EXPECT_THAT(std::move(call), test::FailsWithCode<UpdateBridgeException>(
                                   "bridge-failure", HasSubstr("check failed")));
  // The held reply is let go after the call has failed and is flushed while the service and the
  // bridge still exist.
  release.complete();
  flushEvents();
}

// Both listeners first receive the current state, which is idle. The text and the array sent next
// are skipped without ending the stream, so the following map still arrives and each list holds
// two phases, not four.
TEST_F(UpdateBridgeTest, EventsAreSharedAndNonMapEventsAreDropped) {
  test::ScriptedUpdateService native(hub);
  std::vector<UpdatePhase> first;
  std::vector<UpdatePhase> second;
  auto one = bridge->observe().listen([&](const UpdateSnapshot& s) { first.push_back(s.phase); });
  auto two = bridge->observe().listen([&](const UpdateSnapshot& s) { second.push_back(s.phase); });
  ASSERT_TRUE(test::spinUntil([&] { return first.size() == 1; }));

  native.sendEvent("not a snapshot");
  native.sendEvent(Value::array());
  Value downloading = native.state;
  downloading["phase"] = "downloading";
  native.sendEvent(downloading);
  ASSERT_TRUE(test::spinUntil([&] { return first.size() == 2; }));

  EXPECT_EQ(first, (std::vector{UpdatePhase::idle, UpdatePhase::downloading}));
  // The waits above look at the first list alone, so this also requires that the second listener
  // has been served by the same time.
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace trevix
