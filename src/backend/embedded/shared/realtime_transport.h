#pragma once

// How a realtime client reaches the realtime server. Every call completes, and every watch
// update arrives, in a later turn of the event loop than the call that started it. Calls carry
// only the client's session token, from which the server side resolves the user (a token that
// names no live session fails "unauthenticated"); trusted access stays with the server's own code.
//
// Lifetime: owned by its client; a call in flight completes (or fails) even when the client drops
// the transport; dropping the transport ends its connections.

#include "backend/api/realtime_database.h"
#include "backend/embedded/shared/auth_session.h"
#include "backend/embedded/shared/realtime_view.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace trevix {

class BackendError;

class RealtimeTransport {
 public:
  virtual ~RealtimeTransport() = default;

  // Opens a connection, which armed writes belong to; dropping it runs them.
  virtual QCoro::Task<std::int64_t> connect() = 0;
  virtual void disconnect(std::int64_t connection) = 0;

  virtual QCoro::Task<RealtimeView> get(RealtimeQuery query, SessionToken session) = 0;
  virtual QCoro::Task<void> set(RealtimeReference reference, BackendValue value,
                                SessionToken session) = 0;
  virtual QCoro::Task<void> update(RealtimeReference reference, RealtimeUpdates updates,
                                   SessionToken session) = 0;
  // Whether the server wrote: only while the stored value equals `expected`.
  virtual QCoro::Task<bool> compareAndSet(RealtimeReference reference, BackendValue expected,
                                          BackendValue value, SessionToken session) = 0;
  virtual QCoro::Task<void> onDisconnectSet(std::int64_t connection, RealtimeReference reference,
                                            BackendValue value, SessionToken session) = 0;
  virtual QCoro::Task<void> onDisconnectCancel(std::int64_t connection,
                                               RealtimeReference reference) = 0;

  // The first update carries the query's current view. After an error nothing more arrives.
  virtual std::int64_t watch(RealtimeQuery query, SessionToken session,
                             std::function<void(RealtimeView)> onUpdate,
                             std::function<void(const BackendError&)> onError) = 0;
  virtual void unwatch(std::int64_t id) = 0;

  // Told false when the link to the server drops and true once it is back with every watch sent
  // again. A drop ends the transport's connections on the server (their armed writes run); watches
  // go on by themselves. A transport whose link never drops never calls it.
  virtual void setConnectionListener(std::function<void(bool connected)> listener) {
    static_cast<void>(listener);
  }
};

}  // namespace trevix
