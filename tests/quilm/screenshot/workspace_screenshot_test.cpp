/*
 * Renders the workspace and two of its smaller parts in a real window, and checks layout state and
 * single pixels of the grabbed pictures. The first test builds one scene per palette, resizes it
 * through three widths and opens a pane as an overlay where one is not docked. The other two draw
 * small scenes on a plain background, so that clipping and shadows can be read from pixel colours.
 * Without an X server the tests skip.
 */
#include "quilm/workspace/workspace_controller.h"
#include "quilm/workspace/workspace_scaffold_item.h"

#include "support/quick_fixture.h"

#include <QtCore/QBuffer>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// A small picture for the default image view, as a data address.
QString pictureAddress() {
  // Twice as wide as high, with an orange left half and a blue right half, so a stretched, cropped
  // or mirrored picture is easy to see in the screenshot.
  QImage picture(96, 48, QImage::Format_ARGB32);
  picture.fill(QColor(0x3a, 0x7b, 0xd5));
  for (int x = 0; x < 48; ++x) {
    for (int y = 0; y < 48; ++y) picture.setPixelColor(x, y, QColor(0xf2, 0xa3, 0x3a));
  }
  QByteArray png;
  QBuffer buffer(&png);
  // QImage::save needs a device open for writing, and the buffer writes straight into png.
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// The test sets dark and picture from outside after loading; palette and the last message's text
// are bound to them and follow. The body takes its margins from the scaffold's layout, so it makes
// room for the panes as the width changes. Pane 0 is the left one and pane 1 the right one.
const char* const kWorkspace = R"qml(
  AppTheme {
    id: theme
    property bool dark: false
    property string picture
    palette: dark ? Quilm.darkPalette : Quilm.lightPalette
    property alias controller: controller
    Component.onCompleted: Quilm.animationsDisabled = true
    WorkspaceController { id: controller }
    WorkspaceScaffold {
      objectName: "scaffold"
      anchors.fill: parent
      controller: controller
      leftPane: Component { Rectangle { color: AppTheme.palette.fill
          WorkspacePaneHeader { width: parent.width; pane: 0; overlayLabel: "Close"; dockedLabel: "Hide"
            title: Component { Text { value: "Projects"; style: Quilm.titleStyle(AppTheme.palette) } } } } }
      rightPane: Component { Item {
          WorkspacePaneHeader { width: parent.width; pane: 1; overlayLabel: "Close"; dockedLabel: "Hide"
            title: Component { Text { value: "Tasks"; style: Quilm.titleStyle(AppTheme.palette) } } } } }
      body: Component {
        Item {
         PanelSurface {
          anchors.fill: parent
          anchors.leftMargin: WorkspaceScope.layout.bodyPadding.left
          anchors.rightMargin: WorkspaceScope.layout.bodyPadding.right
          anchors.topMargin: WorkspaceScope.layout.bodyPadding.top
          anchors.bottomMargin: WorkspaceScope.layout.bodyPadding.bottom
          Column {
            x: 16; y: 16; width: parent.width - 32; spacing: 16
            Row { spacing: 8
              WorkspacePaneControl { pane: 0; allowsToggleIcon: true }
              WorkspacePaneControl { pane: 1; allowsToggleIcon: true } }
            UserMessage { width: parent.width; content: "Can you tidy the **build** script?"
              receipt: Component { MessageReceipt { status: "read" } } }
            AgentMessage { width: parent.width
              content: "## Done\n\nI moved the flags into `CMakePresets.json`:\n\n"
                       + "- one preset per build\n- [notes](docs/notes.md)\n\n"
                       + "| preset | type |\n|:--|--:|\n| debug | Debug |\n| release | Release |\n\n"
                       + "> Runs in CI too.\n\n```sh\ncmake --preset debug\n```\n\n![preview](" + theme.picture + ")" }
            AgentMessage { width: parent.width; boxed: true; content: "The backend is back online." }
          }
         }
        }
      }
    }
  })qml";

class WorkspaceScreenshotTest : public test::QuickFixture {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so nothing is grabbed on the
    // offscreen platform.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
  }
};

