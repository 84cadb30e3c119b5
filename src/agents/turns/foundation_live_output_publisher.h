#pragma once

// Coalesces the live values of one turn into remote writes: at most one send in flight, sends
// starting at least one interval apart, and values offered in between collapsed to the latest.
// The first value of an idle publisher is sent on the next turn of the event loop.
//
// Lifetime: held by std::shared_ptr (create()) by the turn, the run or the Main Chat change it
// publishes for, on their event loop. Its timer holds a weak reference only; a send in flight
// keeps the publisher alive until it ends but is not awaited by dispose(), which drops the
// pending value and cancels the timer. The clock must outlive the publisher.

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace trevix {

template <typename T>
class FoundationLiveOutputPublisher
    : public std::enable_shared_from_this<FoundationLiveOutputPublisher<T>> {
 public:
  using Send = std::function<QCoro::Task<void>(T)>;
  using OnError = std::function<void(std::exception_ptr)>;

  static std::shared_ptr<FoundationLiveOutputPublisher> create(Clock& clock, Send send,
                                                               OnError onError,
                                                               Duration interval) {
    return std::shared_ptr<FoundationLiveOutputPublisher>(new FoundationLiveOutputPublisher(
        clock, std::move(send), std::move(onError), interval));
  }

  // The latest value wins; ignored after dispose().
  void offer(T value) {
    if (m_disposed) return;
    m_pending = std::move(value);
    schedule();
  }

  void dispose() {
    m_disposed = true;
    m_pending.reset();
    m_timer.reset();
  }

  bool isDisposed() const { return m_disposed; }
  bool isSending() const { return m_inFlight; }

 private:
  FoundationLiveOutputPublisher(Clock& clock, Send send, OnError onError, Duration interval)
      : m_clock(clock),
        m_send(std::move(send)),
        m_onError(std::move(onError)),
        m_interval(interval) {}

  void schedule() {
    if (m_disposed || !m_pending || m_inFlight || m_timer) return;
    Duration delay = Duration::zero();
    if (m_lastStart) {
      delay = std::max(Duration::zero(), m_interval - (m_clock.now() - *m_lastStart));
    }
    std::weak_ptr<FoundationLiveOutputPublisher> weak = this->shared_from_this();
    m_timer = m_clock.singleShot(delay, [weak] {
      if (const auto self = weak.lock()) self->fire();
    });
  }

  void fire() {
    m_timer.reset();
    if (m_disposed || !m_pending) return;
    T value = std::move(*m_pending);
    m_pending.reset();
    m_lastStart = m_clock.now();
    m_inFlight = true;
    launch(runSend(this->shared_from_this(), std::move(value)), [](std::exception_ptr) {});
  }

  // On purpose a strong reference: the in-flight mark must be cleared when the send ends.
  static QCoro::Task<void> runSend(std::shared_ptr<FoundationLiveOutputPublisher> self, T value) {
    try {
      co_await self->m_send(std::move(value));
    } catch (...) {
      if (self->m_onError) {
        try {
          self->m_onError(std::current_exception());
        } catch (...) {
          // The error report itself failed: the error goes no further.
        }
      }
    }
    self->m_inFlight = false;
    self->schedule();
  }

  Clock& m_clock;
  Send m_send;
  OnError m_onError;
  Duration m_interval;
  std::optional<T> m_pending;
  std::unique_ptr<Timer> m_timer;
  std::optional<Instant> m_lastStart;
  bool m_inFlight = false;
  bool m_disposed = false;
};

}  // namespace trevix
