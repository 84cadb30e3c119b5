// The main window's start as the program mounts it, on the embedded backend: a window scope that
// cannot be made shows the start-up failure view with retry, never a blank window, and retry
// shows the window once the fault is gone; a pane whose view fails to load shows the engine's
// failure view in its place.

#include "program_window_fixture.h"
#include "program_window_scope.h"
#include "startup_status.h"

#include "base/error.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/startup/startup_provider.h"

#include <QtQml/QQmlContext>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class ProgramStartupTest : public test::ProgramWindowTest {
 protected:
  // The window as the program shows it: the launch surface once started, else the start-up
  // failure view.
  // The views go when the returned guard does, before the test's start-up status.
  [[nodiscard]] std::shared_ptr<void> showStartup(StartupStatus& startup) {
    engine->rootContext()->setContextProperty(QStringLiteral("testStartup"), &startup);
    EXPECT_NE(show(QStringLiteral(R"(
      import QtQuick
      import TrevixShell
      AppTheme {
        palette: Quilm.lightPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        Loader {
          anchors.fill: parent
          active: testStartup !== null
          sourceComponent: Item {
            LaunchSurface {
              anchors.fill: parent
              visible: testStartup.phase === "ready"
              launch: testLaunch
            }
            StartupFailureView { anchors.centerIn: parent; width: 420; status: testStartup }
          }
        }
      })"),
                   1400, 900),
              nullptr);
    return std::shared_ptr<void>(nullptr, [this](void*) {
      engine->rootContext()->setContextProperty(QStringLiteral("testStartup"), nullptr);
      flushEvents();
    });
  }

  // The engine's start as the program's does it over this test's backend: the failure view
  // installed first, then the launch account.
  StartupProvider::Sequence startupSequence() {
    return [this](std::shared_ptr<ShellEngine> started) -> QCoro::Task<void> {
      started->failurePresentation().install();
      co_await started->bootstrap()->initialize(accountId);
    };
  }
};

TEST_F(ProgramStartupTest, AWindowScopeThatThrowsShowsTheFailureViewAndRetryShowsTheWindow) {
  aliceWithAPlannedTicket();
  const ProgramComposition program = composition();
  appearance = program.composeLaunchView(*launch, QuilmServices::of(*engine));
  bool broken = true;
  ProgramWindowScope window(
      {.shell = shellEngine,
       .engine = engine.get(),
       .launch = launch,
       .makeScope = [&](std::shared_ptr<ShellEngine> started) -> std::unique_ptr<WindowScope> {
         if (broken) throw Error("unavailable", "The window's gateways could not be made.");
         return program.windowScope(std::move(started));
       }});
  StartupStatus startup(
      StartupProvider::create(shellEngine, startupSequence(), [&window] { window.mount(); }));
  const std::shared_ptr<void> shownStartup = showStartup(startup);
  startup.start();
  ASSERT_TRUE(waitFor([&] { return startup.phase() == QStringLiteral("failed"); }));
  EXPECT_TRUE(shown(QStringLiteral("trevix-rivu-startup-failure")));
  EXPECT_TRUE(shown(QStringLiteral("trevix-rivu-startup-retry")));
  EXPECT_FALSE(startup.failureMessage().isEmpty());
  EXPECT_EQ(window.scope(), nullptr);
  EXPECT_EQ(launch->screen(), QStringLiteral("starting"));

  broken = false;
  press(QStringLiteral("trevix-rivu-startup-retry"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-workspace")); }));
  EXPECT_EQ(startup.phase(), QStringLiteral("ready"));
  EXPECT_FALSE(shown(QStringLiteral("trevix-rivu-startup-failure")));
  ASSERT_NE(window.scope(), nullptr);
}

TEST_F(ProgramStartupTest, APaneWhoseViewFailsToLoadShowsTheFailureViewInItsPlace) {
  aliceWithAPlannedTicket();
  const ProgramComposition program = composition();
  appearance = program.composeLaunchView(*launch, QuilmServices::of(*engine));
  // The Work tab's view is missing from this build.
  WorkPane broken = launch->workPane();
  broken.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixTickets/Missing.qml"));
  launch->setWorkPane(broken);
  ProgramWindowScope window({.shell = shellEngine,
                             .engine = engine.get(),
                             .launch = launch,
                             .makeScope = [&program](std::shared_ptr<ShellEngine> started) {
                               return program.windowScope(std::move(started));
                             }});
  StartupStatus startup(
      StartupProvider::create(shellEngine, startupSequence(), [&window] { window.mount(); }));
  const std::shared_ptr<void> shownStartup = showStartup(startup);
  startup.start();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-workspace")); }));

  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-failure-view")); }));
  QQuickItem* failure = named(QStringLiteral("trevix-code-failure-view"));
  EXPECT_TRUE(failure->property("failureKey").toString().startsWith(QStringLiteral("trevix-code-failure-")));
  EXPECT_TRUE(showsText(failure, QStringLiteral("Something went wrong. Please try again.")));
}

}  // namespace
}  // namespace trevix
