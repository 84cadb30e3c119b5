#pragma once

// The document store as the gateways see it: reads, listeners, writes and transactions over
// documents addressed by path. Implementations run on the engine's event loop; callbacks arrive
// there too, never from inside the call that registered them.
//
// Lifetime: held by Backend with the other services; the caller keeps the service alive until the
// tasks it awaits have finished; an implementation that goes first ends them with "cancelled" and
// never strands them. A listener lives until its registration is removed or destroyed, or the store
// goes; a streamed listener until its subscription is cancelled.

#include "backend/api/document_snapshot.h"
#include "backend/api/document_write.h"
#include "backend/api/query.h"
#include "backend/api/query_snapshot.h"
#include "backend/api/transaction.h"
#include "backend/api/write_batch.h"
#include "base/async/stream.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace trevix {

class BackendError;

enum class Source {
  Default,  // the server when reachable, else the local cache
  Server,   // the server only; fails "unavailable" when offline
  Cache,    // the local cache only; fails "unavailable" for a document it does not hold
};

struct ListenOptions {
  // Also deliver snapshots that differ only in fromCache / hasPendingWrites.
  bool includeMetadataChanges = false;
};

using DocumentSnapshotHandler = std::function<void(const DocumentSnapshot&)>;
using QuerySnapshotHandler = std::function<void(const QuerySnapshot&)>;
// A listener that received an error receives nothing more.
using ListenErrorHandler = std::function<void(const BackendError&)>;

// Keeps a listener alive; removing it (or destroying the handle) stops delivery at once.
class ListenerRegistration {
 public:
  virtual ~ListenerRegistration() = default;
  virtual void remove() = 0;
};

using TransactionBody = std::function<QCoro::Task<void>(std::shared_ptr<Transaction>)>;

class DocumentStore {
 public:
  virtual ~DocumentStore() = default;

  // A reference with a new generated id in the collection (nothing is written).
  static DocumentReference newDocument(const CollectionReference& collection);

  // Persistence keeps the local cache and the pending writes on disk, bound to the signed-in
  // user: after a restart, listeners start from the cached documents (fromCache) and writes made
  // offline are sent. Set before the store is first used (a read, listener, write or
  // transaction); a change afterwards fails "failed-precondition". An implementation with no
  // place to keep them stays in memory.
  virtual void setPersistenceEnabled(bool enabled) = 0;

  virtual QCoro::Task<DocumentSnapshot> get(DocumentReference document, Source source) = 0;
  virtual QCoro::Task<QuerySnapshot> get(Query query, Source source) = 0;

  virtual std::unique_ptr<ListenerRegistration> listen(DocumentReference document,
                                                       ListenOptions options,
                                                       DocumentSnapshotHandler onSnapshot,
                                                       ListenErrorHandler onError) = 0;
  virtual std::unique_ptr<ListenerRegistration> listen(Query query, ListenOptions options,
                                                       QuerySnapshotHandler onSnapshot,
                                                       ListenErrorHandler onError) = 0;

  // Local listeners see the writes at once (with pending writes); the task completes when the
  // server has applied them, and fails with the server's error (the local change is then undone).
  virtual QCoro::Task<void> commit(WriteBatch batch) = 0;

  // Runs `body` until its reads and writes commit together; a conflict with another writer runs
  // it again, at most five times in all, then fails "aborted". A failure thrown by the body ends
  // the transaction without writing. Needs the server: fails "unavailable" when offline.
  virtual QCoro::Task<void> runTransaction(TransactionBody body) = 0;

  // The same listeners as streams. The listener starts at once and lives until the subscription
  // is cancelled; an error arrives as a BackendError and closes the stream.
  Stream<DocumentSnapshot> snapshots(DocumentReference document, ListenOptions options = {});
  Stream<QuerySnapshot> snapshots(Query query, ListenOptions options = {});

  QCoro::Task<void> set(DocumentReference document, DocumentData data,
                        SetMode mode = SetMode::Overwrite);
  QCoro::Task<void> update(DocumentReference document, FieldUpdates updates);
  QCoro::Task<void> remove(DocumentReference document);
};

}  // namespace trevix
