/*
 * Drives the project list and its new-project sheet in a Qt Quick scene and checks what a user
 * would see there, with one test for the row model alone. Most tests take the same path: put
 * projects or an error on the gateway's list stream, show the scope's view, press or type by
 * object name, then read texts, visibility and the navigation's selection. settle() stands between
 * an asynchronous change and the check that depends on it. Items are found by their object names,
 * so those names are part of what the view has to keep.
 */
#include "projects_view_fixture.h"

#include "gateway/core/rivu_foundation_exception.h"
#include "projects/creation/project_creation_provider_impl.h"
#include "projects/views/new_project_sheet_view.h"
#include "projects/views/project_rows_model.h"

#include <QtTest/QAbstractItemModelTester>

#include <gtest/gtest.h>

namespace trevix::test {
namespace {

std::exception_ptr refused(const std::string& message) {
  return std::make_exception_ptr(RivuFoundationException("unavailable", "test", message));
}

// Walks the status through three states: nothing received yet, a failed sync, and a list with a
// project.
TEST_F(ProjectsViewTest, AnEmptyListSaysWhetherItIsStillSyncing) {
  showScope();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-new-project")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-project-catalog-status")));
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-project-catalog-status-text")),
            QStringLiteral("Syncing projects..."));
  // An error ends the syncing state as well, and the status then shows its own text, not the word
  // "offline" from the error.
  gateway->lists.addError(refused("offline"));
  settle();
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-project-catalog-status-text")),
            QStringLiteral("No projects available"));
  // The subscription has to survive the error: a list that comes later still replaces the status
  // with rows.
  gateway->pushList({viewProject("a", "Atlas")});
  settle();
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-project-catalog-status")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-project-row-a")));
}

// A pending row shows its progress, is never selected and cannot be pressed; the notices of a
// failed creation and a failed deletion stand together, creation first, above the rows.
TEST_F(ProjectsViewTest, ThePendingRowAndBothNotices) {
  gateway->pushList({viewProject("a", "Atlas"), viewProject("b", "Beacon")});
  showScope();
  // Nothing has been pressed yet, so the first project is the selected one. The press on the
  // pending row further down is measured against this.
  EXPECT_EQ(navigation->selectedProjectId(), "a");
  // The creation stays unanswered until the "create" gate opens below, which keeps the pending row
  // in place while it is examined.
  startHeldCreation("Rocket");
  const ProjectRowsModel& rows = *scope->rowsModel();
  ASSERT_EQ(rows.count(), 3);
  const ProjectRow& pending = rows.rows()[2];
  EXPECT_TRUE(pending.pending);
  EXPECT_FALSE(pending.selected);
  // The pending row stands third, behind the two listed projects. Its id is taken from the model,
  // since the item's name is built from it.
  const QString pendingKey = QStringLiteral("trevix-code-project-row-") + pending.projectId;
  ASSERT_TRUE(shows(pendingKey));
  QQuickItem* progress = within(pendingKey, QStringLiteral("trevix-code-pending-project-progress"));
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->isVisible());
  // An ordinary row holds the progress item too, only hidden, so this checks visibility and not
  // absence.
  EXPECT_FALSE(within(QStringLiteral("trevix-code-project-row-a"),
                      QStringLiteral("trevix-code-pending-project-progress"))
                   ->isVisible());
  click(pendingKey);
  EXPECT_EQ(navigation->selectedProjectId(), "a");

  gateway->failNext("delete", refused("Archiving failed."));
  catalog->startProjectDeletion(viewProject("b", "Beacon"));
  // The failure is set while the creation is still held, so that opening the gate lets it end in
  // that failure.
  gateway->failNext("create", refused("The backend refused."));
  gateway->gate("create").open();
  settle();
  // These two are assertions because the items are dereferenced just below.
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-project-creation-failure")));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-project-deletion-failure")));
  // Scene y grows downwards, so the smaller value is the higher notice. The deletion was started
  // before the creation was let go, yet its notice stands below.
  EXPECT_LT(item(QStringLiteral("trevix-code-project-creation-failure"))->mapToScene({0, 0}).y(),
            item(QStringLiteral("trevix-code-project-deletion-failure"))->mapToScene({0, 0}).y());
  // The notice speaks of an unconfirmed creation and leaves out the backend's own words, "The
  // backend refused."
  EXPECT_EQ(scope->creationFailureText(),
            QStringLiteral("Trevix Rivu could not confirm that Rocket was created. Could not "
                           "connect. Check your connection and try again."));
  EXPECT_EQ(scope->deletionFailureTitle(), QStringLiteral("Beacon"));
  grab(QStringLiteral("project-list-notices"));
  click(QStringLiteral("trevix-code-project-creation-failure-dismiss"));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-project-creation-failure")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-project-deletion-failure")));
}

