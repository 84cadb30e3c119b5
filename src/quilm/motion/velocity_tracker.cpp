#include "quilm/motion/velocity_tracker.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace trevix {

namespace {

// The slope at t = 0 of the least-squares polynomial (degree 1 or 2) through (t, y); none when
// the times do not determine one.
std::optional<double> fittedSlope(const std::vector<double>& t, const std::vector<double>& y,
                                  int degree) {
  const int n = degree + 1;
  // Normal equations: A c = b with A[i][j] = sum t^(i+j), b[i] = sum y t^i.
  double a[3][4] = {};
  for (std::size_t k = 0; k < t.size(); ++k) {
    double powers[5] = {1.0, t[k], t[k] * t[k], t[k] * t[k] * t[k], t[k] * t[k] * t[k] * t[k]};
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) a[i][j] += powers[i + j];
      a[i][n] += y[k] * powers[i];
    }
  }
  double scale[3] = {};
  for (int i = 0; i < n; ++i) scale[i] = std::abs(a[i][i]);
  // Gauss-Jordan elimination with partial pivoting; a pivot that vanishes next to its column's
  // scale means the times cannot determine this degree.
  for (int column = 0; column < n; ++column) {
    int pivot = column;
    for (int row = column + 1; row < n; ++row) {
      if (std::abs(a[row][column]) > std::abs(a[pivot][column])) pivot = row;
    }
    if (std::abs(a[pivot][column]) <= 1e-9 * scale[column]) return std::nullopt;
    if (pivot != column) {
      for (int j = 0; j <= n; ++j) std::swap(a[pivot][j], a[column][j]);
    }
    for (int row = 0; row < n; ++row) {
      if (row == column) continue;
      const double factor = a[row][column] / a[column][column];
      for (int j = column; j <= n; ++j) a[row][j] -= factor * a[column][j];
    }
  }
  return a[1][n] / a[1][1];
}

}  // namespace

void VelocityTracker::addPosition(Instant time, QPointF position) {
  m_samples[m_next] = Sample{time, position};
  m_next = (m_next + 1) % kCapacity;
  if (m_count < kCapacity) ++m_count;
}

QPointF VelocityTracker::velocity() const {
  if (m_count == 0) return {};
  // Newest first; times in milliseconds before the newest sample (a well-scaled fit).
  std::vector<double> times;
  std::vector<double> xs;
  std::vector<double> ys;
  const Sample& newest = m_samples[(m_next + kCapacity - 1) % kCapacity];
  Instant previous = newest.time;
  for (std::size_t i = 0; i < m_count; ++i) {
    const Sample& sample = m_samples[(m_next + kCapacity - 1 - i) % kCapacity];
    if (newest.time - sample.time > kHorizon || previous - sample.time > kAssumeStopped) break;
    previous = sample.time;
    times.push_back(-std::chrono::duration<double, std::milli>(newest.time - sample.time).count());
    xs.push_back(sample.position.x());
    ys.push_back(sample.position.y());
  }
  if (times.size() < 2) return {};
  for (int degree = times.size() >= 3 ? 2 : 1; degree >= 1; --degree) {
    const auto vx = fittedSlope(times, xs, degree);
    const auto vy = fittedSlope(times, ys, degree);
    if (vx && vy) return {*vx * 1000.0, *vy * 1000.0};
  }
  return {};
}

}  // namespace trevix
