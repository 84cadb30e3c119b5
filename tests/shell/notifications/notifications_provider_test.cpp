/*
 * Drives the notifications provider along its two paths: the desktop service, which asks the
 * system through a plug-in, and the gateway, which takes over where the desktop service is
 * unsupported. Scripted doubles count the calls and can hold a permission request, so a test can
 * look at the provider in the middle of a change. Retries run on a manual clock, and flushEvents
 * lets queued work run before a check. The fixture builds the provider from whatever doubles it
 * holds at that moment, so a test scripts them first.
 */
#include "shell/notifications/notifications_provider_impl.h"

#include "base/error.h"
#include "base/log.h"
#include "shell/notifications/local_notifications_plugin.h"
#include "shell/notifications/mac_desktop_notification_service.h"
#include "shell/notifications/notification_navigation.h"
#include "shell/notifications/notifications_gateway.h"
#include "support/gated_preferences.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;
using namespace std::chrono_literals;
using NState = RivuNotificationRegistrationState;

// The local-notifications plug-in as scripted by the test; a permission request may be held.
class ScriptedPlugin final : public LocalNotificationsPlugin {
 public:
  QCoro::Task<std::optional<bool>> initialize(ClickHandler onClicked) override {
    ++initializations;
    // Kept so that a test can play the part of the system and deliver a click itself.
    clicked = std::move(onClicked);
    co_return true;
  }
  QCoro::Task<std::optional<LaunchDetails>> launchDetails() override {
    std::optional<LaunchDetails> details = launch;  // a returned member would be moved from
    co_return details;
  }
  QCoro::Task<std::optional<bool>> requestPermissions() override {
    ++requests;
    if (holdRequests) {
      held.emplace_back();
      // The future is taken before the wait because a later request may add to the queue, after
      // which back() would be another request's completer.
      const Future<bool> answer = held.back().future();
      co_return co_await answer;
    }
    co_return grant;
  }
  QCoro::Task<std::optional<Permissions>> checkPermissions() override {
    ++checks;
    co_return Permissions{allowed, false};
  }

  // Empty until initialize has run, so a test must start the provider before it calls this.
  ClickHandler clicked;
  std::optional<LaunchDetails> launch;
  bool grant = true;
  bool allowed = true;
  bool holdRequests = false;
  // One entry for each held request, oldest first, which lets a test answer overlapping requests
  // separately and in the order it wants.
  std::deque<Completer<bool>> held;
  int initializations = 0;
  int requests = 0;
  int checks = 0;
};

// Gives each registration the same scripted answer and counts it; the count is how the retry test
// sees an attempt.
class ScriptedNotificationsGateway final : public NotificationsGateway {
 public:
  Stream<RivuNotificationRegistrationStatus> observeNotificationRegistrationStatus() override {
    return statuses.stream();
  }
  Stream<RivuNotificationRoute> observeNotificationRoutes() override { return routes.stream(); }
  QCoro::Task<std::optional<bool>> readNotificationPreference() override { co_return std::nullopt; }
  QCoro::Task<RivuNotificationRegistrationStatus> registerNotifications(bool) override {
    ++registrations;
    co_return RivuNotificationRegistrationStatus{answer, std::nullopt};
  }
  QCoro::Task<RivuNotificationRegistrationStatus> disableNotifications() override {
    co_return RivuNotificationRegistrationStatus{NState::unsupported, std::nullopt};
  }

  StreamController<RivuNotificationRegistrationStatus> statuses{StreamKind::Broadcast};
  StreamController<RivuNotificationRoute> routes{StreamKind::Broadcast};
  NState answer = NState::unsupported;
  int registrations = 0;
};

class RecordingNavigation final : public NotificationNavigation {
 public:
  QCoro::Task<void> openNotification(RivuNotificationRoute route) override {
    // Keeps the project alone; the conversation a payload may name is not compared.
    opened.push_back(route.projectId);
    co_return;
  }
  std::vector<std::string> opened;
};

