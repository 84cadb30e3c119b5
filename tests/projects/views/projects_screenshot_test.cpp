/*
 * Draws the project list, the new-project sheet and the settings sheet in an exposed window and
 * grabs each as a picture. The tests fill the fake gateway first, show the scope, bring it to the
 * wanted state with clicks and then grab. Hardly anything is asserted about the look, so a passing
 * run says only that the steps worked. Where both palettes are drawn, the catalog and scope stay
 * and just the QML root is replaced between passes.
 */
#include "projects_view_fixture.h"

#include "gateway/core/rivu_foundation_exception.h"

#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

namespace trevix::test {
namespace {

// Pictures of the project list and the new-project sheet on a real window system, for a person
// to look at.
class ProjectsScreenshotTest : public ProjectsViewTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      // Skipping inside SetUp also keeps gtest from running the test body.
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    ProjectsViewTest::SetUp();
  }
};

TEST_F(ProjectsScreenshotTest, TheListWithAPendingRowAndANoticeInBothPalettes) {
  gateway->pushList(
      {viewProject("a", "Atlas"), viewProject("b", "Beacon"), viewProject("c", "Comet")});
  settle();
  // The failure must be armed before the deletion starts, as it applies to the next delete call.
  gateway->failNext("delete", std::make_exception_ptr(RivuFoundationException(
                                  "permission-denied", "archive-project", "No.")));
  catalog->startProjectDeletion(viewProject("c", "Comet"));
  // The creation stays unanswered during both passes, so both pictures have the pending row.
  startHeldCreation("Rocket");
  for (const bool dark : {false, true}) {
    QQuickItem* root = showScope(dark, 320, 560, /*exposed=*/true);
    ASSERT_NE(root, nullptr);
    grab(QStringLiteral("project-list-%1")
             .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    // Takes the old root out of the window, so that the next pass neither draws over it nor finds
    // its items by name.
    root->setParentItem(nullptr);
    flushEvents();
  }
  // Lets the held creation finish before the fixture is torn down.
  gateway->gate("create").open();
}

TEST_F(ProjectsScreenshotTest, TheNewProjectSheetWithAnError) {
  gateway->pushList({viewProject("a", "Atlas")});
  showScope(false, 480, 900, /*exposed=*/true);
  click(QStringLiteral("trevix-code-new-project"));
  type(QStringLiteral("trevix-code-new-project-name"), QStringLiteral("a"));
  click(QStringLiteral("trevix-code-new-project-create"));
  grab(QStringLiteral("new-project-sheet-error"));
}

TEST_F(ProjectsScreenshotTest, TheSettingsSheetAndTheIconPicker) {
  RivuProject rocket = viewProject("p1", "Rocket");
  rocket.colorKey = "violet";
  rocket.iconKey = "catalog:material:rocket_launch_rounded";
  rocket.ticketPrefix = "RKT";
  rocket.description = "Flies to the moon and back.";
  gateway->pushList({rocket, viewProject("p2", "Atlas")});
  for (const bool dark : {false, true}) {
    QQuickItem* root = showScope(dark, 480, 1000, /*exposed=*/true);
    ASSERT_NE(root, nullptr);
    scope->openRowSettings(QStringLiteral("p1"));
    settle();
    grab(QStringLiteral("project-settings-%1")
             .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    click(QStringLiteral("trevix-code-project-appearance-icon"));
    grab(QStringLiteral("project-icon-picker-%1")
             .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    // The picker lies over the settings sheet, so it is closed first; the next pass then starts
    // from the bare list.
    click(QStringLiteral("trevix-code-project-icon-picker-cancel"));
    click(QStringLiteral("trevix-code-project-settings-close"));
    root->setParentItem(nullptr);
    flushEvents();
  }
}

}  // namespace
}  // namespace trevix::test
