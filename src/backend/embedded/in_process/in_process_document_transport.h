#pragma once

// The in-process document transport: the client side calls the server on the same event loop,
// each call one posted event later.
//
// Lifetime: owned by its client; it keeps the server alive. A call in flight holds the transport's
// state, so it completes even when the client drops the transport; watch deliveries stop at once.

#include "backend/embedded/shared/document_transport.h"

#include <memory>

namespace trevix {

class EmbeddedAuthServer;
class EmbeddedDocumentServer;

class InProcessDocumentTransport final : public DocumentTransport {
 public:
  // `auth` resolves the sessions that calls carry.
  InProcessDocumentTransport(std::shared_ptr<EmbeddedDocumentServer> server,
                             std::shared_ptr<EmbeddedAuthServer> auth);
  ~InProcessDocumentTransport() override;

  QCoro::Task<StoredDocument> getDocument(std::string path, SessionToken session) override;
  QCoro::Task<std::vector<StoredDocument>> runQuery(Query query, SessionToken session) override;
  QCoro::Task<std::vector<StoredDocument>> commit(std::vector<DocumentWrite> writes,
                                                  std::vector<ReadPrecondition> reads,
                                                  SessionToken session,
                                                  std::optional<std::string> commitId) override;
  std::int64_t watch(WatchTarget target, SessionToken session,
                     std::function<void(WatchUpdate)> onUpdate,
                     std::function<void(const BackendError&)> onError) override;
  void unwatch(std::int64_t id) override;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace trevix
