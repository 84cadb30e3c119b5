// Pictures of the Sketches area on a real window system, for a person to look at: the active
// gallery in both palettes, the archive, a sketch the design agent is still drawing, the
// sketch's thread pulled over the open sketch, and the design editor with a selection, a group
// frame and its text sheet.

#include "design_editor_view_fixture.h"
#include "sketches_view_fixture.h"

#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

// The TrevixSketches module's plugin is linked in statically. This reference pulls it into the
// executable, and without it the QML strings below could not count on importing the module.
Q_IMPORT_QML_PLUGIN(TrevixSketchesPlugin)

namespace trevix::test {
namespace {

// GTEST_SKIP returns from SetUp, and the test body is then not run. The check comes before the
// base SetUp, so on another platform no scope is built. The fixture's destructor still runs, but
// it uses members that exist from construction.
class SketchesScreenshotTest : public SketchesViewTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    SketchesViewTest::SetUp();
  }
  void listGallery() {
    // Two plain sketches, one still being created and without a name, one paused and one archived.
    // The same list therefore serves the pictures of the active gallery and of the archive.
    list({drawnSketch("checkout", "Checkout", "2026-01-05T00:00:00Z"),
          drawnSketch("landing", "Landing page", "2026-01-04T00:00:00Z"),
          drawnSketch("drawing", "", "2026-01-06T00:00:00Z")
              .copyWith({.creationState = std::string("creating")}),
          drawnSketch("stopped", "Settings", "2026-01-03T00:00:00Z")
              .copyWith({.creationState = std::string("paused")}),
          drawnSketch("old", "Old flow", "2026-01-02T00:00:00Z")
              .copyWith({.archivedAtIso8601 = std::string("2026-01-02T00:00:00Z")})});
  }
};

TEST_F(SketchesScreenshotTest, TheActiveGalleryWithAReservationInBothPalettes) {
  listGallery();
  workspace->toggle();
  for (const bool dark : {false, true}) {
    QQuickItem* root = showArea(dark, 980, 640, /*exposed=*/true);
    ASSERT_NE(root, nullptr);
    grab(QStringLiteral("sketch-gallery-%1").arg(dark ? QStringLiteral("dark")
                                                      : QStringLiteral("light")));
    // The page is taken out of the scene before the next pass builds another one in the other
    // palette.
    root->setParentItem(nullptr);
    flushEvents();
  }
}

TEST_F(SketchesScreenshotTest, TheArchiveAndTheEmptyArchive) {
  listGallery();
  workspace->toggle();
  workspace->toggleArchive();
  QQuickItem* root = showArea(false, 980, 480, /*exposed=*/true);
  ASSERT_NE(root, nullptr);
  grab(QStringLiteral("sketch-archive"));
  // The push replaces the project's whole list while the archive is on screen. Its one sketch is
  // not archived, so the page that is already shown has to change to its empty state.
  list({drawnSketch("checkout", "Checkout", "2026-01-05T00:00:00Z")});
  grab(QStringLiteral("sketch-archive-empty"));
}

TEST_F(SketchesScreenshotTest, TheThreadPulledOverTheOpenSketch) {
  listGallery();
  workspace->toggle();
  // The overlay is declared after the workspace container and so lies above it, and its behind
  // property names that container. Three bubbles make up the thread: the one at index 1 is moved
  // right by 120 and takes the surface colour, while 0 and 2 keep the left edge and the accent
  // colour.
  QQuickItem* root = showExposed(QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixSketches
      AppTheme {
        palette: Quilm.lightPalette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
        C.StackView {
          anchors.fill: parent
          initialItem: Item {
            SketchWorkspaceContainer { id: area; anchors.fill: parent; scope: testScope }
            SketchThreadOverlay {
              anchors.fill: parent
              scope: testScope
              behind: area
              content: Component {
                Column {
                  padding: 24
                  spacing: 12
                  Repeater {
                    model: ["Tighten the header", "Sketched a sticky header with the cart",
                            "Make the buttons larger"]
                    delegate: Rectangle {
                      required property string modelData
                      required property int index
                      x: index % 2 ? 120 : 0
                      width: 360
                      height: 56
                      radius: 18
                      color: index % 2 ? AppTheme.palette.surface : AppTheme.palette.accent
                      Text { anchors.centerIn: parent; value: modelData }
                    }
                  }
                }
              }
            }
          }
        }
      })"),
                                 720, 640);
  ASSERT_NE(root, nullptr);
  settle();
  scope->openSketch(QStringLiteral("checkout"));
  settle();
  grab(QStringLiteral("sketch-thread-overlay"));
}

// The platform check is repeated because this fixture has another base class. Here too it must
// come before the base SetUp.
class DesignEditorScreenshotTest : public DesignEditorViewTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    DesignEditorViewTest::SetUp();
  }
};

TEST_F(DesignEditorScreenshotTest, TheEditorWithASelectionAGroupAndTheTextSheet) {
  for (const bool dark : {false, true}) {
    QQuickItem* root =
        openEditor(drawnSketch("checkout", "Checkout", "2026-01-05T00:00:00Z"), dark, /*exposed=*/true);
    ASSERT_NE(view(), nullptr);
    engine().tools().designSelectTool(SketchTool::select);
    // The ids come from drawnSketch, and the result of element is dereferenced without a check, so
    // an id changed there must be changed here as well.
    engine().document().selectElement(*model().element("text-1"));
    settle();
    grab(QStringLiteral("design-editor-selection-%1").arg(dark ? QStringLiteral("dark")
                                                               : QStringLiteral("light")));
    // setSelection receives the ids alone, and the rebuild after it announces that the selection
    // changed. The single selection above goes through selectElement and has no such call after
    // it.
    engine().document().setSelection({"shape-1", "icon-1", "ellipse-1"});
    engine().rebuild(DesignEditorChange::selection);
    settle();
    grab(QStringLiteral("design-editor-group-%1").arg(dark ? QStringLiteral("dark")
                                                           : QStringLiteral("light")));
    workspace->leave();
    root->setParentItem(nullptr);
    settle();
  }
  openEditor(drawnSketch("checkout", "Checkout", "2026-01-05T00:00:00Z"), false, true);
  engine().tools().designSelectTool(SketchTool::select);
  // editElement is launched and not waited for, so the test can go on and take its picture while
  // the sheet is open.
  launch(engine().document().editElement(*model().element("note-1")), "edit the note");
  settle();
  advance(400ms);
  grab(QStringLiteral("design-editor-text-sheet"));
}

}  // namespace
}  // namespace trevix::test
