#pragma once

// The in-process service transport: sign-in, object storage and callables reach the server side
// on the same event loop, each call one posted event later.
//
// Lifetime: shared by the clients of one engine. Each call keeps its own reference to the server
// part it uses, so a call in flight finishes even when the transport goes away.

#include "backend/embedded/shared/service_transport.h"

#include <memory>
#include <string>

namespace trevix {

class ClientConnection;
class EmbeddedAuthServer;
class EmbeddedFunctionsServer;
class EmbeddedStorageServer;

class InProcessServiceTransport final : public ServiceTransport {
 public:
  // `connection` names the client's connection to the functions (shared with its realtime
  // transport, so that what a host proves through callables holds for its realtime writes); none
  // gives the transport a connection of its own.
  InProcessServiceTransport(std::shared_ptr<EmbeddedAuthServer> auth,
                            std::shared_ptr<EmbeddedStorageServer> storage,
                            std::shared_ptr<EmbeddedFunctionsServer> functions,
                            std::shared_ptr<const ClientConnection> connection = nullptr);
  ~InProcessServiceTransport() override;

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

 private:
  std::shared_ptr<EmbeddedAuthServer> m_auth;
  std::shared_ptr<EmbeddedStorageServer> m_storage;
  std::shared_ptr<EmbeddedFunctionsServer> m_functions;
  std::shared_ptr<const ClientConnection> m_connection;
};

}  // namespace trevix
