/*
 * Runs queued notices one by one through a small state machine. promote() takes the next from the
 * queue, enterDone() starts its stay, leave() starts its exit, and end() reports the reason and
 * promotes the next. A single timer drives whichever step is under way, and steps of zero length
 * are run directly instead of through the clock. Callbacks may re-enter the messenger or destroy
 * it, which the order of steps in end() and clear() allows for.
 */
#include "quilm/notice/notice_messenger.h"

#include "base/clock.h"

#include <utility>

namespace trevix {

namespace {

Duration stayOf(Duration duration) {
  return duration > Duration::zero() ? duration : kNoticeDuration;
}

}  // namespace

// With animations, a 4 s notice gives 250 + 4000 + 250 = 4500 ms; without them, 4000 ms. A
// duration of zero counts as the default 4 s.
Duration noticeLifetime(Duration duration, bool animationsDisabled) {
  const Duration motion =
      animationsDisabled ? Duration::zero() : kNoticeEnterDuration + kNoticeExitDuration;
  return motion + stayOf(duration);
}

NoticeMessenger::NoticeMessenger(Clock& clock) : m_clock(clock) {}

NoticeMessenger::~NoticeMessenger() {
  *m_alive = false;
}

// Read at the start of each step, so a change of the setting leaves a timer that is already
// running alone.
Duration NoticeMessenger::animation(Duration length) const {
  return m_animationsDisabled ? Duration::zero() : length;
}

NoticeMessenger::NoticeId NoticeMessenger::show(Notice notice) {
  const NoticeId id = m_nextId++;
  m_queue.push_back(Entry{id, std::move(notice)});
  if (!m_current) promote();
  notifyListeners();
  return id;
}

std::optional<NoticeMessenger::Current> NoticeMessenger::current() const {
  if (!m_current) return std::nullopt;
  return Current{m_current->id, &m_current->notice, m_phase};
}

void NoticeMessenger::promote() {
  if (m_current || m_queue.empty()) return;
  m_current = std::move(m_queue.front());
  m_queue.pop_front();
  m_phase = NoticePhase::entering;
  const Duration enter = animation(kNoticeEnterDuration);
  if (enter == Duration::zero()) {
    // Does not notify on this path: show() and end() do so after promote() returns.
    enterDone();
    return;
  }
  m_timer = m_clock.singleShot(enter, [this] {
    enterDone();
    notifyListeners();
  });
}

void NoticeMessenger::enterDone() {
  m_phase = NoticePhase::shown;
  // The notice's time starts once it is fully there.
  m_timer = m_clock.singleShot(stayOf(m_current->notice.duration),
                               [this] { hideCurrent(NoticeClosedReason::timeout); });
}

void NoticeMessenger::hideCurrent(NoticeClosedReason reason) {
  // A notice that is already leaving keeps its first reason and its exit timer.
  if (!m_current || m_phase == NoticePhase::leaving) return;
  leave(reason);
}

void NoticeMessenger::leave(NoticeClosedReason reason) {
  m_phase = NoticePhase::leaving;
  m_leavingFor = reason;
  const Duration exit = animation(kNoticeExitDuration);
  if (exit == Duration::zero()) {
    end(reason);
    return;
  }
  m_timer = m_clock.singleShot(exit, [this] { end(m_leavingFor); });
  notifyListeners();
}

void NoticeMessenger::removeCurrent(NoticeClosedReason reason) {
  // Works during the exit too, cutting it short; the reason given here then replaces the one the
  // notice was leaving for.
  if (m_current) end(reason);
}

void NoticeMessenger::end(NoticeClosedReason reason) {
  m_timer.reset();
  // The notice is moved out and the slot emptied before onClosed runs, so the callback finds no
  // current notice. If it calls show(), the front of the queue is promoted at once, and the
  // promote() below then does nothing.
  Entry ended = std::move(*m_current);
  m_current.reset();
  // m_alive goes with the messenger, so this weak pointer expires if onClosed destroys it; no
  // member may be touched after that.
  const std::weak_ptr<bool> alive = m_alive;
  if (ended.notice.onClosed) ended.notice.onClosed(reason);
  if (alive.expired()) return;
  promote();
  notifyListeners();
}

void NoticeMessenger::pressAction() {
  // Ignoring a leaving notice keeps a second press from running the action again.
  if (!m_current || m_phase == NoticePhase::leaving) return;
  // Leave first, so that a notice the action shows comes after this one.
  std::function<void()> action = m_current->notice.onAction;
  // With no exit animation this ends the notice, calling onClosed before the action. `action` is a
  // copy, so it outlasts the notice.
  leave(NoticeClosedReason::action);
  if (action) action();
}

void NoticeMessenger::swipe() {
  removeCurrent(NoticeClosedReason::swipe);
}

void NoticeMessenger::clear() {
  // Emptying the queue first keeps notices that an onClosed callback shows out of this loop; they
  // wait in the new queue.
  std::deque<Entry> queued = std::exchange(m_queue, {});
  const std::weak_ptr<bool> alive = m_alive;
  for (Entry& entry : queued) {
    if (entry.notice.onClosed) entry.notice.onClosed(NoticeClosedReason::remove);
    if (alive.expired()) return;
  }
  if (m_current && m_phase != NoticePhase::leaving) {
    // leave() notifies by itself, directly or through end(), so only the other branch has to.
    leave(NoticeClosedReason::hide);
  } else {
    notifyListeners();
  }
}

}  // namespace trevix
