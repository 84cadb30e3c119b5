/*
 * Turns the pointer events over a sheet into calls on a ModalSheetDragController and answers that
 * controller's questions about window, keyboard and focus. Events reach observe() by two ways, the
 * child filter and the item's own handlers; it drops repeats and passes the rest to deliver(),
 * which makes them relative to the sheet's resting top. The controller reports back through
 * displacementChanged(), which becomes sheetMoved and is relayed to QML by the attached scope
 * objects. The controller exists only after componentComplete() has found a QML engine; until then
 * pointers and metrics are ignored and the getters give 0, false or null.
 */
#include "quilm/sheet/modal_sheet_drag_effect.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/environment/media_environment.h"
#include "quilm/sheet/modal_sheet_drag_controller.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "quilm/sheet/observed_pointer.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QTouchEvent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

namespace trevix {

ModalSheetDragEffect::ModalSheetDragEffect(QQuickItem* parent) : QQuickItem(parent) {
  // Presses that no child takes come here, so the sheet can be dragged by its bare surface.
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptTouchEvents(true);
  // Without this childMouseEventFilter() is not called, and presses taken by buttons or lists
  // inside the sheet would go unseen.
  setFiltersChildMouseEvents(true);
}

ModalSheetDragEffect::~ModalSheetDragEffect() {
  // The controller holds this item as its host, so it goes first, while the members that the host
  // methods read still exist.
  m_controller.reset();
}

void ModalSheetDragEffect::componentComplete() {
  QQuickItem::componentComplete();
  QQmlEngine* engine = qmlEngine(this);
  // An item made outside a QML engine has no services; its controller stays null and it never
  // drags.
  if (!engine) return;
  m_services = &QuilmServices::of(*engine);
  // The host is a private base, so the conversion has to be made inside this class.
  m_controller = std::make_unique<ModalSheetDragController>(
      m_services->framePump(), static_cast<ModalSheetDragHost&>(*this));
  MediaEnvironment& media = m_services->media();
  connect(&media, &MediaEnvironment::keyboardInsetChanged, this,
          &ModalSheetDragEffect::metricsChanged);
  connect(&media, &MediaEnvironment::safeAreaChanged, this, &ModalSheetDragEffect::metricsChanged);
  // Pushes the first metrics by hand, because window changes that came before the controller
  // existed were dropped by the guard in metricsChanged().
  metricsChanged();
}

ModalSheetRoute* ModalSheetDragEffect::sheetRoute() const {
  return m_route;
}

void ModalSheetDragEffect::setRoute(ModalSheetRoute* route) {
  if (m_route == route) return;
  m_route = route;
  Q_EMIT routeChanged();
}

void ModalSheetDragEffect::setSheetTop(double top) {
  if (m_sheetTop == top) return;
  m_sheetTop = top;
  Q_EMIT sheetTopChanged();
}

double ModalSheetDragEffect::displacement() const {
  return m_controller ? m_controller->effectiveDisplacement() : 0.0;
}

bool ModalSheetDragEffect::dismissing() const {
  return m_controller && m_controller->isDismissing();
}

ModalSheetScrollCoordinator* ModalSheetDragEffect::coordinator() const {
  return m_controller ? &m_controller->scrollCoordinator() : nullptr;
}

ModalSheetScrollCoordinator* ModalSheetDragEffect::coordinatorOf(const QObject* item) {
  // The result is also null when the nearest sheet is found but not yet complete.
  auto* effect = nearestScope<ModalSheetDragEffect>(item);
  return effect ? effect->coordinator() : nullptr;
}

bool ModalSheetDragEffect::childMouseEventFilter(QQuickItem*, QEvent* event) {
  observe(event);
  return false;  // observed, never taken
}

void ModalSheetDragEffect::mousePressEvent(QMouseEvent* event) {
  observe(event);
  // Accepting the press makes this item the grabber, so the moves and the release that follow
  // arrive here as well.
  event->accept();
}

void ModalSheetDragEffect::mouseMoveEvent(QMouseEvent* event) {
  observe(event);
}

void ModalSheetDragEffect::mouseReleaseEvent(QMouseEvent* event) {
  observe(event);
}

void ModalSheetDragEffect::mouseUngrabEvent() {}

void ModalSheetDragEffect::touchEvent(QTouchEvent* event) {
  observe(event);
  event->accept();
}

void ModalSheetDragEffect::observe(QEvent* event) {
  if (!m_controller) return;
  forEachObservedPointer(event, [this, event](const ObservedPointer& pointer) {
    // A press is offered to each candidate child in turn: act on it once.
    const Seen seen{event->type(), pointer.timestamp, pointer.id, pointer.scenePosition};
    // Type, timestamp, id and position must all match for an event to count as a repeat. A move
    // and a release at the same spot differ in type, so both get through.
    if (seen == m_lastSeen) return;
    m_lastSeen = seen;
    deliver(pointer);
  });
}

void ModalSheetDragEffect::deliver(const ObservedPointer& observed) {
  // With the sheet resting at 300, a pointer at 290 in this item gives -10 (on the barrier) and
  // one at 320 gives 20. The resting top is used, not the displaced one, so the value does not
  // shift as the sheet moves.
  const double localY = mapFromScene(observed.scenePosition).y() - m_sheetTop;
  const ModalSheetPointerEvent pointer{
      .pointer = observed.id,
      .position = observed.scenePosition,
      .localY = localY,
      .time = m_services->clock().now(),
  };
  switch (observed.phase) {
    case ObservedPointerPhase::down:
      // Only presses on the sheet itself; the barrier above it is not the sheet.
      if (localY >= 0) m_controller->handlePointerDown(pointer);
      break;
    case ObservedPointerPhase::move:
      // Moves and ends are passed on without the localY test, so a drag that began on the sheet
      // goes on, and ends, above it.
      m_controller->handlePointerMove(pointer);
      break;
    case ObservedPointerPhase::end:
    case ObservedPointerPhase::cancel:
      m_controller->handlePointerEnd(pointer);
      break;
  }
}

void ModalSheetDragEffect::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change != ItemSceneChange) return;
  // Drops the connections to the former window, whose resizes would otherwise still report metrics
  // here. A null value.window means that the item left its scene, and nothing is connected.
  disconnect(m_windowWidth);
  disconnect(m_windowHeight);
  if (QQuickWindow* shown = value.window) {
    m_windowWidth =
        connect(shown, &QWindow::widthChanged, this, &ModalSheetDragEffect::metricsChanged);
    m_windowHeight =
        connect(shown, &QWindow::heightChanged, this, &ModalSheetDragEffect::metricsChanged);
  }
}

