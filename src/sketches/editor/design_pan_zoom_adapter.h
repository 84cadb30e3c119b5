#pragma once

// Turns the desktop's two-finger gestures into the design editor's trackpad pan-zoom: scrolls
// with phases and pixel deltas (a touchpad), or without phases (a wheel, or a touchpad where the
// platform gives none, ended after a quiet 120 ms), and native zoom gestures, each into one
// start, updates with the pan and scale since the start, and an end. Momentum scrolling after the
// fingers lift is not a gesture of the fingers and is ignored.
//
// Lifetime: owned by the canvas item; its idle timer is the clock's and ends with it. Runs on the
// GUI thread.

#include "base/clock.h"
#include "sketches/editor/design_editor_types.h"

#include <chrono>
#include <functional>
#include <memory>

namespace trevix {

class DesignPanZoomAdapter {
 public:
  enum class ScrollPhase { none, begin, update, end, momentum };
  enum class Stage { begin, update, end };

  static constexpr std::chrono::milliseconds kQuietEnd{120};
  // A wheel notch (120 units of angle) pans this far when no pixel delta is given.
  static constexpr double kPixelsPerAngleUnit = 0.5;

  struct Handlers {
    std::function<void(const DesignPanZoomEvent&)> start;
    std::function<void(const DesignPanZoomEvent&)> update;
    std::function<void()> end;
  };

  DesignPanZoomAdapter(Clock& clock, Handlers handlers);
  ~DesignPanZoomAdapter();

  void scroll(ScrollPhase phase, QPointF position, QPointF pixelDelta, QPointF angleDelta);
  // `delta`: the scale change since the last event (0.05 is 5 % larger).
  void zoom(Stage stage, QPointF position, double delta);
  bool isActive() const { return m_active; }
  // Ends a gesture in progress (the canvas goes away or loses its pointer).
  void cancel();

 private:
  void begin(QPointF position);
  void finish();
  void report();

  Clock& m_clock;
  Handlers m_handlers;
  bool m_active = false;
  DesignPanZoomEvent m_event;
  std::unique_ptr<Timer> m_quiet;
};

}  // namespace trevix
