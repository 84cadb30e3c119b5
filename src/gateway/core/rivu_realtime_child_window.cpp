#include "gateway/core/rivu_realtime_child_window.h"

#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_database.h"
#include "base/async/post.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/core/stream_relay_p.h"

#include <utility>

namespace trevix {

namespace {

// One listener's window over the query.
struct WindowListener : std::enable_shared_from_this<WindowListener> {
  StreamController<RivuRealtimeChildWindowSnapshot> controller{StreamKind::SingleListener};
  std::shared_ptr<RealtimeDatabase> database;
  RealtimeQuery query;
  std::string feed;
  std::string pattern;
  std::weak_ptr<RivuReadTelemetry> telemetry;
  Value children = Value::object();
  std::unique_ptr<ListenerRegistration> childRegistration;
  std::unique_ptr<ListenerRegistration> valueRegistration;
  bool complete = false;
  bool meterClosed = false;
  bool emissionScheduled = false;
  // Whether the children changed since the last snapshot went out.
  bool changed = false;

  WindowListener(std::shared_ptr<RealtimeDatabase> database, RealtimeQuery query, std::string feed,
                 std::string pattern, std::weak_ptr<RivuReadTelemetry> telemetry)
      : database(std::move(database)),
        query(std::move(query)),
        feed(std::move(feed)),
        pattern(std::move(pattern)),
        telemetry(std::move(telemetry)) {}

  void start() {
    if (auto meter = telemetry.lock()) {
      meter->openListener(feed, pattern, RivuReadSource::realtimeDatabase);
    }
    const std::weak_ptr<WindowListener> weak = weak_from_this();
    const auto onError = [weak](const BackendError& error) {
      auto self = weak.lock();
      if (!self || self->controller.isClosed()) return;
      self->controller.addError(
          RivuFailures::atBoundary(std::make_exception_ptr(error), self->feed));
    };
    childRegistration = database->listenChildren(
        query,
        [weak](const RealtimeChildEvent& event) {
          if (auto self = weak.lock()) self->onChild(event);
        },
        onError);
    valueRegistration = database->listenValue(
        query,
        [weak](const RealtimeSnapshot& snapshot) {
          if (auto self = weak.lock()) self->onFirstValue(snapshot);
        },
        onError);
  }

  void recordDelivery(bool first, std::int64_t records) {
    if (auto meter = telemetry.lock()) {
      meter->recordDelivery(feed, first, pattern, records, RivuReadSource::realtimeDatabase);
    }
  }

  void onChild(const RealtimeChildEvent& event) {
    const std::optional<std::string> key = event.snapshot.key();
    if (!key) return;
    if (complete) recordDelivery(false, 1);
    if (event.type == RealtimeChildEventType::Removed) {
      children.erase(*key);
    } else {
      // A move re-sets the same key, which keeps its place.
      children[*key] = toValue(event.snapshot.value());
    }
    changed = true;
    scheduleEmission();
  }

  void onFirstValue(const RealtimeSnapshot& snapshot) {
    if (complete) return;
    const std::vector<RealtimeSnapshot> all = snapshot.children();
    recordDelivery(true, static_cast<std::int64_t>(all.size()));
    children = Value::object();
    for (const RealtimeSnapshot& child : all) {
      if (const auto key = child.key()) children[*key] = toValue(child.value());
    }
    complete = true;
    // Later value events are not listened to; dropped after this event, outside its delivery.
    post([registration = std::shared_ptr<ListenerRegistration>(std::move(valueRegistration))] {
      registration->remove();
    });
    emit();
  }

  // One emission per turn. A microtask would run before the loop's next event; post() runs
  // after the events already queued, so child events queued with this one still
  // land in the same snapshot (never fewer snapshots' worth of changes, only fewer snapshots).
  // An emission still scheduled when the first value emits at once has nothing left to send:
  // the child listener's own first events usually arrive just before that value.
  void scheduleEmission() {
    if (emissionScheduled || controller.isClosed()) return;
    emissionScheduled = true;
    post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->emissionScheduled = false;
      if (self->changed) self->emit();
    });
  }

  void emit() {
    changed = false;
    if (controller.isClosed()) return;
    if (!complete && children.empty()) return;
    controller.add(RivuRealtimeChildWindowSnapshot{children, complete});
  }

  void stop() {
    if (!meterClosed) {
      meterClosed = true;
      if (auto meter = telemetry.lock()) {
        meter->closeListener(feed, pattern, RivuReadSource::realtimeDatabase);
      }
    }
    if (valueRegistration) valueRegistration->remove();
    if (childRegistration) childRegistration->remove();
  }
};

}  // namespace

RivuRealtimeChildWindow::RivuRealtimeChildWindow(std::shared_ptr<RealtimeDatabase> database,
                                                 RealtimeQuery query, std::string feed,
                                                 std::string pathPattern,
                                                 std::shared_ptr<RivuReadTelemetry> telemetry)
    : m_database(std::move(database)),
      m_query(std::move(query)),
      m_feed(std::move(feed)),
      m_pathPattern(std::move(pathPattern)),
      m_telemetry(std::move(telemetry)) {}

Stream<RivuRealtimeChildWindowSnapshot> RivuRealtimeChildWindow::snapshots() const {
  auto listener =
      std::make_shared<WindowListener>(m_database, m_query, m_feed, m_pathPattern, m_telemetry);
  const std::weak_ptr<WindowListener> weak = listener;
  // The hook holds the listener until its consumer cancels.
  listener->controller.setOnListen([listener] { listener->start(); });
  listener->controller.setOnCancel([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->stop();
    self->controller.setOnListen({});
    self->controller.setOnCancel({});
    post([keep = self] {});
  });
  return listener->controller.stream();
}

Stream<Value> RivuRealtimeChildWindow::stream() const {
  internal::StreamRelayHandlers<RivuRealtimeChildWindowSnapshot, Value> handlers;
  handlers.open = [window = *this] { return window.snapshots(); };
  handlers.data = [](const RivuRealtimeChildWindowSnapshot& snapshot,
                     StreamController<Value>& out) {
    if (snapshot.complete) out.add(snapshot.children);
  };
  return internal::relayStream<RivuRealtimeChildWindowSnapshot, Value>(std::move(handlers));
}

}  // namespace trevix
