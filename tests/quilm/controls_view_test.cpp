/*
 * Covers buttons, the general pressable area and the way toolkit animations follow the test's
 * time. Each test shows a small QML scene, sends mouse events to the window and reads either the
 * scene's `log` or the `pressed` property of the button's inner area. Time passes for the controls
 * only through advance(), so a press can be looked at between its stages. The last test makes
 * pictures and compares nothing itself.
 */
#include "quilm/engine/quilm_services.h"

#include "support/quick_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>
#include <QtGui/QMouseEvent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class ControlsViewTest : public test::QuickFixture {
 protected:
  // Uses the item's size at the time of the call, so the scene must already be laid out. The
  // result is rounded to whole scene pixels.
  QPoint centreOf(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  QVariantList log() const { return root->property("log").toList(); }

  // Mouse events as the window system delivers them.
  void mouse(QEvent::Type type, QPoint at) {
    // The event's button is the left one both times, while the set of held buttons describes the
    // state after the event: left on a press, none on a release. Handlers that look at the held
    // buttons depend on this difference.
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
    QMouseEvent event(type, at, window()->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &event);
  }
  // Neither helper moves the clock, so the length of a press is whatever the test advances in
  // between.
  void press(QQuickItem* item) { mouse(QEvent::MouseButtonPress, centreOf(item)); }
  void release(QQuickItem* item) { mouse(QEvent::MouseButtonRelease, centreOf(item)); }

  QQuickItem* root = nullptr;
};

TEST_F(ControlsViewTest, AButtonPressFadesRunsItsActionAtTheTapAndStaysPressedItsMinimumTime) {
  root = show(QStringLiteral(R"(
    AppTheme {
      palette: Quilm.lightPalette
      property var log: []
      Button {
        objectName: "button"; x: 20; y: 20; width: 200
        action: function() { parent.log = parent.log.concat(["action"]) }
        ButtonLabel { value: "Save" }
      }
    })"));
  ASSERT_NE(root, nullptr);
  auto* button = qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("button")));
  // The pressed state lives on this inner item, not on the Button, so the test has to find it by
  // its object name.
  auto* area =
      qobject_cast<QQuickItem*>(test::findNamed(button, QStringLiteral("quilm-pressable-area")));
  ASSERT_NE(area, nullptr);
  // The scene sets only a width; the height comes from the button's default size.
  EXPECT_EQ(button->height(), 58);

  press(button);
  EXPECT_TRUE(area->property("pressed").toBool());
  advance(30ms);
  release(button);
  // Read without advancing after the release, so an action put off until the pressed look ends
  // would fail here.
  EXPECT_EQ(log(), QVariantList{QStringLiteral("action")});
  EXPECT_TRUE(area->property("pressed").toBool());
  // At 30 ms the button still looked pressed although it was released; 110 ms after the press the
  // minimum time must have run out.
  advance(80ms);
  EXPECT_FALSE(area->property("pressed").toBool());
}

// The toolkit's animations run on the test's time: a loaded machine that takes long between two
// steps of a test never finishes one before the test looks.
TEST_F(ControlsViewTest, ToolkitAnimationsMoveOnlyAsTheTestAdvances) {
  root = show(QStringLiteral(R"(
    Item {
      Rectangle {
        objectName: "moving"; width: 10; height: 10
        NumberAnimation on x { from: 0; to: 100; duration: 200 }
      }
    })"));
  ASSERT_NE(root, nullptr);
  auto* moving = qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("moving")));
  ASSERT_NE(moving, nullptr);
  // Longer than the whole animation on the wall clock.
  const QDeadlineTimer wall(300);
  // Handling events for 300 ms of real time gives an animation tied to the wall clock every chance
  // to finish its 200 ms. The item must still be at 0.
  while (!wall.hasExpired()) {
    flushEvents();
    QThread::msleep(5);
  }
  EXPECT_DOUBLE_EQ(moving->x(), 0);
  advance(100ms);
  // Half of the 200 ms should give 50. The animation moves 0.5 per millisecond, so the tolerance
  // of 10 allows for a step up to 20 ms early or late.
  EXPECT_NEAR(moving->x(), 50, 10);
  // Brings the total to 220 ms, which leaves 20 ms beyond the end for the final step, so the end
  // value can be checked exactly.
  advance(120ms);
  EXPECT_DOUBLE_EQ(moving->x(), 100);
}

