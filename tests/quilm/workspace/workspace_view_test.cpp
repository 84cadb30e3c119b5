/*
 * Runs the workspace items in a real Quick window and checks what the user would see: docking,
 * overlays, edge drags, gutter resizing, hover peeks and the drawing of surfaces and icons. Most
 * of the tests load one QML scaffold, act through the controller or through synthetic mouse
 * events, move a manual clock and then read item properties found by object name. Event timestamps
 * and the clock have to move together where speed matters, which the fixture's step takes care of.
 */
#include "quilm/engine/quilm_services.h"
#include "quilm/workspace/pane_toggle_icon.h"
#include "quilm/workspace/workspace_controller.h"
#include "quilm/workspace/workspace_edge_drag_region.h"
#include "quilm/workspace/workspace_scaffold_item.h"

#include "support/quick_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// A scaffold with named panes and a body; the panes' overlay panels are found by their keys.
const char* const kScaffold = R"(
  AppTheme {
    id: theme
    palette: Quilm.lightPalette
    property alias scaffold: scaffold
    property alias controller: controller
    Component.onCompleted: Quilm.animationsDisabled = true
    WorkspaceController { id: controller }
    WorkspaceScaffold {
      id: scaffold
      objectName: "scaffold"
      anchors.fill: parent
      controller: controller
      leftPane: Component { Item { property string presentation; WorkspacePaneHeader { width: parent.width; pane: 0
          title: Component { Text { value: "Projects" } } } } }
      rightPane: Component { Item { property string presentation; WorkspacePaneHeader { width: parent.width; pane: 1
          title: Component { Text { value: "Tasks" } } } } }
      body: Component { Rectangle { color: AppTheme.palette.surface
          WorkspacePaneControl { objectName: "toolbar-left"; x: 40; y: 40; pane: 0; allowsToggleIcon: true }
          WorkspacePaneControl { objectName: "toolbar-right"; x: 90; y: 40; pane: 1; allowsToggleIcon: true } } }
    }
  })";

// Loads the scaffold and offers the pointer and lookup helpers that the tests share. The pointers
// below are set by load, so a test that uses them calls it first; tests with a scene of their own
// call show instead.
class WorkspaceViewTest : public test::QuickFixture {
 protected:
  void load(int width, int height = 600) {
    root = show(QString::fromLatin1(kScaffold), width, height);
    ASSERT_NE(root, nullptr);
    // The scaffold is found by its object name, the controller through the alias on the root item.
    // The fatal assertions that follow need a function returning void.
    scaffold =
        qobject_cast<WorkspaceScaffoldItem*>(test::findNamed(root, QStringLiteral("scaffold")));
    controller = qvariant_cast<WorkspaceController*>(root->property("controller"));
    ASSERT_NE(scaffold, nullptr);
    ASSERT_NE(controller, nullptr);
  }
  void resize(int width, int height = 600) {
    window()->resize(width, height);
    // The root item is sized by hand along with the window; the scaffold fills it through its
    // anchors and so lays out again at the new width.
    root->setSize(QSizeF(width, height));
    flushEvents();
  }
  QQuickItem* named(const QString& name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(root, name));
  }
  double reveal(const char* side) const {
    // The reveal property sits on the parent of the named layer. A missing layer gives -1, which
    // matches neither 0.0 for a hidden panel nor 1.0 for an open one.
    auto* layer = named(QStringLiteral("trevix-code-%1-layer").arg(QLatin1String(side)));
    return layer ? layer->parentItem()->property("reveal").toDouble() : -1;
  }
  void mouse(QEvent::Type type, QPointF point, Qt::MouseButton button = Qt::LeftButton) {
    // Qt expects the buttons held after the event, so a release reports none while a press and a
    // dragging move report the button.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    // A move names no button of its own (one that does reads as a press).
    const Qt::MouseButton changed = type == QEvent::MouseMove ? Qt::NoButton : button;
    QMouseEvent event(type, point, window()->mapToGlobal(point), changed, buttons, Qt::NoModifier);
    // The timestamp comes from the fixture rather than from real time, so the speed of a gesture
    // is the same on every run.
    event.setTimestamp(m_timestamp);
    QCoreApplication::sendEvent(window(), &event);
  }
  // A hover move: no button held.
  void hover(QPointF point) {
    QMouseEvent event(QEvent::MouseMove, point, window()->mapToGlobal(point), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    event.setTimestamp(m_timestamp);
    QCoreApplication::sendEvent(window(), &event);
    flushEvents();
  }
  // Pointer events carry timestamps that move with the ManualClock.
  void step(std::chrono::milliseconds by) {
    // Both advance by the same amount. Calling advance alone moves the clock and leaves the next
    // event with the old timestamp.
    m_timestamp += static_cast<quint64>(by.count());
    advance(by);
  }
  // Presses, moves in equal steps and releases at the end point. The defaults take 10 steps of 16
  // ms, so 250 pixels pass in 160 ms, a quick flick.
  void drag(QPointF from, QPointF to, int steps = 10, std::chrono::milliseconds interval = 16ms) {
    mouse(QEvent::MouseButtonPress, from);
    for (int i = 1; i <= steps; ++i) {
      step(interval);
      // Point arithmetic is in floating point, so small distances divide evenly: 9 pixels in 2
      // steps gives a move at 4.5.
      mouse(QEvent::MouseMove, from + (to - from) * i / steps);
    }
    // No time passes between the last move and the release, so the pointer is let go while still
    // moving; the 500 ms afterwards let the panel settle.
    mouse(QEvent::MouseButtonRelease, to);
    step(500ms);
  }
  QQuickItem* overlayPanel(const char* side) const {
    auto* layer = named(QStringLiteral("trevix-code-%1-layer").arg(QLatin1String(side)));
    return layer ? layer->parentItem() : nullptr;
  }
  QQuickItem* paneContent(const char* side) const {
    auto* loader = named(QStringLiteral("trevix-code-%1-pane-content").arg(QLatin1String(side)));
    // The named item is a loader; its item property is the content itself, whose address the tests
    // compare to see that it was not rebuilt.
    return loader ? qvariant_cast<QQuickItem*>(loader->property("item")) : nullptr;
  }
  // Whether `item` stands inside the item named `name`.
  bool inside(QQuickItem* item, const QString& name) const {
    // Follows the visual parents, starting with the item itself, so it tells which host the
    // content currently stands in.
    for (QQuickItem* at = item; at; at = at->parentItem()) {
      if (at->objectName() == name) return true;
    }
    return false;
  }

  QQuickItem* root = nullptr;
  WorkspaceScaffoldItem* scaffold = nullptr;
  WorkspaceController* controller = nullptr;

 private:
  quint64 m_timestamp = 1000;
};

