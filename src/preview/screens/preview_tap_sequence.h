#pragma once

// The fullscreen preview's way out: three quick taps anywhere, watched without taking the
// presses from the page. One pointer is tracked at a time; a press that lasts too long or moves
// too far, or a cancel, starts the series again.

#include "base/time.h"

#include <cstdint>
#include <optional>

namespace trevix {

class PreviewTapSequence {
 public:
  static constexpr Duration kMaximumPress = std::chrono::milliseconds(300);
  static constexpr double kMaximumMovement = 24;
  static constexpr Duration kMaximumGap = std::chrono::milliseconds(500);
  static constexpr double kMaximumSpread = 48;
  static constexpr int kExitTaps = 3;

  struct Point {
    double x = 0;
    double y = 0;
  };

  void pointerDown(std::int64_t pointer, Point position, Instant time);
  void pointerCancel(std::int64_t pointer);
  // True when this tap completes the series: the caller requests close.
  bool pointerUp(std::int64_t pointer, Point position, Instant time);
  void reset();
  int count() const { return m_count; }

 private:
  struct Press {
    std::int64_t pointer = 0;
    Point position;
    Instant time;
  };
  struct Tap {
    Point position;
    Instant time;
  };

  std::optional<Press> m_tracked;
  int m_count = 0;
  std::optional<Tap> m_lastTap;
};

}  // namespace trevix
