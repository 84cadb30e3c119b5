/*
 * Carries the document, realtime and service calls of a client to a remote server through one
 * shared socket client. A call encodes its arguments into a Value, awaits the request and decodes
 * the answer; the session travels beside the arguments. Watches instead hand the socket client a
 * pair of callbacks and get back an id. The document and realtime transports record the ids they
 * opened, so that their destructors can end exactly those and leave alone what other transports
 * opened on the same client.
 */
#include "backend/embedded/network/socket_transports.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/network/backend_protocol.h"
#include "backend/embedded/network/backend_socket_client.h"
#include "backend/embedded/network/wire_codec.h"
#include "base/crypto.h"

#include <utility>

namespace trevix {

namespace protocol = backend_protocol;

namespace {

// The watch's error as the transports report it.
std::function<void(std::exception_ptr)> errorHandler(
    std::function<void(const BackendError&)> onError) {
  // An exception_ptr can be inspected only by rethrowing it. A BackendError passes through with
  // its code; anything else becomes an internal error, so onError has a single type to handle.
  return [onError = std::move(onError)](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const BackendError& failure) {
      onError(failure);
    } catch (...) {
      onError(backendError(backend_code::kInternal, "The watch failed."));
    }
  };
}

// An update that does not decode ends nothing: it is reported as the watch's error instead.
template <typename Update, typename Decode>
std::function<void(const Value&)> updateHandler(std::function<void(Update)> onUpdate,
                                                std::function<void(const BackendError&)> onError,
                                                Decode decode) {
  // Decoding alone sits inside the try: a BackendError thrown by onUpdate itself is not mistaken
  // for an undecodable update and passed to onError.
  return [onUpdate = std::move(onUpdate), onError = std::move(onError), decode](const Value& json) {
    Update update;
    try {
      update = decode(json);
    } catch (const BackendError& error) {
      onError(error);
      return;
    }
    onUpdate(std::move(update));
  };
}

// A connection whose socket dropped was closed by the server with it: nothing is left to do, and
// nothing waits for the answer, so that no close keeps the socket client alive.
void closeConnection(BackendSocketClient& client, std::int64_t connection) {
  client.post(protocol::kRealtimeDisconnect, Value{{"connection", connection}});
}

}  // namespace

SocketDocumentTransport::SocketDocumentTransport(std::shared_ptr<BackendSocketClient> client)
    : m_client(std::move(client)) {}

// Ends what this transport started on the shared client, which may live on through other
// transports. A listener id of 0 means that none is installed.
SocketDocumentTransport::~SocketDocumentTransport() {
  if (m_connectionListener) m_client->removeConnectionListener(m_connectionListener);
  for (const std::int64_t id : m_watches) m_client->unwatch(protocol::kUnwatchDocuments, id);
}

// The parameters are taken by value because the coroutine may outlive the caller's arguments.
// After the co_await nothing touches the transport, which may be gone by then; the other calls
// here follow the same rule.
QCoro::Task<StoredDocument> SocketDocumentTransport::getDocument(std::string path,
                                                                 SessionToken session) {
  Value arguments = Value{{"path", path}};
  Value answer = co_await m_client->request(protocol::kGetDocument, std::move(arguments), session);
  co_return wire::decodeStored(answer);
}

QCoro::Task<std::vector<StoredDocument>> SocketDocumentTransport::runQuery(Query query,
                                                                           SessionToken session) {
  Value arguments = Value{{"query", wire::encode(query)}};
  Value answer = co_await m_client->request(protocol::kRunQuery, std::move(arguments), session);
  co_return wire::decodeStoredList(answer);
}

QCoro::Task<std::vector<StoredDocument>> SocketDocumentTransport::commit(
    std::vector<DocumentWrite> writes, std::vector<ReadPrecondition> reads, SessionToken session,
    std::optional<std::string> commitId) {
  Value arguments{{"writes", wire::encode(writes)}, {"reads", wire::encode(reads)}};
  // The key is left out altogether when there is no id, rather than sent as null.
  if (commitId) arguments["commitId"] = *commitId;
  Value answer = co_await m_client->request(protocol::kCommit, std::move(arguments), session);
  co_return wire::decodeStoredList(answer);
}