TEST_F(WorkspaceViewTest, TheControllerTogglesDockedPanesAndTheGlyphFollows) {
  load(1100);
  EXPECT_TRUE(scaffold->leftDocked());
  EXPECT_TRUE(scaffold->rightDocked());
  ASSERT_NE(controller->layout(), nullptr);
  EXPECT_TRUE(controller->layout()->leftDocked);
  // The slot is the pane's 264 plus 8 beside it.
  EXPECT_EQ(named(QStringLiteral("trevix-code-left-pane-animation"))->width(), 264 + 8);

  bool done = false;
  controller->toggle(WorkspacePane::left, [&] { done = true; });
  // The callback has run by the time toggle returns, with no clock step in between.
  EXPECT_TRUE(done);
  EXPECT_FALSE(scaffold->leftDocked());
  EXPECT_TRUE(scaffold->model().closed(WorkspacePane::left));
  // Closed stays closed when the window grows.
  resize(1400);
  EXPECT_FALSE(scaffold->leftDocked());
  // An empty callback is accepted.
  controller->toggle(WorkspacePane::left, {});
  EXPECT_TRUE(scaffold->leftDocked());

  // At 900 the toolbar's left control shows the menu icon, the right one the glyph.
  resize(900);
  const auto look = [&](const char* name) {
    return named(QString::fromLatin1(name))
        ->property("look")
        .toMap()
        .value(QStringLiteral("icon"))
        .toString();
  };
  EXPECT_EQ(look("toolbar-left"), QStringLiteral("menu"));
  EXPECT_EQ(look("toolbar-right"), QStringLiteral("toggleGlyph"));
  grab(QStringLiteral("workspace-toggled-900-light"));
}

