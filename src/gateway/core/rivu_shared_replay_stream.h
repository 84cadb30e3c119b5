#pragma once

// One source subscription shared by every listener of a key. The first listener opens the
// source; later listeners get the held last value at once; after the last listener leaves the
// source stays open for the linger (on the injected Clock), and a listener that joins within it
// takes the open source and its value over without a new backend read.
//
// Lifetime: held by std::shared_ptr by the gateway that made it and lives as long as that
// gateway; it has no dispose of its own. Its handlers and timers hold it weakly. Destroying it
// ends the source and closes the streams it handed out. A stream from create() that is never
// listened to stays allocated (its hook holds it), as with every hook-held stream. Everything
// runs on the event loop of its owner.

#include "base/async/post.h"
#include "base/async/stream.h"
#include "base/clock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

template <typename T>
class RivuSharedReplayStream : public std::enable_shared_from_this<RivuSharedReplayStream<T>> {
 public:
  using SourceFactory = std::function<Stream<T>()>;
  static constexpr Duration kDefaultLinger = std::chrono::seconds(30);

  // Opens nothing yet. The clock must outlive the stream. A zero linger releases the source as
  // soon as the last listener leaves.
  RivuSharedReplayStream(Clock& clock, SourceFactory sourceFactory,
                         Duration linger = kDefaultLinger)
      : m_clock(clock), m_sourceFactory(std::move(sourceFactory)), m_linger(linger) {}
  ~RivuSharedReplayStream();
  RivuSharedReplayStream(const RivuSharedReplayStream&) = delete;
  RivuSharedReplayStream& operator=(const RivuSharedReplayStream&) = delete;

  // A new single-listener stream for one consumer: listening joins, cancelling leaves.
  Stream<T> create();

  // Opens the source and subscribes to it; listeners keep their streams and receive its values.
  void startSource();
  // Closes the source and forgets the value; listeners stay joined. Synchronous here: ending a
  // subscription completes at once on our streams.
  void release();

  // No listeners and no source: owners prune such entries from their maps.
  bool isIdle() const { return m_listeners.empty() && !m_subscription; }
  std::size_t listenerCount() const { return m_listeners.size(); }
  bool hasSource() const { return m_subscription.has_value(); }
  bool hasValue() const { return m_last.has_value(); }

 private:
  struct Sink {
    StreamController<T> controller{StreamKind::SingleListener};
  };

  void attach(const std::shared_ptr<Sink>& sink);
  void detach(const std::shared_ptr<Sink>& sink);
  void onValue(const T& value);
  void onError(const std::exception_ptr& error);
  void onDone();
  static void forget(const std::shared_ptr<Sink>& sink);

  Clock& m_clock;
  SourceFactory m_sourceFactory;
  Duration m_linger;
  std::vector<std::shared_ptr<Sink>> m_listeners;
  std::optional<StreamSubscription> m_subscription;
  std::unique_ptr<Timer> m_lingerTimer;
  std::optional<T> m_last;
  std::uint64_t m_generation = 0;
  // The source ended while its subscription was still being made.
  bool m_endedWhileStarting = false;
};

// An owner's map from a key (the account id and the arguments joined by "/") to one shared
// stream. Lives on its owner's loop.
template <typename T>
class RivuSharedReplayStreams {
 public:
  explicit RivuSharedReplayStreams(Clock& clock) : m_clock(clock) {}

  // A listener stream of the key's shared stream, made over `sourceFactory` when the key has
  // none. With `pruneIdle`, idle entries are removed before the key is looked up.
  Stream<T> observe(const std::string& key,
                    typename RivuSharedReplayStream<T>::SourceFactory sourceFactory,
                    Duration linger = RivuSharedReplayStream<T>::kDefaultLinger,
                    bool pruneIdle = false) {
    if (pruneIdle) this->pruneIdle();
    auto& entry = m_streams[key];
    if (!entry) {
      entry =
          std::make_shared<RivuSharedReplayStream<T>>(m_clock, std::move(sourceFactory), linger);
    }
    return entry->create();
  }

  std::shared_ptr<RivuSharedReplayStream<T>> find(const std::string& key) const {
    const auto it = m_streams.find(key);
    return it == m_streams.end() ? nullptr : it->second;
  }

  void pruneIdle() {
    std::erase_if(m_streams, [](const auto& entry) { return entry.second->isIdle(); });
  }

  std::size_t size() const { return m_streams.size(); }

 private:
  Clock& m_clock;
  std::map<std::string, std::shared_ptr<RivuSharedReplayStream<T>>> m_streams;
};

// ---- template definitions ----

template <typename T>
RivuSharedReplayStream<T>::~RivuSharedReplayStream() {
  m_lingerTimer.reset();
  m_subscription.reset();
  const auto listeners = std::move(m_listeners);
  for (const auto& sink : listeners) {
    if (!sink->controller.isClosed()) sink->controller.close();
  }
}

