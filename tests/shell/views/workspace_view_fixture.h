#pragma once

// One account's workspace shell in a window, over recording providers: project p1 is selected,
// and the test sets the activity signatures of its board and preview.

#include "shell/bindings/app_feature_bindings.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/views/workspace_view.h"
#include "support/quick_fixture.h"
#include "support/recording_feature_graph.h"
#include "support/run_task.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <chrono>
#include <memory>
#include <string>

namespace trevix::test {

class WorkspaceViewFixture : public QuickFixture {
 protected:
  WorkspaceViewFixture() {
    features = AppFeatureBindings::fromCache("alice", Value::object(), nullptr, graph.factories());
    graph.projects->current = RivuProject{.id = "p1", .name = "One"};
    runTask(features->navigation()->selectProject("p1"));
    workspace = new WorkspaceView(
        features,
        {.work = [this] { return workSignature; }, .preview = [this] { return previewSignature; }},
        {.signOut = [this]() -> QCoro::Task<void> {
           ++signOuts;
           co_return;
         },
         .clearAccountCache = {}},
        engine.get());
    engine->rootContext()->setContextProperty(QStringLiteral("testWorkspace"), workspace);
  }
  // The workspace view is the engine's, and goes after the views that read it.
  ~WorkspaceViewFixture() override { features->dispose(); }

  // The providers changed: the workspace hears of it on the next turn.
  void activityChanged() {
    graph.projects->notifyListeners();
    flushEvents();
  }

  QQuickItem* showShell(int width, bool dark = false, bool animated = false) {
    const QString palette = dark ? QStringLiteral("dark") : QStringLiteral("light");
    QQuickItem* root = show(QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixShell
      AppTheme {
        palette: Quilm.%1Palette
        Component.onCompleted: Quilm.animationsDisabled = %2
        C.StackView {
          anchors.fill: parent
          initialItem: AppScope {
            WorkspaceShell { anchors.fill: parent; workspace: testWorkspace }
          }
        }
      })").arg(palette, animated ? QStringLiteral("false") : QStringLiteral("true")),
                            width, 640);
    advance(std::chrono::milliseconds(300));
    return root;
  }

  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(
        findNamed(window()->contentItem(), QString::fromLatin1(name)));
  }
  bool shown(const char* name) const {
    QQuickItem* item = named(name);
    return item && item->isVisible();
  }

  RecordingFeatureGraph graph;
  std::shared_ptr<AppFeatureBindings> features;
  std::string workSignature = "w1";
  std::string previewSignature = "p1";
  int signOuts = 0;
  WorkspaceView* workspace = nullptr;
};

}  // namespace trevix::test
