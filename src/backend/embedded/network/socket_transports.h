#pragma once

// The transports of a client whose server is a `trevix-backend` reached over WebSocket: the same
// calls as the in-process transports, carried by one shared BackendSocketClient. Calls carry the
// session token; the server resolves the user from it.
//
// Lifetime: owned by their clients as the transport interfaces say; each keeps the socket client
// alive, and dropping a transport ends its watches and its connection listener (and, for the
// realtime transport, its connections, whose armed writes the server then runs). A call in flight
// holds the connection until answered but not the socket client, which (with its reconnecting)
// ends with the last transport.

#include "backend/embedded/shared/document_transport.h"
#include "backend/embedded/shared/realtime_transport.h"
#include "backend/embedded/shared/service_transport.h"

#include <memory>
#include <set>

namespace trevix {

class BackendSocketClient;

class SocketDocumentTransport final : public DocumentTransport {
 public:
  explicit SocketDocumentTransport(std::shared_ptr<BackendSocketClient> client);
  ~SocketDocumentTransport() override;

  QCoro::Task<StoredDocument> getDocument(std::string path, SessionToken session) override;
  QCoro::Task<std::vector<StoredDocument>> runQuery(Query query, SessionToken session) override;
  QCoro::Task<std::vector<StoredDocument>> commit(std::vector<DocumentWrite> writes,
                                                  std::vector<ReadPrecondition> reads,
                                                  SessionToken session,
                                                  std::optional<std::string> commitId) override;
  std::int64_t watch(WatchTarget target, SessionToken session,
                     std::function<void(WatchUpdate)> onUpdate,
                     std::function<void(const BackendError&)> onError) override;
  void unwatch(std::int64_t id) override;
  void setConnectionListener(std::function<void(bool connected)> listener) override;

 private:
  std::shared_ptr<BackendSocketClient> m_client;
  std::set<std::int64_t> m_watches;
  std::int64_t m_connectionListener = 0;
};

class SocketRealtimeTransport final : public RealtimeTransport {
 public:
  explicit SocketRealtimeTransport(std::shared_ptr<BackendSocketClient> client);
  ~SocketRealtimeTransport() override;

  QCoro::Task<std::int64_t> connect() override;
  void disconnect(std::int64_t connection) override;
  QCoro::Task<RealtimeView> get(RealtimeQuery query, SessionToken session) override;
  QCoro::Task<void> set(RealtimeReference reference, BackendValue value,
                        SessionToken session) override;
  QCoro::Task<void> update(RealtimeReference reference, RealtimeUpdates updates,
                           SessionToken session) override;
  QCoro::Task<bool> compareAndSet(RealtimeReference reference, BackendValue expected,
                                  BackendValue value, SessionToken session) override;
  QCoro::Task<void> onDisconnectSet(std::int64_t connection, RealtimeReference reference,
                                    BackendValue value, SessionToken session) override;
  QCoro::Task<void> onDisconnectCancel(std::int64_t connection,
                                       RealtimeReference reference) override;
  std::int64_t watch(RealtimeQuery query, SessionToken session,
                     std::function<void(RealtimeView)> onUpdate,
                     std::function<void(const BackendError&)> onError) override;
  void unwatch(std::int64_t id) override;
  void setConnectionListener(std::function<void(bool connected)> listener) override;

 private:
  std::shared_ptr<BackendSocketClient> m_client;
  std::set<std::int64_t> m_watches;
  std::int64_t m_connectionListener = 0;
  // Shared with connect() calls in flight, which may end after the transport.
  std::shared_ptr<std::set<std::int64_t>> m_connections;
};

class SocketServiceTransport final : public ServiceTransport {
 public:
  explicit SocketServiceTransport(std::shared_ptr<BackendSocketClient> client);

  QCoro::Task<AuthSession> signInWithCustomToken(std::string customToken) override;
  QCoro::Task<AuthSession> resumeSession(std::string sessionToken) override;
  QCoro::Task<void> signOut(std::string sessionToken) override;
  QCoro::Task<std::string> beginUpload(std::string path, UploadMetadata metadata,
                                       SessionToken session) override;
  QCoro::Task<void> appendUpload(std::string upload, std::string bytes) override;
  QCoro::Task<StorageMetadata> finishUpload(std::string upload) override;
  QCoro::Task<void> cancelUpload(std::string upload) override;
  QCoro::Task<std::string> downloadUrl(std::string path, SessionToken session) override;
  QCoro::Task<void> deleteObject(std::string path, SessionToken session) override;
  QCoro::Task<Value> call(std::string name, Value payload, SessionToken session) override;
  void setSessionRefusedListener(std::function<void(const std::string& token)> listener) override;

 private:
  std::shared_ptr<BackendSocketClient> m_client;
};

}  // namespace trevix
