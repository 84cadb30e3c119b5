/*
 * Runs document calls against a server in the same process, each after the current event, with the
 * coroutine holding the shared state so it can finish once the transport is gone. A watch takes
 * one post to register with the server and deliver its first state, then one post for each later
 * update. Both kinds look the id up in the watch map first, so erasing the entry is what silences
 * a watch.
 */
#include "backend/embedded/document_transport.h"

#include "backend/api/backend_error.h"
#include "backend/api/document_write.h"
#include "base/async/post.h"

#include <QtCore/QObject>

#include <map>
#include <utility>

namespace trevix {

struct InProcessDocumentTransport::State {
  std::shared_ptr<EmbeddedDocumentServer> server;
  QObject context;
  // Transport watch id -> server watch id (0 until the server has it).
  std::map<std::int64_t, std::int64_t> watches;
  std::int64_t nextId = 1;
};

InProcessDocumentTransport::InProcessDocumentTransport(
    std::shared_ptr<EmbeddedDocumentServer> server)
    : m_state(std::make_shared<State>()) {
  m_state->server = std::move(server);
}

InProcessDocumentTransport::~InProcessDocumentTransport() {
  for (const auto& [id, serverId] : m_state->watches) {
    // Zero means registration has not reached the server, so there is nothing to undo there.
    if (serverId) m_state->server->unwatch(serverId);
  }
}

QCoro::Task<StoredDocument> InProcessDocumentTransport::getDocument(
    std::string path, std::optional<std::string> uid) {
  // The transport may be destroyed during the wait: past it, only this reference and the
  // parameters are used, never `this`.
  auto state = m_state;
  co_await afterCurrentEvent();
  co_return state->server->getDocument(path, uid);
}

QCoro::Task<std::vector<StoredDocument>> InProcessDocumentTransport::runQuery(
    Query query, std::optional<std::string> uid) {
  auto state = m_state;
  co_await afterCurrentEvent();
  co_return state->server->runQuery(query, uid);
}

QCoro::Task<std::vector<StoredDocument>> InProcessDocumentTransport::commit(
    std::vector<DocumentWrite> writes, std::vector<ReadPrecondition> reads,
    std::optional<std::string> uid) {
  auto state = m_state;
  co_await afterCurrentEvent();
  std::vector<StoredDocument> result = state->server->commit(writes, reads, uid);
  // Watch updates of this commit were posted inside it: the answer comes after them, as a
  // server's acknowledgement follows the changes it streams.
  co_await afterCurrentEvent();
  co_return result;
}

std::int64_t InProcessDocumentTransport::watch(WatchTarget target, std::optional<std::string> uid,
                                               std::function<void(WatchUpdate)> onUpdate,
                                               std::function<void(const BackendError&)> onError) {
  const std::int64_t id = m_state->nextId++;
  // The entry exists before the post, so a watch can be stopped before it starts: if watch()
  // returns 1 and unwatch(1) follows at once, the posted event finds no entry 1 and never calls
  // the server.
  m_state->watches.emplace(id, 0);
  std::weak_ptr<State> weak = m_state;
  post(&m_state->context, [weak, id, target = std::move(target), uid = std::move(uid),
                           onUpdate = std::move(onUpdate), onError = std::move(onError)] {
    auto state = weak.lock();
    if (!state || !state->watches.count(id)) return;
    // Updates are delivered one turn later and only while the watch is still wanted.
    auto sink = [weak, id, onUpdate](WatchUpdate update) {
      auto current = weak.lock();
      if (!current) return;
      post(&current->context, [weak, id, onUpdate, update = std::move(update)]() mutable {
        auto alive = weak.lock();
        if (alive && alive->watches.count(id)) onUpdate(std::move(update));
      });
    };
    WatchUpdate initial;
    try {
      // The server fills `initial` through the reference. It is delivered in this same event,
      // while the sink posts, so an update raised during registration still arrives after the
      // first state.
      state->watches[id] = state->server->watch(target, uid, sink, initial);
    } catch (const BackendError& error) {
      // Erased before the callback runs, so an unwatch from inside it is a no-op and an update
      // already posted is dropped.
      state->watches.erase(id);
      onError(error);
      return;
    }
    onUpdate(std::move(initial));
  });
  return id;
}

void InProcessDocumentTransport::unwatch(std::int64_t id) {
  const auto it = m_state->watches.find(id);
  if (it == m_state->watches.end()) return;
  if (it->second) m_state->server->unwatch(it->second);
  m_state->watches.erase(it);
}

}  // namespace trevix
