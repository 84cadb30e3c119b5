/*
 * Serves document reads, queries, listeners, writes and transactions from a cache of server states
 * with the unsent writes laid over it. Server answers and watch updates enter the cache through
 * absorb(); local writes join a queue that a single drain coroutine sends in order. Any change
 * schedules one posted refresh, which recomputes what each listener should see and calls it only
 * when that differs from last time. When persistence is on, the cache and the queue are mirrored
 * in a file bound to the signed-in user, and a disk failure turns the store into a memory-only
 * one. Coroutines hold a weak guard over their waits and check it again before they touch the
 * store.
 */
#include "backend/embedded/client/embedded_document_store.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/client/document_cache_database.h"
#include "backend/embedded/shared/document_transport.h"
#include "backend/embedded/shared/query_matcher.h"
#include "backend/embedded/shared/write_application.h"

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/crypto.h"

#include "base/error.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <algorithm>
#include <set>
#include <utility>

namespace trevix {

namespace {

// Counts the first run too: a transaction body runs at most five times.
constexpr int kTransactionAttempts = 5;

BackendError closedError() {
  return backendError(backend_code::kCancelled, "The document store was closed.");
}

BackendError offlineError(const std::string& what) {
  return backendError(backend_code::kUnavailable,
                      "Failed to get " + what + " because the client is offline.");
}

void logCouldNot(const std::string& what, const std::exception_ptr& error) {
  qWarning().noquote() << QString::fromStdString("Trevix Rivu could not " + what + ": " +
                                                 describeException(error));
}

// 128 random bits, unique among every client's batches.
std::string newCommitId() {
  return base64UrlEncode(secureRandomBytes(16));
}

}  // namespace

// An entry without data records that the server has no such document, which is different from
// having no entry at all. A new entry starts at version 0.
struct EmbeddedDocumentStore::CacheEntry {
  std::optional<DocumentData> data;
  std::int64_t version = 0;
  // Kept up only while the cache is on disk.
  std::size_t size = 0;
  // A running counter, not a time; the lowest values are evicted first.
  std::int64_t lastUsed = 0;
};

// A batch stays in the queue until its server answer arrives, and localDocument() applies it over
// the cache for that long.
struct EmbeddedDocumentStore::PendingBatch {
  std::int64_t id = 0;
  std::vector<DocumentWrite> writes;
  Completer<void> waiter;
  // Set while the batch is being sent. Such a batch survives a change of user, and kept batches
  // are loaded behind it.
  bool inFlight = false;
  // Who made the writes: they are sent with this user's rights, never another's.
  std::optional<std::string> uid;
  // Its row in the cache file, 0 when it is not there.
  std::int64_t storedRow = 0;
  // Made by an earlier run: nobody awaits it, so a refusal goes to the log.
  bool kept = false;
  // Names the batch to the server, which applies a batch sent again (its answer lost with the
  // connection) only once.
  std::string commitId;
};

// What is watched, shared by all listeners with the same key. Either documentPath or matcher is
// set, and which one decides how refreshListener() builds the snapshot.
struct EmbeddedDocumentStore::Target {
  std::string key;
  std::optional<std::string> documentPath;
  std::unique_ptr<QueryMatcher> matcher;
  // 0 while no watch is running.
  std::int64_t watchId = 0;
  // True once the running watch has delivered an update. Until then snapshots are marked as coming
  // from the cache, and membership is not used for the view.
  bool synced = false;
  // The paths that the server last reported as the query's result.
  std::vector<std::string> membership;
  int listenerCount = 0;
};

struct EmbeddedDocumentStore::Listener {
  std::string targetKey;
  ListenOptions options;
  DocumentSnapshotHandler onDocument;
  QuerySnapshotHandler onQuery;
  ListenErrorHandler onError;
  // The state last computed, whether or not it was delivered; the next refresh compares against
  // it.
  std::optional<DocumentSnapshot> lastDocument;
  std::optional<QuerySnapshot> lastQuery;
};

namespace {

// Dropping the registration ends the listening. It holds the store weakly, so it may outlive it,
// and a second remove() finds the pointer reset and does nothing.
class Registration final : public ListenerRegistration {
 public:
  Registration(std::weak_ptr<EmbeddedDocumentStore> store, std::int64_t id)
      : m_store(std::move(store)), m_id(id) {}
  ~Registration() override { remove(); }
  void remove() override {
    if (auto store = m_store.lock()) store->removeListener(m_id);
    m_store.reset();
  }

 private:
  std::weak_ptr<EmbeddedDocumentStore> m_store;
  std::int64_t m_id;
};

// Reads go to the server and are remembered as the commit's preconditions; writes wait for the
// commit.
class EmbeddedTransaction final : public Transaction {
 public:
  EmbeddedTransaction(std::shared_ptr<DocumentTransport> transport,
                      std::optional<std::string> session)
      : m_transport(std::move(transport)), m_session(std::move(session)) {}

  QCoro::Task<DocumentSnapshot> get(DocumentReference document) override {
    if (!m_writes.empty()) {
      throw backendError(backend_code::kInvalidArgument,
                         "A transaction must do all its reads before its writes.");
    }
    StoredDocument stored = co_await m_transport->getDocument(document.path(), m_session);
    // The first read of a document sets its precondition. If it is read at version 3 and later at
    // version 5, the commit still goes out with 3, the state the body saw first.
    const bool known = std::any_of(m_reads.begin(), m_reads.end(), [&document](const auto& read) {
      return read.path == document.path();
    });
    if (!known) {
      m_reads.push_back(ReadPrecondition{document.path(), stored.data.has_value(), stored.version});
    }
    co_return DocumentSnapshot(document, std::move(stored.data), SnapshotMetadata{});
  }

