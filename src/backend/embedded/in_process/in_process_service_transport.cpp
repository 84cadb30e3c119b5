/*
 * Passes sign-in, object storage and callable requests to server objects on the same event loop. A
 * request copies the server pointers it needs, gives up the current event, and then calls the
 * server directly. Storage requests that carry a session turn it into a user id first, while
 * callables also pass on the session id and the client's connection id. Refused sessions are
 * rethrown in the error form of the service that was asked.
 */
#include "backend/embedded/in_process/in_process_service_transport.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/api/object_storage.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "backend/embedded/server/host_session_proofs.h"
#include "base/async/post.h"

#include <utility>

namespace trevix {

namespace {

// The caller of a storage request; a session the auth server refuses reads as the storage
// service's own "unauthenticated".
std::optional<std::string> storageCaller(EmbeddedAuthServer& auth, const SessionToken& session) {
  try {
    // The result may hold no user; it is passed on as it is, and the storage server receives the
    // empty id.
    return auth.authenticate(session);
  } catch (const BackendError& error) {
    // Only the code is replaced; the auth server's message is kept. Exceptions of other types pass
    // through unchanged.
    throw BackendError(std::string(storage_code::kUnauthenticated), error.message());
  }
}

}  // namespace

// Each call keeps its own reference to the server it uses, so a call in flight finishes even
// when the transport goes away.

InProcessServiceTransport::InProcessServiceTransport(
    std::shared_ptr<EmbeddedAuthServer> auth, std::shared_ptr<EmbeddedStorageServer> storage,
    std::shared_ptr<EmbeddedFunctionsServer> functions,
    std::shared_ptr<const ClientConnection> connection)
    : m_auth(std::move(auth)),
      m_storage(std::move(storage)),
      m_functions(std::move(functions)),
      m_connection(connection ? std::move(connection) : std::make_shared<ClientConnection>()) {}

InProcessServiceTransport::~InProcessServiceTransport() = default;

QCoro::Task<AuthSession> InProcessServiceTransport::signInWithCustomToken(std::string customToken) {
  // Copied before the wait, since the transport and its members may be gone when the coroutine
  // resumes.
  auto auth = m_auth;
  co_await afterCurrentEvent();
  co_return auth->signInWithCustomToken(customToken);
}

QCoro::Task<AuthSession> InProcessServiceTransport::resumeSession(std::string sessionToken) {
  auto auth = m_auth;
  co_await afterCurrentEvent();
  co_return auth->resumeSession(sessionToken);
}

QCoro::Task<void> InProcessServiceTransport::signOut(std::string sessionToken) {
  auto auth = m_auth;
  co_await afterCurrentEvent();
  auth->signOut(sessionToken);
}

QCoro::Task<std::string> InProcessServiceTransport::beginUpload(std::string path,
                                                                UploadMetadata metadata,
                                                                SessionToken session) {
  auto auth = m_auth;
  auto storage = m_storage;
  co_await afterCurrentEvent();
  // Resolved after the wait and before the storage call, so a refused session starts no upload.
  const std::optional<std::string> uid = storageCaller(*auth, session);
  co_return storage->beginUpload(path, metadata, uid);
}

QCoro::Task<void> InProcessServiceTransport::appendUpload(std::string upload, std::string bytes) {
  // The later upload steps carry no session: the user id was handed over when the upload began,
  // and from then on the upload string alone says which one is meant.
  auto storage = m_storage;
  co_await afterCurrentEvent();
  storage->appendUpload(upload, bytes);
}

QCoro::Task<StorageMetadata> InProcessServiceTransport::finishUpload(std::string upload) {
  auto storage = m_storage;
  co_await afterCurrentEvent();
  co_return storage->finishUpload(upload);
}

QCoro::Task<void> InProcessServiceTransport::cancelUpload(std::string upload) {
  auto storage = m_storage;
  co_await afterCurrentEvent();
  storage->cancelUpload(upload);
}

QCoro::Task<std::string> InProcessServiceTransport::downloadUrl(std::string path,
                                                                SessionToken session) {
  auto auth = m_auth;
  auto storage = m_storage;
  co_await afterCurrentEvent();
  const std::optional<std::string> uid = storageCaller(*auth, session);
  co_return storage->downloadUrl(path, uid);
}

QCoro::Task<void> InProcessServiceTransport::deleteObject(std::string path, SessionToken session) {
  auto auth = m_auth;
  auto storage = m_storage;
  co_await afterCurrentEvent();
  // A refusal throws here, so the delete below is not reached.
  const std::optional<std::string> uid = storageCaller(*auth, session);
  storage->deleteObject(path, uid);
}

QCoro::Task<Value> InProcessServiceTransport::call(std::string name, Value payload,
                                                   SessionToken session) {
  auto auth = m_auth;
  auto functions = m_functions;
  ServerCaller caller;
  // Read before the wait because it comes from a member; afterwards only the locals may be used.
  caller.connection = m_connection->id();
  co_await afterCurrentEvent();
  try {
    // With no signed-in session the call still goes out, carrying the connection id but neither
    // user nor session id.
    if (auto signedIn = auth->authenticateSession(session)) {
      caller.uid = std::move(signedIn->first);
      caller.sessionId = std::move(signedIn->second);
    }
  } catch (const BackendError& error) {
    // Callers of functions expect this error type. Unlike the storage path, the auth server's code
    // is kept. The try block covers authentication alone, so errors thrown by the function itself
    // are not converted here.
    throw CallableError(error.code(), error.message());
  }
  // Name, payload and caller are moved away, so nothing below may read them. The local server
  // pointer keeps the functions server alive while the work is awaited.
  QCoro::Task<Value> work = functions->call(std::move(name), std::move(payload), std::move(caller));
  // An error from the function is rethrown here and skips the extra turn below.
  Value answer = co_await std::move(work);
  // The answer arrives in a turn of its own, as over a connection.
  co_await afterCurrentEvent();
  co_return answer;
}

}  // namespace trevix
