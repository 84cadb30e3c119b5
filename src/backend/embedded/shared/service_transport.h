#pragma once

// How the client side of sign-in, object storage and callables reaches the server side. Every
// call completes in a later turn of the event loop than the one that started it. Requests carry
// the client's session token; the server side checks it and acts for the user it names. The
// in-process transport is one implementation; a socket transport can take its place.
//
// Lifetime: shared by the clients of one engine; a call in flight completes (or fails) even when
// they drop the transport.

#include "backend/api/storage_metadata.h"
#include "backend/embedded/shared/auth_session.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

namespace trevix {

class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;

  virtual QCoro::Task<AuthSession> signInWithCustomToken(std::string customToken) = 0;
  virtual QCoro::Task<AuthSession> resumeSession(std::string sessionToken) = 0;
  virtual QCoro::Task<void> signOut(std::string sessionToken) = 0;

  virtual QCoro::Task<std::string> beginUpload(std::string path, UploadMetadata metadata,
                                               SessionToken session) = 0;
  virtual QCoro::Task<void> appendUpload(std::string upload, std::string bytes) = 0;
  virtual QCoro::Task<StorageMetadata> finishUpload(std::string upload) = 0;
  virtual QCoro::Task<void> cancelUpload(std::string upload) = 0;
  virtual QCoro::Task<std::string> downloadUrl(std::string path, SessionToken session) = 0;
  virtual QCoro::Task<void> deleteObject(std::string path, SessionToken session) = 0;

  // Failures are CallableError; an invalid session fails "unauthenticated".
  virtual QCoro::Task<Value> call(std::string name, Value payload, SessionToken session) = 0;

  // Told of a session token that the server refused when the link presented it again after a
  // drop: the session has ended on the server.
  virtual void setSessionRefusedListener(std::function<void(const std::string& token)> listener) {
    static_cast<void>(listener);
  }
};

}  // namespace trevix
