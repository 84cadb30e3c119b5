/*
 * Connects an overlay panel model to the Qt Quick scene through two items. The panel item builds
 * the model once its QML properties are set, passes opens, closes, drags and peeks on to it, and
 * relays the model's callbacks to the scaffold or as a motion signal. The scrim item turns mouse
 * events into timed pointer calls on its panel's model, and closes the panel on a plain click.
 * Until the model exists, state queries give fallback values, and open and close just run their
 * callback.
 */
#include "quilm/workspace/workspace_overlay_panel_item.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/workspace/workspace_overlay_panel_model.h"
#include "quilm/workspace/workspace_scaffold_item.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QStyleHints>
#include <QtQml/QQmlEngine>

namespace trevix {

namespace {

std::function<void()> panelCallback(const QJSValue& done) {
  if (!done.isCallable()) return {};
  return [done] { QJSValue(done).call(); };
}

}  // namespace

WorkspaceOverlayPanelItem::WorkspaceOverlayPanelItem(QQuickItem* parent) : QQuickItem(parent) {}

WorkspaceOverlayPanelItem::~WorkspaceOverlayPanelItem() = default;

void WorkspaceOverlayPanelItem::setPane(int pane) {
  const auto next = pane == 1 ? WorkspacePane::right : WorkspacePane::left;
  if (next == m_pane) return;
  m_pane = next;
  Q_EMIT paneChanged();
}

void WorkspaceOverlayPanelItem::setScaffold(WorkspaceScaffoldItem* scaffold) {
  if (scaffold == m_scaffold) return;
  m_scaffold = scaffold;
  // Registration needs both a scaffold and a model, which may come in either order: this covers a
  // scaffold set after completion, and componentComplete covers one set before.
  if (m_scaffold && m_model) m_scaffold->registerPanel(this);
  Q_EMIT scaffoldChanged();
}

void WorkspaceOverlayPanelItem::setInteractive(bool interactive) {
  if (interactive == m_interactive) return;
  // Kept here as well, because a value set before the model exists is handed over in
  // componentComplete.
  m_interactive = interactive;
  if (m_model) m_model->setInteractive(interactive);
  Q_EMIT interactiveChanged();
}

double WorkspaceOverlayPanelItem::reveal() const {
  return m_model ? m_model->reveal() : 0.0;
}
double WorkspaceOverlayPanelItem::translation() const {
  // Without a model the position is computed for a reveal of 0, from the pane and the width the
  // panel would have.
  return m_model ? m_model->translation()
                 : workspace_overlay::drawerTranslation(m_pane, panelWidth(), 0.0);
}
double WorkspaceOverlayPanelItem::panelWidth() const {
  return m_model ? m_model->panelWidth() : workspace_overlay::panelWidth(width());
}
bool WorkspaceOverlayPanelItem::layerVisible() const {
  return m_model && m_model->visible();
}
bool WorkspaceOverlayPanelItem::drawn() const {
  return m_model && m_model->shownFraction() > 0;
}

void WorkspaceOverlayPanelItem::componentComplete() {
  QQuickItem::componentComplete();
  QQmlEngine* engine = qmlEngine(this);
  // With no engine there are no services to build a model from, so the item stays on its
  // fallbacks.
  if (!engine) return;
  QuilmServices& services = QuilmServices::of(*engine);
  m_services = &services;
  // The callbacks hold this guarded pointer, so one that outlives the item finds it null and does
  // nothing.
  const QPointer<WorkspaceOverlayPanelItem> self(this);
  m_model = std::make_unique<WorkspaceOverlayPanelModel>(
      services.framePump(), m_pane,
      WorkspaceOverlayPanelModel::Callbacks{.onActivate =
                                                [self] {
                                                  if (self && self->m_scaffold)
                                                    self->m_scaffold->activateOverlay(self->pane());
                                                },
                                            .onClosed =
                                                [self] {
                                                  if (self && self->m_scaffold)
                                                    self->m_scaffold->overlayClosed(self->pane());
                                                },
                                            .onChanged =
                                                [self] {
                                                  if (self) Q_EMIT self->motionChanged();
                                                },
                                            .animationsDisabled =
                                                [self] {
                                                  // Read from the services whenever the model asks,
                                                  // not captured as a value when the model is built.
                                                  return self && self->m_services &&
                                                         self->m_services->animationsDisabled();
                                                }});
  // The model gets its interactive state and width before registration, so the scaffold receives a
  // panel that is already set up.
  m_model->setInteractive(m_interactive);
  m_model->layout(width());
  if (m_scaffold) m_scaffold->registerPanel(this);
  Q_EMIT motionChanged();
}

void WorkspaceOverlayPanelItem::geometryChange(const QRectF& newGeometry,
                                               const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // Only a new width matters to the model; a change of height or position alone is not passed on.
  // Widths set before completion are covered by the layout call there.
  if (m_model && newGeometry.width() != oldGeometry.width()) m_model->layout(newGeometry.width());
}

void WorkspaceOverlayPanelItem::open(std::function<void()> done) {
  // Running `done` at once keeps a caller that waits for it from hanging when there is no model.
  if (!m_model) {
    if (done) done();
    return;
  }
  m_model->open(std::move(done));
}

void WorkspaceOverlayPanelItem::close(std::function<void()> done) {
  if (!m_model) {
    if (done) done();
    return;
  }
  m_model->close(std::move(done));
}

void WorkspaceOverlayPanelItem::open(const QJSValue& done) {
  open(panelCallback(done));
}
void WorkspaceOverlayPanelItem::close(const QJSValue& done) {
  close(panelCallback(done));
}

void WorkspaceOverlayPanelItem::reset() {
  if (m_model) m_model->reset();
}
void WorkspaceOverlayPanelItem::beginRevealDrag() {
  if (m_model) m_model->beginRevealDrag();
}
void WorkspaceOverlayPanelItem::updateRevealDrag(double dx) {
  if (m_model) m_model->updateRevealDrag(dx);
}
void WorkspaceOverlayPanelItem::endRevealDrag(double velocity) {
  if (m_model) m_model->endRevealDrag(velocity);
}
void WorkspaceOverlayPanelItem::startHoverPeek() {
  if (m_model) m_model->startHoverPeek();
}
void WorkspaceOverlayPanelItem::stopHoverPeek(bool immediate) {
  if (m_model) m_model->stopHoverPeek(immediate);
}

WorkspaceScrimArea::WorkspaceScrimArea(QQuickItem* parent) : QQuickItem(parent) {
  // A QQuickItem accepts no mouse buttons by default, so without this the press handler would not
  // be called.
  setAcceptedMouseButtons(Qt::LeftButton);
}

void WorkspaceScrimArea::setPanel(WorkspaceOverlayPanelItem* panel) {
  if (panel == m_panel) return;
  m_panel = panel;
  Q_EMIT panelChanged();
}

namespace {

// Samples are timed on the engine's clock, so tests drive the velocity with a ManualClock.
Instant engineNow(const QObject* item) {
  if (QQmlEngine* engine = qmlEngine(item)) return QuilmServices::of(*engine).clock().now();
  return SystemClock().now();
}

}  // namespace

void WorkspaceScrimArea::mousePressEvent(QMouseEvent* event) {
  auto* model = m_panel ? m_panel->model() : nullptr;
  // Ignoring the press while the layer is hidden lets it go on to the items beneath the scrim.
  if (!model || !model->visible()) {
    event->ignore();
    return;
  }
  // Marks the gesture as the scrim's own; the later handlers act only while this is set.
  m_pressed = true;
  m_moved = false;
  m_pressedAt = event->position();
  // The mouse is the one pointer a mouse event carries.
  model->scrimPointerDown(0, event->position(), engineNow(this));
  event->accept();
}

void WorkspaceScrimArea::mouseMoveEvent(QMouseEvent* event) {
  // A move that the scrim did not see pressed is someone else's (an edge drag that revealed it).
  if (!m_pressed) {
    event->ignore();
    return;
  }
  // Horizontal and vertical distance are added: at a threshold of 10, a move of 6 across and 4
  // down counts as a drag. The flag then stays set, so returning to the starting point does not
  // make it a click again.
  if ((event->position() - m_pressedAt).manhattanLength() >=
      QGuiApplication::styleHints()->startDragDistance()) {
    m_moved = true;
  }
  if (auto* model = m_panel ? m_panel->model() : nullptr) {
    model->scrimPointerMove(0, event->position(), engineNow(this));
  }
}

void WorkspaceScrimArea::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_pressed) {
    event->ignore();
    return;
  }
  // Cleared before anything else, so an ungrab that follows the release finds no press to cancel.
  m_pressed = false;
  auto* model = m_panel ? m_panel->model() : nullptr;
  if (!model) return;
  model->scrimPointerUp(0, event->position(), engineNow(this));
  // The model hears of the release first, then a press that never reached the drag distance closes
  // the panel. The typed empty function selects the C++ overload of close and asks for no
  // callback.
  if (!m_moved) m_panel->close(std::function<void()>());
}

void WorkspaceScrimArea::mouseUngrabEvent() {
  // Losing the grab in mid-press cancels the pointer in the model, and unlike a release it never
  // closes the panel as a click.
  if (!m_pressed) return;
  m_pressed = false;
  if (auto* model = m_panel ? m_panel->model() : nullptr) model->scrimPointerCancel(0);
}

}  // namespace trevix
