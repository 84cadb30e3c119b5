/*
 * Recognises two gestures from raw pointer events, a downward swipe and a tap. In both, the down
 * event records a pointer and its start, moves measure against that start, and the release gives
 * the verdict and ends the tracking. Events of a pointer that is not tracked change nothing.
 */
#include "chat/composer/composer_keyboard_swipe.h"

#include "chat/composer/composer_view_values.h"

#include <cmath>

namespace trevix {

void ComposerKeyboardSwipe::observeHold(bool holdFlag) {
  if (holdFlag) m_holdPending = true;
}

bool ComposerKeyboardSwipe::canCollapse(const Conditions& conditions) const {
  return conditions.enabled && !conditions.holdFlag && !m_holdPending && conditions.fieldFocused &&
         !conditions.textSelected && conditions.scrolledToTop;
}

void ComposerKeyboardSwipe::forget() {
  m_pointer.reset();
  m_start.reset();
  m_greatestTravel = 0;
}

void ComposerKeyboardSwipe::pointerDown(int pointer, bool touch, Point position,
                                        const Conditions& conditions) {
  // A new down ends an earlier hold, but canCollapse still refuses while the flag in the
  // conditions is set.
  m_holdPending = false;
  if (!touch) return;
  if (!canCollapse(conditions)) return;
  m_pointer = pointer;
  m_start = position;
  m_greatestTravel = 0;
}

void ComposerKeyboardSwipe::pointerMove(int pointer, Point position, bool textSelected) {
  if (m_pointer != pointer) return;
  if (!m_start || textSelected) {
    forget();
    return;
  }
  const double dx = position.x - m_start->x;
  const double dy = position.y - m_start->y;
  // Only travel that is more downward than sideways counts. Other movement is tolerated as jitter
  // below 8 and ends the swipe from there: dx 6, dy -6 is about 8.5 and forgets it.
  if (dy > std::abs(dx)) {
    m_greatestTravel = std::max(m_greatestTravel, dy);
  } else if (std::hypot(dx, dy) >= ComposerViewValues::kSwipeThreshold) {
    forget();
  }
}

bool ComposerKeyboardSwipe::pointerUp(int pointer, Point position, const Conditions& conditions) {
  if (m_pointer != pointer) return false;
  const double dy = m_start ? position.y - m_start->y : 0;
  // The conditions are checked again because they may have changed since the down. After a
  // greatest travel of 30, a release at dy 18 still collapses, at 17 it does not.
  const bool collapses = m_start && canCollapse(conditions) &&
                         m_greatestTravel >= ComposerViewValues::kSwipeThreshold &&
                         dy >= m_greatestTravel - ComposerViewValues::kSwipeReturnAllowance;
  forget();
  return collapses;
}

void ComposerKeyboardSwipe::pointerCancel(int pointer) {
  if (m_pointer == pointer) forget();
}

void ComposerFieldTap::pointerDown(int pointer, ComposerKeyboardSwipe::Point position) {
  m_pointer = pointer;
  m_start = position;
}

void ComposerFieldTap::pointerMove(int pointer, ComposerKeyboardSwipe::Point position) {
  if (m_pointer != pointer) return;
  // Dropping the pointer here means that moving back to the start cannot make it a tap again.
  if (std::hypot(position.x - m_start.x, position.y - m_start.y) > ComposerViewValues::kTapSlop) {
    m_pointer.reset();
  }
}

bool ComposerFieldTap::pointerUp(int pointer, bool fieldFocused) {
  if (m_pointer != pointer) return false;
  m_pointer.reset();
  return !fieldFocused;
}

void ComposerFieldTap::pointerCancel(int pointer) {
  if (m_pointer == pointer) m_pointer.reset();
}

}  // namespace trevix