// Rows are removed, moved and inserted by project, so a view keeps its delegates.
TEST(ProjectRowsModelTest, UpdatesMoveInsertAndRemoveRowsByProject) {
  ProjectRowsModel model;
  // The tester listens from before the first update and checks the model's signals and indexes at
  // every change; in Fatal mode an inconsistency ends the run at once.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Makes one row per id, named by the id in capitals: "a" gives a row named "A". Fields not set
  // here keep their defaults.
  const auto rows = [](std::initializer_list<const char*> ids) {
    std::vector<ProjectRow> made;
    for (const char* id : ids) {
      made.push_back(ProjectRow{.projectId = QString::fromLatin1(id),
                                .name = QString::fromLatin1(id).toUpper(),
                                .conversationActivity = QStringLiteral("idle")});
    }
    return made;
  };
  const auto ids = [&model] {
    std::vector<std::string> shown;
    for (const ProjectRow& row : model.rows()) shown.push_back(row.projectId.toStdString());
    return shown;
  };
  int resets = 0;
  // A reset is a valid signal to the tester, but it makes a view drop its delegates, so resets are
  // counted separately.
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
  // Each list is applied on top of the one before: three rows into an empty model, p inserted in
  // the middle, p removed while x is appended, c moved to the front, three rows removed at once,
  // and the last row removed.
  const std::vector<std::vector<const char*>> steps = {
      {"a", "b", "c"}, {"a", "p", "b", "c"}, {"a", "b", "c", "x"}, {"c", "a", "b", "x"}, {"x"}, {}};
  for (const auto& step : steps) {
    std::vector<ProjectRow> next;
    for (const char* id : step) next.push_back(rows({id}).front());
    model.update(next);
    std::vector<std::string> expected(step.begin(), step.end());
    EXPECT_EQ(ids(), expected);
  }
  EXPECT_EQ(resets, 0);
  // The steps left the model empty, so the first update inserts the row. The second keeps the same
  // project and changes only its name, which must reach the data although no row comes or goes.
  std::vector<ProjectRow> renamed = rows({"a"});
  model.update(renamed);
  renamed.front().name = QStringLiteral("Renamed");
  model.update(renamed);
  EXPECT_EQ(model.data(model.index(0), ProjectRowsModel::NameRole).toString(),
            QStringLiteral("Renamed"));
}

TEST_F(ProjectsViewTest, ARowOpensItsProject) {
  gateway->pushList({viewProject("a", "Atlas"), viewProject("b", "Beacon")});
  showScope();
  click(QStringLiteral("trevix-code-project-row-b"));
  EXPECT_EQ(navigation->selectedProjectId(), "b");
  // The press changes the navigation and the model's flags follow: Beacon at index 1 gains the
  // mark and Atlas at index 0 must not have it.
  EXPECT_TRUE(scope->rowsModel()->rows()[1].selected);
  EXPECT_FALSE(scope->rowsModel()->rows()[0].selected);
}

// New project opens the sheet; Create checks the name and the prefix, and the fields keep their
// limits.
TEST_F(ProjectsViewTest, TheNewProjectSheetValidatesAndKeepsItsLimits) {
  gateway->pushList({viewProject("a", "Atlas")});
  showScope();
  click(QStringLiteral("trevix-code-new-project"));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-new-project-sheet")));
  EXPECT_EQ(item(QStringLiteral("trevix-code-new-project-folder-description"))
                ->property("text")
                .toString(),
            QStringLiteral("Choose code folder"));
  // No name has been typed yet; a refused Create must leave the sheet open with the error in it.
  click(QStringLiteral("trevix-code-new-project-create"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-new-project-sheet")));
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-new-project-error")),
            QStringLiteral("Project name is required."));

  // The prefix follows the name in capitals. "A" is one character, below the minimum of two, so
  // this press gets past the name check and fails on the prefix.
  type(QStringLiteral("trevix-code-new-project-name"), QStringLiteral("a"));
  EXPECT_EQ(fieldText(QStringLiteral("trevix-code-new-project-prefix")), QStringLiteral("A"));
  click(QStringLiteral("trevix-code-new-project-create"));
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-new-project-error")),
            QStringLiteral("Ticket shorthand must be 2-8 letters or numbers and begin with a "
                           "letter."));

  // Typing adds to the field: "a" and 25 more letters make 26, cut to 20. The prefix derived from
  // the name stops at six letters, although the field itself takes more.
  type(QStringLiteral("trevix-code-new-project-name"), QStringLiteral("bcdefghijklmnopqrstuvwxyz"));
  EXPECT_EQ(fieldText(QStringLiteral("trevix-code-new-project-name")).size(), 20);
  EXPECT_EQ(fieldText(QStringLiteral("trevix-code-new-project-prefix")), QStringLiteral("ABCDEF"));
  // By hand the prefix may grow to eight: ABCDEF and eight more letters would be 14, and the rest
  // is dropped.
  type(QStringLiteral("trevix-code-new-project-prefix"), QStringLiteral("GHIJKLMN"));
  EXPECT_EQ(fieldText(QStringLiteral("trevix-code-new-project-prefix")).size(), 8);
  grab(QStringLiteral("new-project-sheet"));
}

