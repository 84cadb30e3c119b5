// The desktop's notifications as the program composes them, against a scripted freedesktop
// notification service on a private session bus: the account's notifications are allowed where
// the service answers, turning them off is remembered on this machine, and a click on a posted
// notification opens its project's conversation. Without a bus they are unsupported, as the
// platform without a notification service reports them.

#include "program_window_fixture.h"
#include "support/scripted_notification_service.h"

#include "shell/notifications/notifications_provider.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/notifications/freedesktop_notifications_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using NotificationState = RivuNotificationRegistrationState;

class DesktopNotificationsEndToEndTest : public test::ProgramWindowTest {
 protected:
  std::shared_ptr<NotificationsProvider> notifications() const {
    return bindings->features()->notifications();
  }
  // Moves on until the provider's operation has finished.
  bool settles(Future<void> operation) {
    return waitFor([&] { return operation.isDone(); });
  }
  bool reaches(NotificationState state) {
    return waitFor([&] { return notifications()->status().state == state; });
  }
};

TEST_F(DesktopNotificationsEndToEndTest, AllowedWhereTheServiceAnswersAndAClickOpensItsProject) {
  test::ScriptedNotificationService service;
  if (service.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
  ASSERT_TRUE(service.serve());
  const auto plugin =
      FreedesktopNotificationsPlugin::create("Trevix Rivu", service.address().toStdString());
  desktop = DesktopNotificationService::create(shellEngine->preferences(), plugin);

  aliceWithAPlannedTicket();
  const std::string depot = test::runTask(foundation->createProject(
                                              {.idempotencyKey = "create-project-0000003",
                                               .organizationId = organizationId,
                                               .projectName = "Depot",
                                               .ticketPrefix = "DEP"}))
                                .id;
  showProject();
  ASSERT_TRUE(notifications()->isSupported());
  // Never decided on this machine: the service answering allows them.
  ASSERT_TRUE(reaches(NotificationState::registered));
  EXPECT_TRUE(notifications()->enabled());

  // A notification of the other project, clicked on the desktop.
  const std::string shown = bindings->features()->navigation()->selectedProjectId();
  const std::string other = shown == depot ? projectId : depot;
  const std::optional<std::uint32_t> id =
      test::runTask(plugin->post("Checkout", "The ticket is ready for review.",
                                 R"({"projectId": ")" + other + R"(", "conversationId": "project"})"));
  ASSERT_TRUE(id);
  ASSERT_EQ(service.posted().size(), 1u);
  EXPECT_EQ(service.posted()[0].summary, QStringLiteral("Checkout"));
  EXPECT_TRUE(service.posted()[0].actions.contains(QStringLiteral("default")));
  service.click(*id);
  ASSERT_TRUE(waitFor(
      [&] { return bindings->features()->navigation()->selectedProjectId() == other; }));
  // Another click of a notification the plug-in never posted leads nowhere.
  service.click(*id + 100);
  advance(100ms);
  EXPECT_EQ(bindings->features()->navigation()->selectedProjectId(), other);

  // Turned off here: remembered, and later checks answer without asking the service.
  ASSERT_TRUE(settles(notifications()->setEnabled(false)));
  ASSERT_TRUE(reaches(NotificationState::disabled));
  ASSERT_TRUE(settles(notifications()->refresh()));
  EXPECT_EQ(notifications()->status().state, NotificationState::disabled);
  ASSERT_TRUE(settles(notifications()->setEnabled(true)));
  EXPECT_TRUE(reaches(NotificationState::registered));
}

TEST_F(DesktopNotificationsEndToEndTest, WithoutABusTheyAreUnsupported) {
  // A bus that does not exist: no connection, as on a machine without a session bus.
  desktop = DesktopNotificationService::create(
      shellEngine->preferences(),
      FreedesktopNotificationsPlugin::create("Trevix Rivu", "unix:path=/nonexistent/bus"));
  aliceWithAPlannedTicket();
  showProject();
  EXPECT_FALSE(notifications()->isSupported());
  EXPECT_TRUE(reaches(NotificationState::unsupported));
  ASSERT_TRUE(settles(notifications()->setEnabled(true)));
  EXPECT_EQ(notifications()->status().state, NotificationState::unsupported);
}

}  // namespace
}  // namespace trevix
