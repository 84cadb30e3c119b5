#pragma once

// Estimates a pointer's velocity from its recent positions: a least-squares fit of the positions
// of the last 100 ms (older ones, and any before a pause of more than 40 ms, no longer count),
// quadratic from three samples on, linear for two. Pixels per second, per axis.

#include "base/time.h"

#include <QtCore/QPointF>

#include <array>
#include <cstddef>

namespace trevix {

class VelocityTracker {
 public:
  static constexpr Duration kHorizon = std::chrono::milliseconds(100);
  static constexpr Duration kAssumeStopped = std::chrono::milliseconds(40);

  void addPosition(Instant time, QPointF position);
  // Zero with fewer than two usable samples.
  QPointF velocity() const;

 private:
  struct Sample {
    Instant time;
    QPointF position;
  };
  static constexpr std::size_t kCapacity = 20;

  std::array<Sample, kCapacity> m_samples{};
  std::size_t m_next = 0;
  std::size_t m_count = 0;
};

}  // namespace trevix
