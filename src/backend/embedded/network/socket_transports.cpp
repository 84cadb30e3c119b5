#include "backend/embedded/network/socket_transports.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/network/backend_protocol.h"
#include "backend/embedded/network/backend_socket_client.h"
#include "backend/embedded/network/wire_codec.h"
#include "base/async/launch.h"
#include "base/crypto.h"

#include <utility>

namespace trevix {

namespace protocol = backend_protocol;

namespace {

// The watch's error as the transports report it.
std::function<void(std::exception_ptr)> errorHandler(
    std::function<void(const BackendError&)> onError) {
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

// A connection whose socket dropped was closed by the server with it: nothing is left to do.
QCoro::Task<void> closeConnection(std::shared_ptr<BackendSocketClient> client,
                                  std::int64_t connection) {
  Value arguments = Value{{"connection", connection}};
  try {
    co_await client->request(protocol::kRealtimeDisconnect, std::move(arguments), std::nullopt);
  } catch (const BackendError& error) {
    if (error.code() != backend_code::kUnavailable) throw;
  }
}

}  // namespace

SocketDocumentTransport::SocketDocumentTransport(std::shared_ptr<BackendSocketClient> client)
    : m_client(std::move(client)) {}

SocketDocumentTransport::~SocketDocumentTransport() {
  for (const std::int64_t id : m_watches) m_client->unwatch(protocol::kUnwatchDocuments, id);
}

QCoro::Task<StoredDocument> SocketDocumentTransport::getDocument(std::string path,
                                                                 SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"path", path}};
  Value answer = co_await client->request(protocol::kGetDocument, std::move(arguments), session);
  co_return wire::decodeStored(answer);
}

QCoro::Task<std::vector<StoredDocument>> SocketDocumentTransport::runQuery(Query query,
                                                                           SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"query", wire::encode(query)}};
  Value answer = co_await client->request(protocol::kRunQuery, std::move(arguments), session);
  co_return wire::decodeStoredList(answer);
}

QCoro::Task<std::vector<StoredDocument>> SocketDocumentTransport::commit(
    std::vector<DocumentWrite> writes, std::vector<ReadPrecondition> reads, SessionToken session) {
  auto client = m_client;
  Value arguments{{"writes", wire::encode(writes)}, {"reads", wire::encode(reads)}};
  Value answer = co_await client->request(protocol::kCommit, std::move(arguments), session);
  co_return wire::decodeStoredList(answer);
}

std::int64_t SocketDocumentTransport::watch(WatchTarget target, SessionToken session,
                                            std::function<void(WatchUpdate)> onUpdate,
                                            std::function<void(const BackendError&)> onError) {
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
  if (m_watches.erase(id)) m_client->unwatch(protocol::kUnwatchDocuments, id);
}

SocketRealtimeTransport::SocketRealtimeTransport(std::shared_ptr<BackendSocketClient> client)
    : m_client(std::move(client)), m_connections(std::make_shared<std::set<std::int64_t>>()) {}

SocketRealtimeTransport::~SocketRealtimeTransport() {
  for (const std::int64_t id : m_watches) m_client->unwatch(protocol::kUnwatchRealtime, id);
  for (const std::int64_t connection : *m_connections) {
    launch(closeConnection(m_client, connection), "close a realtime connection");
  }
}

QCoro::Task<std::int64_t> SocketRealtimeTransport::connect() {
  auto client = m_client;
  std::weak_ptr<std::set<std::int64_t>> connections = m_connections;
  Value answer =
      co_await client->request(protocol::kRealtimeConnect, Value::object(), std::nullopt);
  if (!answer.is_number_integer()) {
    throw backendError(backend_code::kInternal, "The backend server sent no connection.");
  }
  const std::int64_t connection = answer.get<std::int64_t>();
  // A transport dropped meanwhile leaves nobody to close it.
  if (const auto open = connections.lock()) {
    open->insert(connection);
  } else {
    launch(closeConnection(client, connection), "close a realtime connection");
  }
  co_return connection;
}

void SocketRealtimeTransport::disconnect(std::int64_t connection) {
  if (!m_connections->erase(connection)) return;
  launch(closeConnection(m_client, connection), "close a realtime connection");
}

QCoro::Task<RealtimeView> SocketRealtimeTransport::get(RealtimeQuery query, SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"query", wire::encode(query)}};
  Value answer = co_await client->request(protocol::kRealtimeGet, std::move(arguments), session);
  co_return wire::decodeRealtimeView(answer);
}

QCoro::Task<void> SocketRealtimeTransport::set(RealtimeReference reference, BackendValue value,
                                               SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"path", reference.path()}, {"value", wire::encode(value)}};
  co_await client->request(protocol::kRealtimeSet, std::move(arguments), session);
}

