/*
 * Reads, writes and watches a realtime tree through a transport, over at most one current
 * connection. m_connection is 0 while there is none; calls then wait on m_gate, which
 * onConnected() opens, and each takes a fresh copy of the connection and session before it goes
 * out. Listeners get their watches when a connection exists, and each view that arrives passes
 * through deliver(), which drops repeats or turns the difference into child events. Counters mark
 * connection attempts and user changes, so that late answers and writes of an earlier user are
 * recognised.
 */
#include "backend/embedded/client/embedded_realtime_database.h"

#include "backend/api/backend_error.h"
#include "backend/api/realtime_value.h"
#include "backend/embedded/shared/realtime_transport.h"
#include "base/async/launch.h"
#include "base/async/post.h"

#include <QtCore/QObject>

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

BackendError realtimeClosedError() {
  return backendError(backend_code::kCancelled, "The realtime database was closed.");
}

void checkWritable(const RealtimeReference& reference) {
  if (reference.isConnectionState()) {
    throw backendError(backend_code::kInvalidArgument,
                       "The connection state belongs to the client and cannot be written.");
  }
}

// Returns null when the stored value is not a map or lacks the key. The pointer points into
// `stored` and is valid only as long as that value is.
const BackendValue* childOf(const BackendValue& stored, const std::string& key) {
  if (stored.kind() != BackendValue::Kind::Map) return nullptr;
  const auto it = stored.asMap().find(key);
  return it == stored.asMap().end() ? nullptr : &it->second;
}

// The child events that turn `before` into `after`: removals, additions, moves (the fewest
// children whose relative order changed), then changes.
std::vector<RealtimeChildEvent> childEvents(const RealtimeReference& reference,
                                            const RealtimeView& before, const RealtimeView& after) {
  // Both views must be consistent: each key in an order has to be a child of the stored value
  // beside it, as the lookups below are dereferenced without a check.
  std::vector<RealtimeChildEvent> events;
  // The key just before a child in the new order, or nothing for the first child. Listeners place
  // the child by it.
  const auto previousOf = [&after](std::size_t index) -> std::optional<std::string> {
    if (index == 0) return std::nullopt;
    return after.order[index - 1];
  };
  // A removed child is reported with its last known value, since the new view no longer has one.
  for (const auto& key : before.order) {
    if (!childOf(after.stored, key)) {
      events.push_back(RealtimeChildEvent{
          RealtimeChildEventType::Removed,
          RealtimeSnapshot(reference.child(key), *childOf(before.stored, key)), std::nullopt});
    }
  }
  std::map<std::string, std::size_t> oldPosition;
  for (std::size_t i = 0; i < before.order.size(); ++i) oldPosition[before.order[i]] = i;
  // Kept children in their new order, with their old positions.
  std::vector<std::size_t> keptIndex;  // index into after.order
  std::vector<std::size_t> keptOld;
  for (std::size_t i = 0; i < after.order.size(); ++i) {
    const auto& key = after.order[i];
    const auto it = oldPosition.find(key);
    if (it == oldPosition.end()) {
      events.push_back(RealtimeChildEvent{
          RealtimeChildEventType::Added,
          RealtimeSnapshot(reference.child(key), *childOf(after.stored, key)), previousOf(i)});
    } else {
      keptIndex.push_back(i);
      keptOld.push_back(it->second);
    }
  }
  // The longest run of kept children whose old positions increase stays; the others moved.
  const std::size_t n = keptOld.size();
  // length[i] is the longest increasing run ending at i, link[i] the element before it, with n for
  // none. Moving d to the front of a, b, c, d gives old positions 3, 0, 1, 2 and lengths 1, 1, 2,
  // 3, so a, b and c stay and only d is reported as moved. The time grows with the square of the
  // number of kept children.
  std::vector<std::size_t> length(n, 1);
  std::vector<std::size_t> link(n, n);
  std::size_t best = n;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (keptOld[j] < keptOld[i] && length[j] + 1 > length[i]) {
        length[i] = length[j] + 1;
        link[i] = j;
      }
    }
    // On a tie the earlier run wins: when a, b becomes b, a, b stays and a is reported as moved
    // behind b.
    if (best == n || length[i] > length[best]) best = i;
  }
  std::vector<bool> stays(n, false);
  // Follows the links back from the end of the best run. With no kept children, best is still n
  // and the loop does not start.
  for (std::size_t i = best; i < n; i = link[i]) stays[i] = true;
  for (std::size_t k = 0; k < n; ++k) {
    if (stays[k]) continue;
    const auto& key = after.order[keptIndex[k]];
    events.push_back(
        RealtimeChildEvent{RealtimeChildEventType::Moved,
                           RealtimeSnapshot(reference.child(key), *childOf(after.stored, key)),
                           previousOf(keptIndex[k])});
  }
  for (std::size_t k = 0; k < n; ++k) {
    const auto& key = after.order[keptIndex[k]];
    const BackendValue& now = *childOf(after.stored, key);
    // This is independent of moving: a child with both a new place and a new value gets a Moved
    // event and then a Changed event.
    if (now == *childOf(before.stored, key)) continue;
    events.push_back(RealtimeChildEvent{RealtimeChildEventType::Changed,
                                        RealtimeSnapshot(reference.child(key), now),
                                        previousOf(keptIndex[k])});
  }
  return events;
}

