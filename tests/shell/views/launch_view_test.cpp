/*
 * Checks which screen the launch surface shows as the session and the account's graph change.
 * `LaunchTestGraphs` supplies the session, the surface and the per-account graphs, while
 * `LaunchView` turns them into the state the QML reads. Each test shows the QML first, then
 * attaches a surface, then moves the session, with an `advance()` before the views are checked.
 * The surface is detached again at the end of each test.
 */
#include "shell/views/launch_view.h"

#include "support/launch_test_graphs.h"
#include "support/quick_fixture.h"

#include <QtQml/QJSValue>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// The launch surface's views over a session the test drives.
class LaunchViewTest : public test::QuickFixture, public test::LaunchTestGraphs {
 protected:
  // The context property has to be there before `showSurface()` loads QML that names `testLaunch`.
  // `launch` already exists at this point, because member initializers run before the constructor
  // body.
  LaunchViewTest() {
    engine->rootContext()->setContextProperty(QStringLiteral("testLaunch"), launch);
  }

  QQuickItem* showSurface() {
    QQuickItem* root = show(QStringLiteral(R"(
      import TrevixShell
      AppTheme {
        palette: Quilm.darkPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        LaunchSurface { anchors.fill: parent; launch: testLaunch }
      })"),
                            640, 480);
    advance(100ms);
    return root;
  }

  // A missing item counts as not shown, so false covers both a view that was never built and one
  // that is hidden.
  bool shown(const char* name) const {
    auto* item = qobject_cast<QQuickItem*>(
        test::findNamed(window()->contentItem(), QString::fromLatin1(name)));
    return item && item->isVisible();
  }

  // Calls the QML `action` directly, with no mouse event, so the item's position and enabled state
  // play no part.
  static void press(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QJSValue action = item->property("action").value<QJSValue>();
    ASSERT_TRUE(action.isCallable());
    action.call();
  }

  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(
        test::findNamed(window()->contentItem(), QString::fromLatin1(name)));
  }

  // The engine's: it goes with the views that read it.
  LaunchView* launch = new LaunchView(engine.get());
};

TEST_F(LaunchViewTest, SignedOutShowsTheSignInPlaceThenTheAccountScope) {
  ASSERT_NE(showSurface(), nullptr);
  // With no surface attached yet, the view reports "starting" rather than "signIn".
  EXPECT_EQ(launch->screen(), QStringLiteral("starting"));

  const auto surface = makeSurface();
  launch->setSurface(surface);
  advance(100ms);
  EXPECT_EQ(launch->screen(), QStringLiteral("signIn"));
  // Until the sign-in page is in the program, a plain text stands in its place.
  EXPECT_TRUE(shown("trevix-code-sign-in-unavailable"));
  EXPECT_EQ(launch->signInPage().toString(),
            QStringLiteral("qrc:/qt/qml/TrevixSignIn/SignInPage.qml"));

  // An account in the `setup` status is enough to leave the sign-in page; it need not have reached
  // `workspace`.
  session->set(AuthStatus::setup, "alice");
  advance(100ms);
  EXPECT_FALSE(shown("trevix-code-sign-in-unavailable"));
  EXPECT_TRUE(shown("trevix-code-workspace"));
  EXPECT_NE(launch->hosts(), nullptr);

  // `latest("alice")` is the graph made for that account, so the change goes through the same
  // provider the views read. The entry page then takes the workspace's place.
  latest("alice").hosts->choiceNeeded = true;
  latest("alice").hosts->notifyListeners();
  advance(100ms);
  EXPECT_TRUE(shown("trevix-code-host-entry-page"));
  EXPECT_FALSE(shown("trevix-code-workspace"));
  // `surface` is a local of the test while `launch` lives on in the fixture, so the view lets go
  // of it first.
  launch->setSurface(nullptr);
}

TEST_F(LaunchViewTest, AFailedGraphShowsItsTextWithRetryAndSignOut) {
  ASSERT_NE(showSurface(), nullptr);
  // Set before the session gets an account, so that the graph for alice fails when it is made.
  graphFault = true;
  const auto surface = makeSurface();
  launch->setSurface(surface);
  session->set(AuthStatus::workspace, "alice");
  advance(100ms);
  EXPECT_TRUE(shown("trevix-code-account-failure"));
  EXPECT_FALSE(shown("trevix-code-account-loader"));
  EXPECT_FALSE(launch->failureText().isEmpty());
  EXPECT_EQ(launch->retryLabel(), QStringLiteral("Try again"));
  EXPECT_EQ(launch->signOutLabel(), QStringLiteral("Log out"));

  // The fault is cleared before the press, so the retry has a graph it can make. The session is
  // not touched, which shows that the retry alone recovers.
  graphFault = false;
  press(named("trevix-code-account-retry"));
  advance(100ms);
  EXPECT_EQ(launch->screen(), QStringLiteral("workspace"));
  EXPECT_TRUE(shown("trevix-code-workspace"));

  graphFault = true;
  // A different account is needed here: alice's graph already works, so only a new one can meet
  // the fault again.
  session->set(AuthStatus::workspace, "bob");
  advance(100ms);
  press(named("trevix-code-account-sign-out"));
  advance(100ms);
  EXPECT_EQ(launch->screen(), QStringLiteral("signIn"));
  launch->setSurface(nullptr);
}

TEST_F(LaunchViewTest, TheAccountFeaturesStandAboveThePanelsAtTheScopesWidth) {
  QQuickItem* root = showSurface();
  ASSERT_NE(root, nullptr);
  const auto surface = makeSurface();
  launch->setSurface(surface);
  session->set(AuthStatus::workspace, "alice");
  advance(100ms);
  EXPECT_TRUE(shown("trevix-code-account-panels"));
  EXPECT_FALSE(shown("trevix-code-workspace-data-notice"));
  EXPECT_FALSE(shown("trevix-code-update-banner-slot"));

  test::LaunchTestGraph& graph = latest("alice");
  graph.setup->dataUnavailable = true;
  graph.setup->selectedProject = RivuProject{.id = "p1", .name = "One"};
  // Both fields are changed before the one notification, so the notice and the gate are checked
  // against the same update.
  graph.setup->notifyListeners();
  advance(100ms);
  EXPECT_TRUE(shown("trevix-code-workspace-data-notice"));
  EXPECT_EQ(launch->dataNoticeText(),
            QStringLiteral("Workspace data is temporarily unavailable."));
  EXPECT_TRUE(shown("trevix-code-repository-gate"));

  // The app scope says mobile below 760 and not at 760 itself.
  QQuickItem* scope = named("trevix-code-app-scope");
  ASSERT_NE(scope, nullptr);
  // The two widths sit on either side of the limit: 759 has to give mobile true and 760 false,
  // which pins the comparison as "below 760". The scope's own width is checked too, so the flag is
  // known to come from the new size.
  for (const auto& [width, mobile] : {std::pair{759, true}, std::pair{760, false}}) {
    resize(root, width, 480);
    advance(100ms);
    EXPECT_EQ(scope->width(), width);
    EXPECT_EQ(scope->property("mobile").toBool(), mobile) << width;
  }
  launch->setSurface(nullptr);
}

}  // namespace
}  // namespace trevix