TEST_F(WorkspaceViewTest, NarrowWindowsOpenOverlaysOneAtATime) {
  load(700);
  EXPECT_FALSE(scaffold->leftDocked());
  EXPECT_FALSE(scaffold->rightDocked());
  controller->toggle(WorkspacePane::left, {});
  advance(100ms);
  // Overlay numbers match the pane numbers in the QML: 0 is left, 1 is right, and -1 means none.
  EXPECT_EQ(scaffold->activeOverlay(), 0);
  EXPECT_EQ(reveal("left"), 1.0);

  // Collects calls instead of setting a flag, so a callback that ran twice would show up as a
  // second entry.
  std::vector<std::string> order;
  controller->toggle(WorkspacePane::right, [&] { order.push_back("right open"); });
  advance(100ms);
  EXPECT_EQ(reveal("left"), 0.0);
  EXPECT_EQ(reveal("right"), 1.0);
  EXPECT_EQ(scaffold->activeOverlay(), 1);
  EXPECT_TRUE(scaffold->property("overlayVisible").toBool());
  EXPECT_EQ(order, std::vector<std::string>{"right open"});

  // Widening until the right pane docks hides its overlay after that frame.
  resize(900);
  EXPECT_TRUE(scaffold->rightDocked());
  // The overlay is not dropped during the layout that docks its pane but afterwards, hence another
  // round of events before the check.
  flushEvents();
  EXPECT_EQ(scaffold->activeOverlay(), -1);
  EXPECT_FALSE(scaffold->property("overlayVisible").toBool());
  // At this width close acts on the docked pane, not on an overlay.
  controller->close(WorkspacePane::right, {});
  EXPECT_FALSE(scaffold->rightDocked());
}

TEST_F(WorkspaceViewTest, AnEdgeDragOpensTheOverlayAndAScrimTapClosesIt) {
  load(700);
  // The press at x = 10 falls inside the 20 pixel strip along the edge where an opening drag may
  // start.
  drag(QPointF(10, 300), QPointF(260, 300));
  EXPECT_EQ(scaffold->activeOverlay(), 0);
  EXPECT_EQ(reveal("left"), 1.0);
  grab(QStringLiteral("workspace-overlay-700-light"));

  // A tap on the scrim, beside the drawer.
  mouse(QEvent::MouseButtonPress, QPointF(600, 300));
  advance(16ms);
  mouse(QEvent::MouseButtonRelease, QPointF(600, 300));
  advance(500ms);
  EXPECT_EQ(reveal("left"), 0.0);
  EXPECT_EQ(scaffold->activeOverlay(), -1);

  // Outwards first: ignored for the whole gesture. A secondary button starts nothing.
  drag(QPointF(690, 300), QPointF(699, 300), 2);
  EXPECT_EQ(reveal("right"), 0.0);
  // Press, move and release all carry the right button, and the path from x = 5 to 200 would open
  // the left panel with the primary one.
  mouse(QEvent::MouseButtonPress, QPointF(5, 300), Qt::RightButton);
  mouse(QEvent::MouseMove, QPointF(200, 300), Qt::RightButton);
  mouse(QEvent::MouseButtonRelease, QPointF(200, 300), Qt::RightButton);
  advance(300ms);
  EXPECT_EQ(reveal("left"), 0.0);
  EXPECT_EQ(scaffold->activeOverlay(), -1);
}