// Ties a listener to the lifetime of this object. The weak pointer lets it outlive the database,
// and the reset in remove() makes a second call, including the one from the destructor, do
// nothing.
class RealtimeRegistration final : public ListenerRegistration {
 public:
  RealtimeRegistration(std::weak_ptr<EmbeddedRealtimeDatabase> database, std::int64_t id)
      : m_database(std::move(database)), m_id(id) {}
  ~RealtimeRegistration() override { remove(); }
  void remove() override {
    if (auto database = m_database.lock()) database->removeListener(m_id);
    m_database.reset();
  }

 private:
  std::weak_ptr<EmbeddedRealtimeDatabase> m_database;
  std::int64_t m_id;
};

}  // namespace

// State of one registration, found by its id. The last view is kept when a watch is stopped and
// started again, so a value listener is not called for a view it already has, and a child listener
// gets only the differences.
struct EmbeddedRealtimeDatabase::Listener {
  RealtimeQuery query;
  RealtimeValueHandler onValue;  // a value listener, or
  RealtimeChildHandler onChild;  // a child listener
  ListenErrorHandler onError;
  std::optional<RealtimeView> view;  // the last one delivered
  // Zero while no watch is running, which is what startWatch() and stopWatch() go by.
  std::int64_t watchId = 0;
  // Set once and not cleared again: a failed listener gets no new watch and no more views.
  bool failed = false;
};

std::shared_ptr<EmbeddedRealtimeDatabase> EmbeddedRealtimeDatabase::create(
    std::shared_ptr<RealtimeTransport> transport) {
  std::shared_ptr<EmbeddedRealtimeDatabase> database(
      new EmbeddedRealtimeDatabase(std::move(transport)));
  // Done here and not in the constructor, because shared_from_this() and weak_from_this(), which
  // deliveries and registrations rely on, need an owning shared_ptr. Listening before connecting
  // means that a link change during the attempt is noticed.
  database->m_transport->setConnectionListener(
      [guard = weakGuard(database.get())](bool connected) {
        if (const auto self = guard.lock()) self->onLinkChanged(connected);
      });
  database->startConnecting();
  return database;
}

// The gate exists from the start, so calls made before the first connection wait for it.
EmbeddedRealtimeDatabase::EmbeddedRealtimeDatabase(std::shared_ptr<RealtimeTransport> transport)
    : m_transport(std::move(transport)),
      m_context(std::make_unique<QObject>()),
      m_gate(Completer<void>()) {}

