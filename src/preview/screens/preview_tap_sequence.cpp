/*
 * Judges pointer events as taps and counts them. pointerUp checks the press that pointerDown
 * stored, then compares the tap with the previous one; the third in a row returns true and clears
 * the series.
 */
#include "preview/screens/preview_tap_sequence.h"

#include <cmath>

namespace trevix {

namespace {
double distanceBetween(PreviewTapSequence::Point a, PreviewTapSequence::Point b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}
}  // namespace

void PreviewTapSequence::pointerDown(std::int64_t pointer, Point position, Instant time) {
  // A second finger neither starts nor spoils the series.
  if (m_tracked) return;
  m_tracked = Press{pointer, position, time};
}

void PreviewTapSequence::pointerCancel(std::int64_t pointer) {
  if (!m_tracked || m_tracked->pointer != pointer) return;
  m_tracked.reset();
  reset();
}

bool PreviewTapSequence::pointerUp(std::int64_t pointer, Point position, Instant time) {
  if (!m_tracked || m_tracked->pointer != pointer) return false;
  const Press press = *m_tracked;
  m_tracked.reset();
  if (time - press.time > kMaximumPress ||
      distanceBetween(position, press.position) > kMaximumMovement) {
    reset();
    return false;
  }
  // The spread is measured from the previous tap, not the first: taps at x 0, 40 and 80 are each
  // within 48 of the last and reach three.
  const bool startsSeries = !m_lastTap || time - m_lastTap->time > kMaximumGap ||
                            distanceBetween(position, m_lastTap->position) > kMaximumSpread;
  m_count = startsSeries ? 1 : m_count + 1;
  m_lastTap = Tap{position, time};
  if (m_count >= kExitTaps) {
    reset();
    return true;
  }
  return false;
}

void PreviewTapSequence::reset() {
  m_count = 0;
  m_lastTap.reset();
}

}  // namespace trevix
