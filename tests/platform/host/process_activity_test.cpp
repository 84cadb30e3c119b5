// The idle-sleep inhibitor where there is no logind to ask: it fails silently and holds nothing.

#include "platform/host/process_activity.h"

#include "support/run_task.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QtGlobal>

#include <gtest/gtest.h>

namespace trevix::test {
namespace process_activity_test {

TEST(LogindIdleInhibitor, WithoutASystemBusBeginAndEndDoNothingAndHoldNothing) {
  // Before the process first reaches the system bus: nothing listens here.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/trevix-system-bus");
  LogindIdleInhibitor activity;
  activity.begin("Trevix Rivu is hosting active Codex work");
  activity.begin("a second begin does nothing");
  QCoreApplication::processEvents();
  EXPECT_FALSE(activity.isHeld());
  activity.end();
  activity.end();
  EXPECT_FALSE(activity.isHeld());
}

}  // namespace process_activity_test
}  // namespace trevix::test
