/*
 * Carries inset values from two kinds of scope item to the views around them. An attached object
 * looks up its nearest scope item, copies the item's values, then follows its change signal and
 * notifies its own readers when the copy differs. On the keyboard item, a changed input is stored
 * and announced first, and the published geometry is then derived from all three inputs together.
 */
#include "shell/views/workspace_keyboard_viewport_item.h"

namespace trevix {

WorkspaceKeyboardGeometryAttached::WorkspaceKeyboardGeometryAttached(QObject* attachee)
    : ScopeAttached(attachee) {
  start();
}

void WorkspaceKeyboardGeometryAttached::resolve() {
  auto* scope = nearestScope<WorkspaceKeyboardViewportItem>(attachee());
  if (!scope) {
    // With no scope around the attachee, the watch is replaced by an empty one and the values
    // return to their defaults, so readers don't keep a former scope's geometry.
    watch(nullptr, {});
    take(false, {});
    return;
  }
  // The lambda may hold the raw scope pointer because Qt drops the connection when either the
  // scope or this object is destroyed.
  watch(scope, connect(scope, &WorkspaceKeyboardViewportItem::geometryChanged, this,
                       [this, scope] { take(true, scope->geometry()); }));
  // The signal reports only later changes, so the current geometry is copied once by hand.
  take(true, scope->geometry());
}

void WorkspaceKeyboardGeometryAttached::take(bool present,
                                             const WorkspaceKeyboardGeometry& geometry) {
  if (present == m_present && geometry == m_geometry) return;
  m_present = present;
  m_geometry = geometry;
  Q_EMIT geometryChanged();
}

WorkspaceKeyboardViewportItem::WorkspaceKeyboardViewportItem(QQuickItem* parent)
    : QQuickItem(parent) {
  recompute();
}

WorkspaceKeyboardGeometryAttached* WorkspaceKeyboardGeometryName::qmlAttachedProperties(
    QObject* object) {
  return new WorkspaceKeyboardGeometryAttached(object);
}

void WorkspaceKeyboardViewportItem::setKeyboardInset(double inset) {
  if (inset == m_keyboardInset) return;
  m_keyboardInset = inset;
  // Emitted before recompute(), so a handler of inputsChanged that reads bottomInset still gets
  // the previous geometry; geometryChanged follows if the result differs.
  Q_EMIT inputsChanged();
  recompute();
}

void WorkspaceKeyboardViewportItem::setPadding(double padding) {
  if (padding == m_padding) return;
  m_padding = padding;
  Q_EMIT inputsChanged();
  recompute();
}

void WorkspaceKeyboardViewportItem::setCovered(bool covered) {
  if (covered == m_covered) return;
  m_covered = covered;
  Q_EMIT inputsChanged();
  recompute();
}

void WorkspaceKeyboardViewportItem::recompute() {
  const WorkspaceKeyboardGeometry next = m_state.update(m_keyboardInset, m_padding, m_covered);
  if (next == m_geometry) return;
  m_geometry = next;
  Q_EMIT geometryChanged();
}

WorkspaceChromeInsetsAttached::WorkspaceChromeInsetsAttached(QObject* attachee)
    : ScopeAttached(attachee) {
  start();
}

void WorkspaceChromeInsetsAttached::resolve() {
  auto* scope = nearestScope<WorkspaceChromeInsetsItem>(attachee());
  if (!scope) {
    watch(nullptr, {});
    take(nullptr);
    return;
  }
  watch(scope, connect(scope, &WorkspaceChromeInsetsItem::insetsChanged, this,
                       [this, scope] { take(scope); }));
  take(scope);
}

void WorkspaceChromeInsetsAttached::take(WorkspaceChromeInsetsItem* scope) {
  const bool present = scope != nullptr;
  const WorkspaceChromeEdges edges = workspaceChromeEdgesOf(
      present ? std::optional(WorkspaceChromeInsetsValue{.top = scope->topInset(),
                                                         .bottom = scope->bottomInset()})
              : std::nullopt);
  // Presence is compared as well as the edges, so a scope whose edges equal the stored ones still
  // notifies when it appears or goes.
  if (present == m_present && edges == m_edges) return;
  m_present = present;
  m_edges = edges;
  Q_EMIT insetsChanged();
}

WorkspaceChromeInsetsAttached* WorkspaceChromeInsetsItem::qmlAttachedProperties(QObject* object) {
  return new WorkspaceChromeInsetsAttached(object);
}

void WorkspaceChromeInsetsItem::setTopInset(double inset) {
  if (inset == m_top) return;
  m_top = inset;
  Q_EMIT insetsChanged();
}

void WorkspaceChromeInsetsItem::setBottomInset(double inset) {
  if (inset == m_bottom) return;
  m_bottom = inset;
  Q_EMIT insetsChanged();
}

}  // namespace trevix
