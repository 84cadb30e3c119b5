#pragma once

// The client side of the embedded document store, one per engine: a local cache of the documents
// it has seen, its pending writes laid over that cache, and its listeners, which share one
// server watch per distinct target. Runs on the event loop. Writes wait for the server in order;
// offline they wait until the client is back online.
//
// Lifetime: owned through std::shared_ptr by the Backend. The sending of writes, which nobody
// awaits, keeps a WeakGuard and stops when the store is gone; tasks that callers await fail
// "cancelled" then. Listeners end with the store.

#include "backend/api/document_store.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace trevix {

class DocumentTransport;
class QueryMatcher;
struct StoredDocument;
struct WatchUpdate;

class EmbeddedDocumentStore final : public DocumentStore,
                                    public std::enable_shared_from_this<EmbeddedDocumentStore> {
 public:
  static std::shared_ptr<EmbeddedDocumentStore> create(
      std::shared_ptr<DocumentTransport> transport);
  ~EmbeddedDocumentStore() override;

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

  explicit EmbeddedDocumentStore(std::shared_ptr<DocumentTransport> transport);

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
  std::map<std::string, CacheEntry> m_cache;
  std::vector<PendingBatch> m_pending;
  std::int64_t m_nextBatchId = 1;
  std::map<std::string, std::unique_ptr<Target>> m_targets;
  std::map<std::int64_t, std::unique_ptr<Listener>> m_listeners;
  std::int64_t m_nextListenerId = 1;
  bool m_refreshScheduled = false;
  bool m_draining = false;
};

}  // namespace trevix
