#pragma once

// The client side of the embedded document store, one per engine: a local cache of the documents
// it has seen, its pending writes laid over that cache, and its listeners, which share one
// server watch per distinct target. Runs on the event loop. Writes wait for the server in order;
// offline, or while the transport's link is down, they wait until it is back, and a write that
// the server refuses fails alone.
//
// With persistence on, the cache and the pending writes of the signed-in user are kept in a
// DocumentCacheDatabase as well, from the first use of the store on: a restarted client shows the
// cached documents (fromCache) before the server answers and sends the kept writes, once each, in
// order. The file belongs to one user: signing in as another user empties it, and a user who
// signs out or is replaced takes their cache and queue with them. A file that another client
// holds, or that fails, leaves the store in memory (the failure goes to the log).
//
// Lifetime: owned through std::shared_ptr by the Backend. The sending of writes, which nobody
// awaits, keeps a WeakGuard and stops when the store is gone; tasks that callers await fail
// "cancelled" then. Listeners end with the store; the cache file is closed with it.

#include "backend/api/document_store.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QObject;

namespace trevix {

class DocumentCacheDatabase;
class DocumentTransport;
class QueryMatcher;
struct StoredDocument;
struct WatchUpdate;

// Where a persistent store keeps its cache, and how much of it.
struct DocumentCacheOptions {
  // Beyond this many bytes of cached documents (as stored), the documents the client received
  // longest ago go, except those that pending writes or listeners hold.
  static constexpr std::size_t kDefaultSizeLimit = std::size_t{40} << 20;

  std::filesystem::path file;
  std::size_t sizeLimit = kDefaultSizeLimit;
};

class EmbeddedDocumentStore final : public DocumentStore,
                                    public std::enable_shared_from_this<EmbeddedDocumentStore> {
 public:
  // With a cache file, persistence starts on.
  static std::shared_ptr<EmbeddedDocumentStore> create(
      std::shared_ptr<DocumentTransport> transport,
      std::optional<DocumentCacheOptions> cache = std::nullopt);
  ~EmbeddedDocumentStore() override;

  // Without a cache file, turning persistence on keeps the store in memory.
  void setPersistenceEnabled(bool enabled) override;
  // Whether the cache and the queue are on disk now.
  bool isPersistent() const { return m_diskLive; }

  // The user the server checks access against.
  void setSignedInUser(std::optional<std::string> uid);
  const std::optional<std::string>& signedInUser() const { return m_uid; }
  // The session token its calls carry, from which the server resolves the user; set it before
  // the user it names.
  void setSessionToken(std::optional<std::string> session) { m_session = std::move(session); }

  // Taking the client offline stops its watches (listeners go on from the cache) and holds its
  // writes; back online, watches resume and held writes are sent in order.
  void setOnline(bool online);
  bool isOnline() const { return m_online; }
  // Whether the transport's link to the server is up; a store that is online but away from the
  // server behaves as offline until the link is back.
  bool isConnected() const { return m_connected; }

  QCoro::Task<DocumentSnapshot> get(DocumentReference document, Source source) override;
  QCoro::Task<QuerySnapshot> get(Query query, Source source) override;
  std::unique_ptr<ListenerRegistration> listen(DocumentReference document, ListenOptions options,
                                               DocumentSnapshotHandler onSnapshot,
                                               ListenErrorHandler onError) override;
  std::unique_ptr<ListenerRegistration> listen(Query query, ListenOptions options,
                                               QuerySnapshotHandler onSnapshot,
                                               ListenErrorHandler onError) override;
  QCoro::Task<void> commit(WriteBatch batch) override;
  QCoro::Task<void> runTransaction(TransactionBody body) override;

  using DocumentStore::get;

  void removeListener(std::int64_t id);

 private:
  struct CacheEntry;
  struct PendingBatch;
  struct Target;
  struct Listener;

  EmbeddedDocumentStore(std::shared_ptr<DocumentTransport> transport,
                        std::optional<DocumentCacheOptions> cache);

  // The first read, listener, write or transaction fixes the persistence switch and opens the
  // cache file.
  void startUsing();
  bool reachable() const { return m_online && m_connected; }
  void onConnectionChanged(bool connected);
  // Makes the file the signed-in user's live cache: theirs is loaded, another's emptied.
  void bindDisk();
  void loadDisk();
  void markDirty(const std::string& path);
  void flushDisk();
  void enforceSizeLimit();
  void forgetKeptBatch(std::int64_t row);
  // A failing file is given up for this run: the store goes on in memory.
  void diskFailed(const char* what);

  std::optional<DocumentData> localDocument(const std::string& path, bool* pending) const;
  std::vector<std::string> pendingPaths() const;
  void absorb(const StoredDocument& document);
  std::int64_t addListener(std::string key, std::optional<std::string> documentPath,
                           std::optional<Query> query, std::unique_ptr<Listener> listener);
  void startWatch(Target& target);
  void stopWatch(Target& target);
  void onWatchUpdate(const std::string& key, WatchUpdate update);
  void onWatchError(const std::string& key, const BackendError& error);
  void scheduleRefresh();
  void refresh();
  void refreshListener(Listener& listener);
  std::optional<QuerySnapshot> queryView(const QueryMatcher& matcher,
                                         const std::vector<std::string>* membership,
                                         bool fromCache) const;
  void drainWrites();
  QCoro::Task<void> drain();
  void post(std::function<void()> work);

  std::shared_ptr<DocumentTransport> m_transport;
  std::unique_ptr<QObject> m_context;
  std::optional<std::string> m_uid;
  std::optional<std::string> m_session;
  bool m_online = true;
  bool m_connected = true;
  // Counts the links back, so that a write that failed with the old one is sent on the new one.
  std::int64_t m_connectionEpoch = 0;
  std::map<std::string, CacheEntry> m_cache;
  std::vector<PendingBatch> m_pending;
  std::int64_t m_nextBatchId = 1;
  std::map<std::string, std::unique_ptr<Target>> m_targets;
  std::map<std::int64_t, std::unique_ptr<Listener>> m_listeners;
  std::int64_t m_nextListenerId = 1;
  bool m_refreshScheduled = false;
  bool m_draining = false;

  std::optional<DocumentCacheOptions> m_cacheOptions;
  bool m_persistenceEnabled = false;
  bool m_used = false;
  std::unique_ptr<DocumentCacheDatabase> m_disk;
  // The file holds the signed-in user's cache and queue, and follows them.
  bool m_diskLive = false;
  std::set<std::string> m_dirty;
  bool m_flushScheduled = false;
  std::size_t m_cacheBytes = 0;
  std::int64_t m_useCounter = 0;
};

}  // namespace trevix
