#pragma once

// The messenger of transient notices of one application frame: notices are shown one at a time,
// in the order they were asked for. A notice enters, stays its duration on the Clock, then
// leaves; it can be left early by its action, by a swipe, or by the owner (hide: with its exit;
// remove: at once). Every notice ends once, with the reason it ended, also when the messenger is
// cleared; notices still there when the messenger goes are dropped without a call.
//
// Lifetime: owned by its frame, on the frame's loop; its timers end with it. A notice's callbacks
// are called on that loop and may show further notices.

#include "base/async/listenable.h"
#include "base/time.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class Timer;

enum class NoticeClosedReason { action, swipe, hide, remove, timeout };

enum class NoticePhase { entering, shown, leaving };

inline constexpr Duration kNoticeDuration = std::chrono::seconds(4);
inline constexpr Duration kNoticeEnterDuration = std::chrono::milliseconds(250);
inline constexpr Duration kNoticeExitDuration = std::chrono::milliseconds(250);

struct Notice {
  std::string text{};
  // The label of the notice's one action; empty: none.
  std::string actionLabel{};
  // How long it stays once it has entered; zero or less: the default.
  Duration duration = kNoticeDuration;
  std::function<void()> onAction{};
  std::function<void(NoticeClosedReason)> onClosed{};
};

// How long a notice stays, its entry and exit included, when nothing ends it early.
Duration noticeLifetime(Duration duration, bool animationsDisabled);

class NoticeMessenger : public Listenable {
 public:
  using NoticeId = std::uint64_t;

  explicit NoticeMessenger(Clock& clock);
  ~NoticeMessenger() override;

  // Without animations a notice enters and leaves at once.
  void setAnimationsDisabled(bool disabled) { m_animationsDisabled = disabled; }

  // Queues the notice; it shows when those before it have ended.
  NoticeId show(Notice notice);

  struct Current {
    NoticeId id = 0;
    const Notice* notice = nullptr;
    NoticePhase phase = NoticePhase::entering;
  };
  // The notice on screen, if any.
  std::optional<Current> current() const;
  std::size_t queuedCount() const { return m_queue.size(); }

  // Lets the current notice leave with its exit (the reason "hide" unless given).
  void hideCurrent(NoticeClosedReason reason = NoticeClosedReason::hide);
  // Ends the current notice at once, without its exit.
  void removeCurrent(NoticeClosedReason reason = NoticeClosedReason::remove);
  // Runs the current notice's action, then lets it leave.
  void pressAction();
  // The user swiped the current notice away: it ends at once.
  void swipe();
  // Ends every queued notice and lets the current one leave.
  void clear();

 private:
  struct Entry {
    NoticeId id;
    Notice notice;
  };

  void promote();
  void enterDone();
  void leave(NoticeClosedReason reason);
  void end(NoticeClosedReason reason);
  Duration animation(Duration length) const;

  Clock& m_clock;
  std::deque<Entry> m_queue;
  std::optional<Entry> m_current;
  NoticePhase m_phase = NoticePhase::entering;
  NoticeClosedReason m_leavingFor = NoticeClosedReason::hide;
  std::unique_ptr<Timer> m_timer;
  NoticeId m_nextId = 1;
  bool m_animationsDisabled = false;
  // Shared with callbacks in flight, so that they notice the messenger going.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace trevix