TEST_F(ControlsViewTest, WithoutAnActionAButtonIsDisabledAndTakesNoPress) {
  // The scene does not set `enabled`; having no action is what disables the button.
  root = show(QStringLiteral(R"(
    Item {
      Button { objectName: "button"; x: 20; y: 20; width: 200; ButtonLabel { value: "Off" } }
    })"));
  auto* button = qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("button")));
  auto* area =
      qobject_cast<QQuickItem*>(test::findNamed(button, QStringLiteral("quilm-pressable-area")));
  press(button);
  EXPECT_FALSE(area->property("pressed").toBool());
  EXPECT_FALSE(area->isEnabled());
  // Pairs with the press, so the window is not left with a mouse button held down.
  release(button);
}

TEST_F(ControlsViewTest, ALongPressCallsItsActionThenShowsThePressedLookOnce) {
  root = show(QStringLiteral(R"(
    Item {
      property var log: []
      Pressable {
        objectName: "pressable"; width: 100; height: 100
        action: function() { parent.log = parent.log.concat(["tap"]) }
        longPressAction: function() { parent.log = parent.log.concat(["long"]) }
        pressedChangedAction: function(p) { parent.log = parent.log.concat([p ? "down" : "up"]) }
        Rectangle { width: 100; height: 100; color: "red" }
      }
    })"));
  auto* pressable = qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("pressable")));
  press(pressable);
  advance(2000ms);
  release(pressable);
  // The list has no "tap": once the long press has run its action, the release does not run the
  // ordinary one as well.
  EXPECT_EQ(log(),
            (QVariantList{QStringLiteral("down"), QStringLiteral("long"), QStringLiteral("up")}));
}

TEST_F(ControlsViewTest, ButtonsInBothPalettesForAPersonToLookAt) {
  for (const QString& palette : {QStringLiteral("dark"), QStringLiteral("light")}) {
    // The palette's name replaces %1, which gives Quilm.darkPalette and then Quilm.lightPalette;
    // the same word ends the picture's name.
    root = show(QStringLiteral(R"(
      AppTheme {
        palette: Quilm.%1Palette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
        Column {
          x: 20; y: 20; spacing: 12
          Button { width: 240; action: function() {}; ButtonLabel { value: "Filled large" } }
          Button { width: 240; roundEdges: true; size: ButtonSize.Medium; action: function() {}
                   ButtonLabel { value: "Filled medium, round" } }
          Button { width: 240; variant: ButtonVariant.Outlined; size: ButtonSize.Small
                   action: function() {}; ButtonLabel { value: "Outlined small" } }
          Button { width: 240; onPrimaryOutlined: true; variant: ButtonVariant.Outlined
                   size: ButtonSize.Medium; action: function() {}
                   ButtonLabel { value: "On primary" } }
          Button { width: 240; ButtonLabel { value: "Disabled" } }
          Row {
            spacing: 12
            CircleIconButton { glyph: 0xe3c9; action: function() {} }
            CircleIconButton { glyph: 0xe145; selected: true; action: function() {} }
            CircleIconButton { glyph: 0xe872; enabled: false }
            Icon { glyph: 0xe5cf; size: 24 }
          }
          Divider { width: 240 }
          OrbitalLoader { size: 136; mode: OrbitalLoader.Working }
          ThinkingIndicator {}
        }
      })")
                    .arg(palette),
                420, 640);
    ASSERT_NE(root, nullptr);
    advance(400ms);
    grab(QStringLiteral("controls-") + palette);
    // A hidden item is not drawn, so these controls cannot show up in the next palette's picture.
    root->setVisible(false);
  }
}

}  // namespace
}  // namespace trevix
