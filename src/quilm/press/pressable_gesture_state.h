#pragma once

// The press state machine of every pressable view: the pressed look starts at the pointer down
// and lasts at least the minimum pressed time counted from there; a new press or a cancel
// supersedes a pending release (each has a generation, and timers of older ones do nothing).
// Lives on the engine's loop; the clock must outlive it. Destroying it cancels its timer.

#include "base/time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class Clock;
class Timer;

class PressableGestureState {
 public:
  struct Callbacks {
    std::function<void()> onPressed;             // the tap's action
    std::function<void()> onLongPressed;         // the long press's action
    std::function<void(bool)> onPressedChanged;  // the pressed look starts (true) or ends
    std::function<void()> redraw;                // `pressed` changed and must be shown
  };

  PressableGestureState(Clock& clock, Duration minimumPressedDuration, Callbacks callbacks);
  ~PressableGestureState();
  PressableGestureState(const PressableGestureState&) = delete;
  PressableGestureState& operator=(const PressableGestureState&) = delete;

  void setMinimumPressedDuration(Duration duration) { m_minimumPressedDuration = duration; }
  void setCallbacks(Callbacks callbacks) { m_callbacks = std::move(callbacks); }

  void pointerDown();
  void pointerUp();
  // A tap was recognised: the release, then the action.
  void tap();
  // The pointer or the tap was cancelled.
  void cancel();
  void longPressStart();
  // The long press ended or was cancelled.
  void longPressEnd();
  // Removed from the view tree: reset without redraw and without callbacks.
  void deactivate();

  bool pressed() const { return m_pressed; }
  std::optional<Instant> pressStartedAt() const { return m_pressStartedAt; }
  std::uint64_t generation() const { return m_generation; }
  bool releasePending() const { return m_releaseTimer != nullptr; }

 private:
  void releasePress(std::uint64_t generation);
  void finishPress(std::uint64_t generation);
  void dropReleaseTimer();
  void tell(bool pressed);
  void redraw();

  Clock& m_clock;
  Duration m_minimumPressedDuration;
  Callbacks m_callbacks;
  bool m_pressed = false;
  std::optional<Instant> m_pressStartedAt;
  std::uint64_t m_generation = 0;
  std::unique_ptr<Timer> m_releaseTimer;
};

}  // namespace trevix
