#pragma once

// Stream<T> is the listening side of a StreamController<T>: a sequence of values and errors,
// ended by "done" when the controller closes. An error does not end a stream.
//
// Kinds: a single-listener stream accepts one listen() ever (a second one throws) and keeps
// what is added before it is listened to, delivering it on listen; a broadcast stream accepts
// any number of listeners and drops what is added while nobody listens; a replaying stream is a
// broadcast stream that hands its last value to each new listener as it subscribes.
//
// Delivery is synchronous, on the loop of the code that adds: add() calls each listener in
// subscription order before it returns. An event added from inside a listener is queued and
// delivered after the current one, so every listener sees the same order. A listener cancelled
// (or whose subscription is destroyed) during delivery is not called again, even for the event
// being delivered. A listener that throws is logged; an error with no onError is logged.
//
// Lifetime: the controller owns the stream's state together with the Stream copies and the
// subscriptions; destroying the controller closes the stream (listeners get onDone), so that
// nothing waits for a stream that can no longer produce. onListen runs when the stream gets its
// first listener (for broadcast: whenever the count goes from zero to one), onCancel when it
// loses its last one, by cancellation or after done.

#include "base/async/cancellation.h"
#include "base/async/future.h"
#include "base/clock.h"

#include <qcoro/qcorotask.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace trevix {

enum class StreamKind { SingleListener, Broadcast, ReplayLast };

namespace internal {

class StreamCore;

// A value is carried type-erased so that the delivery machinery lives in one .cpp.
using StreamValue = std::shared_ptr<const void>;

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual void onData(const void* value) = 0;
  virtual void onError(const std::exception_ptr& error) = 0;
  virtual void onDone() = 0;
  bool active = true;
};

}  // namespace internal

// Ends its listener's subscription when cancelled or destroyed. Move-only.
class StreamSubscription {
 public:
  StreamSubscription() = default;
  ~StreamSubscription();
  StreamSubscription(StreamSubscription&& other) noexcept;
  StreamSubscription& operator=(StreamSubscription&& other) noexcept;
  StreamSubscription(const StreamSubscription&) = delete;
  StreamSubscription& operator=(const StreamSubscription&) = delete;

  void cancel();
  // False once cancelled or after the stream's done event.
  bool isActive() const;

 private:
  friend class internal::StreamCore;
  StreamSubscription(std::weak_ptr<internal::StreamCore> core,
                     std::shared_ptr<internal::StreamListener> listener);

  std::weak_ptr<internal::StreamCore> m_core;
  std::shared_ptr<internal::StreamListener> m_listener;
};

namespace internal {

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  explicit StreamCore(StreamKind kind);
  ~StreamCore();

  StreamSubscription listen(std::shared_ptr<StreamListener> listener);
  void remove(const std::shared_ptr<StreamListener>& listener);

  void add(StreamValue value);
  void addError(std::exception_ptr error);
  void close();

  bool isClosed() const { return m_closed; }
  bool hasListener() const;
  void setOnListen(std::function<void()> hook) { m_onListen = std::move(hook); }
  void setOnCancel(std::function<void()> hook) { m_onCancel = std::move(hook); }

  struct Event {
    enum class Type { Data, Error, Done } type;
    StreamValue value;
    std::exception_ptr error;
  };

 private:
  void enqueue(Event event);
  void drain();
  void lostListeners();
  void runHook(const std::function<void()>& hook);

  StreamKind m_kind;
  std::vector<std::shared_ptr<StreamListener>> m_listeners;
  std::deque<Event> m_queue;  // waiting for delivery (single: also for the first listener)
  StreamValue m_last;         // ReplayLast only
  bool m_listenedOnce = false;
  bool m_closed = false;  // no more add()
  bool m_doneDelivered = false;
  bool m_delivering = false;
  std::function<void()> m_onListen;
  std::function<void()> m_onCancel;
};

template <typename T>
class TypedStreamListener final : public StreamListener {
 public:
  TypedStreamListener(std::function<void(const T&)> data,
                      std::function<void(std::exception_ptr)> error, std::function<void()> done)
      : m_data(std::move(data)), m_error(std::move(error)), m_done(std::move(done)) {}

  void onData(const void* value) override {
    if (m_data) m_data(*static_cast<const T*>(value));
  }
  void onError(const std::exception_ptr& error) override;
  void onDone() override {
    if (m_done) m_done();
  }

 private:
  std::function<void(const T&)> m_data;
  std::function<void(std::exception_ptr)> m_error;
  std::function<void()> m_done;
};

// Logs an error that reached a listener without onError.
void reportUnhandledStreamError(const std::exception_ptr& error);

template <typename T>
void TypedStreamListener<T>::onError(const std::exception_ptr& error) {
  if (m_error) {
    m_error(error);
  } else {
    reportUnhandledStreamError(error);
  }
}

std::exception_ptr noElementError();

}  // namespace internal

template <typename T>
class Stream {
 public:
  using DataHandler = std::function<void(const T&)>;
  using ErrorHandler = std::function<void(std::exception_ptr)>;
  using DoneHandler = std::function<void()>;

