/*
 * Tests the update banner at two depths. The first suite puts it over a small QML object that
 * records decisions, which isolates the banner and its choice sheet. The second puts it over the
 * real view and controller, with the native service and release gateway scripted, so a press runs
 * through to the host actions and the coordination phase. Presses and sheets are each followed by
 * 600 ms of `advance()`, so the sheet has opened or closed before the next step.
 */
#include "shell/views/update_banner_view.h"
#include "base/channels/channel_hub.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "shell/updates/foundation_update_controller.h"
#include "shell/updates/update_bridge.h"
#include "support/quick_fixture.h"
#include "support/recording_host_actions.h"
#include "support/scripted_release_gateway.h"
#include "support/scripted_update_service.h"

#include <QtQml/QJSValue>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// The update banner on a window's root navigator over a stand-in of its view that notes each
// decision it is given ("none" for a dismissal).
class UpdateBannerViewTest : public test::QuickFixture {
 protected:
  // `kind` is pasted into a QML string literal, so it must hold no quotes or backslashes. The
  // recorder appends each decision to `decisions` on the root item, writing "none" when `choose`
  // is called without an argument, and returns true as an accepted choice would.
  QQuickItem* showBanner(const char* kind) {
    QQuickItem* root = show(QStringLiteral(R"(
      import QtQuick
      import QtQuick.Controls.Basic as C
      import TrevixShell
      AppTheme {
        id: frame
        palette: Quilm.lightPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        property var decisions: []
        property alias banner: banner
        QtObject {
          id: view
          property string kind: "%1"
          property string text: "A signed Trevix Rivu update is ready."
          property string updateLabel: "Update"
          property string promptTitle: "Trevix Rivu is ready to update"
          property string promptDescription: "Choose when this Mac should install the signed update."
          property string restartNowLabel: "Restart now"
          property string afterActiveWorkLabel: "Finish active work"
          property string onQuitLabel: "Install when I quit"
          property string laterLabel: "Later"
          function choose(decision) {
            frame.decisions = frame.decisions.concat([decision === undefined ? "none" : decision])
            return true
          }
        }
        C.StackView {
          anchors.fill: parent
          initialItem: Item {
            FoundationUpdateBanner { id: banner; width: parent.width; banner: view }
          }
        }
      })")
                                .arg(QLatin1String(kind)),
                            720, 640);
    advance(100ms);
    return root;
  }

  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(
        test::findNamed(window()->contentItem(), QString::fromLatin1(name)));
  }
  // Takes a name rather than an item, because the sheet's buttons can be looked up only once the
  // sheet is open. The wait at the end lets a sheet opened or closed by the press settle, so
  // presses can follow one another.
  void press(const char* name) {
    QQuickItem* item = named(name);
    ASSERT_NE(item, nullptr) << name;
    QJSValue action = item->property("action").value<QJSValue>();
    ASSERT_TRUE(action.isCallable()) << name;
    action.call();
    advance(600ms);
  }
  // Calls the banner's QML function directly and hands back the route, which a press on the update
  // button would not give. The return value travels as a QVariant because that is how QML
  // functions pass values to C++. If it holds no route, the result is null.
  ModalSheetRoute* openChoices(QQuickItem* root) {
    auto* banner = root->property("banner").value<QQuickItem*>();
    QVariant route;
    QMetaObject::invokeMethod(banner, "showChoices", Q_RETURN_ARG(QVariant, route));
    advance(600ms);
    return route.value<ModalSheetRoute*>();
  }
  static QStringList decisionsOf(QQuickItem* root) {
    return root->property("decisions").toStringList();
  }
};

TEST_F(UpdateBannerViewTest, TheSheetReturnsEachDecisionAndADismissalDecidesNothing) {
  QQuickItem* root = showBanner("ready");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(named("trevix-code-update-banner")->isVisible());
  EXPECT_TRUE(named("trevix-code-update-banner-update")->isVisible());
  EXPECT_FALSE(named("trevix-code-update-banner-progress")->isVisible());

  // The first sheet is opened through the visible button, which ties the button to the choices;
  // the later ones use `openChoices()`.
  press("trevix-code-update-banner-update");
  press("trevix-code-update-later");
  for (const char* option :
       {"trevix-code-update-restart-now", "trevix-code-update-after-active-work",
        "trevix-code-update-on-quit"}) {
    // Choosing an option closes the sheet, so each option needs a sheet of its own.
    ASSERT_NE(openChoices(root), nullptr);
    press(option);
  }
  ModalSheetRoute* route = openChoices(root);
  ASSERT_NE(route, nullptr);
  // Tapping outside the sheet dismisses it without a choice, which has to reach the view as a call
  // with no decision.
  route->tapBarrier();
  advance(600ms);
  // Five sheets give exactly five entries in the order they were closed, so a decision reported
  // twice or a dismissal left out would fail here.
  EXPECT_EQ(decisionsOf(root),
            (QStringList{QStringLiteral("defer"), QStringLiteral("restartNow"),
                         QStringLiteral("waitForActiveRuns"), QStringLiteral("installOnQuit"),
                         QStringLiteral("none")}));
}

TEST_F(UpdateBannerViewTest, ARequiredUpdateShowsProgressInPlaceOfTheChoices) {
  ASSERT_NE(showBanner("installing"), nullptr);
  EXPECT_TRUE(named("trevix-code-update-banner-progress")->isVisible());
  EXPECT_FALSE(named("trevix-code-update-banner-update")->isVisible());
}

