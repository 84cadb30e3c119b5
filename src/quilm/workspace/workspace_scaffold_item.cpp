/*
 * Turns width, pane and resize changes into layout passes: the model computes a pass, relayout()
 * stores and announces it, and the slots then move to their new widths. A pane opens docked when
 * the model can restore it, otherwise through its overlay panel, after any other active overlay
 * has closed. activateOverlay() and overlayClosed() keep the model's active overlay in step with
 * the panels. A pass can also ask for a reset, which waits for the event loop. The attached scope
 * passes the nearest scaffold's layout and controller on to QML.
 */
#include "quilm/workspace/workspace_scaffold_item.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/workspace/pane_control_look.h"
#include "quilm/workspace/workspace_controller.h"
#include "quilm/workspace/workspace_overlay_panel_item.h"

#include <QtCore/QTimer>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include <chrono>

namespace trevix {

WorkspaceScaffoldItem::WorkspaceScaffoldItem(QQuickItem* parent) : QQuickItem(parent) {}

WorkspaceScaffoldItem::~WorkspaceScaffoldItem() {
  // The controller may have gone first, which leaves the QPointer null.
  if (m_controller) m_controller->detach(this);
}

void WorkspaceScaffoldItem::setController(WorkspaceController* controller) {
  if (controller == m_controller) return;
  if (m_controller) m_controller->detach(this);
  m_controller = controller;
  if (m_controller) m_controller->attach(this);
  Q_EMIT controllerChanged();
}

int WorkspaceScaffoldItem::activeOverlay() const {
  const auto active = m_model.activeOverlay();
  return active ? static_cast<int>(*active) : -1;
}

// A result of 0 makes the slots jump. Without an engine the pass's own time is used.
int WorkspaceScaffoldItem::paneAnimation() const {
  if (QQmlEngine* engine = qmlEngine(this)) {
    if (QuilmServices::of(*engine).animationsDisabled()) return 0;
  }
  return static_cast<int>(m_pass.animation.count());
}

double WorkspaceScaffoldItem::leftSlotWidth() const {
  return m_slots[0] ? m_slots[0]->width() : 0.0;
}

double WorkspaceScaffoldItem::rightSlotWidth() const {
  return m_slots[1] ? m_slots[1]->width() : 0.0;
}

void WorkspaceScaffoldItem::moveSlots() {
  // Both slots are made together, so testing the first is enough. With no engine yet, a later pass
  // tries again.
  if (!m_slots[0]) {
    QQmlEngine* engine = qmlEngine(this);
    if (!engine) return;
    for (auto& slot : m_slots) {
      slot = std::make_unique<WorkspacePaneSlot>(QuilmServices::of(*engine).framePump());
      slot->setOnChanged([this] { Q_EMIT slotsChanged(); });
    }
  }
  const auto duration = std::chrono::milliseconds(paneAnimation());
  // The gutter belongs to the slot, so an undocked pane leaves no gap behind.
  m_slots[0]->moveTo(leftDocked() ? leftShownWidth() + workspace_metrics::kGutter : 0.0, duration);
  m_slots[1]->moveTo(rightDocked() ? rightShownWidth() + workspace_metrics::kGutter : 0.0,
                     duration);
}

void WorkspaceScaffoldItem::componentComplete() {
  QQuickItem::componentComplete();
  relayout();
}

void WorkspaceScaffoldItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // Widths set before completion are left to the pass in componentComplete(), and height does not
  // affect the layout.
  if (newGeometry.width() != oldGeometry.width() && isComponentComplete()) relayout();
}

void WorkspaceScaffoldItem::relayout() {
  // Stored before the signal, because the property getters read m_pass and moveSlots() takes its
  // targets from it.
  m_pass = m_model.layoutPass(width());
  if (m_pass.resetNeeded) scheduleResponsiveReset();
  Q_EMIT layoutChanged();
  moveSlots();
}

