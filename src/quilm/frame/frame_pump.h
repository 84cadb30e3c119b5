#pragma once

// Frames for the animations that C++ drives (the palette tween, the orbital loader): while
// anything listens, one tick every frame interval on the engine's Clock, so that tests move
// animations with a ManualClock. One per engine, on the engine's loop. A listener stays until its
// FrameTicket is destroyed; the pump may go first (the ticket then does nothing).

#include "base/time.h"

#include <chrono>
#include <functional>
#include <memory>

namespace trevix {

class Clock;

class FrameTicket {
 public:
  virtual ~FrameTicket() = default;
};

class FramePump {
 public:
  static constexpr Duration kFrameInterval = std::chrono::milliseconds(16);

  explicit FramePump(Clock& clock);
  ~FramePump();
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  Clock& clock() const { return m_clock; }

  // `onFrame` runs on every frame until the ticket is destroyed; the first frame comes one
  // interval from now.
  [[nodiscard]] std::unique_ptr<FrameTicket> listen(std::function<void()> onFrame);
  bool isRunning() const;

  struct State;

 private:
  Clock& m_clock;
  std::shared_ptr<State> m_state;
};

}  // namespace trevix