// Takes back what was set up in the transport, which is shared and may outlive this object: the
// connection listener, the watches and the connection.
EmbeddedRealtimeDatabase::~EmbeddedRealtimeDatabase() {
  m_transport->setConnectionListener(nullptr);
  for (auto& [id, listener] : m_listeners) stopWatch(*listener);
  if (m_connection) m_transport->disconnect(m_connection);
  // Waiting writes resume with the gate abandoned and find the client gone.
  m_gate.reset();
}

void EmbeddedRealtimeDatabase::startConnecting() {
  m_connecting = true;
  launch(runConnect(++m_generation), "connect to the realtime database");
}

QCoro::Task<void> EmbeddedRealtimeDatabase::runConnect(std::int64_t generation) {
  const auto guard = weakGuard(this);
  // Held separately because a connection that arrives after the client is gone must still be
  // closed.
  std::shared_ptr<RealtimeTransport> transport = m_transport;
  std::int64_t connection = 0;
  try {
    QCoro::Task<std::int64_t> connecting = transport->connect();
    connection = co_await std::move(connecting);
  } catch (const BackendError& error) {
    const auto self = guard.lock();
    // Only the latest attempt may clear the flag; an older one would hide that a newer attempt is
    // still running.
    if (self && self->m_generation == generation) self->m_connecting = false;
    // The link dropped: connecting starts again when it is back.
    if (error.code() == backend_code::kUnavailable) co_return;
    throw;
  }
  const auto self = guard.lock();
  if (self && self->m_generation == generation) self->m_connecting = false;
  // A connection nobody will use is closed at once. If attempt 1 is still waiting when the client
  // goes offline and online again, the generation goes to 2 and then 3; the answer to attempt 1 no
  // longer matches and is dropped.
  if (!self || self->m_generation != generation || !self->m_online || self->m_connection) {
    transport->disconnect(connection);
    co_return;
  }
  self->onConnected(connection);
}

void EmbeddedRealtimeDatabase::onConnected(std::int64_t connection) {
  m_connection = connection;
  // Listeners that kept their watch through a lost link are skipped by startWatch(); the others
  // get one now.
  for (auto& [id, listener] : m_listeners) startWatch(id, *listener);
  announceConnection();
  // Held writes go out now, in the order they were made.
  if (m_gate) {
    // The gate is taken out of m_gate before it opens. If code woken by it drops the connection
    // again, a new gate can be put up without being wiped here.
    const Completer<void> gate = *m_gate;
    m_gate.reset();
    gate.complete();
  }
}

// Ends a connection on purpose. Unlike a lost link, this also stops the watches, so onConnected()
// has to start them again.
void EmbeddedRealtimeDatabase::dropConnection() {
  if (!m_connection) return;
  for (auto& [id, listener] : m_listeners) stopWatch(*listener);
  const std::int64_t connection = m_connection;
  // Cleared before disconnect(), so that a link change reported during that call finds no
  // connection and returns early.
  m_connection = 0;
  if (!m_gate) m_gate.emplace();
  m_transport->disconnect(connection);
  announceConnection();
}

// A lost link took the connection with it (the server ran its armed writes); listeners keep their
// watches, which the transport sends again, and a new connection follows the link back.
void EmbeddedRealtimeDatabase::onLinkChanged(bool connected) {
  if (connected) {
    // An attempt already running is left to finish. If it failed with the link, runConnect() has
    // cleared m_connecting and a new one starts here.
    if (m_online && !m_connection && !m_connecting) startConnecting();
    return;
  }
  if (!m_connection) return;
  m_connection = 0;
  if (!m_gate) m_gate.emplace();
  announceConnection();
}

void EmbeddedRealtimeDatabase::setOnline(bool online) {
  if (online == m_online) return;
  m_online = online;
  if (online) {
    startConnecting();
  } else {
    // Makes an attempt still in flight outdated, so its connection is closed when it arrives.
    ++m_generation;
    m_connecting = false;
    dropConnection();
  }
}