  // Throws Error "stream_already_listened" on a second listen to a single-listener stream.
  [[nodiscard]] StreamSubscription listen(DataHandler onData, ErrorHandler onError = {},
                                          DoneHandler onDone = {}) const {
    return m_core->listen(std::make_shared<internal::TypedStreamListener<T>>(
        std::move(onData), std::move(onError), std::move(onDone)));
  }

  // The first value. An error event fails it; a stream that ends first fails with
  // Error "no_element". It listens, so it uses up a single-listener stream.
  QCoro::Task<T> first() const {
    return firstMatching([](const T&) { return true; }, nullptr, {});
  }
  // The first value that satisfies `predicate` (which must not throw).
  QCoro::Task<T> firstWhere(std::function<bool(const T&)> predicate) const {
    return firstMatching(std::move(predicate), nullptr, {});
  }
  // As firstWhere, failing with TimedOut once `timeout` passes on `clock`.
  QCoro::Task<T> firstWhere(std::function<bool(const T&)> predicate, Clock& clock,
                            Duration timeout) const {
    return firstMatching(std::move(predicate), &clock, timeout);
  }
  // As firstWhere, failing with `cancelled` once `cancellation` is cancelled; the subscription ends
  // then too, so a wait that nothing answers keeps nothing alive.
  QCoro::Task<T> firstWhere(std::function<bool(const T&)> predicate, CancellationToken cancellation,
                            std::exception_ptr cancelled) const {
    return firstMatching(std::move(predicate), nullptr, {}, std::move(cancellation),
                         std::move(cancelled));
  }

 private:
  template <typename>
  friend class StreamController;
  explicit Stream(std::shared_ptr<internal::StreamCore> core) : m_core(std::move(core)) {}

  QCoro::Task<T> firstMatching(std::function<bool(const T&)> predicate, Clock* clock,
                               Duration timeout, CancellationToken cancellation = {},
                               std::exception_ptr cancelled = nullptr) const;

  std::shared_ptr<internal::StreamCore> m_core;
};

namespace internal {
std::unique_ptr<Timer> armStreamTimeout(Clock& clock, Duration timeout,
                                        std::function<void(std::exception_ptr)> fail);

template <typename T>
QCoro::Task<T> awaitFirst(Stream<T> stream, std::function<bool(const T&)> predicate, Clock* clock,
                          Duration timeout, CancellationToken cancellation,
                          std::exception_ptr cancelled) {
  Completer<T> outcome;
  std::unique_ptr<Timer> timer;
  if (clock) {
    timer = armStreamTimeout(*clock, timeout,
                             [outcome](std::exception_ptr e) { outcome.tryCompleteError(e); });
  }
  // Ends when this frame ends, including from inside the delivery that completed it.
  StreamSubscription subscription = stream.listen(
      [outcome, predicate](const T& value) {
        if (predicate(value)) outcome.tryComplete(value);
      },
      [outcome](std::exception_ptr e) { outcome.tryCompleteError(e); },
      [outcome] { outcome.tryCompleteError(noElementError()); });
  CancellationRegistration stop;
  if (cancelled) {
    stop = cancellation.onCancel([outcome, cancelled] { outcome.tryCompleteError(cancelled); });
  }
  co_return co_await outcome.future();
}
}  // namespace internal

template <typename T>
QCoro::Task<T> Stream<T>::firstMatching(std::function<bool(const T&)> predicate, Clock* clock,
                                        Duration timeout, CancellationToken cancellation,
                                        std::exception_ptr cancelled) const {
  return internal::awaitFirst<T>(*this, std::move(predicate), clock, timeout,
                                 std::move(cancellation), std::move(cancelled));
}

template <typename T>
class StreamController {
 public:
  explicit StreamController(StreamKind kind = StreamKind::SingleListener)
      : m_core(std::make_shared<internal::StreamCore>(kind)) {}
  ~StreamController() {
    if (m_core) m_core->close();
  }
  StreamController(StreamController&&) noexcept = default;
  StreamController& operator=(StreamController&& other) noexcept {
    if (this != &other) {
      if (m_core) m_core->close();
      m_core = std::move(other.m_core);
    }
    return *this;
  }
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;

  Stream<T> stream() const { return Stream<T>(m_core); }

  // add() and addError() after close() throw Error "stream_closed".
  void add(T value) { m_core->add(std::make_shared<const T>(std::move(value))); }
  void addError(std::exception_ptr error) { m_core->addError(std::move(error)); }
  // Idempotent.
  void close() { m_core->close(); }

  bool isClosed() const { return m_core->isClosed(); }
  bool hasListener() const { return m_core->hasListener(); }
  void setOnListen(std::function<void()> hook) { m_core->setOnListen(std::move(hook)); }
  void setOnCancel(std::function<void()> hook) { m_core->setOnCancel(std::move(hook)); }

 private:
  std::shared_ptr<internal::StreamCore> m_core;
};

}  // namespace trevix
