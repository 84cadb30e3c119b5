#include "quilm/sheet/modal_sheet_route.h"
#include "support/quick_fixture.h"

#include <QtQml/QJSValue>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// The update banner on a window's root navigator over a stand-in of its view that notes each
// decision it is given ("none" for a dismissal).
class UpdateBannerViewTest : public test::QuickFixture {
 protected:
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
      })").arg(QLatin1String(kind)),
                            720, 640);
    advance(100ms);
    return root;
  }

  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(
        test::findNamed(window()->contentItem(), QString::fromLatin1(name)));
  }
  void press(const char* name) {
    QQuickItem* item = named(name);
    ASSERT_NE(item, nullptr) << name;
    QJSValue action = item->property("action").value<QJSValue>();
    ASSERT_TRUE(action.isCallable()) << name;
    action.call();
    advance(600ms);
  }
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

  press("trevix-code-update-banner-update");
  press("trevix-code-update-later");
  for (const char* option : {"trevix-code-update-restart-now",
                             "trevix-code-update-after-active-work", "trevix-code-update-on-quit"}) {
    ASSERT_NE(openChoices(root), nullptr);
    press(option);
  }
  ModalSheetRoute* route = openChoices(root);
  ASSERT_NE(route, nullptr);
  route->tapBarrier();
  advance(600ms);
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
  EXPECT_EQ(banner->implicitHeight(), 0);
}

}  // namespace
}  // namespace trevix