// Opens a watch and records its id for unwatch() and the destructor. Both an undecodable update
// and a failure of the watch end up at onError, but the first leaves the watch open, so further
// updates can still arrive.
std::int64_t SocketDocumentTransport::watch(WatchTarget target, SessionToken session,
                                            std::function<void(WatchUpdate)> onUpdate,
                                            std::function<void(const BackendError&)> onError) {
  // onError is copied here because the same callback is moved into errorHandler below.
  auto updates = updateHandler<WatchUpdate>(std::move(onUpdate), onError, [](const Value& json) {
    return wire::decodeWatchUpdate(json);
  });
  const std::int64_t id =
      m_client->watch(protocol::kWatchDocuments, {{"target", wire::encode(target)}}, session,
                      std::move(updates), errorHandler(std::move(onError)));
  m_watches.insert(id);
  return id;
}

void SocketDocumentTransport::unwatch(std::int64_t id) {
  // An id that is unknown here or already ended erases nothing and sends nothing, so a repeated
  // call is harmless and a watch of another transport on this client cannot be ended by mistake.
  if (m_watches.erase(id)) m_client->unwatch(protocol::kUnwatchDocuments, id);
}

// Holds at most one listener: the previous one is removed before the new one is added, and an
// empty function just removes it and leaves the id at 0.
void SocketDocumentTransport::setConnectionListener(std::function<void(bool)> listener) {
  if (m_connectionListener) m_client->removeConnectionListener(m_connectionListener);
  m_connectionListener = listener ? m_client->addConnectionListener(std::move(listener)) : 0;
}

SocketRealtimeTransport::SocketRealtimeTransport(std::shared_ptr<BackendSocketClient> client)
    : m_client(std::move(client)), m_connections(std::make_shared<std::set<std::int64_t>>()) {}

// The open connections are closed by hand here. Once the body is done the set itself goes, and a
// connect() still waiting sees from that expiry that it must close its own connection.
SocketRealtimeTransport::~SocketRealtimeTransport() {
  if (m_connectionListener) m_client->removeConnectionListener(m_connectionListener);
  for (const std::int64_t id : m_watches) m_client->unwatch(protocol::kUnwatchRealtime, id);
  for (const std::int64_t connection : *m_connections) closeConnection(*m_client, connection);
}

// Opens a connection and records it for the destructor. The set and the client are held weakly in
// locals, since the transport may be destroyed during the wait and the wait must not prolong
// either. Afterwards there are three cases: the set is still there and takes the id; only the
// client is left and the connection is closed at once; or both are gone and there is no socket
// client left to send a close.
QCoro::Task<std::int64_t> SocketRealtimeTransport::connect() {
  std::weak_ptr<std::set<std::int64_t>> connections = m_connections;
  std::weak_ptr<BackendSocketClient> weakClient = m_client;
  Value answer =
      co_await m_client->request(protocol::kRealtimeConnect, Value::object(), std::nullopt);
  // Tested before the conversion so that a malformed answer reaches the caller as a BackendError.
  if (!answer.is_number_integer()) {
    throw backendError(backend_code::kInternal, "The backend server sent no connection.");
  }
  const std::int64_t connection = answer.get<std::int64_t>();
  // A transport dropped meanwhile leaves nobody to close it.
  if (const auto open = connections.lock()) {
    open->insert(connection);
  } else if (const auto client = weakClient.lock()) {
    closeConnection(*client, connection);
  }
  co_return connection;
}

void SocketRealtimeTransport::disconnect(std::int64_t connection) {
  // Sends one close per connection: a second call, or a call after a dropped socket emptied the
  // set, finds nothing to erase and returns.
  if (!m_connections->erase(connection)) return;
  closeConnection(*m_client, connection);
}

QCoro::Task<RealtimeView> SocketRealtimeTransport::get(RealtimeQuery query, SessionToken session) {
  Value arguments = Value{{"query", wire::encode(query)}};
  Value answer = co_await m_client->request(protocol::kRealtimeGet, std::move(arguments), session);
  co_return wire::decodeRealtimeView(answer);
}