TEST_F(WorkspaceViewTest, PaneContentIsBuiltOnceAndSlidesOutWhenItLeavesTheDock) {
  load(1100);
  // Has to come after load, because the scene turns animations off when it completes.
  services->setAnimationsDisabled(false);
  QQuickItem* content = paneContent("left");
  ASSERT_NE(content, nullptr);
  const QString slot = QStringLiteral("trevix-code-persistent-left");
  const QString drawer = QStringLiteral("trevix-code-left-drawer");
  EXPECT_TRUE(inside(content, slot));
  EXPECT_EQ(content->property("presentation").toString(), QStringLiteral("persistent"));

  // Closing animates the slot over 180 ms (ease-out cubic); the content stays in it meanwhile.
  controller->toggle(WorkspacePane::left, {});
  EXPECT_FALSE(scaffold->leftDocked());
  // Docking state changes at once while the slot still has its full 264 + 8; only the following
  // clock steps narrow it.
  EXPECT_EQ(scaffold->leftSlotWidth(), 272);
  EXPECT_TRUE(named(slot)->isVisible());
  step(96ms);
  EXPECT_GT(scaffold->leftSlotWidth(), 0);
  // At 96 of 180 ms the ease-out leaves about (1 - 0.533) cubed, or 0.10, of the width: some 28 of
  // 272, well under the fifth allowed here.
  EXPECT_LT(scaffold->leftSlotWidth(), 272 * 0.2);
  EXPECT_EQ(paneContent("left"), content);
  EXPECT_TRUE(inside(content, slot));
  EXPECT_TRUE(named(slot)->isVisible());
  // 196 ms in total, past the end of the 180 ms animation.
  step(100ms);
  EXPECT_EQ(scaffold->leftSlotWidth(), 0);
  EXPECT_FALSE(named(slot)->isVisible());
  // Then it moves, the same item, into the overlay panel.
  EXPECT_EQ(paneContent("left"), content);
  EXPECT_TRUE(inside(content, drawer));
  EXPECT_EQ(content->property("presentation").toString(), QStringLiteral("overlay"));

  // Docking again takes it back; a narrower window snaps it into the overlay at once.
  controller->toggle(WorkspacePane::left, {});
  // On docking, the content is back in the slot before any time passes, so it is seen sliding in.
  // On closing it moves to the drawer only after the slot has shut.
  EXPECT_TRUE(inside(content, slot));
  step(200ms);
  EXPECT_EQ(scaffold->leftSlotWidth(), 272);
  // The right pane slides out towards its own edge: its surface stays against the window's edge
  // while the slot narrows.
  QQuickItem* right = named(QStringLiteral("trevix-code-persistent-right"));
  controller->toggle(WorkspacePane::right, {});
  step(64ms);
  EXPECT_GT(scaffold->rightSlotWidth(), 0);
  // The full right slot is 376 + 8.
  EXPECT_LT(scaffold->rightSlotWidth(), 384);
  EXPECT_TRUE(right->isVisible());
  // The right edge is measured in window coordinates in mid-animation, so a surface that moved or
  // shrank along with the slot would miss 1092.
  EXPECT_EQ(right->mapToScene(QPointF(right->width(), 0)).x(), 1100 - 8);
  EXPECT_TRUE(inside(paneContent("right"), QStringLiteral("trevix-code-persistent-right")));
  step(200ms);
  EXPECT_TRUE(inside(paneContent("right"), QStringLiteral("trevix-code-right-drawer")));

  // A changed width is laid out without animation, so the slot is expected at 0 with no clock
  // step.
  resize(700);
  EXPECT_EQ(scaffold->leftSlotWidth(), 0);
  EXPECT_EQ(paneContent("left"), content);
  EXPECT_TRUE(inside(content, drawer));
  EXPECT_EQ(content->property("presentation").toString(), QStringLiteral("overlay"));
}

TEST_F(WorkspaceViewTest, TheDrawerFollowsADragAndSettlesByPositionOrFlick) {
  load(700);
  controller->toggle(WorkspacePane::left, {});
  step(100ms);
  ASSERT_EQ(reveal("left"), 1.0);

  // A slow drag a little towards the edge follows the pointer, then springs back open.
  mouse(QEvent::MouseButtonPress, QPointF(300, 300));
  // Twelve moves of 5 pixels, 100 ms apart: 60 pixels at 50 pixels a second, too short and too
  // slow to close the drawer.
  for (int i = 1; i <= 12; ++i) {
    step(100ms);
    mouse(QEvent::MouseMove, QPointF(300 - 5 * i, 300));
  }
  // The two bounds together show that the drawer left its open position but gave up less than a
  // fifth of it.
  EXPECT_LT(reveal("left"), 1.0);
  EXPECT_GT(reveal("left"), 0.8);
  step(100ms);
  mouse(QEvent::MouseButtonRelease, QPointF(240, 300));
  step(500ms);
  EXPECT_EQ(reveal("left"), 1.0);
  EXPECT_EQ(scaffold->activeOverlay(), 0);

  // A quick, long drag towards the edge closes it.
  drag(QPointF(300, 300), QPointF(40, 300));
  EXPECT_EQ(reveal("left"), 0.0);
  EXPECT_EQ(scaffold->activeOverlay(), -1);
}