TEST_F(WorkspaceScreenshotTest, TheWorkspaceWithAConversationAtThreeWidthsInBothPalettes) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const QString palette = dark ? QStringLiteral("dark") : QStringLiteral("light");
    // A new scene for each palette, so no pane state carries over from the light round to the dark
    // one.
    QQuickItem* root = showExposed(QString::fromLatin1(kWorkspace), 1200, 760);
    ASSERT_NE(root, nullptr);
    root->setProperty("picture", pictureAddress());
    // Switches the palette on a scene that is already shown; the flush below lets the bindings and
    // the new picture take effect before the first grab.
    root->setProperty("dark", dark);
    flushEvents();
    auto* scaffold =
        qobject_cast<WorkspaceScaffoldItem*>(test::findNamed(root, QStringLiteral("scaffold")));
    // Reached through the root's alias, this is the same controller the scaffold uses, so toggling
    // it here moves the panes on screen.
    auto* controller = qvariant_cast<WorkspaceController*>(root->property("controller"));
    ASSERT_NE(scaffold, nullptr);

    // Both panes docked; then the right one docked and the left one as an overlay; then overlays
    // only.
    struct Shot {
      int width;
      bool leftDocked, rightDocked;
      int overlay;  // the pane opened as an overlay for a second picture, or -1
    };
    // At 900 the left pane has lost its dock and opens as overlay 0; at 700 neither is docked and
    // the right one opens as overlay 1. With the second pictures this makes five grabs for each
    // palette.
    const Shot shots[] = {{1200, true, true, -1}, {900, false, true, 0}, {700, false, false, 1}};
    for (const Shot& shot : shots) {
      SCOPED_TRACE(shot.width);
      resize(root, shot.width, 760);
      EXPECT_EQ(scaffold->leftDocked(), shot.leftDocked);
      EXPECT_EQ(scaffold->rightDocked(), shot.rightDocked);
      const QImage image = grab(QStringLiteral("workspace-%1-%2").arg(shot.width).arg(palette));
      // The picture is as wide as the scene, so one unit of the scene is one pixel.
      EXPECT_EQ(image.width(), shot.width);
      // With both panes docked there is no overlay to show.
      if (shot.overlay < 0) continue;
      const auto pane = shot.overlay == 0 ? WorkspacePane::left : WorkspacePane::right;
      // Toggling a pane that is not docked opens it as an overlay; the clock then moves on before
      // the state is read.
      controller->toggle(pane, {});
      advance(100ms);
      EXPECT_EQ(scaffold->activeOverlay(), shot.overlay);
      grab(QStringLiteral("workspace-%1-%2-overlay").arg(shot.width).arg(palette));
      controller->close(pane, {});
      advance(100ms);
      // The overlay has to be gone before the next width, whose first picture shows the workspace
      // without one.
      EXPECT_EQ(scaffold->activeOverlay(), -1);
    }
  }
}

TEST_F(WorkspaceScreenshotTest, PaneContentIsClippedToTheRoundedSurface) {
  // The red child fills the whole surface and the backdrop is white, so a corner pixel stays red
  // if the content is not clipped to the rounding.
  QQuickItem* root = showExposed(QStringLiteral(R"qml(
    AppTheme {
      palette: Quilm.lightPalette
      Rectangle { anchors.fill: parent; color: "white" }
      WorkspacePaneSurface { x: 20; y: 20; width: 200; height: 160
        Rectangle { anchors.fill: parent; color: "#ff0000" } }
    })qml"),
                                 240, 200);
  ASSERT_NE(root, nullptr);
  const QImage image = grab(QStringLiteral("workspace-pane-surface-clip"));
  // Loose limits accept a red that is slightly blended, while white fails them by its high green
  // and blue.
  const auto red = [&](int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
  };
  // Inside the surface, along its straight edges, and off its rounded corners.
  EXPECT_TRUE(red(120, 100));
  // The surface starts at 20 in both directions, so these points lie one pixel inside its left and
  // top edges, halfway along, where the rounding does not reach.
  EXPECT_TRUE(red(21, 100));
  EXPECT_TRUE(red(120, 21));
  // The surface covers 20 to 219 across and 20 to 179 down, so each point lies one pixel in from a
  // corner in both directions.
  for (const QPoint corner : {QPoint(21, 21), QPoint(218, 21), QPoint(21, 178), QPoint(218, 178)}) {
    // Packs the point into one number for the failure message: (21, 178) reads as 21178.
    SCOPED_TRACE(corner.x() * 1000 + corner.y());
    EXPECT_FALSE(red(corner.x(), corner.y()));
  }
}

TEST_F(WorkspaceScreenshotTest, SelectorThumbsStandUnderTheirShadows) {
  // Three thumbs in a row differ only in their shadows: the default, a given pair with a deeper
  // and darker one, and an empty list.
  QQuickItem* root = showExposed(QStringLiteral(R"qml(
    AppTheme {
      palette: Quilm.lightPalette
      Rectangle { anchors.fill: parent; color: "#f0f0f0" }
      SelectorThumb { x: 20; y: 20 }
      SelectorThumb { x: 90; y: 20
        shadows: [{ color: "#66000000", offset: Qt.point(0, 6), blur: 10, spread: 2 },
                  { color: "#1a000000", offset: Qt.point(0, 0), blur: 2 }] }
      SelectorThumb { x: 160; y: 20; shadows: [] }
    })qml"),
                                 240, 100);
  ASSERT_NE(root, nullptr);
  const QImage image = grab(QStringLiteral("choice-selector-thumbs"));
  // Just below each knob: the standard shadow darkens the background, the given deeper one more,
  // an empty list not at all.
  const auto below = [&](int left) { return image.pixelColor(left + 22, 20 + 44 + 2).lightness(); };
  // Taken near the window's corner, away from the thumbs and their shadows.
  const int background = image.pixelColor(5, 5).lightness();
  // Lightness falls as the shadow gets stronger, so the order is the given shadow, the default
  // one, then the bare background. The empty list has to match the background exactly, which shows
  // that it replaces the default instead of falling back to it.
  EXPECT_LT(below(20), background);
  EXPECT_LT(below(90), below(20));
  EXPECT_EQ(below(160), background);
}

}  // namespace
}  // namespace trevix