QCoro::Task<void> SocketRealtimeTransport::set(RealtimeReference reference, BackendValue value,
                                               SessionToken session) {
  Value arguments = Value{{"path", reference.path()}, {"value", wire::encode(value)}};
  co_await m_client->request(protocol::kRealtimeSet, std::move(arguments), session);
}

// All the updates go out in one request under the one path, not as a set() for each.
QCoro::Task<void> SocketRealtimeTransport::update(RealtimeReference reference,
                                                  RealtimeUpdates updates, SessionToken session) {
  Value arguments = Value{{"path", reference.path()}, {"updates", wire::encode(updates)}};
  co_await m_client->request(protocol::kRealtimeUpdate, std::move(arguments), session);
}

// The expected and the new value go out in one request, so the comparison is left to the server
// and no read from here can go stale between the two.
QCoro::Task<bool> SocketRealtimeTransport::compareAndSet(RealtimeReference reference,
                                                         BackendValue expected, BackendValue value,
                                                         SessionToken session) {
  Value arguments = Value{{"path", reference.path()},
                          {"expected", wire::encode(expected)},
                          {"value", wire::encode(value)}};
  const Value answer =
      co_await m_client->request(protocol::kRealtimeCompareAndSet, std::move(arguments), session);
  // Any answer other than a boolean true counts as not swapped; null, for example, gives false
  // instead of an error.
  co_return answer.is_boolean() && answer.get<bool>();
}

// Registers a write under a connection id, which is the one that connect() returned. The write
// belongs to that connection, so closing it through disconnect() or the destructor matters to the
// server as well.
QCoro::Task<void> SocketRealtimeTransport::onDisconnectSet(std::int64_t connection,
                                                           RealtimeReference reference,
                                                           BackendValue value,
                                                           SessionToken session) {
  Value arguments =
      Value{{"connection", connection}, {"path", reference.path()}, {"value", wire::encode(value)}};
  co_await m_client->request(protocol::kOnDisconnectSet, std::move(arguments), session);
}

// Names the write by connection and path and, unlike onDisconnectSet(), sends no session.
QCoro::Task<void> SocketRealtimeTransport::onDisconnectCancel(std::int64_t connection,
                                                              RealtimeReference reference) {
  Value arguments = Value{{"connection", connection}, {"path", reference.path()}};
  co_await m_client->request(protocol::kOnDisconnectCancel, std::move(arguments), std::nullopt);
}

// Works like the document watch, with its own message names: ids recorded here must be ended with
// kUnwatchRealtime.
std::int64_t SocketRealtimeTransport::watch(RealtimeQuery query, SessionToken session,
                                            std::function<void(RealtimeView)> onUpdate,
                                            std::function<void(const BackendError&)> onError) {
  auto updates = updateHandler<RealtimeView>(std::move(onUpdate), onError, [](const Value& json) {
    return wire::decodeRealtimeView(json);
  });
  const std::int64_t id =
      m_client->watch(protocol::kWatchRealtime, {{"query", wire::encode(query)}}, session,
                      std::move(updates), errorHandler(std::move(onError)));
  m_watches.insert(id);
  return id;
}

void SocketRealtimeTransport::unwatch(std::int64_t id) {
  if (m_watches.erase(id)) m_client->unwatch(protocol::kUnwatchRealtime, id);
}

void SocketRealtimeTransport::setConnectionListener(std::function<void(bool)> listener) {
  if (m_connectionListener) m_client->removeConnectionListener(m_connectionListener);
  // Reset before the early return; otherwise the destructor would remove an id that is already
  // gone.
  m_connectionListener = 0;
  if (!listener) return;
  // The server closed this socket's connections with it: nothing is left to close later.
  std::weak_ptr<std::set<std::int64_t>> connections = m_connections;
  // The set is emptied before the listener runs, so whatever the listener does already sees the
  // new state. With connections 3 and 4 open, a drop leaves the set empty, and a later
  // disconnect(3) sends nothing. The set is captured weakly, so the callback does not keep it
  // alive.
  m_connectionListener = m_client->addConnectionListener(
      [connections, listener = std::move(listener)](bool connected) {
        if (!connected) {
          if (const auto open = connections.lock()) open->clear();
        }
        listener(connected);
      });
}