TEST_F(WorkspaceViewTest, TheGutterResizesAndCollapsesInOneGesture) {
  load(1100);
  const QString cursor = QStringLiteral("trevix-code-pane-resize-cursor");
  // The handle starts where the 272 wide slot ends, and the press lands 4 pixels into it.
  const double gutter = named(QStringLiteral("trevix-code-left-pane-resizer"))->x() + 4;
  EXPECT_EQ(gutter, 276);
  mouse(QEvent::MouseButtonPress, QPointF(gutter, 300));
  step(16ms);
  EXPECT_TRUE(scaffold->resizingLeft());
  EXPECT_TRUE(named(cursor)->isVisible());
  mouse(QEvent::MouseMove, QPointF(gutter + 40, 300));
  step(16ms);
  // All 40 pixels count, 264 + 40 = 304, with nothing lost to a drag threshold.
  EXPECT_EQ(scaffold->model().storedWidth(WorkspacePane::left), 304);
  // Far past the ceiling (1100 - 408 - 360 = 332): the stored width stops there.
  mouse(QEvent::MouseMove, QPointF(gutter + 200, 300));
  step(16ms);
  EXPECT_EQ(scaffold->model().storedWidth(WorkspacePane::left), 332);
  // Back to an accumulated 264 + 200 - 270 = 194: collapsed, the handle stays.
  mouse(QEvent::MouseMove, QPointF(gutter - 70, 300));
  step(16ms);
  EXPECT_FALSE(scaffold->leftDocked());
  EXPECT_TRUE(named(QStringLiteral("trevix-code-left-pane-resizer"))->isVisible());
  // And out again in the same gesture: back at no less than the minimum.
  mouse(QEvent::MouseMove, QPointF(gutter - 40, 300));
  step(16ms);
  EXPECT_TRUE(scaffold->leftDocked());
  EXPECT_EQ(scaffold->model().storedWidth(WorkspacePane::left), 264);
  mouse(QEvent::MouseButtonRelease, QPointF(gutter - 40, 300));
  step(16ms);
  EXPECT_FALSE(scaffold->resizingLeft());
  EXPECT_FALSE(named(cursor)->isVisible());
}

TEST_F(WorkspaceViewTest, RestingAtTheEdgePeeksAHiddenPanelOnly) {
  load(700);
  QQuickItem* panel = overlayPanel("left");
  ASSERT_NE(panel, nullptr);
  const double hidden = panel->property("translation").toDouble();
  // A hidden panel is parked its own width plus 12 pixels beyond the edge.
  EXPECT_EQ(hidden, -(panel->property("panelWidth").toDouble() + 12));
  hover(QPointF(5, 300));
  step(320ms);
  const double peeking = panel->property("translation").toDouble();
  EXPECT_GT(peeking, hidden);
  // A peek shifts the panel without counting as a reveal, so the overlay remains closed.
  EXPECT_EQ(reveal("left"), 0.0);
  hover(QPointF(300, 300));
  step(240ms);
  EXPECT_EQ(panel->property("translation").toDouble(), hidden);

  // Over an open panel's edge nothing moves.
  controller->toggle(WorkspacePane::left, {});
  step(100ms);
  const double open = panel->property("translation").toDouble();
  hover(QPointF(5, 300));
  step(320ms);
  EXPECT_EQ(panel->property("translation").toDouble(), open);
}

