#pragma once

// The three pulsing dots shown while an agent works: each dot lags the one before by 0.28 of a
// 1300 ms cycle, so a wave runs through them.

#include "base/time.h"

#include <chrono>

namespace trevix {

inline constexpr Duration kThinkingCycle = std::chrono::milliseconds(1300);

struct ThinkingDot {
  double opacity = 1;  // 0.4 to 1
  double lift = 0;     // pixels up, 0 to 1.5
};

// Dot `index` (0, 1 or 2) at cycle position `t` (0..1).
ThinkingDot thinkingDot(double t, int index);

}  // namespace trevix
