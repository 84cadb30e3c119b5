/*
 * Passes document calls to a server in the same process after the current event, turning the
 * session each call carries into a user just before the server acts. Calls hold the shared state
 * across their waits, so they outlive the transport. Watches go through the shared in-process
 * watch helpers, which work on that same state; this code supplies only the step that subscribes
 * at the server.
 */
#include "backend/embedded/in_process/in_process_document_transport.h"

#include "backend/api/backend_error.h"
#include "backend/api/document_write.h"
#include "backend/embedded/in_process/in_process_watch_p.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/async/post.h"

#include <QtCore/QObject>

#include <map>
#include <utility>

namespace trevix {

struct InProcessDocumentTransport::State {
  std::shared_ptr<EmbeddedDocumentServer> server;
  std::shared_ptr<EmbeddedAuthServer> auth;
  QObject context;
  // Transport watch id -> server watch id (0 until the server has it).
  std::map<std::int64_t, std::int64_t> watches;
  std::int64_t nextId = 1;
};

InProcessDocumentTransport::InProcessDocumentTransport(
    std::shared_ptr<EmbeddedDocumentServer> server, std::shared_ptr<EmbeddedAuthServer> auth)
    : m_state(std::make_shared<State>()) {
  m_state->server = std::move(server);
  m_state->auth = std::move(auth);
}

InProcessDocumentTransport::~InProcessDocumentTransport() {
  // Calls in flight may keep the state alive past this point, so server watches are ended here and
  // not left to the state's own destruction.
  for (const auto& [id, serverId] : m_state->watches) {
    if (serverId) m_state->server->unwatch(serverId);
  }
}

QCoro::Task<StoredDocument> InProcessDocumentTransport::getDocument(std::string path,
                                                                    SessionToken session) {
  auto state = m_state;
  co_await afterCurrentEvent();
  // The session is resolved after the wait, so the user is the one it stands for when the server
  // is called, not when the caller asked. An exception from either step reaches whoever awaits the
  // task.
  co_return state->server->getDocument(path, state->auth->authenticate(session));
}

QCoro::Task<std::vector<StoredDocument>> InProcessDocumentTransport::runQuery(
    Query query, SessionToken session) {
  auto state = m_state;
  co_await afterCurrentEvent();
  co_return state->server->runQuery(query, state->auth->authenticate(session));
}

QCoro::Task<std::vector<StoredDocument>> InProcessDocumentTransport::commit(
    std::vector<DocumentWrite> writes, std::vector<ReadPrecondition> reads, SessionToken session,
    std::optional<std::string> commitId) {
  // An answer in this process is never lost, so nothing is sent again: no id to remember.
  static_cast<void>(commitId);
  auto state = m_state;
  co_await afterCurrentEvent();
  // If this throws, the second wait is skipped: a refused commit fails after one wait, while an
  // accepted one answers after two.
  std::vector<StoredDocument> result =
      state->server->commit(writes, reads, state->auth->authenticate(session));
  // Watch updates of this commit were posted inside it: the answer comes after them, as a
  // server's acknowledgement follows the changes it streams.
  co_await afterCurrentEvent();
  co_return result;
}

std::int64_t InProcessDocumentTransport::watch(WatchTarget target, SessionToken session,
                                               std::function<void(WatchUpdate)> onUpdate,
                                               std::function<void(const BackendError&)> onError) {
  // The state comes in as a parameter and is not captured, so this closure does not keep it alive.
  // The session is resolved when the closure runs, and the target's current state goes out through
  // `initial`, apart from later updates, which use `sink`.
  auto subscribe = [target = std::move(target), session = std::move(session)](
                       State& state, std::function<void(WatchUpdate)> sink, WatchFailure fail,
                       WatchUpdate& initial) {
    return state.server->watch(target, state.auth->authenticate(session), std::move(sink),
                               std::move(fail), initial);
  };
  return in_process_watch::start<WatchUpdate>(m_state, std::move(subscribe), std::move(onUpdate),
                                              std::move(onError));
}

void InProcessDocumentTransport::unwatch(std::int64_t id) {
  // Works on the map that the destructor walks, so a watch removed here is not ended a second time
  // there.
  in_process_watch::stop(*m_state, id);
}

}  // namespace trevix
