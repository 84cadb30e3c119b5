/*
 * Wires a real catalog, navigation and projects scope to a fake gateway and gives tests the means
 * to show them, find items by object name, click and type. SetUp builds from the inside out:
 * navigation, its adapter, the catalog, then the scope, which is published to QML before anything
 * is shown. A test pushes projects into the gateway, calls showScope() and reads the result from
 * the items or from what the gateway recorded. The helpers that act end with settle(), which moves
 * the manual clock; a test that changes state directly has to call it itself.
 */
#pragma once

// The project list and its sheets as the projects scope shows them, over a catalog of the
// in-memory gateway, in a window on a ManualClock. The scope opens its sheets on the window's
// root navigator.

#include "../fake_projects_gateway.h"
#include "base/log.h"
#include "projects/catalog/project_catalog_provider_impl.h"
#include "projects/creation/project_creation_provider_impl.h"
#include "projects/views/projects_scope.h"
#include "quilm/engine/quilm_services.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/adapters/project_navigation_adapter.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix::test {

using namespace std::chrono_literals;

// This machine runs the account's work: folders are its own and rows show their path. A test
// may turn hosting off, leaving no machine to choose folders on.
class HostedHere final : public ProjectExecutionAccess {
 public:
  Listenable& changes() const override { return m_changes; }
  bool runsLocally() const override { return hosting; }
  std::optional<std::string> connectedHostId() const override { return std::nullopt; }
  // Follows the same flag as runsLocally(), so the two cannot disagree. Setting hosting does not
  // notify changes(); set it before the views read it, or notify as well.
  bool canConfigureFolders() const override { return hosting; }

  bool hosting = true;

 private:
  mutable Listenable m_changes;
};

// Inline because several test files include this header. All projects get the same update time, so
// order must come from the name: "Rocket" gets the subtitle "Rocket/app".
inline RivuProject viewProject(const std::string& id, const std::string& name) {
  RivuProject made;
  made.id = id;
  made.name = name;
  made.subtitle = name + "/app";
  made.updatedAtIso8601 = "2027-01-01T00:00:00.000000Z";
  return made;
}