  void set(const DocumentReference& document, DocumentData data, SetMode mode) override {
    m_writes.push_back(
        DocumentWrite{DocumentWrite::Kind::Set, document, mode, std::move(data), {}});
  }
  void update(const DocumentReference& document, FieldUpdates updates) override {
    m_writes.push_back(DocumentWrite{
        DocumentWrite::Kind::Update, document, SetMode::Overwrite, {}, std::move(updates)});
  }
  void remove(const DocumentReference& document) override {
    m_writes.push_back(
        DocumentWrite{DocumentWrite::Kind::Delete, document, SetMode::Overwrite, {}, {}});
  }

  const std::vector<DocumentWrite>& writes() const { return m_writes; }
  const std::vector<ReadPrecondition>& reads() const { return m_reads; }

 private:
  std::shared_ptr<DocumentTransport> m_transport;
  std::optional<std::string> m_session;
  std::vector<ReadPrecondition> m_reads;
  std::vector<DocumentWrite> m_writes;
};

// The prefix marks document keys in the target map, where they sit beside the canonical ids of
// queries.
std::string documentKey(const std::string& path) {
  return "document:" + path;
}

}  // namespace

std::shared_ptr<EmbeddedDocumentStore> EmbeddedDocumentStore::create(
    std::shared_ptr<DocumentTransport> transport, std::optional<DocumentCacheOptions> cache) {
  std::shared_ptr<EmbeddedDocumentStore> store(
      new EmbeddedDocumentStore(std::move(transport), std::move(cache)));
  // Set here and not in the constructor, because a weak guard needs the object to be owned by a
  // shared_ptr already.
  store->m_transport->setConnectionListener(
      [guard = weakGuard(store.get())](bool connected) {
        if (const auto self = guard.lock()) self->onConnectionChanged(connected);
      });
  return store;
}

// m_persistenceEnabled is read from the member, since `cache` has been moved from by then. This
// relies on m_cacheOptions being declared before it.
EmbeddedDocumentStore::EmbeddedDocumentStore(std::shared_ptr<DocumentTransport> transport,
                                             std::optional<DocumentCacheOptions> cache)
    : m_transport(std::move(transport)),
      m_context(std::make_unique<QObject>()),
      m_cacheOptions(std::move(cache)),
      m_persistenceEnabled(m_cacheOptions.has_value()) {}

// The transport's callbacks are cut off first, then the waiting commits are failed. A batch that
// has a row in the cache file stays there, so a later run can still send it although its waiter
// was told "cancelled".
EmbeddedDocumentStore::~EmbeddedDocumentStore() {
  m_transport->setConnectionListener(nullptr);
  for (auto& [key, target] : m_targets) {
    if (target->watchId) m_transport->unwatch(target->watchId);
  }
  const auto error = std::make_exception_ptr(closedError());
  for (auto& batch : m_pending) batch.waiter.tryCompleteError(error);
  // What the last events received goes to disk with the store.
  if (m_diskLive) flushDisk();
}

void EmbeddedDocumentStore::post(std::function<void()> work) {
  trevix::post(m_context.get(), std::move(work));
}

// Setting the present value again is accepted at any time. Enabling has no effect on a store
// created without cache options, as startUsing() needs both.
void EmbeddedDocumentStore::setPersistenceEnabled(bool enabled) {
  if (enabled == m_persistenceEnabled) return;
  if (m_used) {
    throw backendError(backend_code::kFailedPrecondition,
                       "Persistence can only be changed before the document store is first used.");
  }
  m_persistenceEnabled = enabled;
}

void EmbeddedDocumentStore::startUsing() {
  if (m_used) return;
  // Set before the file is opened, so an open that fails is not tried again; the store then works
  // from memory.
  m_used = true;
  if (!m_persistenceEnabled || !m_cacheOptions) return;
  try {
    m_disk = DocumentCacheDatabase::open(m_cacheOptions->file);
    if (!m_disk) {
      qWarning().noquote() << QString::fromStdString(
          "Trevix Rivu keeps this document cache in memory: another client holds " +
          m_cacheOptions->file.string() + ".");
      return;
    }
  } catch (...) {
    logCouldNot("open the document cache", std::current_exception());
    return;
  }
  bindDisk();
}

// Needs an open file and a signed-in user, which can come in either order: startUsing() calls this
// once the file is open, and setSignedInUser() once the user is known. With m_diskLive set it does
// nothing.
void EmbeddedDocumentStore::bindDisk() {
  if (!m_disk || !m_uid || m_diskLive) return;
  try {
    // The file's content is loaded only for the user it belongs to; for anyone else it is emptied
    // and assigned anew.
    if (m_disk->owner() == m_uid) {
      loadDisk();
    } else {
      m_disk->reset(m_uid);
    }
    // Has to be set before flushDisk() below, which throws the dirty paths away while the disk is
    // not live.
    m_diskLive = true;
    // What this user already holds in memory is kept as well, after the loaded writes.
    for (auto& batch : m_pending) {
      if (batch.inFlight || batch.storedRow || batch.uid != m_uid) continue;
      batch.storedRow = m_disk->addBatch(batch.writes, batch.commitId);
    }
    // Sizes are not kept up while there is no live disk, so the total is counted afresh. Marking
    // all paths dirty writes the documents held in memory to the file as well.
    m_cacheBytes = 0;
    for (auto& [path, entry] : m_cache) {
      entry.size = DocumentCacheDatabase::storedSize(path, entry.data);
      m_cacheBytes += entry.size;
      m_dirty.insert(path);
    }
    flushDisk();
  } catch (...) {
    diskFailed("keep the document cache");
  }
}

void EmbeddedDocumentStore::loadDisk() {
  for (auto& document : m_disk->documents()) {
    // The counter goes on above the highest stored value. If the file's highest is 40, the next
    // document absorbed gets 41 and ranks as used more recently than anything loaded.
    m_useCounter = std::max(m_useCounter, document.lastUsed);
    auto& entry = m_cache[document.path];
    // The newer state wins: memory at version 7 stays against version 5 in the file.
    if (entry.version > document.version) continue;
    entry.data = std::move(document.data);
    entry.version = document.version;
    entry.lastUsed = document.lastUsed;
  }
  // Writes of an earlier run go before anything made since, behind a batch already on its way.
  const auto firstWaiting = std::find_if(m_pending.begin(), m_pending.end(),
                                         [](const PendingBatch& batch) { return !batch.inFlight; });
  std::vector<PendingBatch> loaded;
  for (auto& batch : m_disk->batches()) {
    // Ids number the queue of this run and are not the file's rows, which are kept beside them in
    // storedRow. A batch without a commit id gets one here, because drain() sends an id with each
    // batch.
    loaded.push_back(PendingBatch{m_nextBatchId++, std::move(batch.writes), Completer<void>(),
                                  false, m_uid, batch.row, true,
                                  batch.commitId.empty() ? newCommitId() : batch.commitId});
  }
  // With A in flight and B waiting, loading 1 and 2 gives A, 1, 2, B.
  m_pending.insert(firstWaiting, std::make_move_iterator(loaded.begin()),
                   std::make_move_iterator(loaded.end()));
  scheduleRefresh();
  drainWrites();
}

// Collects paths and posts a single flush, so a query answer with a hundred documents causes one
// transaction and not a hundred. The flag is cleared before the flush, so later changes post
// another.
void EmbeddedDocumentStore::markDirty(const std::string& path) {
  m_dirty.insert(path);
  if (m_flushScheduled) return;
  m_flushScheduled = true;
  post([guard = weakGuard(this)] {
    if (const auto self = guard.lock()) {
      self->m_flushScheduled = false;
      self->flushDisk();
    }
  });
}

void EmbeddedDocumentStore::flushDisk() {
  if (!m_diskLive) {
    m_dirty.clear();
    return;
  }
  std::vector<DocumentCacheDatabase::CachedDocument> documents;
  for (const auto& path : m_dirty) {
    const auto it = m_cache.find(path);
    // The document was evicted or cleared after it was marked, so there is nothing left to write.
    if (it == m_cache.end()) continue;
    documents.push_back(DocumentCacheDatabase::CachedDocument{
        path, it->second.data, it->second.version, it->second.lastUsed});
  }
  m_dirty.clear();
  try {
    // The file gets the documents first; the limit is then applied to memory and file together.
    m_disk->putDocuments(documents);
    enforceSizeLimit();
  } catch (...) {
    diskFailed("keep the document cache");
  }
}

void EmbeddedDocumentStore::enforceSizeLimit() {
  const std::size_t limit = m_cacheOptions->sizeLimit;
  if (m_cacheBytes <= limit) return;
  // Held documents stay: pending writes lie over them and listeners show them.
  std::set<std::string> held;
  for (const auto& path : pendingPaths()) held.insert(path);
  for (const auto& [key, target] : m_targets) {
    if (target->documentPath) held.insert(*target->documentPath);
    held.insert(target->membership.begin(), target->membership.end());
  }
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  for (const auto& [path, entry] : m_cache) {
    // Candidates are ordered by last use and then by path, so the sort below puts the longest
    // unused first.
    if (!held.count(path)) candidates.emplace_back(entry.lastUsed, path);
  }
  std::sort(candidates.begin(), candidates.end());
  // Down to three quarters, so that the next few documents do not each evict again.
  const std::size_t target = limit / 4 * 3;
  std::vector<std::string> evicted;
  for (const auto& [lastUsed, path] : candidates) {
    if (m_cacheBytes <= target) break;
    const auto it = m_cache.find(path);
    // The minimum keeps the unsigned total from wrapping round below zero.
    m_cacheBytes -= std::min(m_cacheBytes, it->second.size);
    m_cache.erase(it);
    evicted.push_back(path);
  }
  m_disk->removeDocuments(evicted);
}

void EmbeddedDocumentStore::forgetKeptBatch(std::int64_t row) {
  // Row 0 means that the batch was never in the file.
  if (!row || !m_diskLive) return;
  // The documents the write produced reach the file before the write leaves it.
  flushDisk();
  // The flush may itself have failed, and diskFailed() has then already dropped the database that
  // the next step would use.
  if (!m_diskLive) return;
  try {
    m_disk->removeBatch(row);
  } catch (...) {
    diskFailed("keep the pending document writes");
  }
}

// Call it from a catch block, as it logs the current exception. It closes the file for good:
// bindDisk() does nothing without m_disk, so a later sign-in does not bring it back. The row
// numbers are cleared because they refer to a file that is no longer used.
void EmbeddedDocumentStore::diskFailed(const char* what) {
  logCouldNot(std::string(what) + " (it stays in memory from now on)", std::current_exception());
  m_disk.reset();
  m_diskLive = false;
  m_dirty.clear();
  for (auto& batch : m_pending) batch.storedRow = 0;
}

// Swaps the user in a fixed order: file, memory cache, queue, then the new user's file and
// watches. Clearing comes before bindDisk(), which would otherwise write the previous user's
// documents into the new user's file.
void EmbeddedDocumentStore::setSignedInUser(std::optional<std::string> uid) {
  if (uid == m_uid) return;
  m_uid = std::move(uid);
  // What the previous user read and wrote is theirs: the next user neither sees their cached
  // documents nor sends their queued writes. A batch already on its way finishes as sent.
  if (m_diskLive) {
    m_diskLive = false;
    m_dirty.clear();
    // reset() deletes the rows of all batches, including one in flight, so no batch may go on
    // pointing at a row.
    for (auto& batch : m_pending) batch.storedRow = 0;
    try {
      m_disk->reset(std::nullopt);
    } catch (...) {
      diskFailed("empty the document cache");
    }
  }
  m_cacheBytes = 0;
  m_cache.clear();
  std::vector<Completer<void>> dropped;
  std::erase_if(m_pending, [&](PendingBatch& batch) {
    if (batch.inFlight) return false;
    // The waiters are moved out and failed after the erase, so that code they wake finds the queue
    // already in its new state.
    dropped.push_back(std::move(batch.waiter));
    return true;
  });
  if (!dropped.empty()) {
    const auto error = std::make_exception_ptr(backendError(
        backend_code::kUnauthenticated,
        "The write was not sent: the user who made it signed out before it reached the server."));
    for (auto& waiter : dropped) waiter.tryCompleteError(error);
  }
  for (auto& [key, target] : m_targets) target->synced = false;
  // Before the first use the file is not open yet; startUsing() will bind it then.
  if (m_used) bindDisk();
  if (!m_online) {
    // No watch runs while offline, so there is none to restart; setOnline() starts them under the
    // user of that time.
    scheduleRefresh();
    return;
  }
  // Access depends on the user: every watch starts again under the new one.
  for (auto& [key, target] : m_targets) {
    stopWatch(*target);
    startWatch(*target);
  }
  scheduleRefresh();
}

// Going offline ends the watches, unlike a dropped link, which leaves them with the transport.
// stopWatch() also clears the synced mark, so listeners are told that their data comes from the
// cache.
void EmbeddedDocumentStore::setOnline(bool online) {
  if (online == m_online) return;
  m_online = online;
  for (auto& [key, target] : m_targets) {
    if (online) {
      startWatch(*target);
    } else {
      stopWatch(*target);
    }
  }
  if (online) drainWrites();
  scheduleRefresh();
}

// Away from the server, listeners go on from the cache; the watches stay with the transport,
// whose first update after the link is back brings the server's state, deletions included.
void EmbeddedDocumentStore::onConnectionChanged(bool connected) {
  if (connected == m_connected) return;
  m_connected = connected;
  if (connected) {
    // Lets drain() see that the link was lost and came back while it waited for an answer.
    ++m_connectionEpoch;
    drainWrites();
    return;
  }
  for (auto& [key, target] : m_targets) target->synced = false;
  scheduleRefresh();
}

// Starts from the cached state and applies the queued writes in order. With {n: 1} cached, a
// queued update to n = 2 gives {n: 2}, and a queued delete after it gives nothing. `pending` may
// be null and is only ever set to true, so the caller starts it at false.
std::optional<DocumentData> EmbeddedDocumentStore::localDocument(const std::string& path,
                                                                 bool* pending) const {
  std::optional<DocumentData> data;
  if (const auto it = m_cache.find(path); it != m_cache.end()) data = it->second.data;
  for (const auto& batch : m_pending) {
    for (const auto& write : batch.writes) {
      if (write.document.path() != path) continue;
      data = applyWrite(data, write, WriteContext{std::nullopt, false});
      if (pending) *pending = true;
    }
  }
  return data;
}

// A path written twice appears twice; both callers put the result into a set.
std::vector<std::string> EmbeddedDocumentStore::pendingPaths() const {
  std::vector<std::string> paths;
  for (const auto& batch : m_pending) {
    for (const auto& write : batch.writes) paths.push_back(write.document.path());
  }
  return paths;
}

void EmbeddedDocumentStore::absorb(const StoredDocument& document) {
  auto& entry = m_cache[document.path];
  // An equal version is taken again; only a lower one is ignored.
  if (document.version < entry.version) return;  // an older state arriving late
  entry.data = document.data;
  entry.version = document.version;
  if (!m_diskLive) return;
  const std::size_t size = DocumentCacheDatabase::storedSize(document.path, entry.data);
  // Replaces the entry's old share of the total: at 500 bytes, a document growing from 120 to 150
  // gives 530.
  m_cacheBytes = m_cacheBytes - std::min(m_cacheBytes, entry.size) + size;
  entry.size = size;
  // Last use means the last arrival from the server; a read from the cache does not move it.
  entry.lastUsed = ++m_useCounter;
  markDirty(document.path);
}

// Asks the server when the source allows it and the link is up, and otherwise answers from the
// cache and the queue. A server answer goes through the cache as well, so the caller still sees
// its own unsent writes over it.
QCoro::Task<DocumentSnapshot> EmbeddedDocumentStore::get(DocumentReference document,
                                                         Source source) {
  startUsing();
  const auto guard = weakGuard(this);
  const std::string path = document.path();
  bool fromServer = false;
  if (source != Source::Cache && reachable()) {
    try {
      QCoro::Task<StoredDocument> reading = m_transport->getDocument(path, m_session);
      StoredDocument stored = co_await std::move(reading);
      const auto self = guard.lock();
      // The handler below rethrows this, since its code is "cancelled" and not "unavailable".
      if (!self) throw closedError();
      self->absorb(stored);
      fromServer = true;
    } catch (const BackendError& error) {
      // Only an unreachable server leads on to the cache, and not when the caller insisted on the
      // server. Refusals and other errors go to the caller.
      if (error.code() != backend_code::kUnavailable || source == Source::Server) throw;
    }
  }
  const auto self = guard.lock();
  if (!self) throw closedError();
  if (!fromServer) {
    if (source == Source::Server) throw offlineError("the document");
    bool pending = false;
    self->localDocument(path, &pending);
    // A cached "does not exist" counts as known, and so does a document that has only queued
    // writes. Failing here keeps "unknown" apart from "missing".
    if (!self->m_cache.count(path) && !pending) {
      if (source == Source::Cache) {
        throw backendError(backend_code::kUnavailable, "The document is not in the local cache.");
      }
      throw offlineError("the document");
    }
  }
  bool pending = false;
  auto data = self->localDocument(path, &pending);
  co_return DocumentSnapshot(document, std::move(data), SnapshotMetadata{!fromServer, pending});
}

QCoro::Task<QuerySnapshot> EmbeddedDocumentStore::get(Query query, Source source) {
  startUsing();
  const auto guard = weakGuard(this);
  QueryMatcher matcher(query);
  // Stays unset when the server was not asked or not reached. An empty list is a real answer: the
  // query matches nothing there.
  std::optional<std::vector<std::string>> membership;
  if (source != Source::Cache && reachable()) {
    try {
      QCoro::Task<std::vector<StoredDocument>> reading = m_transport->runQuery(query, m_session);
      auto documents = co_await std::move(reading);
      const auto self = guard.lock();
      if (!self) throw closedError();
      membership.emplace();
      for (const auto& document : documents) {
        self->absorb(document);
        membership->push_back(document.path);
      }
    } catch (const BackendError& error) {
      if (error.code() != backend_code::kUnavailable || source == Source::Server) throw;
    }
  }
  const auto self = guard.lock();
  if (!self) throw closedError();
  if (!membership && source == Source::Server) throw offlineError("the query");
  // queryView() returns a value on every path, so the dereference holds.
  co_return *self->queryView(matcher, membership ? &*membership : nullptr, !membership);
}

// With a membership the candidates are the server's result, without one they are the cached
// documents under the query's path. Documents with queued writes join in both cases, as a local
// write may bring one into the result before the server knows of it.
std::optional<QuerySnapshot> EmbeddedDocumentStore::queryView(
    const QueryMatcher& matcher, const std::vector<std::string>* membership, bool fromCache) const {
  std::set<std::string> candidates;
  if (membership) {
    candidates.insert(membership->begin(), membership->end());
  } else {
    for (const auto& [path, entry] : m_cache) {
      if (entry.data && matcher.query().coversPath(path)) candidates.insert(path);
    }
  }
  for (const auto& path : pendingPaths()) {
    if (matcher.query().coversPath(path)) candidates.insert(path);
  }
  std::vector<MatchedDocument> documents;
  std::set<std::string> pendingSet;
  for (const auto& path : candidates) {
    bool pending = false;
    auto data = localDocument(path, &pending);
    // Missing or deleted locally, even if the server's membership still lists it.
    if (!data) continue;
    if (pending) pendingSet.insert(path);
    documents.push_back(MatchedDocument{path, std::move(*data)});
  }
  std::vector<DocumentSnapshot> snapshots;
  std::vector<DocumentChange> changes;
  bool anyPending = false;
  // Candidates were picked by path alone; what finish() returns, in its order, is the result. It
  // carries no pending mark, so that is looked up again by path.
  for (auto& document : matcher.finish(std::move(documents))) {
    const bool pending = pendingSet.count(document.path) > 0;
    anyPending = anyPending || pending;
    snapshots.emplace_back(DocumentReference(document.path), std::move(document.data),
                           SnapshotMetadata{fromCache, pending});
    // Describes a first view, where everything is new: the third document is added at index 2 with
    // no old index. refreshListener() replaces these changes in later snapshots.
    changes.push_back(
        DocumentChange{DocumentChangeType::Added, snapshots.back(), -1, int(snapshots.size()) - 1});
  }
  return QuerySnapshot(std::move(snapshots), std::move(changes),
                       SnapshotMetadata{fromCache, anyPending});
}

std::unique_ptr<ListenerRegistration> EmbeddedDocumentStore::listen(
    DocumentReference document, ListenOptions options, DocumentSnapshotHandler onSnapshot,
    ListenErrorHandler onError) {
  auto listener = std::make_unique<Listener>();
  listener->options = options;
  listener->onDocument = std::move(onSnapshot);
  listener->onError = std::move(onError);
  const std::int64_t id =
      addListener(documentKey(document.path()), document.path(), std::nullopt, std::move(listener));
  return std::make_unique<Registration>(weak_from_this(), id);
}

std::unique_ptr<ListenerRegistration> EmbeddedDocumentStore::listen(Query query,
                                                                    ListenOptions options,
                                                                    QuerySnapshotHandler onSnapshot,
                                                                    ListenErrorHandler onError) {
  auto listener = std::make_unique<Listener>();
  listener->options = options;
  listener->onQuery = std::move(onSnapshot);
  listener->onError = std::move(onError);
  // Queries with the same canonical id share one target and one watch. The key is taken before the
  // query is moved away.
  const std::string key = QueryMatcher(query).canonicalId();
  const std::int64_t id = addListener(key, std::nullopt, std::move(query), std::move(listener));
  return std::make_unique<Registration>(weak_from_this(), id);
}

std::int64_t EmbeddedDocumentStore::addListener(std::string key,
                                                std::optional<std::string> documentPath,
                                                std::optional<Query> query,
                                                std::unique_ptr<Listener> listener) {
  startUsing();
  auto it = m_targets.find(key);
  if (it == m_targets.end()) {
    auto target = std::make_unique<Target>();
    target->key = key;
    target->documentPath = std::move(documentPath);
    if (query) target->matcher = std::make_unique<QueryMatcher>(std::move(*query));
    it = m_targets.emplace(key, std::move(target)).first;
    // Refreshed before the watch's first answer arrives, so that what the cache holds shows
    // first.
    scheduleRefresh();
    // While offline the target waits without a watch until setOnline() starts one.
    if (m_online) startWatch(*it->second);
  }
  ++it->second->listenerCount;
  listener->targetKey = key;
  const std::int64_t id = m_nextListenerId++;
  m_listeners.emplace(id, std::move(listener));
  // A listener that joins an existing target gets its first snapshot from this refresh. For a new
  // target one is already scheduled and this does nothing.
  scheduleRefresh();
  return id;
}

void EmbeddedDocumentStore::removeListener(std::int64_t id) {
  const auto it = m_listeners.find(id);
  if (it == m_listeners.end()) return;
  // Copied, because erasing the listener destroys the string.
  const std::string key = it->second->targetKey;
  m_listeners.erase(it);
  const auto target = m_targets.find(key);
  if (target == m_targets.end()) return;
  // The watch ends with the last listener.
  if (--target->second->listenerCount > 0) return;
  stopWatch(*target->second);
  m_targets.erase(target);
}

void EmbeddedDocumentStore::startWatch(Target& target) {
  WatchTarget spec;
  spec.documentPath = target.documentPath;
  if (target.matcher) spec.query = target.matcher->query();
  // The callbacks carry the key and a weak guard, not the target itself, since the target or the
  // store may be gone when the transport calls.
  const auto guard = weakGuard(this);
  const std::string key = target.key;
  target.watchId = m_transport->watch(
      std::move(spec), m_session,
      [guard, key](WatchUpdate update) {
        if (const auto self = guard.lock()) self->onWatchUpdate(key, std::move(update));
      },
      [guard, key](const BackendError& error) {
        if (const auto self = guard.lock()) self->onWatchError(key, error);
      });
}

void EmbeddedDocumentStore::stopWatch(Target& target) {
  if (target.watchId) m_transport->unwatch(target.watchId);
  target.watchId = 0;
  target.synced = false;
}

// The documents are kept even if the target has gone meanwhile, since they are valid server
// states. An update without a membership leaves the earlier one in place.
void EmbeddedDocumentStore::onWatchUpdate(const std::string& key, WatchUpdate update) {
  const auto it = m_targets.find(key);
  for (const auto& document : update.documents) absorb(document);
  if (it != m_targets.end()) {
    it->second->synced = true;
    if (update.membership) it->second->membership = std::move(*update.membership);
  }
  scheduleRefresh();
}

// The error ends all listeners of the target. Ids are collected first and looked up again, because
// a handler may remove other listeners.
void EmbeddedDocumentStore::onWatchError(const std::string& key, const BackendError& error) {
  std::vector<std::int64_t> ids;
  for (const auto& [id, listener] : m_listeners) {
    if (listener->targetKey == key) ids.push_back(id);
  }
  for (const std::int64_t id : ids) {
    const auto it = m_listeners.find(id);
    if (it == m_listeners.end()) continue;
    // Copied out, as removeListener() destroys the listener. It is removed before it is told, so
    // its handler can listen again at once.
    ListenErrorHandler onError = it->second->onError;
    removeListener(id);
    if (onError) onError(error);
  }
}

void EmbeddedDocumentStore::scheduleRefresh() {
  if (m_refreshScheduled) return;
  m_refreshScheduled = true;
  post([guard = weakGuard(this)] {
    if (const auto self = guard.lock()) self->refresh();
  });
}

void EmbeddedDocumentStore::refresh() {
  // Cleared before any handler runs, so that a change made inside one schedules a further pass.
  m_refreshScheduled = false;
  std::vector<std::int64_t> ids;
  for (const auto& [id, listener] : m_listeners) ids.push_back(id);
  for (const std::int64_t id : ids) {
    const auto it = m_listeners.find(id);
    if (it != m_listeners.end()) refreshListener(*it->second);
  }
}

void EmbeddedDocumentStore::refreshListener(Listener& listener) {
  const auto targetIt = m_targets.find(listener.targetKey);
  if (targetIt == m_targets.end()) return;
  const Target& target = *targetIt->second;
  const bool fromCache = !target.synced;
  const bool includeMetadata = listener.options.includeMetadataChanges;

  if (target.documentPath) {
    const std::string& path = *target.documentPath;
    bool pending = false;
    auto data = localDocument(path, &pending);
    // Holds back just the first snapshot, and only while an answer can be expected. With the link
    // down the listener is told at once that the document is missing, marked as from the cache.
    if (!listener.lastDocument && target.synced == false && reachable() && !m_cache.count(path) &&
        !pending) {
      return;  // nothing to show before the server answers
    }
    DocumentSnapshot snapshot(DocumentReference(path), std::move(data),
                              SnapshotMetadata{fromCache, pending});
    if (listener.lastDocument) {
      const auto& last = *listener.lastDocument;
      const bool dataChanged = last.exists() != snapshot.exists() || last.data() != snapshot.data();
      const bool metadataChanged = last.metadata() != snapshot.metadata();
      // A change of the cache or pending mark alone is reported to listeners that asked for
      // metadata. For the others the new state is still remembered, so the next comparison starts
      // from it.
      if (!dataChanged && !(metadataChanged && includeMetadata)) {
        listener.lastDocument = snapshot;
        return;
      }
    }
    listener.lastDocument = snapshot;
    DocumentSnapshotHandler handler = listener.onDocument;  // the listener may go away inside
    handler(snapshot);
    return;
  }

  auto view = queryView(*target.matcher, target.synced ? &target.membership : nullptr, fromCache);
  if (!listener.lastQuery) {
    // Cached matches are shown at once. An empty result is held back while the server can answer,
    // as it may only mean that nothing is cached yet.
    if (!target.synced && reachable() && view->empty()) return;  // wait for the server
    listener.lastQuery = view;
    QuerySnapshotHandler handler = listener.onQuery;
    handler(*view);
    return;
  }
  const QuerySnapshot& last = *listener.lastQuery;
  // Maps each path to its place in the previous result.
  std::map<std::string, int> oldIndex;
  for (std::size_t i = 0; i < last.documents().size(); ++i) {
    oldIndex.emplace(last.documents()[i].reference().path(), int(i));
  }
  std::vector<DocumentChange> changes;
  bool dataChanged = false;
  bool metadataChanged = last.metadata() != view->metadata();
  std::set<std::string> present;
  for (std::size_t i = 0; i < view->documents().size(); ++i) {
    const DocumentSnapshot& document = view->documents()[i];
    present.insert(document.reference().path());
    const auto old = oldIndex.find(document.reference().path());
    if (old == oldIndex.end()) {
      changes.push_back(DocumentChange{DocumentChangeType::Added, document, -1, int(i)});
      dataChanged = true;
      continue;
    }
    const DocumentSnapshot& before = last.documents()[std::size_t(old->second)];
    const bool changed = before.data() != document.data();
    const bool metaChanged = before.metadata() != document.metadata();
    metadataChanged = metadataChanged || metaChanged;
    // A move counts as a change of the result but gets no entry of its own. If X is added before
    // A, A goes from 0 to 1 and only X is listed.
    if (changed || old->second != int(i)) dataChanged = true;
    if (changed || (metaChanged && includeMetadata)) {
      changes.push_back(
          DocumentChange{DocumentChangeType::Modified, document, old->second, int(i)});
    }
  }
  // What was there before and is not now is reported with its last known snapshot and its old
  // index.
  for (const auto& [path, index] : oldIndex) {
    if (present.count(path)) continue;
    changes.push_back(DocumentChange{DocumentChangeType::Removed,
                                     last.documents()[std::size_t(index)], index, -1});
    dataChanged = true;
  }
  if (!dataChanged && !(metadataChanged && includeMetadata)) {
    listener.lastQuery = view;
    return;
  }
  // The view lists all its documents as added, so the snapshot is built again with the real
  // differences. `last` refers into listener.lastQuery and must not be read after the assignment
  // below.
  QuerySnapshot snapshot(view->documents(), std::move(changes), view->metadata());
  listener.lastQuery = snapshot;
  QuerySnapshotHandler handler = listener.onQuery;
  handler(snapshot);
}

// Queues the batch, shows it to listeners at once and completes when the server has answered.
// Without a connection it goes on waiting, until the batch is sent, the user changes or the store
// closes.
QCoro::Task<void> EmbeddedDocumentStore::commit(WriteBatch batch) {
  if (batch.empty()) co_return;
  startUsing();
  // A write the server would refuse for its shape fails here, before anyone sees it.
  for (const auto& write : batch.writes()) {
    // A trial run on an empty document; the result is thrown away and only a thrown error matters.
    applyWrite(DocumentData{}, write, WriteContext{std::nullopt, false});
  }
  Completer<void> waiter;
  const Future<void> acknowledged = waiter.future();
  m_pending.push_back(PendingBatch{m_nextBatchId++, batch.writes(), std::move(waiter), false,
                                   m_uid, 0, false, newCommitId()});
  // The batch is in the file before it is sent, so it is not lost if the program ends while the
  // server has yet to answer.
  if (m_diskLive) {
    try {
      m_pending.back().storedRow =
          m_disk->addBatch(m_pending.back().writes, m_pending.back().commitId);
    } catch (...) {
      diskFailed("keep the pending document writes");
    }
  }
  scheduleRefresh();
  drainWrites();
  co_await acknowledged;
}

void EmbeddedDocumentStore::drainWrites() {
  // One drain at a time keeps the batches in order, each sent after the one before it was
  // answered.
  if (m_draining || !reachable()) return;
  launch(drain(), "send the pending document writes");
}

QCoro::Task<void> EmbeddedDocumentStore::drain() {
  const auto guard = weakGuard(this);
  m_draining = true;
  while (true) {
    std::int64_t batchId = 0;
    std::vector<DocumentWrite> writes;
    std::string commitId;
    std::optional<std::string> session;
    std::shared_ptr<DocumentTransport> transport;
    std::int64_t connectionEpoch = 0;
    {
      // The strong reference ends with this block, and what the send needs is copied out of it.
      // The wait below therefore does not keep the store alive.
      const auto self = guard.lock();
      if (!self) co_return;
      if (!self->reachable() || self->m_pending.empty()) break;
      PendingBatch& front = self->m_pending.front();
      front.inFlight = true;
      batchId = front.id;
      writes = front.writes;
      commitId = front.commitId;
      // Batches of a previous user were dropped at the switch: the front is the current user's.
      session = self->m_session;
      transport = self->m_transport;
      connectionEpoch = self->m_connectionEpoch;
    }
    std::exception_ptr failure;
    std::vector<StoredDocument> written;
    bool retryLater = false;
    try {
      QCoro::Task<std::vector<StoredDocument>> sending =
          transport->commit(writes, {}, session, commitId);
      written = co_await std::move(sending);
    } catch (const BackendError& error) {
      // "Unavailable" says nothing about the write itself, so the batch stays in the queue; any
      // other error ends it.
      retryLater = error.code() == backend_code::kUnavailable;
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    const auto self = guard.lock();
    if (!self) co_return;
    auto& pending = self->m_pending;
    if (pending.empty() || pending.front().id != batchId) break;
    if (retryLater) {
      pending.front().inFlight = false;
      // Sent again once the link is back; if it came back meanwhile, at once.
      if (self->m_connectionEpoch != connectionEpoch && self->reachable()) continue;
      break;
    }
    // What the server answered the previous user stays out of the next user's cache.
    if (pending.front().uid == self->m_uid) {
      // Absorbed before the batch leaves the queue, so a listener goes from the local write to the
      // server's state without seeing the old one again.
      for (const auto& document : written) self->absorb(document);
    }
    auto waiter = pending.front().waiter;
    const std::int64_t storedRow = pending.front().storedRow;
    const bool kept = pending.front().kept;
    pending.erase(pending.begin());
    self->forgetKeptBatch(storedRow);
    self->scheduleRefresh();
    if (failure) {
      // A refused write ends there; the writes after it go on.
      if (kept) logCouldNot("send a document write kept from an earlier run", failure);
      // The waiter is completed last, so the code it wakes finds cache, file and queue up to date.
      // After a refusal the next refresh shows the document without the write.
      waiter.tryCompleteError(failure);
    } else {
      waiter.tryComplete();
    }
  }
  // Each break of the loop comes here, which allows the next drain to start.
  if (const auto self = guard.lock()) self->m_draining = false;
}

// The body may run several times, each time with a fresh transaction, so the reads and writes of
// an attempt that failed are not carried over.
QCoro::Task<void> EmbeddedDocumentStore::runTransaction(TransactionBody body) {
  startUsing();
  const auto guard = weakGuard(this);
  for (int attempt = 1;; ++attempt) {
    std::shared_ptr<DocumentTransport> transport;
    std::optional<std::string> session;
    {
      const auto self = guard.lock();
      if (!self) throw closedError();
      if (!self->reachable()) {
        throw backendError(backend_code::kUnavailable,
                           "The transaction needs the server, and the client is offline.");
      }
      transport = self->m_transport;
      session = self->m_session;
    }
    auto transaction = std::make_shared<EmbeddedTransaction>(transport, session);
    QCoro::Task<void> running = body(transaction);
    // Outside the try block: an error thrown by the body ends the transaction and is not retried.
    co_await std::move(running);
    try {
      QCoro::Task<std::vector<StoredDocument>> committing =
          transport->commit(transaction->writes(), transaction->reads(), session, std::nullopt);
      auto written = co_await std::move(committing);
      const auto self = guard.lock();
      if (!self) throw closedError();
      // The cache takes the written documents now, so listeners need not wait for the watch to
      // report them.
      for (const auto& document : written) self->absorb(document);
      self->scheduleRefresh();
      co_return;
    } catch (const BackendError& error) {
      // Only an aborted commit is run again; the fifth abort goes to the caller.
      if (error.code() != backend_code::kAborted || attempt >= kTransactionAttempts) throw;
    }
  }
}

}  // namespace trevix
