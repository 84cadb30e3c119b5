#pragma once

// The handle through which toolbars, pane headers and the shell close and toggle the workspace's
// panes. Its owner creates and disposes it; at most one scaffold attaches to it at a time. Calls
// while no scaffold is attached do nothing and complete at once. Lives on the engine's loop.

#include "quilm/workspace/workspace_layout.h"
#include "quilm/workspace/workspace_layout_value.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/QJSValue>

#include <functional>

namespace trevix {

class WorkspaceScaffoldItem;

class WorkspaceController : public QObject {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit WorkspaceController(QObject* parent = nullptr);
  ~WorkspaceController() override;

  // `done` runs once the scaffold has finished (at once when none is attached).
  void close(WorkspacePane pane, std::function<void()> done);
  void toggle(WorkspacePane pane, std::function<void()> done);
  // The latest published layout, or null.
  WorkspaceLayoutPtr layout() const;
  bool attached() const { return m_state != nullptr; }

  // For QML: the pane is 0 (left) or 1 (right); `done` is an optional function.
  Q_INVOKABLE void close(int pane, const QJSValue& done = QJSValue());
  Q_INVOKABLE void toggle(int pane, const QJSValue& done = QJSValue());
  Q_INVOKABLE trevix::WorkspaceLayoutValue currentLayout() const;

  void attach(WorkspaceScaffoldItem* state);
  // Forgets the attached state only when it is `state`.
  void detach(WorkspaceScaffoldItem* state);

 private:
  QPointer<WorkspaceScaffoldItem> m_state;
};

}  // namespace trevix
