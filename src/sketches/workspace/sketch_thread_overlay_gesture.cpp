/*
 * Turns the pointer events of one finger into a dismissal value and an outcome for the view to act
 * on. A press starts tracking and settles whether this pull may dismiss, moves advance the value,
 * and the release or a cancel ends tracking. Screen height and scroll position must be set before
 * the press they apply to. A dismissal is final: later presses are ignored.
 */
#include "sketches/workspace/sketch_thread_overlay_gesture.h"

#include <algorithm>
#include <cmath>

namespace trevix {

double SketchThreadOverlayGesture::dismissDistance(double screenHeight) {
  // Height 700 gives 126; 400 gives 72, raised to 80; 1000 gives 180, cut to 160. The lower bound
  // also keeps pointerMove from dividing by zero while the height is still 0.
  return std::clamp(screenHeight * kDismissFraction, kMinimumDismissDistance,
                    kMaximumDismissDistance);
}

double SketchThreadOverlayGesture::pullDistance(QPointF position) const {
  // The slop is not part of the pull: 30 down counts as 22, and anything upwards as 0.
  return std::max(0.0, position.y() - m_start.y() - kSlop);
}

SketchThreadOverlayGesture::Outcome SketchThreadOverlayGesture::restore() {
  return m_dismissed ? Outcome::none : Outcome::restore;
}

SketchThreadOverlayGesture::Outcome SketchThreadOverlayGesture::dismiss() {
  if (m_dismissed) return Outcome::none;
  m_dismissed = true;
  return Outcome::dismiss;
}

SketchThreadOverlayGesture::Outcome SketchThreadOverlayGesture::pointerDown(int pointer,
                                                                            Instant time,
                                                                            QPointF position) {
  if (m_dismissed) return Outcome::none;
  if (m_pointer) {
    // A second finger cancels the pull.
    clearPointer();
    return restore();
  }
  m_pointer = pointer;
  m_start = position;
  m_moved = false;
  m_maxDrag = 0;
  m_lastDrag = 0;
  m_velocity = VelocityTracker();
  m_velocity.addPosition(time, position);
  // The scroll position is read only at the press, so a thread that reaches its top during the
  // drag does not begin a pull. Without metrics the thread counts as being at its top.
  m_canDismiss = m_dismissible && (!m_scroll || m_scroll->atVisualTop());
  return Outcome::stop;
}

SketchThreadOverlayGesture::Outcome SketchThreadOverlayGesture::pointerMove(int pointer,
                                                                            Instant time,
                                                                            QPointF position) {
  if (m_pointer != pointer) return Outcome::none;
  m_velocity.addPosition(time, position);
  const double dx = std::abs(position.x() - m_start.x());
  const double dy = std::abs(position.y() - m_start.y());
  if (std::hypot(dx, dy) > kSlop) m_moved = true;
  if (!m_canDismiss) return Outcome::none;
  // This holds for the rest of the gesture: turning back to vertical does not resume the pull.
  if (!m_dismissible || (m_moved && dx > dy)) {
    m_canDismiss = false;
    return restore();
  }
  const double pull = pullDistance(position);
  m_maxDrag = std::max(m_maxDrag, pull);
  // Adds only the change since the last move, so a finger that catches the overlay halfway through
  // an animation carries on from there. At a distance of 126, a pull growing from 0 to 63 adds
  // 0.5.
  m_value = std::clamp(m_value + (pull - m_lastDrag) / dismissDistance(m_screenHeight), 0.0, 1.0);
  m_lastDrag = pull;
  return Outcome::none;
}

SketchThreadOverlayGesture::Outcome SketchThreadOverlayGesture::pointerUp(int pointer,
                                                                          Instant time,
                                                                          QPointF position,
                                                                          bool inTapRegion) {
  if (m_pointer != pointer) return Outcome::none;
  m_velocity.addPosition(time, position);
  const double pull = pullDistance(position);
  const double velocity = m_velocity.velocity().y();
  const bool tap = !m_moved && std::hypot(position.x() - m_start.x(),
                                          position.y() - m_start.y()) <= kSlop;
  // With a distance of 126 and a furthest pull of 140, a release at 130 dismisses, since it came
  // back only 10; one at 127 came back 13 and restores.
  const bool pulledAway =
      m_canDismiss && m_maxDrag - pull < kComeBack &&
      (pull >= dismissDistance(m_screenHeight) || (pull >= kFlickDistance && velocity >= kFlickVelocity));
  clearPointer();
  // A tap on the thread outside the composer dismisses it too.
  if (pulledAway || (tap && !inTapRegion)) return dismiss();
  return restore();
}

SketchThreadOverlayGesture::Outcome SketchThreadOverlayGesture::pointerCancel(int pointer) {
  if (m_pointer != pointer) return Outcome::none;
  clearPointer();
  return restore();
}

}  // namespace trevix
