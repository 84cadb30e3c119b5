#pragma once

// How a document client reaches the document server. Every call completes, and every watch
// update arrives, in a later turn of the event loop than the call that started it. The
// in-process transport is one implementation; a socket transport can take its place.

#include "backend/api/document_write.h"
#include "backend/embedded/shared/document_exchange.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace trevix
