// The signed-in workspace as the program composes it, on the embedded backend: the account's
// inspection hook answers the chat's commands, opens the preset sheet (one at a time) and pops it;
// a sheet over the workspace covers it for the keyboard rule; the workspace's views are made
// afresh for another project; and both side panes draw their content fades.

#include "program_window_fixture.h"

#include "base/value.h"
#include "shell/inspection/inspection_hook.h"
#include "shell/navigation/navigation_provider.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class WorkspaceShellEndToEndTest : public test::ProgramWindowTest {
 protected:
  // The engine's hook, as the inspection socket calls it.
  Value inspect(InspectionParameters parameters) {
    return test::runTask(extensions->call(InspectionHook::kName, std::move(parameters)));
  }
  int openSheets() const {
    return static_cast<int>(window()->contentItem()->findChildren<ModalSheetRoute*>().size());
  }
};

TEST_F(WorkspaceShellEndToEndTest, TheChatsCommandsAnswerOnTheAccountsInspectionHook) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return workspace() && workspace()->chatPage(); }));

  // Each of the chat's eleven commands is the account's; none is unknown.
  for (const char* command :
       {"sendManagerMessage", "updateExactProposal", "dismissExactProposal", "startExactProposal",
        "sendTicketMessage", "retryTicketMessage", "conversation", "setPerformance", "roleContext",
        "compressContext", "lastMessages"}) {
    SCOPED_TRACE(command);
    const Value answer = inspect({{"command", command}});
    EXPECT_EQ(answer.dump().find("Unknown workspace settings command"), std::string::npos)
        << answer.dump();
  }
  EXPECT_EQ(inspect({{"command", "roleContext"}}), (Value{{"context", nullptr}}));
  EXPECT_EQ(inspect({{"command", "sendManagerMessage"}}).value("error", ""),
            "A message body is required.");

  // A message sent through the hook reaches the chat through the backend's feed.
  inspect({{"command", "sendManagerMessage"}, {"body", "Hello from the hook"}});
  Value last;
  ASSERT_TRUE(waitFor([&] {
    last = inspect({{"command", "lastMessages"}});
    return last.dump().find("Hello from the hook") != std::string::npos;
  })) << last.dump();
  EXPECT_EQ(last.value("conversationId", ""), "project-" + projectId);
}

TEST_F(WorkspaceShellEndToEndTest, ThePreviewsCommandsAnswerOnTheAccountsInspectionHook) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return workspace() && workspace()->chatPage(); }));
  // The project has no repository set up on this device: nothing to open, said before opening.
  EXPECT_EQ(inspect({{"command", "openSelectedProjectPreview"}}).value("error", ""),
            "The selected project has no local Open Preview action.");
  // The dismiss hint shows over the workspace, without the way out of a fullscreen preview;
  // "never again" keeps it away for good.
  EXPECT_EQ(inspect({{"command", "previewHint"}}), (Value{{"status", "shown"}}));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-preview-dismiss-hint")); }));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-preview-dismiss-hint-exit")));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-preview-dismiss-hint-remind")));
  grab(QStringLiteral("preview-dismiss-hint"));
  press(QStringLiteral("trevix-code-preview-dismiss-hint-never"));
  ASSERT_TRUE(waitFor([&] {
    return shellEngine->preferences()
        ->getBool("trevix_rivu_preview_dismiss_hint_suppressed_v1")
        .value_or(false);
  }));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-preview-dismiss-hint")));
  EXPECT_EQ(inspect({{"command", "previewHint"}}), (Value{{"status", "shown"}}));
  advance(100ms);
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-preview-dismiss-hint")));
}

