/*
 * Serves realtime reads, writes, disconnect actions and watches by calling an
 * EmbeddedRealtimeServer in the same process, while still answering asynchronously. Requests first
 * wait for afterCurrentEvent and then call the server, so a caller never gets its result from
 * inside its own call. Watches are posted to the context object in State, and their updates take
 * one more post. State holds the server, the open connections and the map of watches; an id's
 * presence in that map decides whether a callback may still run.
 */
#include "backend/embedded/realtime_transport.h"

#include "backend/api/backend_error.h"
#include "base/async/post.h"

#include <QtCore/QObject>

#include <map>
#include <set>
#include <utility>

namespace trevix {

// Shared so that a suspended coroutine can keep it, and the server with it, after the transport is
// gone. Watch callbacks hold only weak pointers to it.
struct InProcessRealtimeTransport::State {
  std::shared_ptr<EmbeddedRealtimeServer> server;
  QObject context;
  // Transport watch id -> server watch id (0 until the server has it).
  std::map<std::int64_t, std::int64_t> watches;
  std::int64_t nextId = 1;
  std::set<std::int64_t> connections;
};

InProcessRealtimeTransport::InProcessRealtimeTransport(
    std::shared_ptr<EmbeddedRealtimeServer> server)
    : m_state(std::make_shared<State>()) {
  m_state->server = std::move(server);
}

InProcessRealtimeTransport::~InProcessRealtimeTransport() {
  for (const auto& [id, serverId] : m_state->watches) {
    // An id of 0 means the posted registration has not run yet, so the server has nothing to
    // remove.
    if (serverId) m_state->server->unwatch(serverId);
  }
  // Emptied before the connections close, so an update already queued, or one caused by the
  // closing, finds its id missing and is dropped.
  m_state->watches.clear();
  for (const std::int64_t connection : m_state->connections) {
    m_state->server->closeConnection(connection);
  }
}

QCoro::Task<std::int64_t> InProcessRealtimeTransport::connect() {
  // The coroutine keeps its own pointer because the transport may be destroyed while it waits;
  // after the co_await only `state` is used, not `this`.
  auto state = m_state;
  co_await afterCurrentEvent();
  const std::int64_t connection = state->server->openConnection();
  state->connections.insert(connection);
  co_return connection;
}

void InProcessRealtimeTransport::disconnect(std::int64_t connection) {
  // erase returns 0 for an id that is unknown or already closed, which makes a second disconnect
  // harmless.
  if (!m_state->connections.erase(connection)) return;
  m_state->server->closeConnection(connection);
}

QCoro::Task<RealtimeView> InProcessRealtimeTransport::get(RealtimeQuery query,
                                                          std::optional<std::string> uid) {
  auto state = m_state;
  co_await afterCurrentEvent();
  co_return state->server->get(query, RealtimeCaller::user(std::move(uid)));
}

QCoro::Task<void> InProcessRealtimeTransport::set(RealtimeReference reference, BackendValue value,
                                                  std::optional<std::string> uid) {
  auto state = m_state;
  co_await afterCurrentEvent();
  state->server->set(reference, value, RealtimeCaller::user(std::move(uid)));
  // Watch updates of this write were posted inside it: the answer comes after them.
  co_await afterCurrentEvent();
}

QCoro::Task<void> InProcessRealtimeTransport::update(RealtimeReference reference,
                                                     RealtimeUpdates updates,
                                                     std::optional<std::string> uid) {
  auto state = m_state;
  co_await afterCurrentEvent();
  state->server->update(reference, updates, RealtimeCaller::user(std::move(uid)));
  // Waits again for the same reason as in set: updates posted by the write reach the watchers
  // before the caller resumes.
  co_await afterCurrentEvent();
}

QCoro::Task<void> InProcessRealtimeTransport::onDisconnectSet(std::int64_t connection,
                                                              RealtimeReference reference,
                                                              BackendValue value,
                                                              std::optional<std::string> uid) {
  auto state = m_state;
  co_await afterCurrentEvent();
  // Tested after the wait, because disconnect may have run in the meantime.
  if (!state->connections.count(connection)) {
    throw backendError(backend_code::kUnavailable, "The realtime connection is closed.");
  }
  state->server->armOnDisconnect(connection, reference, value,
                                 RealtimeCaller::user(std::move(uid)));
}

QCoro::Task<void> InProcessRealtimeTransport::onDisconnectCancel(std::int64_t connection,
                                                                 RealtimeReference reference) {
  auto state = m_state;
  co_await afterCurrentEvent();
  if (!state->connections.count(connection)) {
    throw backendError(backend_code::kUnavailable, "The realtime connection is closed.");
  }
  state->server->cancelOnDisconnect(connection, reference);
}

std::int64_t InProcessRealtimeTransport::watch(RealtimeQuery query, std::optional<std::string> uid,
                                               std::function<void(RealtimeView)> onUpdate,
                                               std::function<void(const BackendError&)> onError) {
  const std::int64_t id = m_state->nextId++;
  // Entered at once with 0, so that unwatch works on the returned id even before the server knows
  // the watch; the posted step then finds the id gone and stops.
  m_state->watches.emplace(id, 0);
  std::weak_ptr<State> weak = m_state;
  post(&m_state->context, [weak, id, query = std::move(query), uid = std::move(uid),
                           onUpdate = std::move(onUpdate), onError = std::move(onError)] {
    auto state = weak.lock();
    if (!state || !state->watches.count(id)) return;
    // Updates are delivered one turn later and only while the watch is still wanted.
    auto sink = [weak, id, onUpdate](RealtimeView view) {
      auto current = weak.lock();
      if (!current) return;
      post(&current->context, [weak, id, onUpdate, view = std::move(view)]() mutable {
        auto alive = weak.lock();
        if (alive && alive->watches.count(id)) onUpdate(std::move(view));
      });
    };
    RealtimeView initial;
    try {
      // The sink only posts, so even an update raised during this call is delivered after the
      // initial view below.
      state->watches[id] =
          state->server->watch(query, RealtimeCaller::user(uid), std::move(sink), initial);
    } catch (const BackendError& error) {
      // Removed before onError runs, so an unwatch made from that callback finds nothing and
      // returns.
      state->watches.erase(id);
      onError(error);
      return;
    }
    onUpdate(std::move(initial));
  });
  return id;
}

void InProcessRealtimeTransport::unwatch(std::int64_t id) {
  const auto it = m_state->watches.find(id);
  if (it == m_state->watches.end()) return;
  // Skipped for 0, when the registration is still queued. Erasing the entry is what cancels that
  // step and any update still on its way.
  if (it->second) m_state->server->unwatch(it->second);
  m_state->watches.erase(it);
}

}  // namespace trevix