// Each row of the scene puts one kind of content under the point where an edge drag would begin,
// and edgeDragBlocked says whether that content keeps the gesture for itself. The rows are 50
// apart and 40 high, so each case's y is the middle of its row.
TEST_F(WorkspaceViewTest, TheEdgeRegionStaysOutOfTheWayOfInteractiveContent) {
  auto* scene = show(QStringLiteral(R"(
    WorkspaceEdgeDragRegion {
      objectName: "region"
      leftEnabled: true
      Text { x: 0; y: 0; width: 100; height: 40; text: "A label" }
      TextInput { x: 0; y: 50; width: 100; height: 40; text: "field" }
      Item { x: 0; y: 100; width: 100; height: 40; property bool quilmPlatformView: true }
      ListView { x: 0; y: 150; width: 100; height: 40; model: 20
        delegate: Rectangle { width: 100; height: 20; color: "white" } }
      Flickable { x: 0; y: 200; width: 100; height: 40; contentWidth: 400; contentHeight: 40 }
      MouseArea { x: 0; y: 250; width: 100; height: 40 }
      Rectangle { x: 0; y: 300; width: 100; height: 40; color: "grey" }
      ListView { x: 0; y: 350; width: 100; height: 40; model: 20
        delegate: MouseArea { width: 100; height: 20 } }
      Item { x: 0; y: 400; width: 100; height: 40; TapHandler {} }
      Item { x: 0; y: 450; width: 100; height: 40; HoverHandler {} }
    })"),
                     400, 500);
  ASSERT_NE(scene, nullptr);
  struct Case {
    const char* what;
    double y;
    bool blocked;
  };
  // What matters is whether the content could want a sideways drag or a tap. A vertical list lets
  // the drag through, but a MouseArea in its delegate blocks it again, and a HoverHandler takes no
  // press and so blocks nothing.
  const Case cases[] = {
      {"a text", 20, true},
      {"a text field", 70, true},
      {"a platform view", 120, true},
      {"a list that scrolls the other way", 170, false},
      {"a view that scrolls sideways", 220, true},
      {"a button", 270, true},
      {"a plain surface", 320, false},
      {"a button inside a list", 370, true},
      {"a tap handler", 420, true},
      {"a hover handler", 470, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(edgeDragBlocked(scene, QPointF(10, c.y)), c.blocked);
  }
  auto* region = qobject_cast<WorkspaceEdgeDragRegion*>(scene);
  // The left strip covers x below 20, with 20 itself outside. On the 400 wide region the right
  // strip mirrors it, 381 in and 380 out, and answers only once it is enabled.
  EXPECT_EQ(region->paneAt(19), 0);
  EXPECT_EQ(region->paneAt(20), -1);
  EXPECT_EQ(region->paneAt(390), -1);
  region->setRightEnabled(true);
  EXPECT_EQ(region->paneAt(381), 1);
  EXPECT_EQ(region->paneAt(380), -1);
}

TEST_F(WorkspaceViewTest, APaneSurfaceClipsItsContentToItsRoundedShape) {
  // Content in two bands, on a blue background; the surface has corners of 20.
  root = show(QStringLiteral(R"(
    Rectangle {
      color: "#0000ff"
      WorkspacePaneSurface {
        x: 20; y: 20; width: 200; height: 120
        Column {
          Rectangle { width: 200; height: 60; color: "#ff0000" }
          Rectangle { width: 200; height: 60; color: "#00ff00" }
        }
      }
    })"),
              240, 160);
  ASSERT_NE(root, nullptr);
  const QImage image = grab(QStringLiteral("workspace-pane-surface-bands"));
  const auto at = [&](int x, int y) {
    // Takes coordinates relative to the surface, which stands at 20, 20 in the image.
    return QColor(image.pixel(20 + x, 20 + y)).name().toStdString();
  };
  const std::string red = "#ff0000";
  const std::string green = "#00ff00";
  const std::string blue = "#0000ff";
  // The content fills the straight edges and the arcs' insides, upright...
  for (const QPoint p : {QPoint(100, 0), QPoint(0, 30), QPoint(199, 30), QPoint(10, 10)}) {
    EXPECT_EQ(at(p.x(), p.y()), red) << p.x() << "," << p.y();
  }
  for (const QPoint p : {QPoint(100, 119), QPoint(0, 90), QPoint(189, 109)}) {
    EXPECT_EQ(at(p.x(), p.y()), green) << p.x() << "," << p.y();
  }
  // ...and nothing of it shows in the corners, where the background does.
  for (const QPoint p : {QPoint(1, 1), QPoint(198, 1), QPoint(1, 118), QPoint(198, 118)}) {
    EXPECT_EQ(at(p.x(), p.y()), blue) << p.x() << "," << p.y();
  }
}

TEST(PaneToggleIconTest, TintsThePanesPartOnlyWhileItIsNotDocked) {
  const QColor ink(20, 40, 200);
  struct Case {
    PaneSide side;
    bool open;
    QPoint inside;  // within the pane's part, off the strokes
    int alpha;
  };
  const Case cases[] = {
      {PaneSide::left, false, {4, 10}, 72},
      {PaneSide::left, true, {4, 10}, 0},
      {PaneSide::right, false, {16, 10}, 72},
      {PaneSide::right, false, {4, 10}, 0},
  };
  for (const Case& c : cases) {
    QImage image(20, 20, QImage::Format_ARGB32);
    // On a transparent image the alpha read back comes from the painter alone.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    PaneTogglePainter{c.side, c.open, ink}.paint(painter, QSizeF(20, 20));
    // Painting has to be finished before the pixels are read.
    painter.end();
    // An open pane leaves its part empty, and so does the half opposite a closed pane, as the last
    // row shows for the right side. The tolerance of 2 leaves room for rounding in the blend.
    EXPECT_NEAR(qAlpha(image.pixel(c.inside)), c.alpha, 2);
    // The frame's left edge and the divider are stroked in the full colour.
    EXPECT_GT(qAlpha(image.pixel(1, 10)), 100);
    // The divider is mirrored between the sides: column 7 of 20 counted from the left corresponds
    // to column 12.
    const int divider = c.side == PaneSide::left ? 7 : 12;
    EXPECT_GT(qAlpha(image.pixel(divider, 10)), 100);
  }
}

}  // namespace
}  // namespace trevix
