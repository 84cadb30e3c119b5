/*
 * Decides from plain values and times which caption a field shows, when a touch counts as a
 * dismissing swipe and when the keyboard is asked for again, leaving views and timers to the
 * caller.
 */
#include "quilm/field/text_field_rules.h"

#include <cmath>

namespace trevix {

QString textFieldCaption(const QString& label, const QString& hint) {
  const QString trimmed = hint.trimmed();
  return trimmed.isEmpty() ? label : trimmed;
}

void KeyboardSwipeTracker::pointerDown(const Down& down) {
  // A second finger replaces the first with tracking off, so neither completes a swipe.
  const bool otherTracked = m_pointer.has_value();
  m_pointer = down.pointer;
  m_downPosition = down.position;
  m_downTime = down.time;
  // After a release at 1000 ms, a press at 1399 is ignored and one at 1400 counts.
  const bool quiet = !m_lastUp || down.time - *m_lastUp >= kQuietAfterRelease;
  m_tracking = !otherTracked && down.touch && down.atTop && !down.hasSelection && quiet;
}

bool KeyboardSwipeTracker::pointerMove(std::int64_t pointer, QPointF position, Instant time,
                                       bool hasSelection) {
  if (!m_tracking || m_pointer != pointer) return false;
  // Exactly 300 ms still passes; once late, the rest of this touch is ignored.
  if (time - m_downTime > kWithin || hasSelection) {
    m_tracking = false;
    return false;
  }
  const double dy = position.y() - m_downPosition.y();
  const double dx = std::abs(position.x() - m_downPosition.x());
  // 32 down with 33 sideways fails but keeps tracking, so 40 down in time still completes.
  if (dy >= kDistance && dy >= dx) {
    m_tracking = false;
    return true;
  }
  return false;
}

void KeyboardSwipeTracker::pointerUp(std::int64_t pointer, Instant time) {
  m_lastUp = time;
  reset(pointer);
}

void KeyboardSwipeTracker::pointerCancel(std::int64_t pointer) {
  reset(pointer);
}

void KeyboardSwipeTracker::reset(std::int64_t pointer) {
  if (m_pointer != pointer) return;
  m_pointer.reset();
  m_downPosition = {};
  m_downTime = {};
  m_tracking = false;
}

void KeyboardRequestSequence::show() {
  if (m_hooks.hasPrimaryFocus()) m_hooks.showKeyboard();
  showOnFrame(0);
}

void KeyboardRequestSequence::showOnFrame(int attempt) {
  if (attempt >= kFrames) return;
  m_hooks.afterNextFrame([this, attempt] {
    // Focus missing at one frame ends the chain; regaining it later does not resume it.
    if (!m_hooks.hasPrimaryFocus()) return;
    m_hooks.showKeyboard();
    showOnFrame(attempt + 1);
  });
}

}  // namespace trevix