// The timer has this item as its context, so it is dropped if the scaffold is destroyed first.
void WorkspaceScaffoldItem::scheduleResponsiveReset() {
  m_model.setResetScheduled(true);
  // After the current frame: the pane shows docked first, then the overlay goes without a motion.
  QTimer::singleShot(0, this, [this] {
    m_model.setResetScheduled(false);
    for (const auto& panel : m_panels) {
      if (panel) panel->reset();
    }
    // A panel's reset reports no close, so the active overlay has to be cleared here.
    m_model.setActiveOverlay(std::nullopt);
    relayout();
  });
}

WorkspaceOverlayPanelItem* WorkspaceScaffoldItem::panel(WorkspacePane pane) const {
  return m_panels[static_cast<std::size_t>(pane)];
}

void WorkspaceScaffoldItem::registerPanel(WorkspaceOverlayPanelItem* panel) {
  // The side is read once, so a panel whose pane changes must register again. A later panel for
  // the same side replaces the earlier one.
  m_panels[static_cast<std::size_t>(panel->workspacePane())] = panel;
}

std::function<void()> WorkspaceScaffoldItem::callback(const QJSValue& done) const {
  // Anything but a function gives an empty callback, which the receivers test before calling.
  if (!done.isCallable()) return {};
  return [done] { QJSValue(done).call(); };
}

void WorkspaceScaffoldItem::togglePane(WorkspacePane pane, std::function<void()> done) {
  if (m_model.toggleCloses(pane)) {
    closePane(pane, std::move(done));
  } else {
    openPane(pane, std::move(done));
  }
}

// The docked way has finished when the pass has run, so `done` follows at once and does not wait
// for the slot's animation.
void WorkspaceScaffoldItem::openPane(WorkspacePane pane, std::function<void()> done) {
  if (m_model.canRestore(pane, m_model.lastWidth())) {
    m_model.clearClosed(pane);
    relayout();
    if (done) done();
    return;
  }
  openOverlay(pane, std::move(done));
}

void WorkspaceScaffoldItem::openOverlay(WorkspacePane pane, std::function<void()> done) {
  // Another panel's close may end after the scaffold has gone. `done` still runs then, so a caller
  // waiting on it is not left hanging.
  const QPointer<WorkspaceScaffoldItem> self(this);
  auto openThis = [self, pane, done = std::move(done)]() mutable {
    if (!self) {
      if (done) done();
      return;
    }
    self->activateOverlay(static_cast<int>(pane));
    if (auto* target = self->panel(pane)) {
      target->open(std::move(done));
    } else if (done) {
      done();
    }
  };
  // With the left overlay active and the right one asked for, the left closes first and its
  // completion opens the right. If the active side has no panel any more, the new one opens
  // directly.
  const auto active = m_model.activeOverlay();
  if (active && *active != pane) {
    if (auto* current = panel(*active)) {
      current->close(std::move(openThis));
      return;
    }
  }
  openThis();
}

// An active overlay is closed by its panel, whose report later clears it. Any other pane, or an
// overlay without a panel, is marked closed in the model and laid out again.
void WorkspaceScaffoldItem::closePane(WorkspacePane pane, std::function<void()> done) {
  if (m_model.activeOverlay() == pane) {
    if (auto* target = panel(pane)) {
      target->close(std::move(done));
      return;
    }
  }
  m_model.markClosed(pane);
  relayout();
  if (done) done();
}

void WorkspaceScaffoldItem::togglePane(int pane, const QJSValue& done) {
  togglePane(workspacePaneAt(pane), callback(done));
}
void WorkspaceScaffoldItem::openPane(int pane, const QJSValue& done) {
  openPane(workspacePaneAt(pane), callback(done));
}
void WorkspaceScaffoldItem::closePane(int pane, const QJSValue& done) {
  closePane(workspacePaneAt(pane), callback(done));
}

void WorkspaceScaffoldItem::beginResize(int pane) {
  // The resizing properties notify through layoutChanged, so the start and end of a drag need a
  // pass as well as its steps.
  m_model.beginResize(workspacePaneAt(pane));
  relayout();
}

void WorkspaceScaffoldItem::updateResize(int pane, double dx) {
  m_model.updateResize(workspacePaneAt(pane), dx, m_model.lastWidth());
  relayout();
}