class NotificationsProviderTest : public test::ManualClockTest {
 protected:
  // Takes the doubles as they are now, so replacing or scripting one has to come before this call.
  // With supported set to false the provider falls back to the gateway.
  std::shared_ptr<NotificationsProviderImpl> makeProvider(bool supported = true) {
    desktop = MacDesktopNotificationService::create({
        .plugin = plugin,
        .preferences = preferences,
        .openUrl = [this](std::string url) -> QCoro::Task<void> {
          openedUrls.push_back(url);
          co_return;
        },
        .supported = supported,
        .log = log,
    });
    return NotificationsProviderImpl::create({gateway, navigation, preferences, desktop, log},
                                             clock);
  }
  // Reads the store directly, so it shows what was written and not what the provider currently
  // reports.
  std::optional<bool> storedPreference() {
    return preferences->getBool(MacDesktopNotificationService::kPreferenceKey);
  }
  static void await(const Future<void>& future) {
    // The future is a parameter taken by value, so the coroutine's own frame holds it for as long
    // as it is suspended.
    runTask([](Future<void> f) -> QCoro::Task<void> { co_await f; }(future));
  }

  std::shared_ptr<test::GatedPreferences> preferences = std::make_shared<test::GatedPreferences>();
  std::shared_ptr<ScriptedPlugin> plugin = std::make_shared<ScriptedPlugin>();
  std::shared_ptr<ScriptedNotificationsGateway> gateway =
      std::make_shared<ScriptedNotificationsGateway>();
  std::shared_ptr<RecordingNavigation> navigation = std::make_shared<RecordingNavigation>();
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  // Uses the sink, which therefore has to be declared above it.
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
  std::shared_ptr<MacDesktopNotificationService> desktop;
  std::vector<std::string> openedUrls;
};

TEST_F(NotificationsProviderTest, TurningOnShowsAtOnceAndEndsInTheSystemsAnswer) {
  const struct {
    bool grant;
    NState state;
    bool enabled;
  } cases[] = {{true, NState::registered, true}, {false, NState::denied, false}};
  for (const auto& c : cases) {
    // Each round needs its own plug-in, since the check below expects exactly one held request.
    plugin = std::make_shared<ScriptedPlugin>();
    plugin->holdRequests = true;
    auto provider = makeProvider();
    const Future<void> toggling = provider->setEnabled(true);
    // Checked before any event runs: the toggle must show as on and registering before the system
    // has been asked.
    EXPECT_EQ(provider->status().state, NState::registering);
    EXPECT_TRUE(provider->enabled());
    test::ManualClockTest::flushEvents();
    ASSERT_EQ(plugin->held.size(), 1u);
    plugin->held[0].complete(c.grant);
    await(toggling);
    EXPECT_EQ(provider->status().state, c.state);
    EXPECT_EQ(provider->enabled(), c.enabled);
    // What is stored is the user's wish and not the system's answer, so it is true even in the
    // round where permission was denied.
    EXPECT_EQ(storedPreference(), true);
  }
}

TEST_F(NotificationsProviderTest, TurnedOffHereTheSystemIsNotAskedAgain) {
  auto provider = makeProvider();
  provider->start();
  test::ManualClockTest::flushEvents();
  const Future<void> toggling = provider->setEnabled(false);
  // Turning off shows at once as well, before the toggle has finished.
  EXPECT_EQ(provider->status().state, NState::disabled);
  await(toggling);
  EXPECT_EQ(storedPreference(), false);
  // Starting may already have checked permissions, so the test compares with this count rather
  // than with zero.
  const int checks = plugin->checks;
  await(provider->refresh());
  EXPECT_EQ(provider->status().state, NState::disabled);
  EXPECT_EQ(plugin->checks, checks);
  EXPECT_FALSE(provider->enabled());
}

