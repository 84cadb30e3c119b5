/*
 * Checks layout and reveal items as live QML, from expandable text to keyboard focus. Most tests
 * show a small scene, change it through properties or invoked functions, and read back properties
 * or look items up by object name. Events are flushed where an item settles later, and time is
 * advanced where it animates. The focus tests send real key events to the window instead.
 */
#include "quilm/engine/quilm_services.h"
#include "quilm/reveal/expandable_text_layout.h"

#include "support/quick_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class LayoutViewTest : public test::QuickFixture {};

// Fonts need the GUI application that view tests run in.
TEST(ExpandableTextLayout, OverflowsOnlyBeyondTheLineLimit) {
  QFont font;
  font.setPixelSize(16);
  // Explicit newlines fix the line count whatever the font's widths: 15 lines fit and the 16th
  // overflows.
  QStringList lines;
  for (int i = 0; i < 15; ++i) lines << QStringLiteral("line");
  EXPECT_FALSE(textOverflows(lines.join(QLatin1Char('\n')), font, 400));
  lines << QStringLiteral("line");
  EXPECT_TRUE(textOverflows(lines.join(QLatin1Char('\n')), font, 400));
  EXPECT_FALSE(textOverflows(QStringLiteral("short"), font, 400));
}

TEST_F(LayoutViewTest, TheNavigatorFollowsItsControllerAndHoldsNothingWhenEmpty) {
  QQuickItem* root = show(QStringLiteral(R"(
    Item {
      property alias controller: nav.controller
      property alias depth: nav.depth
      WorkspaceNavigationController { id: navigation }
      WorkspaceNavigator { id: nav; anchors.fill: parent; controller: navigation; fade: true }
      Component { id: gallery; Rectangle { objectName: "gallery"; color: "blue" } }
      Component { id: editor; Rectangle { objectName: "editor"; color: "green" } }
      function show(key, which) { navigation.setActive(key, which === "gallery" ? gallery : editor) }
    })"));
  ASSERT_NE(root, nullptr);
  // With no pages the inner navigator item does not exist at all, so lookup by name finds nothing.
  // Clearing the controller at the end must bring this state back.
  EXPECT_EQ(test::findNamed(root, QStringLiteral("quilm-workspace-navigator")), nullptr);

  QMetaObject::invokeMethod(root, "show", Q_ARG(QVariant, QStringLiteral("sketches")),
                            Q_ARG(QVariant, QStringLiteral("gallery")));
  flushEvents();
  EXPECT_EQ(root->property("depth").toInt(), 1);
  QMetaObject::invokeMethod(root, "show", Q_ARG(QVariant, QStringLiteral("sketch-1")),
                            Q_ARG(QVariant, QStringLiteral("editor")));
  flushEvents();
  // "sketch-1" was not on the stack, so setActive appended it. Naming "sketches" again below finds
  // the lower page and cuts back to it.
  EXPECT_EQ(root->property("depth").toInt(), 2);
  EXPECT_NE(test::findNamed(root, QStringLiteral("editor")), nullptr);
  // Back to the gallery: the editor goes, the gallery keeps its place.
  QMetaObject::invokeMethod(root, "show", Q_ARG(QVariant, QStringLiteral("sketches")),
                            Q_ARG(QVariant, QStringLiteral("gallery")));
  flushEvents();
  EXPECT_EQ(root->property("depth").toInt(), 1);

  auto* controller = root->property("controller").value<QObject*>();
  QMetaObject::invokeMethod(controller, "clear");
  flushEvents();
  EXPECT_EQ(test::findNamed(root, QStringLiteral("quilm-workspace-navigator")), nullptr);
}

TEST_F(LayoutViewTest, ATextRevealGrowsOnTheClockAndShowsWholeWithoutAnimations) {
  QQuickItem* root = show(QStringLiteral(R"(
    TextReveal { reveal: true; text: "A streaming reply of a few words." })"));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->property("shown").toString(), QString());
  advance(16ms);
  // The text has 33 characters; a twenty-fourth, rounded up, is 2, so the first tick shows "A ".
  EXPECT_EQ(root->property("shown").toString(), QStringLiteral("A "));
  // At two characters per 16 ms tick the other 31 need 16 ticks, or 256 ms, so 400 ms is ample.
  advance(400ms);
  EXPECT_EQ(root->property("shown").toString(),
            QStringLiteral("A streaming reply of a few words."));

  services->setAnimationsDisabled(true);
  root->setProperty("text", QStringLiteral("A streaming reply of a few words. And more."));
  // Read with no advance in between: with animations off, appended text must not wait for a tick.
  EXPECT_EQ(root->property("shown").toString(),
            QStringLiteral("A streaming reply of a few words. And more."));
}

TEST_F(LayoutViewTest, ExpandableTextOffersTheToggleOnlyWhenItOverflows) {
  QQuickItem* root = show(QStringLiteral(R"(
    Item {
      property alias text: expandable.text
      property alias expanded: expandable.expanded
      ExpandableText { id: expandable; width: 300 }
    })"));
  QStringList lines;
  for (int i = 0; i < 15; ++i) lines << QStringLiteral("line");
  root->setProperty("text", lines.join(QLatin1Char('\n')));
  auto* toggle = qobject_cast<QQuickItem*>(
      test::findNamed(root, QStringLiteral("quilm-expandable-text-toggle")));
  ASSERT_NE(toggle, nullptr);
  // The toggle exists even when the text fits and is merely hidden, so it can be found before it
  // is needed.
  EXPECT_FALSE(toggle->isVisible());
  lines << QStringLiteral("line");
  root->setProperty("text", lines.join(QLatin1Char('\n')));
  EXPECT_TRUE(toggle->isVisible());
  root->setProperty("expanded", true);
  // Joining with spaces instead of newlines makes a different text. Any expansion belonged to the
  // old text, so the item must fold itself again.
  root->setProperty("text", QString(lines.join(QLatin1Char(' ')) + QStringLiteral(" changed")));
  EXPECT_FALSE(root->property("expanded").toBool());
}

TEST_F(LayoutViewTest, SizeReporterReportsOnceAfterTheChangesOfOnePass) {
  QQuickItem* root = show(QStringLiteral(R"(
    Item {
      property var reports: []
      property alias box: box
      SizeReporter {
        report: function(size) { parent.reports = parent.reports.concat([size.width]) }
        Rectangle { id: box; width: 10; height: 10 }
      }
    })"));
  flushEvents();
  // The first size is reported too, which gives the starting entry that later checks build on.
  EXPECT_EQ(root->property("reports").toList(), QVariantList{10.0});
  auto* box = root->property("box").value<QQuickItem*>();
  box->setWidth(20);
  // Both widths are set before events are flushed, so the 20 is overwritten and 30 alone is
  // reported.
  box->setWidth(30);
  flushEvents();
  EXPECT_EQ(root->property("reports").toList(), (QVariantList{10.0, 30.0}));
  // The height is already 10, so nothing changes and no report may follow.
  box->setHeight(10);
  flushEvents();
  EXPECT_EQ(root->property("reports").toList().size(), 2);
}

TEST_F(LayoutViewTest, AnOrbitalLoaderInAHalfBoxAndItsModes) {
  QQuickItem* root = show(QStringLiteral(R"(
    AppTheme {
      palette: Quilm.darkPalette
      property alias loader: loader
      Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
      OrbitalLoader { id: loader; width: 68; height: 136; mode: OrbitalLoader.Working }
    })"),
                          200, 200);
  auto* loader = root->property("loader").value<QQuickItem*>();
  advance(1000ms);
  EXPECT_TRUE(loader->property("orbiting").toBool());
  grab(QStringLiteral("orbital-loader-half-box"));
  // The mode is set by number from C++; the checks below show that 1 is the completed look. One
  // second is longer than the rings take to close.
  loader->setProperty("mode", 1);
  advance(1000ms);
  EXPECT_EQ(loader->property("completion").toDouble(), 1.0);
  EXPECT_FALSE(loader->property("orbiting").toBool());
  grab(QStringLiteral("orbital-loader-complete"));
}

class DirectionalFocusViewTest : public test::QuickFixture {
 protected:
  // sendEvent delivers synchronously, so focus has already moved when this returns. The release
  // follows the press so that no key stays down between calls.
  void press(Qt::Key key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &up);
  }
  QString focused() const {
    QQuickItem* item = window()->activeFocusItem();
    // An empty name means that nothing has focus, so a lost focus fails the comparison instead of
    // crashing.
    return item ? item->objectName() : QString();
  }
};

TEST_F(DirectionalFocusViewTest, ArrowKeysMoveAlongTheFocusableItemsAndStopAtTheEdges) {
  QQuickItem* root = show(QStringLiteral(R"(
    DirectionalFocusScope {
      property int handledLeft: 0
      Row {
        spacing: 10
        Rectangle { objectName: "a"; width: 40; height: 40; activeFocusOnTab: true }
        Rectangle { objectName: "hidden"; width: 40; height: 40; activeFocusOnTab: true
                    visible: false }
        Rectangle { objectName: "b"; width: 40; height: 40; activeFocusOnTab: true }
        // A field takes its own left arrow.
        Rectangle { objectName: "field"; width: 40; height: 40; activeFocusOnTab: true
                    Keys.onLeftPressed: parent.parent.handledLeft++ }
      }
      Rectangle { objectName: "below"; y: 60; width: 40; height: 40; activeFocusOnTab: true }
    })"));
  ASSERT_NE(root, nullptr);
  qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("a")))->forceActiveFocus();
  ASSERT_EQ(focused(), QStringLiteral("a"));

  press(Qt::Key_Left);
  // Nothing lies to the left, and focus neither wraps round nor gets lost.
  EXPECT_EQ(focused(), QStringLiteral("a"));
  press(Qt::Key_Right);
  // The invisible item between the two is skipped although it accepts tab focus.
  EXPECT_EQ(focused(), QStringLiteral("b"));
  press(Qt::Key_Right);
  EXPECT_EQ(focused(), QStringLiteral("field"));
  press(Qt::Key_Right);
  EXPECT_EQ(focused(), QStringLiteral("field"));
  press(Qt::Key_Left);
  EXPECT_EQ(focused(), QStringLiteral("field"));
  // The field's own handler accepts the key, so the scope does not move focus to "b". The counter
  // proves that the key arrived.
  EXPECT_EQ(root->property("handledLeft").toInt(), 1);

  // Starts from "a" again because "below" lies directly under it, which makes both Down and the
  // way back Up unambiguous.
  qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("a")))->forceActiveFocus();
  press(Qt::Key_Down);
  EXPECT_EQ(focused(), QStringLiteral("below"));
  press(Qt::Key_Down);
  EXPECT_EQ(focused(), QStringLiteral("below"));
  press(Qt::Key_Up);
  EXPECT_EQ(focused(), QStringLiteral("a"));
}

}  // namespace
}  // namespace trevix