template <typename T>
void RivuSharedReplayStream<T>::forget(const std::shared_ptr<Sink>& sink) {
  // The hooks hold the sink (and so its controller) until it has been listened to and left.
  // Dropped after this event: a controller must not be destroyed inside its own delivery.
  sink->controller.setOnListen({});
  sink->controller.setOnCancel({});
  post([keep = sink] {});
}

template <typename T>
Stream<T> RivuSharedReplayStream<T>::create() {
  auto sink = std::make_shared<Sink>();
  const std::weak_ptr<RivuSharedReplayStream> weakSelf = this->weak_from_this();
  const std::weak_ptr<Sink> weakSink = sink;
  sink->controller.setOnListen([weakSelf, sink] {
    if (auto self = weakSelf.lock()) {
      self->attach(sink);
    } else if (!sink->controller.isClosed()) {
      sink->controller.close();
    }
  });
  sink->controller.setOnCancel([weakSelf, weakSink] {
    auto strongSink = weakSink.lock();
    if (!strongSink) return;
    if (auto self = weakSelf.lock()) self->detach(strongSink);
    forget(strongSink);
  });
  return sink->controller.stream();
}

template <typename T>
void RivuSharedReplayStream<T>::attach(const std::shared_ptr<Sink>& sink) {
  m_lingerTimer.reset();
  if (std::find(m_listeners.begin(), m_listeners.end(), sink) == m_listeners.end()) {
    m_listeners.push_back(sink);
  }
  // Delivered while the consumer is starting to listen, before any newer event.
  if (m_last && !sink->controller.isClosed()) sink->controller.add(*m_last);
  if (!m_subscription) startSource();
}

template <typename T>
void RivuSharedReplayStream<T>::detach(const std::shared_ptr<Sink>& sink) {
  std::erase(m_listeners, sink);
  if (!m_listeners.empty()) return;
  if (m_subscription && m_linger > Duration::zero()) {
    const std::weak_ptr<RivuSharedReplayStream> weakSelf = this->weak_from_this();
    m_lingerTimer = m_clock.singleShot(m_linger, [weakSelf] {
      if (auto self = weakSelf.lock()) self->release();
    });
    return;
  }
  release();
}

template <typename T>
void RivuSharedReplayStream<T>::startSource() {
  const std::uint64_t generation = ++m_generation;
  const std::weak_ptr<RivuSharedReplayStream> weakSelf = this->weak_from_this();
  // Each handler drops events of a source that has been released since.
  const auto current = [weakSelf, generation]() -> std::shared_ptr<RivuSharedReplayStream> {
    auto self = weakSelf.lock();
    return self && self->m_generation == generation ? self : nullptr;
  };
  m_endedWhileStarting = false;
  Stream<T> source = m_sourceFactory();
  StreamSubscription subscription = source.listen(
      [current](const T& value) {
        if (auto self = current()) self->onValue(value);
      },
      [current](std::exception_ptr error) {
        if (auto self = current()) self->onError(error);
      },
      [current] {
        if (auto self = current()) self->onDone();
      });
  // A source that ended (or was released) while it was being subscribed to keeps no subscription.
  if (m_generation != generation || m_endedWhileStarting) return;
  m_subscription.emplace(std::move(subscription));
}

template <typename T>
void RivuSharedReplayStream<T>::onValue(const T& value) {
  m_last.reset();
  m_last.emplace(value);
  const auto listeners = m_listeners;
  for (const auto& sink : listeners) {
    if (!sink->controller.isClosed()) sink->controller.add(value);
  }
}

template <typename T>
void RivuSharedReplayStream<T>::onError(const std::exception_ptr& error) {
  m_last.reset();
  if (m_listeners.empty()) {
    release();
    return;
  }
  const auto listeners = m_listeners;
  for (const auto& sink : listeners) {
    if (!sink->controller.isClosed()) sink->controller.addError(error);
  }
}

template <typename T>
void RivuSharedReplayStream<T>::onDone() {
  m_endedWhileStarting = true;
  // Moved out first: ending the subscription from inside its own done event is harmless, but
  // the listeners that leave below must already see no source.
  std::optional<StreamSubscription> ended = std::move(m_subscription);
  m_subscription.reset();
  m_last.reset();
  const auto listeners = m_listeners;
  for (const auto& sink : listeners) {
    if (!sink->controller.isClosed()) sink->controller.close();
  }
}

template <typename T>
void RivuSharedReplayStream<T>::release() {
  m_lingerTimer.reset();
  ++m_generation;
  std::optional<StreamSubscription> taken = std::move(m_subscription);
  m_subscription.reset();
  m_last.reset();
  if (taken) taken->cancel();
}

}  // namespace trevix