void EmbeddedRealtimeDatabase::setPersistenceEnabled(bool enabled) {
  // Setting the current value again is accepted even after first use; only a real change can
  // throw.
  if (enabled == m_persistenceEnabled) return;
  if (m_used) {
    throw backendError(backend_code::kFailedPrecondition,
                       "Persistence can only be changed before the realtime database is first "
                       "used.");
  }
  m_persistenceEnabled = enabled;
}

void EmbeddedRealtimeDatabase::setSignedInUser(std::optional<std::string> uid) {
  if (uid == m_uid) return;
  m_uid = std::move(uid);
  // The epoch counts changes, not users. Someone who signs out and in again moves it from 1 to 3,
  // so a write held since epoch 1 is refused although the uid is the same.
  ++m_userEpoch;
  if (!m_connection) return;
  for (auto& [id, listener] : m_listeners) {
    stopWatch(*listener);
    startWatch(id, *listener);
  }
}

// Waits for a connection and copies all that a call needs in one step, so that its connection,
// session and epoch belong together. An open gate is only a wake-up: the connection may be gone
// again by then, hence the loop. The strong reference is released before each wait, so waiting
// calls do not keep the client alive.
QCoro::Task<EmbeddedRealtimeDatabase::ConnectedCall> EmbeddedRealtimeDatabase::whenConnected() {
  const auto guard = weakGuard(this);
  while (true) {
    Future<void> gate;
    {
      const auto self = guard.lock();
      if (!self) throw realtimeClosedError();
      if (self->m_connection) {
        co_return ConnectedCall{self->m_transport, self->m_connection, self->m_uid,
                                self->m_session, self->m_userEpoch};
      }
      if (!self->m_gate) self->m_gate.emplace();
      gate = self->m_gate->future();
    }
    try {
      co_await gate;
    } catch (const Error&) {
      // Abandoned: the client is going away; the loop finds out.
    }
  }
}

// Takes the epoch from when the write was made and compares it with the one at sending time, so
// that a held write does not go out under another user.
QCoro::Task<EmbeddedRealtimeDatabase::ConnectedCall> EmbeddedRealtimeDatabase::whenConnectedFor(
    std::int64_t userEpoch) {
  ConnectedCall call = co_await whenConnected();
  if (call.userEpoch != userEpoch) {
    throw backendError(
        backend_code::kUnauthenticated,
        "The write was not sent: the user who made it signed out before it reached the server.");
  }
  co_return call;
}

// A set or an update cut off by a lost link goes again on the next connection: both leave the
// same tree when applied twice, so one that did reach the server does no harm.
QCoro::Task<void> EmbeddedRealtimeDatabase::writeAcrossDrops(
    std::int64_t userEpoch, std::function<QCoro::Task<void>(ConnectedCall)> write) {
  const auto guard = weakGuard(this);
  while (true) {
    ConnectedCall call = co_await whenConnectedFor(userEpoch);
    // Remembered here because the call itself is moved into write().
    const std::int64_t connection = call.connection;
    try {
      co_await write(std::move(call));
      co_return;
    } catch (const BackendError& error) {
      if (error.code() != backend_code::kUnavailable) throw;
      const auto self = guard.lock();
      // Only a changed connection shows that the link was lost. With the same one still in place,
      // trying again could loop without end, so the error goes to the caller.
      if (!self || self->m_connection == connection) throw;
    }
  }
}

QCoro::Task<RealtimeSnapshot> EmbeddedRealtimeDatabase::get(RealtimeQuery query) {
  startUsing();
  // The connection state is known locally, so it is answered without a connection, even offline.
  if (query.reference().isConnectionState()) {
    co_return RealtimeSnapshot(query.reference(), BackendValue(m_connection != 0));
  }
  // A read fails at once when offline, whereas writes wait for the next connection.
  if (!m_online) {
    throw backendError(backend_code::kUnavailable, "The realtime database is offline.");
  }
  ConnectedCall call = co_await whenConnected();
  RealtimeView view = co_await call.transport->get(query, std::move(call.session));
  co_return RealtimeSnapshot(query.reference(), std::move(view.stored), std::move(view.order));
}

