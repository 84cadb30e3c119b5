#pragma once

// How the client side of sign-in, object storage and callables reaches the server side. Every
// call completes in a later turn of the event loop than the one that started it. Requests carry
// the client's session token; the server side checks it and acts for the user it names. A socket
// transport can take the in-process one's place.

#include "backend/api/storage_metadata.h"
#include "backend/embedded/embedded_auth_server.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class EmbeddedFunctionsServer;
class EmbeddedStorageServer;

using SessionToken = std::optional<std::string>;

class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;

  virtual QCoro::Task<AuthSession> signInWithCustomToken(std::string customToken) = 0;
  virtual QCoro::Task<AuthUser> resumeSession(std::string sessionToken) = 0;
  virtual QCoro::Task<void> signOut(std::string sessionToken) = 0;

  virtual QCoro::Task<std::string> beginUpload(std::string path, UploadMetadata metadata,
                                               SessionToken session) = 0;
  virtual QCoro::Task<void> appendUpload(std::string upload, std::string bytes) = 0;
  virtual QCoro::Task<StorageMetadata> finishUpload(std::string upload) = 0;
  virtual QCoro::Task<void> cancelUpload(std::string upload) = 0;
  virtual QCoro::Task<std::string> downloadUrl(std::string path, SessionToken session) = 0;

  // Failures are CallableError; an invalid session fails "unauthenticated".
  virtual QCoro::Task<Value> call(std::string name, Value payload, SessionToken session) = 0;
};

class InProcessServiceTransport final : public ServiceTransport {
 public:
  InProcessServiceTransport(std::shared_ptr<EmbeddedAuthServer> auth,
                            std::shared_ptr<EmbeddedStorageServer> storage,
                            std::shared_ptr<EmbeddedFunctionsServer> functions);
  ~InProcessServiceTransport() override;

  QCoro::Task<AuthSession> signInWithCustomToken(std::string customToken) override;
  QCoro::Task<AuthUser> resumeSession(std::string sessionToken) override;
  QCoro::Task<void> signOut(std::string sessionToken) override;

  QCoro::Task<std::string> beginUpload(std::string path, UploadMetadata metadata,
                                       SessionToken session) override;
  QCoro::Task<void> appendUpload(std::string upload, std::string bytes) override;
  QCoro::Task<StorageMetadata> finishUpload(std::string upload) override;
  QCoro::Task<void> cancelUpload(std::string upload) override;
  QCoro::Task<std::string> downloadUrl(std::string path, SessionToken session) override;

  QCoro::Task<Value> call(std::string name, Value payload, SessionToken session) override;

 private:
  std::shared_ptr<EmbeddedAuthServer> m_auth;
  std::shared_ptr<EmbeddedStorageServer> m_storage;
  std::shared_ptr<EmbeddedFunctionsServer> m_functions;
};

}  // namespace trevix
