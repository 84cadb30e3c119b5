/*
 * Carries realtime requests to a server object living on the same event loop. The coroutines copy
 * the shared state pointer, give up the current event, and only then resolve the session to a
 * caller and call the server directly. Writes give up a second event before answering.
 * Disconnecting and unwatching act at once instead. Watches go through the shared relay, which
 * keeps its ids in the same state, and writes armed for a disconnect need a connection id that
 * connecting returned and that is still open.
 */
#include "backend/embedded/in_process/in_process_realtime_transport.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/in_process/in_process_watch_p.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "backend/embedded/server/host_session_proofs.h"
#include "base/async/post.h"

#include <QtCore/QObject>

#include <map>
#include <set>
#include <utility>

namespace trevix {

struct InProcessRealtimeTransport::State {
  std::shared_ptr<EmbeddedRealtimeServer> server;
  std::shared_ptr<EmbeddedAuthServer> auth;
  std::shared_ptr<const ClientConnection> client;
  QObject context;
  // Transport watch id -> server watch id (0 until the server has it).
  std::map<std::int64_t, std::int64_t> watches;
  // Ids only grow, so a late unwatch for an ended watch cannot hit a newer one.
  std::int64_t nextId = 1;
  // Connections opened here and not yet closed; the on-disconnect calls accept no other id.
  std::set<std::int64_t> connections;
};

namespace {

// The user a request acts for, as its session names it.
template <typename State>
RealtimeCaller caller(State& state, const SessionToken& session) {
  // The state type is a template parameter because the transport's own one is private and cannot
  // be named here. A refused session throws while the arguments are being built, before the server
  // sees the request.
  return RealtimeCaller::user(state.auth->authenticate(session), state.client->id());
}

}  // namespace

InProcessRealtimeTransport::InProcessRealtimeTransport(
    std::shared_ptr<EmbeddedRealtimeServer> server, std::shared_ptr<EmbeddedAuthServer> auth,
    std::shared_ptr<const ClientConnection> connection)
    : m_state(std::make_shared<State>()) {
  m_state->server = std::move(server);
  m_state->auth = std::move(auth);
  // Without a given connection a fresh one is made, so reading the client's id never meets a null
  // pointer.
  m_state->client = connection ? std::move(connection) : std::make_shared<ClientConnection>();
}

InProcessRealtimeTransport::~InProcessRealtimeTransport() {
  for (const auto& [id, serverId] : m_state->watches) {
    // An id of 0 means the server holds no such watch: it has not started yet, or the server ended
    // it.
    if (serverId) m_state->server->unwatch(serverId);
  }
  // A call in flight can keep the state alive past this point; with the ids gone, updates already
  // posted find no watch and are dropped.
  m_state->watches.clear();
  for (const std::int64_t connection : m_state->connections) {
    m_state->server->closeConnection(connection);
  }
}

QCoro::Task<std::int64_t> InProcessRealtimeTransport::connect() {
  // The copy lives in the coroutine frame. After the wait the transport may be destroyed, so the
  // member must not be touched from there on.
  auto state = m_state;
  co_await afterCurrentEvent();
  const std::int64_t connection = state->server->openConnection();
  state->connections.insert(connection);
  co_return connection;
}

void InProcessRealtimeTransport::disconnect(std::int64_t connection) {
  // An unknown or already closed id erases nothing, so the server is asked to close a connection
  // at most once.
  if (!m_state->connections.erase(connection)) return;
  m_state->server->closeConnection(connection);
}

QCoro::Task<RealtimeView> InProcessRealtimeTransport::get(RealtimeQuery query,
                                                          SessionToken session) {
  auto state = m_state;
  co_await afterCurrentEvent();
  // The session is resolved after the wait, so it is judged as it stands when the server runs the
  // request.
  co_return state->server->get(query, caller(*state, session));
}

QCoro::Task<void> InProcessRealtimeTransport::set(RealtimeReference reference, BackendValue value,
                                                  SessionToken session) {
  auto state = m_state;
  co_await afterCurrentEvent();
  state->server->set(reference, value, caller(*state, session));
  // Watch updates of this write were posted inside it: the answer comes after them.
  co_await afterCurrentEvent();
}

QCoro::Task<void> InProcessRealtimeTransport::update(RealtimeReference reference,
                                                     RealtimeUpdates updates,
                                                     SessionToken session) {
  auto state = m_state;
  co_await afterCurrentEvent();
  state->server->update(reference, updates, caller(*state, session));
  co_await afterCurrentEvent();
}

QCoro::Task<bool> InProcessRealtimeTransport::compareAndSet(RealtimeReference reference,
                                                            BackendValue expected,
                                                            BackendValue value,
                                                            SessionToken session) {
  auto state = m_state;
  co_await afterCurrentEvent();
  // The outcome is held across the second wait, so the client sees the updates its own write
  // caused before it learns whether it won.
  const bool written =
      state->server->compareAndSet(reference, expected, value, caller(*state, session));
  co_await afterCurrentEvent();
  co_return written;
}

QCoro::Task<void> InProcessRealtimeTransport::onDisconnectSet(std::int64_t connection,
                                                              RealtimeReference reference,
                                                              BackendValue value,
                                                              SessionToken session) {
  auto state = m_state;
  co_await afterCurrentEvent();
  // Checked after the wait because a disconnect may have come in between: if connection 3 is
  // closed while this call is suspended, its id is gone by now and the call fails instead of
  // arming a write.
  if (!state->connections.count(connection)) {
    throw backendError(backend_code::kUnavailable, "The realtime connection is closed.");
  }
  state->server->armOnDisconnect(connection, reference, value, caller(*state, session));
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

std::int64_t InProcessRealtimeTransport::watch(RealtimeQuery query, SessionToken session,
                                               std::function<void(RealtimeView)> onUpdate,
                                               std::function<void(const BackendError&)> onError) {
  // Runs later, inside the relay's posted event, so it owns the query and session. The first view
  // comes back through the reference, not the sink. If the session is refused, the relay catches
  // the error, forgets the watch and reports it through the error callback.
  auto subscribe = [query = std::move(query), session = std::move(session)](
                       State& state, std::function<void(RealtimeView)> sink, RealtimeFailure fail,
                       RealtimeView& initial) {
    return state.server->watch(query, caller(state, session), std::move(sink), std::move(fail),
                               initial);
  };
  return in_process_watch::start<RealtimeView>(m_state, std::move(subscribe), std::move(onUpdate),
                                               std::move(onError));
}

void InProcessRealtimeTransport::unwatch(std::int64_t id) {
  // Works before the watch has started too: with id 1 still mapped to 0, the entry is erased
  // without a server call, and the posted start then finds no id 1 and does nothing.
  in_process_watch::stop(*m_state, id);
}

}  // namespace trevix