QCoro::Task<void> EmbeddedRealtimeDatabase::set(RealtimeReference reference, BackendValue value) {
  checkWritable(reference);
  realtime_value::normalize(value);
  startUsing();
  // The lambda may run once per connection, so it keeps its reference and value instead of moving
  // them out.
  co_await writeAcrossDrops(m_userEpoch, [reference, value](ConnectedCall call) {
    return call.transport->set(reference, value, std::move(call.session));
  });
}

QCoro::Task<void> EmbeddedRealtimeDatabase::update(RealtimeReference reference,
                                                   RealtimeUpdates updates) {
  checkWritable(reference);
  for (const auto& [path, value] : updates) {
    // The parts are not used; the call is here to check the path before anything is sent.
    realtime_path::split(path);
    realtime_value::normalize(value);
  }
  startUsing();
  co_await writeAcrossDrops(m_userEpoch, [reference, updates](ConnectedCall call) {
    return call.transport->update(reference, updates, std::move(call.session));
  });
}

// Not repeated after a lost link, unlike set(). If a swap from 1 to 2 was applied but its answer
// was lost, a second try would find 2 instead of 1 and wrongly report failure.
QCoro::Task<bool> EmbeddedRealtimeDatabase::compareAndSet(RealtimeReference reference,
                                                          BackendValue expected,
                                                          BackendValue value) {
  checkWritable(reference);
  realtime_value::normalize(expected);
  realtime_value::normalize(value);
  startUsing();
  ConnectedCall call = co_await whenConnectedFor(m_userEpoch);
  co_return co_await call.transport->compareAndSet(std::move(reference), std::move(expected),
                                                   std::move(value), std::move(call.session));
}

// The armed write belongs to the connection it was sent on. Nothing here arms it again on the next
// one, so the caller has to do that after a reconnect.
QCoro::Task<void> EmbeddedRealtimeDatabase::onDisconnectSet(RealtimeReference reference,
                                                            BackendValue value) {
  checkWritable(reference);
  realtime_value::normalize(value);
  startUsing();
  ConnectedCall call = co_await whenConnectedFor(m_userEpoch);
  co_await call.transport->onDisconnectSet(call.connection, std::move(reference), std::move(value),
                                           std::move(call.session));
}

QCoro::Task<void> EmbeddedRealtimeDatabase::onDisconnectCancel(RealtimeReference reference) {
  checkWritable(reference);
  startUsing();
  ConnectedCall call = co_await whenConnectedFor(m_userEpoch);
  co_await call.transport->onDisconnectCancel(call.connection, std::move(reference));
}

// onValue must be callable, as deliver() takes a listener without one for a child listener.
std::unique_ptr<ListenerRegistration> EmbeddedRealtimeDatabase::listenValue(
    RealtimeQuery query, RealtimeValueHandler onValue, ListenErrorHandler onError) {
  auto listener = std::make_unique<Listener>(Listener{
      std::move(query), std::move(onValue), {}, std::move(onError), std::nullopt, 0, false});
  return addListener(std::move(listener));
}

std::unique_ptr<ListenerRegistration> EmbeddedRealtimeDatabase::listenChildren(
    RealtimeQuery query, RealtimeChildHandler onChild, ListenErrorHandler onError) {
  if (query.reference().isConnectionState()) {
    throw backendError(backend_code::kInvalidArgument,
                       "The connection state has a value and no children.");
  }
  auto listener = std::make_unique<Listener>(Listener{
      std::move(query), {}, std::move(onChild), std::move(onError), std::nullopt, 0, false});
  return addListener(std::move(listener));
}

