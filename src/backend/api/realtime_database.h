#pragma once

// The realtime tree as the gateways see it: one-time reads, value and child listeners over
// locations and queries, writes, multi-path updates, writes armed for the moment the client's
// connection drops, and the connection state at ".info/connected" (a boolean value). Runs on the
// engine's event loop; callbacks arrive there, never from inside the call that registered them.
//
// Lifetime: held by Backend with the other services; the caller keeps the service alive until the
// tasks it awaits have finished; an implementation that goes first ends them with "cancelled" and
// never strands them. A listener lives until its registration is removed or destroyed, or the
// database goes.

#include "backend/api/document_store.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_snapshot.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace trevix {

using RealtimeValueHandler = std::function<void(const RealtimeSnapshot&)>;
using RealtimeChildHandler = std::function<void(const RealtimeChildEvent&)>;
// Relative slash-separated paths below the updated location to their new values; null deletes.
using RealtimeUpdates = std::map<std::string, BackendValue>;

class RealtimeDatabase {
 public:
  virtual ~RealtimeDatabase() = default;

  // On-disk persistence of the client's state of the tree (values it listens to, writes held
  // while offline), for a restart. Off by default; set before the first read, listener or write
  // (a change afterwards fails "failed-precondition"). It is a request: an implementation keeps
  // on disk what it can vouch for after a restart, and says what that is.
  virtual void setPersistenceEnabled(bool enabled) = 0;
  virtual bool isPersistenceEnabled() const = 0;

  // The server's current value; fails "unavailable" while offline.
  virtual QCoro::Task<RealtimeSnapshot> get(RealtimeQuery query) = 0;

  // A value listener gets the current value first, then every change. A child listener gets
  // every current child as added, in order, then removals, additions, moves and changes as they
  // happen. A listener that received an error receives nothing more.
  virtual std::unique_ptr<ListenerRegistration> listenValue(RealtimeQuery query,
                                                            RealtimeValueHandler onValue,
                                                            ListenErrorHandler onError) = 0;
  virtual std::unique_ptr<ListenerRegistration> listenChildren(RealtimeQuery query,
                                                               RealtimeChildHandler onChild,
                                                               ListenErrorHandler onError) = 0;

  // Writes complete when the server applied them, and fail with its error. Offline, they wait
  // in order until the client is back online. Invalid values fail "invalid-argument" unsent.
  virtual QCoro::Task<void> set(RealtimeReference reference, BackendValue value) = 0;
  // All paths are written together or none; no path may lie inside another.
  virtual QCoro::Task<void> update(RealtimeReference reference, RealtimeUpdates updates) = 0;
  // Sets the location only while the server's value there still equals `expected` (null: absent),
  // in one step on the server; completes with whether it wrote. The caller must be allowed to
  // read the location as well as to write it. The tree has no transactions: this is the one
  // conditional write, for writers that must not replace a newer value with an older one.
  virtual QCoro::Task<bool> compareAndSet(RealtimeReference reference, BackendValue expected,
                                          BackendValue value);

  // Arms a set that the server runs when this client's connection drops (once; a reconnected
  // client arms again). Completes when the server accepted it.
  virtual QCoro::Task<void> onDisconnectSet(RealtimeReference reference, BackendValue value) = 0;
  // Disarms this connection's writes at the location and below.
  virtual QCoro::Task<void> onDisconnectCancel(RealtimeReference reference) = 0;

  QCoro::Task<void> remove(RealtimeReference reference);
};

}  // namespace trevix
