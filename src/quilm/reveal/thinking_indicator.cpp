/*
 * Derives a dot's opacity and lift from one sine wave: at t = 0.25, dot 0 peaks at 1 and 1.5.
 */
#include "quilm/reveal/thinking_indicator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trevix {

ThinkingDot thinkingDot(double t, int index) {
  const double n = (std::sin(2 * std::numbers::pi * (t - 0.28 * index)) + 1) / 2;
  return ThinkingDot{std::clamp(0.4 + 0.6 * n, 0.0, 1.0), 1.5 * n};
}

}  // namespace trevix
