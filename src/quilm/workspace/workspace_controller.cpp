/*
 * Forwards pane commands and layout queries to the attached scaffold. The QML overloads convert
 * the pane number and the script function, then go through the C++ ones, so both share the
 * handling of a missing scaffold.
 */
#include "quilm/workspace/workspace_controller.h"

#include "quilm/workspace/workspace_scaffold_item.h"

namespace trevix {

namespace {

// A value that is not callable, such as the default argument, becomes an empty function, so the
// callers test `done` before running it.
std::function<void()> jsCallback(const QJSValue& done) {
  if (!done.isCallable()) return {};
  return [done] { QJSValue(done).call(); };
}

}  // namespace

WorkspaceController::WorkspaceController(QObject* parent) : QObject(parent) {}

WorkspaceController::~WorkspaceController() = default;

void WorkspaceController::close(WorkspacePane pane, std::function<void()> done) {
  if (!m_state) {
    if (done) done();
    return;
  }
  m_state->closePane(pane, std::move(done));
}

void WorkspaceController::toggle(WorkspacePane pane, std::function<void()> done) {
  if (!m_state) {
    if (done) done();
    return;
  }
  m_state->togglePane(pane, std::move(done));
}

WorkspaceLayoutPtr WorkspaceController::layout() const {
  return m_state ? m_state->layout() : nullptr;
}

void WorkspaceController::close(int pane, const QJSValue& done) {
  close(workspacePaneAt(pane), jsCallback(done));
}

void WorkspaceController::toggle(int pane, const QJSValue& done) {
  toggle(workspacePaneAt(pane), jsCallback(done));
}

WorkspaceLayoutValue WorkspaceController::currentLayout() const {
  return WorkspaceLayoutValue(layout());
}

void WorkspaceController::attach(WorkspaceScaffoldItem* state) {
  m_state = state;
}

void WorkspaceController::detach(WorkspaceScaffoldItem* state) {
  // A scaffold detaching late, after another has attached, must not drop the newer one.
  if (m_state == state) m_state = nullptr;
}

}  // namespace trevix