QCoro::Task<void> SocketRealtimeTransport::update(RealtimeReference reference,
                                                  RealtimeUpdates updates, SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"path", reference.path()}, {"updates", wire::encode(updates)}};
  co_await client->request(protocol::kRealtimeUpdate, std::move(arguments), session);
}

QCoro::Task<bool> SocketRealtimeTransport::compareAndSet(RealtimeReference reference,
                                                         BackendValue expected, BackendValue value,
                                                         SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"path", reference.path()},
                          {"expected", wire::encode(expected)},
                          {"value", wire::encode(value)}};
  const Value answer =
      co_await client->request(protocol::kRealtimeCompareAndSet, std::move(arguments), session);
  co_return answer.is_boolean() && answer.get<bool>();
}

QCoro::Task<void> SocketRealtimeTransport::onDisconnectSet(std::int64_t connection,
                                                           RealtimeReference reference,
                                                           BackendValue value,
                                                           SessionToken session) {
  auto client = m_client;
  Value arguments =
      Value{{"connection", connection}, {"path", reference.path()}, {"value", wire::encode(value)}};
  co_await client->request(protocol::kOnDisconnectSet, std::move(arguments), session);
}

QCoro::Task<void> SocketRealtimeTransport::onDisconnectCancel(std::int64_t connection,
                                                              RealtimeReference reference) {
  auto client = m_client;
  Value arguments = Value{{"connection", connection}, {"path", reference.path()}};
  co_await client->request(protocol::kOnDisconnectCancel, std::move(arguments), std::nullopt);
}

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

SocketServiceTransport::SocketServiceTransport(std::shared_ptr<BackendSocketClient> client)
    : m_client(std::move(client)) {}

QCoro::Task<AuthSession> SocketServiceTransport::signInWithCustomToken(std::string customToken) {
  auto client = m_client;
  Value arguments = Value{{"token", customToken}};
  Value answer = co_await client->request(protocol::kSignIn, std::move(arguments), std::nullopt);
  co_return wire::decodeAuthSession(answer);
}

QCoro::Task<AuthSession> SocketServiceTransport::resumeSession(std::string sessionToken) {
  auto client = m_client;
  Value arguments = Value{{"token", sessionToken}};
  Value answer =
      co_await client->request(protocol::kResumeSession, std::move(arguments), std::nullopt);
  co_return wire::decodeAuthSession(answer);
}

QCoro::Task<void> SocketServiceTransport::signOut(std::string sessionToken) {
  auto client = m_client;
  Value arguments = Value{{"token", sessionToken}};
  co_await client->request(protocol::kSignOut, std::move(arguments), std::nullopt);
}

QCoro::Task<std::string> SocketServiceTransport::beginUpload(std::string path,
                                                             UploadMetadata metadata,
                                                             SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"path", path}, {"metadata", wire::encode(metadata)}};
  Value answer = co_await client->request(protocol::kBeginUpload, std::move(arguments), session);
  if (!answer.is_string()) throw backendError(backend_code::kInternal, "No upload was opened.");
  co_return answer.get<std::string>();
}

QCoro::Task<void> SocketServiceTransport::deleteObject(std::string path, SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"path", path}};
  co_await client->request(protocol::kDeleteObject, std::move(arguments), session);
}

QCoro::Task<void> SocketServiceTransport::appendUpload(std::string upload, std::string bytes) {
  auto client = m_client;
  Value arguments = Value{{"upload", upload}, {"bytes", base64Encode(bytes)}};
  co_await client->request(protocol::kAppendUpload, std::move(arguments), std::nullopt);
}

QCoro::Task<StorageMetadata> SocketServiceTransport::finishUpload(std::string upload) {
  auto client = m_client;
  Value arguments = Value{{"upload", upload}};
  Value answer =
      co_await client->request(protocol::kFinishUpload, std::move(arguments), std::nullopt);
  co_return wire::decodeStorageMetadata(answer);
}

QCoro::Task<void> SocketServiceTransport::cancelUpload(std::string upload) {
  auto client = m_client;
  Value arguments = Value{{"upload", upload}};
  co_await client->request(protocol::kCancelUpload, std::move(arguments), std::nullopt);
}

QCoro::Task<std::string> SocketServiceTransport::downloadUrl(std::string path,
                                                             SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"path", path}};
  Value answer = co_await client->request(protocol::kDownloadUrl, std::move(arguments), session);
  if (!answer.is_string()) throw backendError(backend_code::kInternal, "No address was sent.");
  co_return answer.get<std::string>();
}

QCoro::Task<Value> SocketServiceTransport::call(std::string name, Value payload,
                                                SessionToken session) {
  auto client = m_client;
  Value arguments = Value{{"name", name}, {"payload", std::move(payload)}};
  co_return co_await client->request(protocol::kCall, std::move(arguments), session,
                                     /*callable=*/true);
}

}  // namespace trevix