class ProjectsViewTest : public QuickFixture {
 protected:
  ProjectsViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}
  // The scope is the engine's child: it goes after the views that read it.
  ~ProjectsViewTest() override {
    catalog->dispose();
    flushEvents();
  }

  void SetUp() override {
    // Sheets and turns reach their end state without waiting; a test about motion switches
    // animations back on.
    services->setAnimationsDisabled(true);
    navigation = std::make_shared<NavigationProviderImpl>(
        "", [this](std::string projectId) -> QCoro::Task<void> {
          // Navigation is created before the catalog it has to inform, so the callback tests the
          // pointer, which is null until the create() call below has returned.
          if (catalog) co_await catalog->bindProject(std::move(projectId));
        });
    projectNavigation = std::make_shared<ProjectNavigationAdapter>(navigation);
    // The clock and log go in as plain pointers. Both outlive the catalog pointer held here: the
    // clock belongs to the base class, and log is declared before catalog and so destroyed after
    // it.
    catalog = ProjectCatalogProviderImpl::create({.accountId = "account-1",
                                                  .cacheEnabled = false,
                                                  .gateway = gateway,
                                                  .sortOrder = RivuProjectSortOrder::name,
                                                  .navigation = projectNavigation,
                                                  .clock = &clock,
                                                  .log = &log});
    catalog->start();
    scope =
        new ProjectsScope({.catalog = catalog,
                           .gateway = gateway,
                           .execution = execution,
                           .activeConversation = {},
                           .openProject =
                               [this](std::string projectId) {
                                 // Runs the selection to its end inside the click, so a test can
                                 // check the selected project right afterwards.
                                 runTask(projectNavigation->selectProject(projectId, false, true));
                               },
                           .folders = {},
                           .clock = &clock,
                           .log = &log,
                           .resolver = std::make_shared<AppStringResolver>()},
                          engine.get());
    // The QML in showScope() refers to testScope, so this must come before the first show.
    engine->rootContext()->setContextProperty(QStringLiteral("testScope"), scope);
  }

  QQuickItem* showScope(bool dark = false, int width = 320, int height = 640,
                        bool exposed = false) {
    // %1 becomes "dark" or "light", giving Quilm.darkPalette or Quilm.lightPalette. The margins
    // take 16 from each side, so the default width of 320 leaves the list 288.
    const QString qml = QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixProjects
      AppTheme {
        palette: Quilm.%1Palette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.surface }
        C.StackView {
          anchors.fill: parent
          initialItem: Item {
            ProjectsScopeView { anchors.fill: parent; anchors.margins: 16; scope: testScope }
          }
        }
      })")
                            .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    QQuickItem* root = exposed ? showExposed(qml, width, height) : show(qml, width, height);
    settle();
    return root;
  }
  // The first flush delivers queued work, the 50 ms let short timers fire, and the second flush
  // delivers what those timers queued. Anything that takes longer needs its own advance().
  void settle() {
    flushEvents();
    advance(50ms);
    flushEvents();
  }
  QQuickItem* item(const QString& name) {
    // Null when nothing has that name or the object found is not a visual item.
    return qobject_cast<QQuickItem*>(findNamed(window()->contentItem(), name));
  }
  bool shows(const QString& name) {
    // isVisible() is also false when an ancestor is hidden, but it does not tell whether the item
    // is scrolled or clipped out of view.
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }
  // The item named `name` inside the item named `outer`.
  QQuickItem* within(const QString& outer, const QString& name) {
    QObject* parent = findNamed(window()->contentItem(), outer);
    return parent ? qobject_cast<QQuickItem*>(findNamed(parent, name)) : nullptr;
  }
  QString textOf(const QString& name) {
    // A missing item and an empty text give equal strings, so a test expecting no text should also
    // check shows().
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QString();
  }
  void click(const QString& name) {
    QQuickItem* target = item(name);
    // An ASSERT in a helper returns from the helper only; the test goes on after the recorded
    // failure.
    ASSERT_NE(target, nullptr) << name.toStdString();
    // The click goes to a point in the window, not to the item, so whatever lies on top there
    // receives it. An item of 40 by 20 at (100, 50) is clicked at (120, 60).
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    mouse(QEvent::MouseButtonPress, centre.toPoint());
    mouse(QEvent::MouseButtonRelease, centre.toPoint());
    settle();
  }
  // Types into the text field named `field` as a user would.
  void type(const QString& field, const QString& text) {
    QQuickItem* box = item(field);
    ASSERT_NE(box, nullptr) << field.toStdString();
    auto* input =
        qobject_cast<QQuickItem*>(findNamed(box, QStringLiteral("quilm-text-field-input")));
    ASSERT_NE(input, nullptr);
    // Taking focus makes the previously focused field lose it, which is what tests of writing on
    // leave rely on.
    input->forceActiveFocus();
    // The key code is 0 and the character travels as the event's text. Existing content is kept:
    // typing " II" into "Rocket" gives "Rocket II".
    for (const QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(window(), &press);
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(window(), &release);
    }
    settle();
  }
  QString fieldText(const QString& field) {
    QQuickItem* box = item(field);
    return box ? box->property("text").toString() : QString();
  }
  // A creation that waits for the test: the backend answers when the gate opens.
  void startHeldCreation(const std::string& name) {
    // The gate must be closed before create() is called, or the backend could answer at once. The
    // caller opens it again when the pending state is no longer needed.
    gateway->gate("create").close();
    auto creation = ProjectCreationProviderImpl::create({.folders = {},
                                                         .connectedHostId = std::nullopt,
                                                         .organizationId = "org-1",
                                                         .catalog = catalog,
                                                         .runsLocally = true,
                                                         .gateway = gateway,
                                                         .clock = &clock,
                                                         .log = &log});
    creation->create("amber", "", "catalog:material:rivu_rounded", name, "ROCKET");
    // The provider is disposed while its request is still waiting, so the pending row has to live
    // on in the catalog.
    creation->dispose();
    settle();
  }

  std::shared_ptr<projects_test::FakeProjectsGateway> gateway =
      std::make_shared<projects_test::FakeProjectsGateway>();
  std::shared_ptr<HostedHere> execution = std::make_shared<HostedHere>();
  DebugLog log{clock, std::make_shared<MemoryLogSink>()};
  std::shared_ptr<NavigationProviderImpl> navigation;
  std::shared_ptr<ProjectNavigationAdapter> projectNavigation;
  std::shared_ptr<ProjectCatalogProviderImpl> catalog;
  ProjectsScope* scope = nullptr;
};

}  // namespace trevix::test