TEST_F(NotificationsProviderTest, OnlyTheNewestToggleFinishesAndAWaitingRefreshRunsOnceAfter) {
  plugin->holdRequests = true;
  auto provider = makeProvider();
  const Future<void> first = provider->setEnabled(true);
  test::ManualClockTest::flushEvents();
  const Future<void> second = provider->setEnabled(true);
  test::ManualClockTest::flushEvents();
  const Future<void> refreshing = provider->refresh();
  // A refresh during a toggle starts nothing of its own but returns the future of the newest
  // toggle.
  EXPECT_TRUE(refreshing == second);
  // The second toggle did not wait for the first: both requests are open at the system.
  ASSERT_EQ(plugin->held.size(), 2u);

  plugin->held[0].complete(false);  // the superseded answer changes nothing
  await(first);
  EXPECT_EQ(provider->status().state, NState::registering);
  const int checks = plugin->checks;
  plugin->held[1].complete(true);
  await(second);
  test::ManualClockTest::flushEvents();
  EXPECT_EQ(provider->status().state, NState::registered);
  // Exactly one more check than before the answer: the refresh that had been waiting ran after the
  // toggle, and ran once.
  EXPECT_EQ(plugin->checks, checks + 1);
}

TEST_F(NotificationsProviderTest, TheGatewayPathRecoversOnItsScheduleThenStops) {
  gateway->answer = NState::unavailable;
  auto provider = makeProvider(false);
  EXPECT_FALSE(provider->isSupported());
  provider->start();
  test::ManualClockTest::flushEvents();
  EXPECT_EQ(gateway->registrations, 1);
  // Each delay counts from the attempt before it, so the retries fall 5, 25, 85 and 385 seconds
  // after the start.
  for (const auto delay : {5s, 20s, 60s, 300s}) {
    const int before = gateway->registrations;
    // One second short of the delay nothing may have happened yet; the last second brings the
    // attempt.
    advance(delay - 1s);
    EXPECT_EQ(gateway->registrations, before);
    advance(1s);
    test::ManualClockTest::flushEvents();
    EXPECT_EQ(gateway->registrations, before + 1) << delay.count();
  }
  advance(3600s);
  test::ManualClockTest::flushEvents();
  // The first registration and four retries make 5; another hour adds none, as the schedule is
  // used up.
  EXPECT_EQ(gateway->registrations, 5);

  // Unsupported here: the toggle changes nothing.
  const Future<void> toggling = provider->setEnabled(true);
  EXPECT_TRUE(toggling.isDone());
  EXPECT_EQ(provider->status().state, NState::unavailable);
}

TEST_F(NotificationsProviderTest, ClickedNotificationsAreRoutedAndUnreadableOnesIgnored) {
  plugin->launch = LocalNotificationsPlugin::LaunchDetails{true, R"({"projectId":"p-launch"})"};
  auto provider = makeProvider();
  provider->start();
  test::ManualClockTest::flushEvents();
  // The notification that launched the app is opened by the start itself, without a click.
  EXPECT_EQ(navigation->opened, (std::vector<std::string>{"p-launch"}));

  // Blank text, text that is not JSON and an array are dropped silently; a projectId of 7 is an
  // object with a member of the wrong kind and accounts for the one log line expected below.
  for (const char* payload : {"", "   ", "not json", "[1,2]", R"({"projectId":7})"}) {
    plugin->clicked(std::string(payload));
  }
  // A click may also come without any payload, and that is ignored too.
  plugin->clicked(std::nullopt);
  plugin->clicked(std::string(R"({"projectId":"p-1","conversationId":"c-1"})"));
  test::ManualClockTest::flushEvents();
  EXPECT_EQ(navigation->opened, (std::vector<std::string>{"p-launch", "p-1"}));
  // The payload whose member had the wrong kind is logged, not thrown.
  EXPECT_EQ(sink->lines().size(), 1u);

  runTask(provider->openSettings());
  EXPECT_EQ(openedUrls,
            std::vector<std::string>{std::string(MacDesktopNotificationService::kSettingsUrl)});
}

}  // namespace
}  // namespace trevix