TEST_F(UpdateBannerViewTest, AHiddenBannerTakesNoSpace) {
  ASSERT_NE(showBanner("hidden"), nullptr);
  QQuickItem* banner = named("trevix-code-update-banner");
  EXPECT_FALSE(banner->isVisible());
  // Visibility alone would not be enough: a parent that sizes itself by implicit height would
  // still leave a gap for a hidden banner.
  EXPECT_EQ(banner->implicitHeight(), 0);
}

}  // namespace
}  // namespace trevix

namespace trevix {
namespace {

// The banner over the account's real update controller, its coordinator and bridge, with the
// native service scripted and the host's steps recorded.
class UpdateBannerWaitTest : public UpdateBannerViewTest {
 protected:
  // Takes things down from the reader to the source: the banner, then the view, then the
  // controller. `m_root` is null when a test ended before showing anything.
  ~UpdateBannerWaitTest() override {
    // The banner goes before the view it reads.
    if (m_root) m_root->setProperty("live", false);
    // A Loader switched off may delete its item only in a later event, so the events are run
    // before the view is reset.
    flushEvents();
    view.reset();
    // The view is gone by now, so nothing on screen reacts to the controller's disposal. The flush
    // after it runs what the disposal queued while the hub and the scripted service still exist.
    controller->dispose();
    flushEvents();
  }

  // The banner sits in a Loader bound to `live`, which lets the destructor remove it while the
  // rest of the window stays. `updateView` is set before the QML is loaded, since the banner binds
  // to it on creation.
  QQuickItem* showOverController() {
    engine->rootContext()->setContextProperty(QStringLiteral("updateView"), view.get());
    QQuickItem* root = show(QStringLiteral(R"(
      import QtQuick
      import QtQuick.Controls.Basic as C
      import TrevixShell
      AppTheme {
        palette: Quilm.lightPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        property bool live: true
        property Item banner: loader.item
        C.StackView {
          anchors.fill: parent
          initialItem: Item {
            Loader {
              id: loader
              width: parent.width
              active: live
              sourceComponent: FoundationUpdateBanner { banner: updateView }
            }
          }
        }
      })"),
                            720, 640);
    advance(100ms);
    m_root = root;
    return root;
  }

  // Lets the native service's replies and events go around until nothing moves.
  static void settle() {
    // One flush may deliver a reply that queues another event, so several rounds are run. The
    // count is fixed, which keeps a cycle of events from looping forever.
    for (int round = 0; round < 6; ++round) flushEvents();
  }

  UpdateCoordinationPhase phase() const { return controller->snapshot().coordinationPhase; }

  // Member order matters from here on: the scripted service and the bridge are built on `hub`, so
  // it comes first and, as members are destroyed in reverse, goes last.
  ChannelHub hub;
  test::ScriptedUpdateService native{hub};
  std::shared_ptr<test::ScriptedReleaseGateway> releases =
      std::make_shared<test::ScriptedReleaseGateway>();
  // Shared with the controller, so the test can hold the host's steps and read back the calls the
  // controller made.
  std::shared_ptr<test::RecordingHostActions> actions =
      std::make_shared<test::RecordingHostActions>();
  std::shared_ptr<FoundationUpdateController> controller =
      FoundationUpdateController::create({.bridge = std::make_shared<UpdateBridge>(hub, clock),
                                          .actions = actions,
                                          .releases = releases},
                                         clock);
  std::unique_ptr<UpdateBannerView> view = std::make_unique<UpdateBannerView>(controller);

 private:
  QQuickItem* m_root = nullptr;
};

TEST_F(UpdateBannerWaitTest, WhileActiveRunsAreAwaitedTheChoicesStayOpenAndLaterResumesClaiming) {
  // Taken before the controller starts, so the wait for active runs is already held when the
  // controller asks for it. It stays pending until `runsSettle.complete()` near the end.
  Completer<void> runsSettle = actions->holds["waitForActiveRunsToSettle()"];
  native.offer("1.5.0", "150");
  controller->start();
  settle();
  // The policy is added only after the native offer has settled. `readyToInstall` is expected once
  // both have arrived, and it is asserted before the banner is shown so that the choices are on
  // offer.
  releases->policies.add(test::stableReleasePolicy());
  settle();
  ASSERT_EQ(phase(), UpdateCoordinationPhase::readyToInstall);
  ASSERT_NE(showOverController(), nullptr);

  press("trevix-code-update-banner-update");
  press("trevix-code-update-after-active-work");
  ASSERT_EQ(phase(), UpdateCoordinationPhase::waitingForActiveRuns);

  // The runs are still working: the banner keeps its choices, and "Later" ends the wait.
  EXPECT_TRUE(named("trevix-code-update-banner-update")->isVisible());
  EXPECT_FALSE(named("trevix-code-update-banner-progress")->isVisible());
  // The choices are opened a second time while the wait is still pending, which is the case this
  // test is about.
  press("trevix-code-update-banner-update");
  press("trevix-code-update-later");
  // The whole list is compared: claiming is paused once when the wait begins and resumed once when
  // "Later" ends it. A missing second call would leave the queue paused.
  EXPECT_EQ(
      actions->callsOf("setQueueClaimingPaused"),
      (std::vector<std::string>{"setQueueClaimingPaused(true)", "setQueueClaimingPaused(false)"}));
  EXPECT_EQ(phase(), UpdateCoordinationPhase::deferred);

  // The runs finish only after the wait was given up. The late completion must not revive the
  // earlier choice, so no install is called and the phase stays `deferred`.
  runsSettle.complete();
  advance(600ms);
  EXPECT_EQ(std::count(native.calls.begin(), native.calls.end(), "install"), 0);
  EXPECT_EQ(phase(), UpdateCoordinationPhase::deferred);
}

}  // namespace
}  // namespace trevix