void WorkspaceScaffoldItem::endResize(int pane) {
  m_model.endResize(workspacePaneAt(pane));
  relayout();
}

void WorkspaceScaffoldItem::activateOverlay(int pane) {
  // Whatever holds the keyboard gives it up: the overlay covers it.
  if (QQuickWindow* w = window()) {
    if (QQuickItem* focused = w->activeFocusItem()) focused->setFocus(false);
  }
  if (m_model.setActiveOverlay(workspacePaneAt(pane))) relayout();
}

void WorkspaceScaffoldItem::overlayClosed(int pane) {
  // A late report from a panel that is no longer the active one must not clear its successor.
  if (m_model.activeOverlay() != workspacePaneAt(pane)) return;
  m_model.setActiveOverlay(std::nullopt);
  relayout();
}

void WorkspaceScaffoldItem::edgeDragStarted(int pane) {
  if (auto* target = panel(workspacePaneAt(pane))) target->beginRevealDrag();
}
void WorkspaceScaffoldItem::edgeDragUpdated(int pane, double dx) {
  if (auto* target = panel(workspacePaneAt(pane))) target->updateRevealDrag(dx);
}
void WorkspaceScaffoldItem::edgeDragEnded(int pane, double velocity) {
  if (auto* target = panel(workspacePaneAt(pane))) target->endRevealDrag(velocity);
}
void WorkspaceScaffoldItem::edgeDragCancelled(int pane) {
  // A cancelled edge drag closes whatever the reveal, unlike a cancelled scrim drag. The typed
  // empty function picks this overload over the QJSValue one.
  if (auto* target = panel(workspacePaneAt(pane))) target->close(std::function<void()>());
}

WorkspaceScopeAttached::WorkspaceScopeAttached(QObject* attachee) : ScopeAttached(attachee) {
  // Called from this constructor because a virtual call in the base one would not reach this
  // class's resolve().
  start();
}

void WorkspaceScopeAttached::resolve() {
  auto* scaffold = nearestScope<WorkspaceScaffoldItem>(attachee());
  m_scaffold = scaffold;
  // Each layout pass of the scaffold is passed on as changed(). Without a scaffold an empty
  // connection is handed over.
  watch(scaffold, scaffold ? connect(scaffold, &WorkspaceScaffoldItem::layoutChanged, this,
                                     &WorkspaceScopeAttached::changed)
                           : QMetaObject::Connection());
  Q_EMIT changed();
}

WorkspaceLayoutValue WorkspaceScopeAttached::layout() const {
  return m_scaffold ? m_scaffold->layoutValue() : WorkspaceLayoutValue();
}

WorkspaceController* WorkspaceScopeAttached::controller() const {
  return m_scaffold ? m_scaffold->controller() : nullptr;
}

QVariantMap WorkspaceScopeAttached::paneControlLook(int pane, bool closeOnly,
                                                    bool allowsToggleIcon) const {
  // The layout stays null outside any scaffold, and the look is then worked out without one.
  const WorkspaceLayout* layout = m_scaffold ? m_scaffold->layout().get() : nullptr;
  const PaneControlLook look =
      trevix::paneControlLook(workspacePaneAt(pane), closeOnly, allowsToggleIcon, layout);
  QString icon;
  // Without a default case, a compiler that checks enum switches can point out an icon that has no
  // name here.
  switch (look.icon) {
    case PaneControlIcon::none:
      icon = QStringLiteral("none");
      break;
    case PaneControlIcon::close:
      icon = QStringLiteral("close");
      break;
    case PaneControlIcon::toggleGlyph:
      icon = QStringLiteral("toggleGlyph");
      break;
    case PaneControlIcon::menu:
      icon = QStringLiteral("menu");
      break;
    case PaneControlIcon::task:
      icon = QStringLiteral("task");
      break;
  }
  return {{QStringLiteral("icon"), icon}, {QStringLiteral("open"), look.open}};
}

WorkspaceScopeAttached* WorkspaceScopeForeign::qmlAttachedProperties(QObject* object) {
  return new WorkspaceScopeAttached(object);
}

}  // namespace trevix