void ModalSheetDragEffect::metricsChanged() {
  // The window connections can fire before componentComplete(), when there is nobody to tell.
  if (!m_controller || !m_services) return;
  const QSizeF size = window() ? QSizeF(window()->size()) : QSizeF();
  QMarginsF insets = m_services->media().safeArea();
  // The keyboard is added to the safe area's bottom, not merged with it: 34 and 300 give 334.
  insets.setBottom(insets.bottom() + m_services->media().keyboardInset());
  m_controller->handleMetricsChanged(size, insets);
}

double ModalSheetDragEffect::screenHeight() const {
  return window() ? window()->height() : height();
}

double ModalSheetDragEffect::keyboardInset() const {
  return m_services ? m_services->media().keyboardInset() : 0.0;
}

bool ModalSheetDragEffect::hasPrimaryFocus() const {
  // The focus that shows a keyboard: an editor's.
  const QQuickItem* focused = window() ? window()->activeFocusItem() : nullptr;
  // Matched by class name, which covers derived types and needs no private Qt headers.
  return focused && (focused->inherits("QQuickTextInput") || focused->inherits("QQuickTextEdit"));
}

void ModalSheetDragEffect::removePrimaryFocus() {
  if (QQuickItem* focused = window() ? window()->activeFocusItem() : nullptr) {
    if (focused->inherits("QQuickTextInput") || focused->inherits("QQuickTextEdit")) {
      focused->setFocus(false);
    }
  }
  // Asked for even when no editor had the focus.
  if (m_services) m_services->media().hideKeyboard();
}

std::optional<double> ModalSheetDragEffect::roomAbove() const {
  if (!window() || height() <= 0.0 || !m_services) return std::nullopt;
  // Measured in the scene from the resting top, without the displacement: a resting top at 300
  // under a safe area of 44 leaves 256. This is the furthest the sheet may be pulled up.
  return mapToScene(QPointF(0, m_sheetTop)).y() - m_services->media().safeAreaTop();
}

ModalSheetDragRoute* ModalSheetDragEffect::route() const {
  // The QPointer clears itself when the route is deleted, so the controller then gets null, not a
  // dangling pointer.
  return m_route.data();
}

bool ModalSheetDragEffect::animationsDisabled() const {
  return m_services && m_services->animationsDisabled();
}

void ModalSheetDragEffect::displacementChanged() {
  Q_EMIT sheetMoved();
}

ModalSheetDragScopeAttached::ModalSheetDragScopeAttached(QObject* attachee)
    : ScopeAttached(attachee) {
  start();
}

double ModalSheetDragScopeAttached::displacement() const {
  return m_effect ? m_effect->displacement() : 0.0;
}

ModalSheetRoute* ModalSheetDragScopeAttached::route() const {
  return m_effect ? m_effect->sheetRoute() : nullptr;
}

void ModalSheetDragScopeAttached::resolve() {
  auto* effect = nearestScope<ModalSheetDragEffect>(attachee());
  if (effect == m_effect) return;
  m_effect = effect;
  // The old sheet's route signal must be cut here, or its changes would still be relayed after the
  // view has moved to another sheet.
  disconnect(m_routeChange);
  QMetaObject::Connection change;
  if (effect) {
    change = connect(effect, &ModalSheetDragEffect::sheetMoved, this,
                     &ModalSheetDragScopeAttached::displacementChanged);
    m_routeChange = connect(effect, &ModalSheetDragEffect::routeChanged, this,
                            &ModalSheetDragScopeAttached::routeChanged);
  }
  watch(effect, change);
  // Both signals are sent even when no sheet was found, so that bindings read 0 and null in place
  // of the old sheet's values.
  Q_EMIT displacementChanged();
  Q_EMIT routeChanged();
}

ModalSheetDragScopeAttached* ModalSheetDragScope::qmlAttachedProperties(QObject* object) {
  return new ModalSheetDragScopeAttached(object);
}

}  // namespace trevix
