#pragma once

// How a document client reaches the document server. Every call completes, and every watch
// update arrives, in a later turn of the event loop than the call that started it. The
// in-process transport is one implementation; a socket transport can take its place.
//
// Calls and watches carry the client's session token, never a user id: the server side resolves
// the user from it, and a token that names no live session fails "unauthenticated".
//
// Lifetime: owned by its client; a call in flight completes (or fails) even when the client drops
// the transport, and watch updates stop with unwatch() or the transport's end.

#include "backend/api/document_write.h"
#include "backend/embedded/shared/auth_session.h"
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

  virtual QCoro::Task<StoredDocument> getDocument(std::string path, SessionToken session) = 0;
  virtual QCoro::Task<std::vector<StoredDocument>> runQuery(Query query, SessionToken session) = 0;
  // `commitId` names a batch the client may send again after a lost answer: the server applies
  // it once and answers a repeat with the first answer.
  virtual QCoro::Task<std::vector<StoredDocument>> commit(std::vector<DocumentWrite> writes,
                                                          std::vector<ReadPrecondition> reads,
                                                          SessionToken session,
                                                          std::optional<std::string> commitId) = 0;

  // The first update carries the target's current state. After an error nothing more arrives.
  virtual std::int64_t watch(WatchTarget target, SessionToken session,
                             std::function<void(WatchUpdate)> onUpdate,
                             std::function<void(const BackendError&)> onError) = 0;
  virtual void unwatch(std::int64_t id) = 0;

  // Told false when the link to the server drops and true once it is back with every watch sent
  // again: watches go on by themselves, their next update carrying the server's state. Calls in
  // flight at the drop fail "unavailable". A transport whose link never drops never calls it.
  virtual void setConnectionListener(std::function<void(bool connected)> listener) {
    static_cast<void>(listener);
  }
};

}  // namespace trevix
