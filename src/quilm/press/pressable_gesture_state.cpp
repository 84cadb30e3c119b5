/*
 * Tracks whether the pressed look is on and since when, and holds it for a minimum time after a
 * short press. pointerUp, tap and longPressEnd share releasePress, which either finishes at once
 * or leaves the finish to a single timer. Each new press, cancel, long-press start or deactivation
 * raises m_generation, and finishPress ignores a call that carries an older number.
 */
#include "quilm/press/pressable_gesture_state.h"

#include "base/clock.h"

#include <algorithm>
#include <utility>

namespace trevix {

PressableGestureState::PressableGestureState(Clock& clock, Duration minimumPressedDuration,
                                             Callbacks callbacks)
    : m_clock(clock),
      m_minimumPressedDuration(minimumPressedDuration),
      m_callbacks(std::move(callbacks)) {}

PressableGestureState::~PressableGestureState() {
  ++m_generation;
  dropReleaseTimer();
}

void PressableGestureState::pointerDown() {
  ++m_generation;
  dropReleaseTimer();
  m_pressed = true;
  m_pressStartedAt = m_clock.now();
  redraw();
  tell(true);
}

void PressableGestureState::pointerUp() {
  releasePress(m_generation);
}

void PressableGestureState::tap() {
  releasePress(m_generation);
  if (m_callbacks.onPressed) {
    // Calling a local copy keeps the function alive even if the handler replaces the callbacks
    // through setCallbacks; the other callbacks are run the same way.
    const auto onPressed = m_callbacks.onPressed;
    onPressed();
  }
}

void PressableGestureState::cancel() {
  ++m_generation;
  dropReleaseTimer();
  if (!m_pressed && !m_pressStartedAt) return;
  const bool wasPressed = m_pressed;
  m_pressed = false;
  m_pressStartedAt.reset();
  redraw();
  if (wasPressed) tell(false);
}

void PressableGestureState::longPressStart() {
  ++m_generation;
  if (m_callbacks.onLongPressed) {
    const auto onLongPressed = m_callbacks.onLongPressed;
    onLongPressed();
  }
  const bool wasPressed = m_pressed;
  m_pressed = true;
  // A start recorded at the pointer down is kept, so the minimum time still counts from there.
  if (!m_pressStartedAt) m_pressStartedAt = m_clock.now();
  redraw();
  if (!wasPressed) tell(true);
}

void PressableGestureState::longPressEnd() {
  releasePress(m_generation);
}

void PressableGestureState::deactivate() {
  ++m_generation;
  dropReleaseTimer();
  m_pressed = false;
  m_pressStartedAt.reset();
}

void PressableGestureState::releasePress(std::uint64_t generation) {
  // A waiting timer already owns the finish, so the tap that follows pointerUp neither sets a
  // second one nor ends the look early.
  if (m_releaseTimer) return;
  Duration remaining = Duration::zero();
  if (m_pressStartedAt && m_minimumPressedDuration > Duration::zero()) {
    // With a minimum of 100 ms, a release after 30 ms leaves 70 to wait; after 150 ms the result
    // of -50 is raised to 0 and the press finishes at once.
    remaining =
        std::max(Duration::zero(), m_minimumPressedDuration - (m_clock.now() - *m_pressStartedAt));
  }
  if (remaining > Duration::zero()) {
    m_releaseTimer = m_clock.singleShot(remaining, [this, generation] {
      m_releaseTimer.reset();
      finishPress(generation);
    });
    return;
  }
  finishPress(generation);
}

void PressableGestureState::finishPress(std::uint64_t generation) {
  if (generation != m_generation) return;
  const bool wasPressed = m_pressed;
  m_pressed = false;
  m_pressStartedAt.reset();
  redraw();
  // A second finish of the same press finds the look already off and reports nothing.
  if (wasPressed) tell(false);
}

void PressableGestureState::dropReleaseTimer() {
  if (!m_releaseTimer) return;
  m_releaseTimer->cancel();
  m_releaseTimer.reset();
}

void PressableGestureState::tell(bool pressed) {
  if (!m_callbacks.onPressedChanged) return;
  const auto onPressedChanged = m_callbacks.onPressedChanged;
  onPressedChanged(pressed);
}

void PressableGestureState::redraw() {
  if (!m_callbacks.redraw) return;
  const auto redrawCallback = m_callbacks.redraw;
  redrawCallback();
}

}  // namespace trevix