SocketServiceTransport::SocketServiceTransport(std::shared_ptr<BackendSocketClient> client)
    : m_client(std::move(client)) {}

// Sends no session, as this call is what yields one.
QCoro::Task<AuthSession> SocketServiceTransport::signInWithCustomToken(std::string customToken) {
  Value arguments = Value{{"token", customToken}};
  Value answer = co_await m_client->request(protocol::kSignIn, std::move(arguments), std::nullopt);
  co_return wire::decodeAuthSession(answer);
}

// The token is the subject of the request here, so it goes in the arguments and the session stays
// empty; signOut() does the same.
QCoro::Task<AuthSession> SocketServiceTransport::resumeSession(std::string sessionToken) {
  Value arguments = Value{{"token", sessionToken}};
  Value answer =
      co_await m_client->request(protocol::kResumeSession, std::move(arguments), std::nullopt);
  co_return wire::decodeAuthSession(answer);
}

QCoro::Task<void> SocketServiceTransport::signOut(std::string sessionToken) {
  Value arguments = Value{{"token", sessionToken}};
  co_await m_client->request(protocol::kSignOut, std::move(arguments), std::nullopt);
}

// Starts an upload and returns the string that names it in appendUpload(), finishUpload() and
// cancelUpload(). Path, metadata and session are given just once, here; the later steps send the
// upload string and no session.
QCoro::Task<std::string> SocketServiceTransport::beginUpload(std::string path,
                                                             UploadMetadata metadata,
                                                             SessionToken session) {
  Value arguments = Value{{"path", path}, {"metadata", wire::encode(metadata)}};
  Value answer = co_await m_client->request(protocol::kBeginUpload, std::move(arguments), session);
  if (!answer.is_string()) throw backendError(backend_code::kInternal, "No upload was opened.");
  co_return answer.get<std::string>();
}

QCoro::Task<void> SocketServiceTransport::deleteObject(std::string path, SessionToken session) {
  Value arguments = Value{{"path", path}};
  co_await m_client->request(protocol::kDeleteObject, std::move(arguments), session);
}

// The bytes are arbitrary and a JSON string is text, hence base64. It makes a chunk a third
// larger: 3000 bytes travel as 4000 characters.
QCoro::Task<void> SocketServiceTransport::appendUpload(std::string upload, std::string bytes) {
  Value arguments = Value{{"upload", upload}, {"bytes", base64Encode(bytes)}};
  co_await m_client->request(protocol::kAppendUpload, std::move(arguments), std::nullopt);
}

// Completes the upload and returns the metadata the server answers with.
QCoro::Task<StorageMetadata> SocketServiceTransport::finishUpload(std::string upload) {
  Value arguments = Value{{"upload", upload}};
  Value answer =
      co_await m_client->request(protocol::kFinishUpload, std::move(arguments), std::nullopt);
  co_return wire::decodeStorageMetadata(answer);
}

QCoro::Task<void> SocketServiceTransport::cancelUpload(std::string upload) {
  Value arguments = Value{{"upload", upload}};
  co_await m_client->request(protocol::kCancelUpload, std::move(arguments), std::nullopt);
}

QCoro::Task<std::string> SocketServiceTransport::downloadUrl(std::string path,
                                                             SessionToken session) {
  Value arguments = Value{{"path", path}};
  Value answer = co_await m_client->request(protocol::kDownloadUrl, std::move(arguments), session);
  if (!answer.is_string()) throw backendError(backend_code::kInternal, "No address was sent.");
  co_return answer.get<std::string>();
}

// Handed straight to the shared socket client: this transport keeps no record of the listener, and
// its destruction does not take it back.
void SocketServiceTransport::setSessionRefusedListener(
    std::function<void(const std::string&)> listener) {
  m_client->setSessionRefusedListener(std::move(listener));
}

// Passes payload and answer through without a codec, since their shape is a matter between the
// caller and the named function. It is the one request here that sets the callable flag.
QCoro::Task<Value> SocketServiceTransport::call(std::string name, Value payload,
                                                SessionToken session) {
  Value arguments = Value{{"name", name}, {"payload", std::move(payload)}};
  co_return co_await m_client->request(protocol::kCall, std::move(arguments), session,
                                     /*callable=*/true);
}

}  // namespace trevix
