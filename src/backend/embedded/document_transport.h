#pragma once

// How a client side reaches the server side. Every call completes, and every watch update
// arrives, in a later turn of the event loop than the call that started it. A socket transport
// can take the in-process one's place.

#include "backend/embedded/embedded_document_server.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace trevix {

class BackendError;

class DocumentTransport {
 public:
  virtual ~DocumentTransport() = default;

  virtual QCoro::Task<StoredDocument> getDocument(std::string path,
                                                  std::optional<std::string> uid) = 0;
  virtual QCoro::Task<std::vector<StoredDocument>> runQuery(Query query,
                                                            std::optional<std::string> uid) = 0;
  virtual QCoro::Task<std::vector<StoredDocument>> commit(std::vector<DocumentWrite> writes,
                                                          std::vector<ReadPrecondition> reads,
                                                          std::optional<std::string> uid) = 0;

  // The first update carries the target's current state. After an error nothing more arrives.
  virtual std::int64_t watch(WatchTarget target, std::optional<std::string> uid,
                             std::function<void(WatchUpdate)> onUpdate,
                             std::function<void(const BackendError&)> onError) = 0;
  virtual void unwatch(std::int64_t id) = 0;
};

// Calls the server on the same event loop, each call one posted event later. Deliveries stop
// when the transport is destroyed.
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
