#pragma once

// The in-process document transport: the client side calls the server on the same event loop,
// each call one posted event later. Deliveries stop when the transport is destroyed.

#include "backend/embedded/shared/document_transport.h"

#include <memory>

namespace trevix {

class EmbeddedDocumentServer;

class InProcessDocumentTransport final : public DocumentTransport {
 public:
  explicit InProcessDocumentTransport(std::shared_ptr<EmbeddedDocumentServer> server);
  ~InProcessDocumentTransport() override;

  QCoro::Task<StoredDocument> getDocument(std::string path,
                                          std::optional<std::string> uid) override;
  QCoro::Task<std::vector<StoredDocument>> runQuery(Query query,
                                                    std::optional<std::string> uid) override;
  QCoro::Task<std::vector<StoredDocument>> commit(std::vector<DocumentWrite> writes,
                                                  std::vector<ReadPrecondition> reads,
                                                  std::optional<std::string> uid) override;
  std::int64_t watch(WatchTarget target, std::optional<std::string> uid,
                     std::function<void(WatchUpdate)> onUpdate,
                     std::function<void(const BackendError&)> onError) override;
  void unwatch(std::int64_t id) override;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace trevix