TEST_F(WorkspaceShellEndToEndTest, ThePresetSheetOpensOneAtATimeAndCoversTheWorkspace) {
  aliceWithAPlannedTicket();
  showProject();
  QQuickItem* viewport = named(QStringLiteral("trevix-code-workspace-keyboard-viewport"));
  ASSERT_NE(viewport, nullptr);
  EXPECT_FALSE(viewport->property("covered").toBool());

  EXPECT_EQ(inspect({{"command", "showPresetSheet"}, {"preset", " Smarter "}}),
            (Value{{"status", "shown"}, {"preset", "smarter"}}));
  advance(100ms);
  EXPECT_EQ(openSheets(), 1);
  ASSERT_NE(named(QStringLiteral("trevix-code-composer-settings-sheet")), nullptr);
  EXPECT_TRUE(viewport->property("covered").toBool());
  // The agent preferences' sheet, at the stop asked for.
  ASSERT_NE(named(QStringLiteral("trevix-code-performance-control")), nullptr);
  EXPECT_EQ(named(QStringLiteral("trevix-code-performance-control"))->property("selectedIndex"), 3);

  // A second call closes the first.
  EXPECT_EQ(inspect({{"command", "showPresetSheet"}, {"preset", "nothing like it"}})
                .value("preset", ""),
            "balanced");
  advance(500ms);
  EXPECT_EQ(openSheets(), 1);

  EXPECT_EQ(inspect({{"command", "popSheet"}}), (Value{{"status", "popped"}}));
  ASSERT_TRUE(waitFor([&] { return openSheets() == 0; }));
  EXPECT_TRUE(waitFor([&] { return !viewport->property("covered").toBool(); }));
}

TEST_F(WorkspaceShellEndToEndTest, AnotherProjectGetsAWorkspaceShellOfItsOwn) {
  aliceWithAPlannedTicket();
  const std::string depot = test::runTask(foundation->createProject(
                                              {.idempotencyKey = "create-project-0000002",
                                               .organizationId = organizationId,
                                               .projectName = "Depot",
                                               .ticketPrefix = "DEP"}))
                                .id;
  showProject();
  const auto shell = [&] { return named(QStringLiteral("trevix-code-workspace-shell")); };
  ASSERT_TRUE(waitFor([&] { return shell() != nullptr && !workspace()->projectId().isEmpty(); }));
  advance(100ms);
  const std::string shown = workspace()->projectId().toStdString();
  const std::string other = shown == depot ? projectId : depot;
  const QPointer<QQuickItem> first = shell();

  test::runTask(bindings->features()->navigation()->selectProject(other));
  ASSERT_TRUE(waitFor([&] { return first.isNull() && shell() != nullptr; }))
      << launch->shellKey().toStdString();
  EXPECT_EQ(workspace()->projectId().toStdString(), other);
  // The same project again keeps the shell it has.
  const QPointer<QQuickItem> second = shell();
  test::runTask(bindings->features()->navigation()->selectProject(other));
  advance(100ms);
  EXPECT_EQ(shell(), second.data());
}

TEST_F(WorkspaceShellEndToEndTest, BothPanesDrawTheirContentFades) {
  aliceWithAPlannedTicket();
  showProject();
  for (const char* name : {"trevix-code-left-panel-fade", "trevix-code-right-panel-fade"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(waitFor([&] { return named(QString::fromLatin1(name)) != nullptr; }));
    QQuickItem* fade = named(QString::fromLatin1(name));
    // It follows the pane's own list.
    EXPECT_TRUE(waitFor([&] { return fade->property("flickable").value<QQuickItem*>(); }));
  }
  // A wide window docks both panes: their headers do not float, so no top band shows.
  EXPECT_FALSE(
      named(QStringLiteral("trevix-code-left-panel-fade"))->property("floating").toBool());

  // A long list scrolled 100 pixels down: both fades at full strength.
  QQuickItem* fade = named(QStringLiteral("trevix-code-right-panel-fade"));
  QQmlComponent component(engine.get());
  component.setData(
      "import QtQuick\nFlickable { width: 200; height: 400; contentHeight: 1000; contentY: 100 }",
      QUrl());
  std::unique_ptr<QObject> list(component.create());
  ASSERT_NE(list, nullptr) << component.errorString().toStdString();
  fade->setProperty("flickable", QVariant::fromValue(qobject_cast<QQuickItem*>(list.get())));
  QVariantMap extents = fade->property("extents").toMap();
  EXPECT_EQ(extents.value(QStringLiteral("top")).toDouble(), 24.0);
  EXPECT_EQ(extents.value(QStringLiteral("bottom")).toDouble(), 88.0);
  auto* band = fade->findChild<QQuickItem*>(QStringLiteral("trevix-code-panel-fade-bottom"));
  ASSERT_NE(band, nullptr);
  EXPECT_EQ(band->height(), 88.0);
  list->setProperty("contentY", 596);  // 4 pixels above the end
  extents = fade->property("extents").toMap();
  EXPECT_EQ(extents.value(QStringLiteral("bottom")).toDouble(), 4.0);
  fade->setProperty("flickable", QVariant());
}

}  // namespace
}  // namespace trevix
