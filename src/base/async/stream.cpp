/*
 * Delivers values, errors and an end signal to listeners through one queue. add(), addError() and
 * close() queue an event, and drain() hands it to the listeners before the call returns, unless an
 * outer delivery is running or a single-listener stream still waits for its listener. listen()
 * registers a listener, replays the last value if one is kept, then drains what has waited. A
 * subscription holds its core weakly and shares the listener's active flag with it. The core must
 * be held by std::shared_ptr, since listen() and drain() call shared_from_this().
 */
#include "base/async/stream.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/error.h"

#include <algorithm>

namespace trevix {

StreamSubscription::StreamSubscription(std::weak_ptr<internal::StreamCore> core,
                                       std::shared_ptr<internal::StreamListener> listener)
    : m_core(std::move(core)), m_listener(std::move(listener)) {}

StreamSubscription::~StreamSubscription() {
  cancel();
}

StreamSubscription::StreamSubscription(StreamSubscription&& other) noexcept
    : m_core(std::move(other.m_core)), m_listener(std::move(other.m_listener)) {}

StreamSubscription& StreamSubscription::operator=(StreamSubscription&& other) noexcept {
  if (this != &other) {
    cancel();
    m_core = std::move(other.m_core);
    m_listener = std::move(other.m_listener);
  }
  return *this;
}

void StreamSubscription::cancel() {
  // Both members are emptied before anything is called, because remove() may run the cancel hook,
  // and a nested cancel() must find nothing left to do. Clearing active first makes a running
  // round, which holds its own copy of the listener, skip it.
  auto listener = std::move(m_listener);
  auto core = m_core.lock();
  m_core.reset();
  if (!listener) return;
  listener->active = false;
  if (core) core->remove(listener);
}

bool StreamSubscription::isActive() const {
  return m_listener && m_listener->active;
}

namespace internal {

void reportUnhandledStreamError(const std::exception_ptr& error) {
  logBackgroundFailure("handle an error on a stream", error);
}

std::exception_ptr noElementError() {
  return std::make_exception_ptr(
      Error("no_element", "The stream ended before it produced a matching value."));
}

std::unique_ptr<Timer> armStreamTimeout(Clock& clock, Duration timeout,
                                        std::function<void(std::exception_ptr)> fail) {
  return clock.singleShot(timeout, [fail = std::move(fail), timeout] {
    fail(std::make_exception_ptr(TimedOut(timeout)));
  });
}

StreamCore::StreamCore(StreamKind kind) : m_kind(kind) {}

StreamCore::~StreamCore() = default;

StreamSubscription StreamCore::listen(std::shared_ptr<StreamListener> listener) {
  if (m_kind == StreamKind::SingleListener && m_listenedOnce) {
    throw Error("stream_already_listened", "This stream can only be listened to once.");
  }
  m_listenedOnce = true;
  const auto self = shared_from_this();
  if (m_doneDelivered) {
    // A broadcast stream that has ended: the last value, if replayed, then done.
    listener->active = false;
    try {
      if (m_last) listener->onData(m_last.get());
      listener->onDone();
    } catch (...) {
      logBackgroundFailure("deliver to a stream listener", std::current_exception());
    }
    return {};
  }
  m_listeners.push_back(listener);
  StreamSubscription subscription(self, listener);
  if (m_last) {
    try {
      listener->onData(m_last.get());
    } catch (...) {
      logBackgroundFailure("deliver to a stream listener", std::current_exception());
    }
  }
  // Runs when this listener is the only one, so a broadcast stream that lost all its listeners
  // runs the hook again for the next one.
  if (m_listeners.size() == 1 && listener->active) runHook(m_onListen);
  drain();
  return subscription;
}

void StreamCore::remove(const std::shared_ptr<StreamListener>& listener) {
  const auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
  if (it == m_listeners.end()) return;
  m_listeners.erase(it);
  if (m_listeners.empty()) lostListeners();
}

void StreamCore::add(StreamValue value) {
  if (m_closed) throw Error("stream_closed", "Nothing can be added to a closed stream.");
  enqueue(Event{Event::Type::Data, std::move(value), nullptr});
}

void StreamCore::addError(std::exception_ptr error) {
  if (m_closed) throw Error("stream_closed", "Nothing can be added to a closed stream.");
  enqueue(Event{Event::Type::Error, nullptr, std::move(error)});
}

void StreamCore::close() {
  if (m_closed) return;
  m_closed = true;
  enqueue(Event{Event::Type::Done, nullptr, nullptr});
}

bool StreamCore::hasListener() const {
  return !m_listeners.empty();
}

void StreamCore::enqueue(Event event) {
  // A single-listener stream whose listener has left has nobody to keep events for.
  if (m_kind == StreamKind::SingleListener && m_listenedOnce && m_listeners.empty() &&
      event.type != Event::Type::Done) {
    return;
  }
  m_queue.push_back(std::move(event));
  drain();
}

void StreamCore::drain() {
  if (m_delivering) return;  // the outer delivery picks up what was queued meanwhile
  // A callback may release the last outside reference to the core; this one keeps the members
  // valid until the loop ends.
  const auto self = shared_from_this();
  m_delivering = true;
  while (!m_queue.empty()) {
    // Early events wait here for the one listener: after add(1), add(2) and close(), three events
    // are queued, and listen() delivers 1, 2 and done in that order. The other kinds go on and pop
    // events even with nobody listening.
    if (m_kind == StreamKind::SingleListener && !m_listenedOnce) break;
    const Event event = std::move(m_queue.front());
    m_queue.pop_front();
    // Stored before the round, so a listener that joins during it gets this value from listen(),
    // and only once, since the copied round does not contain it.
    if (event.type == Event::Type::Data && m_kind == StreamKind::ReplayLast) m_last = event.value;
    const auto round = m_listeners;
    for (const auto& listener : round) {
      if (!listener->active) continue;
      try {
        switch (event.type) {
          case Event::Type::Data:
            listener->onData(event.value.get());
            break;
          case Event::Type::Error:
            listener->onError(event.error);
            break;
          case Event::Type::Done:
            listener->active = false;
            listener->onDone();
            break;
        }
      } catch (...) {
        logBackgroundFailure("deliver to a stream listener", std::current_exception());
      }
    }
    if (event.type == Event::Type::Done) {
      m_doneDelivered = true;
      m_queue.clear();
      // If the last listener cancelled during the round, remove() has already run the cancel hook,
      // and this is false, so the hook does not run twice. Otherwise the list is cleared here and
      // a later cancel() finds nothing to remove.
      const bool hadListeners = !m_listeners.empty();
      for (const auto& listener : m_listeners) listener->active = false;
      m_listeners.clear();
      if (hadListeners) lostListeners();
    }
  }
  m_delivering = false;
}

void StreamCore::lostListeners() {
  runHook(m_onCancel);
}

void StreamCore::runHook(const std::function<void()>& hook) {
  if (!hook) return;
  const auto copy = hook;  // the hook may replace itself
  try {
    copy();
  } catch (...) {
    logBackgroundFailure("run a stream hook", std::current_exception());
  }
}

}  // namespace internal

}  // namespace trevix