std::unique_ptr<ListenerRegistration> EmbeddedRealtimeDatabase::addListener(
    std::unique_ptr<Listener> listener) {
  startUsing();
  const std::int64_t id = m_nextListenerId++;
  Listener& added = *listener;
  m_listeners.emplace(id, std::move(listener));
  if (added.query.reference().isConnectionState()) {
    // Posted so that the handler runs after the caller has its registration. The state is read at
    // delivery, and the id is looked up again because the listener may have been removed by then.
    post(m_context.get(), [guard = weakGuard(this), id] {
      if (const auto self = guard.lock()) {
        self->deliver(id, RealtimeView{BackendValue(self->m_connection != 0), {}});
      }
    });
  } else if (m_connection) {
    // Without a connection the listener just waits in the map until onConnected() starts its
    // watch.
    startWatch(id, added);
  }
  return std::make_unique<RealtimeRegistration>(weak_from_this(), id);
}

void EmbeddedRealtimeDatabase::removeListener(std::int64_t id) {
  const auto it = m_listeners.find(id);
  if (it == m_listeners.end()) return;
  stopWatch(*it->second);
  m_listeners.erase(it);
}

void EmbeddedRealtimeDatabase::startWatch(std::int64_t id, Listener& listener) {
  if (listener.failed || listener.watchId || listener.query.reference().isConnectionState()) {
    return;
  }
  const auto guard = weakGuard(this);
  // The callbacks hold an id and a weak guard, not the listener, so a view that arrives after
  // removal is dropped in deliver().
  listener.watchId = m_transport->watch(
      listener.query, m_session,
      [guard, id](RealtimeView view) {
        if (const auto self = guard.lock()) self->deliver(id, std::move(view));
      },
      [guard, id](const BackendError& error) {
        if (const auto self = guard.lock()) self->fail(id, error);
      });
}

void EmbeddedRealtimeDatabase::stopWatch(Listener& listener) {
  if (!listener.watchId) return;
  m_transport->unwatch(listener.watchId);
  listener.watchId = 0;
}

void EmbeddedRealtimeDatabase::announceConnection() {
  const auto guard = weakGuard(this);
  for (const auto& [id, listener] : m_listeners) {
    if (!listener->query.reference().isConnectionState()) continue;
    // Each post reads the state when it runs. After a quick drop and reconnect both posts may see
    // true, and deliver() discards the repeat.
    post(m_context.get(), [guard, id = id] {
      if (const auto self = guard.lock()) {
        self->deliver(id, RealtimeView{BackendValue(self->m_connection != 0), {}});
      }
    });
  }
}

void EmbeddedRealtimeDatabase::deliver(std::int64_t id, RealtimeView view) {
  auto self = shared_from_this();  // a handler may drop the last outside reference
  const auto it = m_listeners.find(id);
  if (it == m_listeners.end() || it->second->failed) return;
  Listener& listener = *it->second;
  const RealtimeReference reference = listener.query.reference();
  if (listener.onValue) {
    if (listener.view && *listener.view == view) return;
    listener.view = view;
    // Copied because the handler may remove its own listener, which would destroy the stored
    // function while it is running.
    const auto handler = listener.onValue;
    handler(RealtimeSnapshot(reference, std::move(view.stored), std::move(view.order)));
    return;
  }
  // The first view is compared with an empty one, so existing children arrive as Added events.
  const RealtimeView before = listener.view.value_or(RealtimeView{});
  listener.view = view;
  const auto handler = listener.onChild;
  for (const auto& event : childEvents(reference, before, view)) {
    // Looked up again before each event, since the handler may have removed the listener during
    // the previous one.
    const auto current = m_listeners.find(id);
    if (current == m_listeners.end() || current->second->failed) return;
    handler(event);
  }
}

void EmbeddedRealtimeDatabase::fail(std::int64_t id, const BackendError& error) {
  auto self = shared_from_this();
  const auto it = m_listeners.find(id);
  if (it == m_listeners.end() || it->second->failed) return;
  // Marked before the handler runs, so a view or a second error arriving from inside it is
  // ignored.
  it->second->failed = true;
  it->second->watchId = 0;  // the transport forgot it with the error
  const auto handler = it->second->onError;
  if (handler) handler(error);
}

}  // namespace trevix
