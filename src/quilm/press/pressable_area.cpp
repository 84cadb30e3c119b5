/*
 * Translates left-button mouse events into calls on a PressableGestureState and passes its
 * callbacks on as signals. A press starts tracking and, when enabled, a long-press timer; moving
 * too far or losing the grab cancels, and a release ends in a tap or the end of the long press.
 * m_tracking and m_longPressing record which of these still applies. m_pressed mirrors the state's
 * pressed value for QML and is brought up to date by syncPressed.
 */
#include "quilm/press/pressable_area.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/press/pressable_gesture_state.h"

#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QStyleHints>
#include <QtQml/QQmlEngine>

#include <chrono>

namespace trevix {

PressableArea::PressableArea(QQuickItem* parent) : QQuickItem(parent) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptHoverEvents(true);
  updateCursor();
}

PressableArea::~PressableArea() = default;

void PressableArea::setMinimumPressedDuration(int milliseconds) {
  if (milliseconds == m_minimumPressedMs) return;
  m_minimumPressedMs = milliseconds;
  // Without a state yet, storing the value is enough: makeState passes it to the constructor.
  if (m_state) m_state->setMinimumPressedDuration(std::chrono::milliseconds(milliseconds));
  Q_EMIT minimumPressedDurationChanged();
}

void PressableArea::setLongPressEnabled(bool enabled) {
  if (enabled == m_longPressEnabled) return;
  m_longPressEnabled = enabled;
  Q_EMIT longPressEnabledChanged();
}

void PressableArea::componentComplete() {
  QQuickItem::componentComplete();
  makeState();
}

// Runs at completion and again on each press, so an area that had no engine at first still gets
// its state; an existing one is kept.
void PressableArea::makeState() {
  if (m_state) return;
  QQmlEngine* engine = qmlEngine(this);
  if (!engine) return;
  PressableGestureState::Callbacks callbacks;
  callbacks.onPressed = [this] { Q_EMIT tapped(); };
  callbacks.onLongPressed = [this] { Q_EMIT longPressed(); };
  // The state calls redraw before this callback, so `pressed` already has its new value when
  // pressedLookChanged is emitted.
  callbacks.onPressedChanged = [this](bool pressed) { Q_EMIT pressedLookChanged(pressed); };
  callbacks.redraw = [this] { syncPressed(); };
  m_state = std::make_unique<PressableGestureState>(QuilmServices::of(*engine).clock(),
                                                    std::chrono::milliseconds(m_minimumPressedMs),
                                                    std::move(callbacks));
}

void PressableArea::mousePressEvent(QMouseEvent* event) {
  makeState();
  if (!m_state || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  event->accept();
  m_downAt = event->position();
  m_tracking = true;
  m_longPressing = false;
  m_state->pointerDown();
  if (m_longPressEnabled) {
    const auto interval =
        std::chrono::milliseconds(QGuiApplication::styleHints()->mousePressAndHoldInterval());
    Clock& clock = QuilmServices::of(*qmlEngine(this)).clock();
    m_longPressTimer = clock.singleShot(interval, [this] {
      m_longPressTimer.reset();
      if (!m_tracking || !m_state) return;
      // Set before the state runs the long-press action, so that later moves no longer cancel and
      // the release ends the long press instead of making a tap.
      m_longPressing = true;
      m_state->longPressStart();
    });
  }
}

void PressableArea::mouseMoveEvent(QMouseEvent* event) {
  if (!m_tracking || m_longPressing) return;
  const QPointF moved = event->position() - m_downAt;
  const int slop = QGuiApplication::styleHints()->startDragDistance();
  // Moving away is no tap: the press is cancelled, the pointer stays ours until released.
  if (moved.manhattanLength() > slop) {
    m_tracking = false;
    m_longPressTimer.reset();
    m_state->cancel();
  }
}

void PressableArea::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (!m_state) return;
  // The flags are copied and cleared before the state is called, because its callbacks emit
  // signals whose handlers may hide or disable this item and so re-enter deactivate.
  const bool wasTracking = m_tracking;
  const bool wasLongPressing = m_longPressing;
  m_tracking = false;
  m_longPressing = false;
  m_longPressTimer.reset();
  m_state->pointerUp();
  // The press was cancelled by moving away, so the release must not count as a tap.
  if (!wasTracking) return;
  if (wasLongPressing) {
    m_state->longPressEnd();
  } else {
    m_state->tap();
  }
}

void PressableArea::mouseUngrabEvent() {
  cancelTracking();
}

void PressableArea::cancelTracking() {
  // After an ordinary release both flags are already false, so an ungrab that follows does not cut
  // short a look still being held for the minimum time.
  if (!m_tracking && !m_longPressing) return;
  m_tracking = false;
  m_longPressing = false;
  m_longPressTimer.reset();
  if (m_state) m_state->cancel();
}

void PressableArea::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange && !value.window) deactivate();
  if (change == ItemVisibleHasChanged && !value.boolValue) deactivate();
  if (change == ItemEnabledHasChanged) {
    if (!value.boolValue) deactivate();
    updateCursor();
  }
}

void PressableArea::deactivate() {
  m_tracking = false;
  m_longPressing = false;
  m_longPressTimer.reset();
  if (!m_state) return;
  m_state->deactivate();
  // The state's deactivate makes no callbacks, so the property is refreshed by hand:
  // pressedChanged can fire here, pressedLookChanged does not.
  syncPressed();
}

void PressableArea::syncPressed() {
  const bool pressed = m_state && m_state->pressed();
  // Redraws also arrive without a change, as when pointerUp and tap both finish the same press.
  if (pressed == m_pressed) return;
  m_pressed = pressed;
  Q_EMIT pressedChanged();
}

void PressableArea::updateCursor() {
#if QT_CONFIG(cursor)
  if (isEnabled()) {
    setCursor(QCursor(Qt::PointingHandCursor));
  } else {
    unsetCursor();
  }
#endif
}

}  // namespace trevix