// Choosing a code folder of this machine opens the desktop's folder dialog; cancelling it keeps
// the sheet as it was.
TEST_F(ProjectsViewTest, ChoosingAFolderOpensTheFolderDialog) {
  gateway->pushList({viewProject("a", "Atlas")});
  showScope();
  // The creation is prepared through the scope's source, without the sheet, so only the dialog is
  // involved. The future lets the test look at the choice while it is still waiting.
  auto creation = test::runTask(scope->source()->prepareCreation(HostFolderChooser()));
  Future<std::optional<ProjectFolderChoice>> choosing = toFuture(creation->chooseFolder());
  settle();
  QObject* dialog = findNamed(window()->contentItem(), QStringLiteral("trevix-code-folder-dialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->property("visible").toBool());
  // Rejecting is what a cancel does: the choice completes with no value and not with an error.
  // isDone is asserted first because the result is read right after it.
  QMetaObject::invokeMethod(dialog, "reject");
  settle();
  ASSERT_TRUE(choosing.isDone());
  EXPECT_EQ(choosing.result(), std::nullopt);
  creation->dispose();
}

// The left panel makes its list view anew when the workspace is laid out again: a folder dialog
// open meanwhile stays open, and its answer still reaches the choice that waits for it.
TEST_F(ProjectsViewTest, TheFolderDialogOutlivesItsListViewBeingMadeAnew) {
  gateway->pushList({viewProject("a", "Atlas")});
  // The Loader lets the test destroy and rebuild the list view by switching its active property.
  // The scope is handed in from outside and outlives the view.
  show(QStringLiteral(R"(
      import QtQuick
      import TrevixProjects
      AppTheme {
        palette: Quilm.lightPalette
        Loader {
          objectName: "list-place"
          anchors.fill: parent
          sourceComponent: Component { ProjectsScopeView { scope: testScope } }
        }
      })"),
       320, 640);
  settle();
  auto creation = test::runTask(scope->source()->prepareCreation(HostFolderChooser()));
  Future<std::optional<ProjectFolderChoice>> choosing = toFuture(creation->chooseFolder());
  settle();
  QQuickItem* place = item(QStringLiteral("list-place"));
  ASSERT_NE(place, nullptr);
  // Turning the Loader off destroys the view while the choice is waiting. Settling before it is
  // turned on again lets the old view go first.
  place->setProperty("active", false);
  settle();
  place->setProperty("active", true);
  settle();

  QObject* dialog = findNamed(window()->contentItem(), QStringLiteral("trevix-code-folder-dialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->property("visible").toBool());
  // Losing the view must not count as a cancel, so the choice is still open until the dialog is
  // rejected.
  EXPECT_FALSE(choosing.isDone());
  QMetaObject::invokeMethod(dialog, "reject");
  settle();
  ASSERT_TRUE(choosing.isDone());
  EXPECT_EQ(choosing.result(), std::nullopt);
  creation->dispose();
}

// Without a machine to choose on, choosing a folder fails in the sheet, its failure scrolled into
// view below the folder row.
TEST_F(ProjectsViewTest, AFolderChoiceWithoutAHostShowsItsFailureInView) {
  gateway->pushList({viewProject("a", "Atlas")});
  execution->hosting = false;
  showScope();
  click(QStringLiteral("trevix-code-new-project"));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-new-project-sheet")));
  // The row lies under the sheet's footer in this window: the press goes to the sheet's model.
  QObject* sheet =
      item(QStringLiteral("trevix-code-new-project-sheet"))->property("sheet").value<QObject*>();
  ASSERT_NE(sheet, nullptr);
  QMetaObject::invokeMethod(sheet, "chooseFolder");
  settle();
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-new-project-error")));
  EXPECT_FALSE(textOf(QStringLiteral("trevix-code-new-project-error")).isEmpty());
  QQuickItem* error = item(QStringLiteral("trevix-code-new-project-error"));
  QQuickItem* view = within(QStringLiteral("trevix-code-new-project-scroll"),
                            QStringLiteral("quilm-modal-sheet-scroll-view"));
  ASSERT_NE(view, nullptr);
  // In the scroll view's own coordinates the visible part runs from 0 to its height, so both edges
  // of the error inside that range mean that it is fully in view.
  const QRectF place = error->mapRectToItem(view, QRectF(0, 0, error->width(), error->height()));
  EXPECT_GE(place.top(), 0);
  EXPECT_LE(place.bottom(), view->height());
}

TEST_F(ProjectsViewTest, ANewProjectThatCannotStartShowsItsNotice) {
  showScope();
  // No project is selected and the account's organizations never come.
  click(QStringLiteral("trevix-code-new-project"));
  // After 30 seconds the wait must have been given up, and the press ends in a notice in place of
  // the sheet.
  advance(30s);
  settle();
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-new-project-sheet")));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-new-project-notice")));
}

}  // namespace
}  // namespace trevix::test
