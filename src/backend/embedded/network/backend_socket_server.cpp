/*
 * Serves an embedded backend over one TCP port, where a connection becomes either a WebSocket
 * client's or a single HTTP download. A socket runs from acceptWaiting() through adopt() and
 * accept() to route(), which picks the path by the request head. WebSocket messages go through
 * receive() to handle(), and most answers leave through answer(), which holds them back until
 * earlier document writes are synced. What a client opens is recorded in its Connection, and
 * State::close() undoes it. State is shared by all of this on one event loop; callbacks hold it
 * and the connections weakly, so a late callback finds nothing and returns.
 */
#include "backend/embedded/network/backend_socket_server.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/api/object_storage.h"
#include "backend/embedded/network/backend_protocol.h"
#include "backend/embedded/network/wire_codec.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "backend/embedded/server/host_session_proofs.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/log.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace trevix {

namespace protocol = backend_protocol;

namespace {

// Used twice in route(): as the amount peeked and as the size at which a head without its blank
// line is given up. The two must stay equal, or a head longer than the peek would never reach the
// limit.
constexpr qint64 kMaximumHeadBytes = 16 * 1024;
// Connections accepted in one turn of the event loop; the rest wait for the next.
constexpr int kAcceptsPerTurn = 64;
// A download is read from its file this much at a time, and only while the socket holds less.
constexpr qint64 kDownloadChunkBytes = 256 * 1024;

// What one WebSocket client holds on the server.
struct Connection {
  QWebSocket* socket = nullptr;  // deleted later once closed
  // Names the connection to the callables and the realtime rules; what it proved goes with it.
  std::unique_ptr<ClientConnection> client;
  // Ties a watch id chosen by the client to the id the backend gave out. Only the backend's id may
  // be passed to unwatch().
  struct Watch {
    std::int64_t serverId = 0;
    std::optional<std::string> session;  // the session it was opened under: it ends with it
  };
  // Kept apart from the realtime watches because the two kinds are numbered independently: a
  // client may use watch id 5 once in each map, and the operation says which one is meant.
  std::map<std::int64_t, Watch> documentWatches;  // by the client's watch id
  std::map<std::int64_t, Watch> realtimeWatches;
  std::map<std::int64_t, Watch>& watches(bool documents) {
    return documents ? documentWatches : realtimeWatches;
  }
  // Ids of realtime connections opened through this socket. ownedRealtimeConnection() refuses an
  // id that is not in here, so one client cannot act on another's.
  std::set<std::int64_t> realtimeConnections;
  // Uploads begun here and neither finished, cancelled nor refused so far. close() cancels what is
  // left.
  std::set<std::string> uploads;
  // Set once by State::close() and never cleared. From then on send() drops messages, and a second
  // close() returns at once.
  bool closed = false;
  // The last message or pong from the client: a connection silent past the bound is closed.
  Instant lastHeard;
  // Past the bound on unsent bytes nothing more is sent; the connection ends after this event.
  bool exhausted = false;
  // Bound for this socket alone, copied from the limits in open(). Reaching it exactly is still
  // allowed; only going past it exhausts the connection.
  std::int64_t maximumUnsentBytes = 0;
  // Called from send() when a bound is passed. It has to put the actual closing off, because the
  // caller may be in the middle of walking the watches that close() would clear.
  std::function<void()> onExhausted;
  // Shown a live session: may send messages up to the signed-in bound. The first account shown
  // shares one bound of unsent bytes with its other connections.
  bool signedIn = false;
  // Key into State::accounts, needed by close() to find the set again. It means something only
  // while accountConnections is set.
  std::string account;
  // Points into the map State::accounts, whose nodes do not move when other accounts come and go.
  // Null until markSignedIn() and again after close(), so it never outlives the set.
  const std::set<Connection*>* accountConnections = nullptr;  // this one among them
  std::int64_t maximumUnsentBytesPerAccount = 0;

  // Both kinds count towards one limit: 3 document watches and 2 realtime ones make 5.
  std::size_t watchCount() const { return documentWatches.size() + realtimeWatches.size(); }

  // Sums what Qt still holds unsent for the account's connections, this one included. The sockets
  // in the set are alive because close() takes a connection out of it before its socket is
  // deleted.
  std::int64_t accountUnsentBytes() const {
    if (!accountConnections) return socket->bytesToWrite();
    std::int64_t total = 0;
    for (const Connection* connection : *accountConnections) {
      total += connection->socket->bytesToWrite();
    }
    return total;
  }

  // Queues one message unless that would pass a bound. With a bound of 1000 bytes and 900 unsent,
  // a message of 150 makes 1050: it is dropped, and so is everything after it, so the client never
  // sees a stream with a gap in the middle.
  void send(const Value& message) {
    if (closed || exhausted) return;
    const std::string text = toJson(message);
    const auto size = static_cast<std::int64_t>(text.size());
    if (socket->bytesToWrite() + size > maximumUnsentBytes ||
        (accountConnections && accountUnsentBytes() + size > maximumUnsentBytesPerAccount)) {
      // Set before the callback, so further sends in the same event return at the top and the
      // closing is asked for only once.
      exhausted = true;
      onExhausted();
      return;
    }
    socket->sendTextMessage(QString::fromStdString(text));
  }
};

BackendError resourceExhausted(const std::string& message) {
  return backendError(backend_code::kResourceExhausted, message);
}

std::string readFile(const std::filesystem::path& path, const char* what) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) {
    throw backendError(backend_code::kInvalidArgument,
                       std::string("Could not read the ") + what + " " + path.string() + ".");
  }
  return file.readAll().toStdString();
}

// Builds the server side of TLS from PEM files and throws "invalid-argument" when either cannot be
// used. listen() calls it before binding the port, so a bad certificate leaves nothing listening.
QSslConfiguration tlsConfiguration(const std::filesystem::path& certificateFile,
                                   const std::filesystem::path& keyFile) {
  const std::string certificates = readFile(certificateFile, "certificate");
  const std::string key = readFile(keyFile, "private key");
  QList<QSslCertificate> chain =
      QSslCertificate::fromData(QByteArray::fromStdString(certificates), QSsl::Pem);
  // QSslKey must be told the algorithm and is null when the data does not match it, so RSA is
  // tried first and elliptic curve second. A key of another kind ends in the error below.
  QSslKey privateKey(QByteArray::fromStdString(key), QSsl::Rsa, QSsl::Pem);
  if (privateKey.isNull())
    privateKey = QSslKey(QByteArray::fromStdString(key), QSsl::Ec, QSsl::Pem);
  if (chain.isEmpty() || privateKey.isNull()) {
    throw backendError(backend_code::kInvalidArgument,
                       "The certificate or private key is not in PEM form.");
  }
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.setLocalCertificateChain(chain);
  configuration.setPrivateKey(privateKey);
  // Clients are not asked for a certificate; they prove who they are with the session in their
  // requests.
  configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
  configuration.setProtocol(QSsl::TlsV1_2OrLater);
  return configuration;
}

// A missing session and an explicit null both mean a signed-out caller. Any other value that is
// not text is an error and is not taken for signed out.
std::optional<std::string> sessionOf(const Value& request) {
  const auto it = request.find("session");
  if (it == request.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw backendError(backend_code::kInvalidArgument, "The request's session is not text.");
  }
  return it->get<std::string>();
}

// The reference points into `request`, so it is good only as long as that value lives. Copy it
// where the text must outlast the request.
const std::string& textArgument(const Value& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) {
    throw backendError(backend_code::kInvalidArgument,
                       std::string("The request lacks its \"") + key + "\".");
  }
  return it->get_ref<const std::string&>();
}

std::int64_t integerArgument(const Value& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_number_integer()) {
    throw backendError(backend_code::kInvalidArgument,
                       std::string("The request lacks its \"") + key + "\".");
  }
  return it->get<std::int64_t>();
}

// Accepts a value of any type, null included; only a missing key is refused. The wire decoders
// judge the type.
const Value& argument(const Value& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end()) {
    throw backendError(backend_code::kInvalidArgument,
                       std::string("The request lacks its \"") + key + "\".");
  }
  return *it;
}

// `reply` holds the connection weakly: a client gone before the handler ends gets no answer.
QCoro::Task<void> answerCall(std::shared_ptr<EmbeddedFunctionsServer> functions,
                             std::function<void(Value)> reply, Value id, std::string name,
                             Value payload, ServerCaller caller) {
  // The answer is built in the try or the catch and sent after both, so a failing handler is
  // answered just like a successful one. `id` is copied in the try because the catch may still
  // need it.
  Value answer;
  try {
    QCoro::Task<Value> work =
        functions->call(std::move(name), std::move(payload), std::move(caller));
    Value result = co_await std::move(work);
    answer = Value{{"id", id}, {"result", std::move(result)}};
  } catch (...) {
    answer = Value{{"id", id}, {"error", wire::encodeError(std::current_exception())}};
  }
  reply(std::move(answer));
}

// Announces "Connection: close" because each socket serves one request: the callers disconnect
// once the body is written. `length` describes the body even when none follows, as for HEAD.
QByteArray httpHead(int status, const char* reason, const QByteArray& type, qint64 length) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n";
  head += "Content-Type: " + type + "\r\n";
  head += "Content-Length: " + QByteArray::number(length) + "\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "Cache-Control: private, max-age=3600\r\nConnection: close\r\n\r\n";
  return head;
}

QByteArray httpResponse(int status, const char* reason, const QByteArray& type,
                        const QByteArray& body) {
  return httpHead(status, reason, type, body.size()) + body;
}

// The head of a stored object: what an uploader chose is never run by a browser as a page of
// this origin, so only images show inline (not SVG, which may carry script).
QByteArray objectHead(const std::string& contentType, qint64 length) {
  QByteArray type = QByteArray::fromStdString(contentType);
  if (type.isEmpty()) type = "application/octet-stream";
  const qsizetype parameters = type.indexOf(';');
  // Compares the bare type without parameters or letter case: "Image/SVG+XML; charset=utf-8"
  // becomes "image/svg+xml" and is sent as an attachment, while "image/png" stays inline. The
  // header itself still carries the stored type.
  const QByteArray essence = (parameters < 0 ? type : type.left(parameters)).trimmed().toLower();
  const bool inlineImage = essence.startsWith("image/") && essence != "image/svg+xml";
  QByteArray head = httpHead(200, "OK", type, length);
  // Goes in right after the status line, at the first line break plus its two characters, which
  // leaves the blank line that ends the head in place.
  if (!inlineImage) head.insert(head.indexOf("\r\n") + 2, "Content-Disposition: attachment\r\n");
  return head;
}

}  // namespace

// Held by the server object through a shared pointer so that timers and socket handlers can hold
// it weakly. They lock it for the length of one call; after the server's end the lock fails and
// they do nothing.
struct BackendSocketServer::State : std::enable_shared_from_this<State> {
  std::shared_ptr<EmbeddedBackendServer> backend;
  Clock* clock = nullptr;
  bool tls = false;
  bool downloadsOnly = false;
  BackendSocketServerLimits limits;
  // Address put before download paths, without a trailing slash, since the download prefix is
  // appended directly to it.
  std::string publicUrl;
  // Binds and listens; connections are accepted here (acceptWaiting), not by the listener.
  std::unique_ptr<QTcpServer> listener;
  // Filled only when TLS is on. adopt() decides by its presence whether a socket gets encrypted.
  std::optional<QSslConfiguration> tlsConfiguration;
  // Reports that the listening descriptor has connections waiting. Disabled while accepting is
  // held, as it would otherwise fire continuously for a backlog nobody can take from.
  std::unique_ptr<QSocketNotifier> incoming;
  std::unique_ptr<QWebSocketServer> webSockets;
  // The owning reference to each open connection; other places hold it weakly or for one call.
  // close() removes the entry.
  std::map<QWebSocket*, std::shared_ptr<Connection>> connections;
  // The signed-in connections of each account.
  std::map<std::string, std::set<Connection*>> accounts;
  // Sockets whose request head has not arrived yet, with their time-outs.
  std::map<QTcpSocket*, std::unique_ptr<Timer>> pending;
  // Stays zero when only downloads are served; no heartbeat runs then, so it is not read.
  Duration silenceBound{};
  std::unique_ptr<Timer> heartbeat;
  // Objects being sent, a chunk at a time as their peers read.
  struct Download {
    // Null once the whole object was handed to the socket. The entry itself stays until the socket
    // is disconnected, and so still counts as a download.
    std::unique_ptr<QFile> file;
    // Replaced by each pumpDownload(), which restarts the wait: it fires only when the peer took
    // nothing for the whole idle time.
    std::unique_ptr<Timer> idle;
  };
  std::map<QTcpSocket*, Download> downloads;

  // Answers waiting for the writes before them to reach the disk, in order.
  std::vector<std::pair<std::weak_ptr<Connection>, Value>> awaitingSync;
  // Set while accepting waits for a free descriptor (or another accept failure to pass).
  std::unique_ptr<Timer> acceptRetry;

  void pingOrClose();
  void answer(const std::shared_ptr<Connection>& connection, Value message);
  void syncAndAnswer();
  void acceptWaiting();
  void adopt(int descriptor);
  void accept(QTcpSocket* socket);
  void holdAccepting();
  void resumeAccepting();
  void route(QTcpSocket* socket);
  void serveDownload(QTcpSocket* socket, const QByteArray& head);
  void sendObject(QTcpSocket* socket, std::unique_ptr<QFile> file);
  void pumpDownload(QTcpSocket* socket);
  void endDownload(QTcpSocket* socket);
  void markSignedIn(Connection& connection, const std::string& account);
  void exhaust(const std::shared_ptr<Connection>& connection);
  void open(QWebSocket* socket);
  void close(const std::shared_ptr<Connection>& connection);
  void endWatchesOf(const std::string& session);
  void receive(const std::shared_ptr<Connection>& connection, const QString& text);
  Value handle(const std::shared_ptr<Connection>& connection, const Value& request,
               const std::string& op, bool& answered);
  void openWatch(const std::shared_ptr<Connection>& connection, const Value& request,
                 bool documents);
  void call(const std::shared_ptr<Connection>& connection, Value request);
  std::string ownedUpload(Connection& connection, const Value& request);
  std::int64_t ownedRealtimeConnection(Connection& connection, const Value& request);
};

// Checks the options, prepares TLS, binds the port and only then connects the handlers. A failure
// throws before the backend's download address or its durability mode was touched. The clock is
// kept by pointer and must outlive the server.
std::unique_ptr<BackendSocketServer> BackendSocketServer::listen(
    std::shared_ptr<EmbeddedBackendServer> backend, BackendSocketServerOptions options,
    Clock& clock) {
  // Either file alone counts as asking for TLS, so that a forgotten second one is an error and not
  // a silent fall back to plain text.
  const bool tls = options.certificateFile || options.keyFile;
  if (tls && !(options.certificateFile && options.keyFile)) {
    throw backendError(backend_code::kInvalidArgument,
                       "TLS needs both a certificate and its private key.");
  }
  if (!tls && !options.address.isLoopback()) {
    throw backendError(backend_code::kInvalidArgument,
                       "Without a certificate the backend server listens on loopback only: give "
                       "a certificate and key to serve other machines.");
  }
  auto state = std::make_shared<State>();
  state->backend = std::move(backend);
  state->clock = &clock;
  state->tls = tls;
  state->downloadsOnly = options.downloadsOnly;
  state->limits = options.limits;
  if (tls) {
    state->tlsConfiguration = tlsConfiguration(*options.certificateFile, *options.keyFile);
  }
  state->listener = std::make_unique<QTcpServer>();
  // Non-secure even when TLS is on: this object never listens itself. route() hands it sockets
  // whose encryption adopt() has already set up.
  state->webSockets = std::make_unique<QWebSocketServer>(QStringLiteral("trevix-backend"),
                                                         QWebSocketServer::NonSecureMode);
  state->webSockets->setHandshakeTimeout(std::chrono::seconds(kHandshakeSeconds));
  if (!state->listener->listen(options.address, options.port)) {
    throw backendError(backend_code::kUnavailable,
                       "Could not listen on " + options.address.toString().toStdString() + ":" +
                           std::to_string(options.port) + ": " +
                           state->listener->errorString().toStdString());
  }
  // An IPv6 address needs brackets in a URL, or its colons would run into the port.
  const QString host = options.address.protocol() == QAbstractSocket::IPv6Protocol
                           ? QStringLiteral("[") + options.address.toString() + QStringLiteral("]")
                           : options.address.toString();
  state->publicUrl = options.publicUrl.value_or(
      (tls ? std::string("https://") : std::string("http://")) + host.toStdString() + ":" +
      std::to_string(state->listener->serverPort()));
  while (!state->publicUrl.empty() && state->publicUrl.back() == '/') state->publicUrl.pop_back();
  state->backend->storage()->setDownloadAddress(state->publicUrl + protocol::kDownloadPrefix);

  std::weak_ptr<State> weak = state;
  // The listener's own accepting keeps the first error it met for good: once an empty backlog
  // was seen, running out of descriptors looks temporary to it and it retries at once, without
  // end. Accepting here tells the two apart.
  state->listener->pauseAccepting();
  // With the listener's own accepting paused, this notifier is what starts acceptWaiting(). It
  // watches the listener's descriptor, so it must go before the listener closes.
  state->incoming = std::make_unique<QSocketNotifier>(state->listener->socketDescriptor(),
                                                      QSocketNotifier::Read);
  QObject::connect(state->incoming.get(), &QSocketNotifier::activated, state->incoming.get(),
                   [weak] {
                     if (const auto held = weak.lock()) held->acceptWaiting();
                   });
  QObject::connect(state->webSockets.get(), &QWebSocketServer::newConnection,
                   state->webSockets.get(), [weak] {
                     const auto held = weak.lock();
                     if (!held) return;
                     // Takes all the finished handshakes, since more than one may be queued by the
                     // time the signal is handled.
                     while (QWebSocket* socket = held->webSockets->nextPendingConnection()) {
                       held->open(socket);
                     }
                   });
  // A server for downloads only takes no writes from clients and has no WebSocket connections, so
  // it leaves the backend's durability as it is and needs no heartbeat.
  if (!state->downloadsOnly) {
    // This server acknowledges its clients' writes, and makes them durable in groups.
    state->backend->documents()->deferDurability();
    state->silenceBound = options.silenceBound;
    state->heartbeat = clock.periodic(options.pingInterval, [weak] {
      if (const auto held = weak.lock()) held->pingOrClose();
    });
  }
  // The constructor is not public, which rules out make_unique.
  return std::unique_ptr<BackendSocketServer>(new BackendSocketServer(std::move(state)));
}

BackendSocketServer::BackendSocketServer(std::shared_ptr<State> state)
    : m_state(std::move(state)) {}

// Tears down from the outside in: first no new connections, then unrouted sockets, downloads and
// clients. The backend outlives this step through the state, which close() needs to end watches,
// realtime connections and uploads.
BackendSocketServer::~BackendSocketServer() {
  // Withdrawn first, as links made from now on would point at a port that no longer answers.
  m_state->backend->storage()->setDownloadAddress(std::nullopt);
  m_state->acceptRetry.reset();
  m_state->incoming.reset();
  m_state->listener->close();
  for (auto& [socket, timer] : m_state->pending) socket->deleteLater();
  m_state->pending.clear();
  // The map is emptied before the sockets are aborted, so nothing that runs during the abort can
  // find or change an entry being walked here.
  const auto downloads = std::move(m_state->downloads);
  m_state->downloads.clear();
  for (const auto& [socket, download] : downloads) {
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
  }
  // A copy, because close() erases from the original map and the loop would lose its place. The
  // copy also keeps each connection alive until its socket is aborted.
  const auto connections = m_state->connections;
  for (const auto& [socket, connection] : connections) {
    m_state->close(connection);
    // The socket is still there: close() only scheduled its deletion. The disconnect this causes
    // calls close() again, which returns at once.
    socket->abort();
  }
}

std::uint16_t BackendSocketServer::port() const {
  return m_state->listener->serverPort();
}

// The address clients connect to, made from what the listener is bound to. A configured public URL
// does not show here; it only affects download links.
std::string BackendSocketServer::url() const {
  QString host = m_state->listener->serverAddress().toString();
  if (m_state->listener->serverAddress().protocol() == QAbstractSocket::IPv6Protocol) {
    host = QStringLiteral("[") + host + QStringLiteral("]");
  }
  return (m_state->tls ? std::string("wss://") : std::string("ws://")) + host.toStdString() + ":" +
         std::to_string(port());
}

std::size_t BackendSocketServer::connectionCount() const {
  return m_state->connections.size();
}

std::size_t BackendSocketServer::downloadCount() const {
  return m_state->downloads.size();
}

// Counts what sits in the sockets' buffers. The part of a download still in its file is not
// included, nor are sockets whose head has not arrived.
std::int64_t BackendSocketServer::unsentBytes() const {
  std::int64_t total = 0;
  for (const auto& [socket, connection] : m_state->connections) total += socket->bytesToWrite();
  for (const auto& [socket, download] : m_state->downloads) total += socket->bytesToWrite();
  return total;
}

// Takes the connections waiting in the backlog. Out of descriptors, accepting waits (an accept
// would only fail again) until one of the server's connections ends or the retry delay passed.
void BackendSocketServer::State::acceptWaiting() {
  // Loops over the listening descriptor directly until it is empty, the turn's share is used up or
  // accepting fails. Stopping at the share loses nothing: the notifier fires again while
  // connections wait.
  const int listening = int(listener->socketDescriptor());
  for (int accepted = 0; accepted < kAcceptsPerTurn;) {
    // Close-on-exec keeps client sockets out of any process started from this one; non-blocking is
    // what Qt's socket classes expect of a descriptor.
    const int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (descriptor >= 0) {
      ++accepted;
      adopt(descriptor);
      continue;
    }
    // These concern one connection attempt or an interrupting signal, not the listener, so the
    // next attempt may well work. They do not count towards the share of this turn.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      holdAccepting();
    }
    return;  // the backlog is empty (or the listener failed: nothing to retry)
  }
}

// Wraps an accepted descriptor in a Qt socket and, with TLS, starts the handshake. The head is
// then read the same way in both cases, because QSslSocket is a QTcpSocket that delivers decrypted
// bytes.
void BackendSocketServer::State::adopt(int descriptor) {
  std::unique_ptr<QTcpSocket> socket;
  if (tlsConfiguration) {
    auto secure = std::make_unique<QSslSocket>();
    secure->setSslConfiguration(*tlsConfiguration);
    socket = std::move(secure);
  } else {
    socket = std::make_unique<QTcpSocket>();
  }
  // On success the socket owns the descriptor. On failure ownership never passed over, so it is
  // closed by hand to keep it from leaking.
  if (!socket->setSocketDescriptor(descriptor)) {
    ::close(descriptor);
    return;
  }
  // The request head, read through the TLS layer, must still come within the handshake time.
  if (auto* secure = qobject_cast<QSslSocket*>(socket.get())) secure->startServerEncryption();
  // Ownership passes to accept(). From here the socket is deleted through deleteLater() or by
  // whoever it is handed to, never directly, since handlers of its own signals may be running.
  accept(socket.release());
}

void BackendSocketServer::State::holdAccepting() {
  // The waiting connections keep the descriptor readable, so leaving the notifier on would spin
  // the event loop on an accept that keeps failing.
  incoming->setEnabled(false);
  if (acceptRetry) return;
  // A descriptor freed elsewhere in the process shows no event here: try again now and then.
  std::weak_ptr<State> weak = shared_from_this();
  acceptRetry = clock->singleShot(kAcceptRetryDelay, [weak] {
    if (const auto held = weak.lock()) held->resumeAccepting();
  });
}

// Called whenever a watched socket is destroyed as well as by the retry timer, so it does nothing
// unless accepting is held. The notifier then reports the waiting connections again by itself.
void BackendSocketServer::State::resumeAccepting() {
  if (!acceptRetry) return;
  acceptRetry.reset();
  incoming->setEnabled(true);
}

void BackendSocketServer::State::accept(QTcpSocket* socket) {
  // Ours go when they are done (deleteLater), or when handed to the WebSocket server with it.
  // Whichever way the socket ends (handed to the WebSocket server or not), its descriptor is free
  // for a connection that waits while accepting is held.
  std::weak_ptr<State> owner = shared_from_this();
  QObject::connect(socket, &QObject::destroyed, [owner] {
    if (const auto held = owner.lock()) held->resumeAccepting();
  });
  // Counts sockets without a head and running downloads. Open WebSocket connections are measured
  // against the same limit separately, in open().
  if (pending.size() + downloads.size() >= limits.maximumConnections) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  std::weak_ptr<State> weak = shared_from_this();
  // The entry in `pending` decides who deals with the socket: the time-out, a disconnect and
  // route() each remove it first, and whoever finds it gone leaves the socket alone.
  pending[socket] = clock->singleShot(std::chrono::seconds(kHandshakeSeconds), [weak, socket] {
    const auto held = weak.lock();
    if (!held || !held->pending.erase(socket)) return;
    socket->abort();
    socket->deleteLater();
  });
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak, socket] {
    if (const auto held = weak.lock()) held->route(socket);
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [weak, socket] {
    const auto held = weak.lock();
    if (held && held->pending.erase(socket)) socket->deleteLater();
  });
  // Bytes that arrived before the handlers were connected raise no further signal, so a head
  // already here is looked at now.
  if (socket->bytesAvailable() > 0) route(socket);
}

// Peeks at the request head: a WebSocket upgrade goes to the WebSocket server untouched, any
// other request is a download.
void BackendSocketServer::State::route(QTcpSocket* socket) {
  if (!pending.count(socket)) return;
  // Peeking leaves the bytes in the socket, which matters for an upgrade: the WebSocket server
  // must read the whole handshake itself.
  const QByteArray head = socket->peek(kMaximumHeadBytes);
  const qsizetype end = head.indexOf("\r\n\r\n");
  // An incomplete head just waits for the next readyRead, still under the handshake time-out. Only
  // when 16384 bytes hold no blank line is the peer cut off.
  if (end < 0) {
    if (head.size() >= kMaximumHeadBytes) {
      pending.erase(socket);
      socket->abort();
      socket->deleteLater();
    }
    return;
  }
  pending.erase(socket);
  // Cuts the handlers of the waiting stage, so later data or a disconnect is seen only by the
  // stage that takes over.
  QObject::disconnect(socket, nullptr, socket, nullptr);
  // The leading line break makes this match at the start of a header line only, so the same words
  // inside the requested path do not count. In downloads-only mode an upgrade is treated like any
  // other request.
  if (!downloadsOnly && head.left(end).toLower().contains("\r\nupgrade: websocket")) {
    webSockets->handleConnection(socket);
    return;
  }
  // Removes the head and its four-byte blank line, as they were only peeked at: a head of 80 bytes
  // takes 84.
  socket->read(end + 4);
  serveDownload(socket, head.left(end));
}

void BackendSocketServer::State::serveDownload(QTcpSocket* socket, const QByteArray& head) {
  const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
  QByteArray response;
  const QByteArray prefix = protocol::kDownloadPrefix;
  // A request line has three parts, such as "GET /path HTTP/1.1". Anything else is answered 405, a
  // malformed line included.
  if (requestLine.size() != 3 || (requestLine[0] != "GET" && requestLine[0] != "HEAD")) {
    response = httpResponse(405, "Method Not Allowed", "text/plain", "Only GET is served.\n");
  } else if (!requestLine[1].startsWith(prefix)) {
    response = httpResponse(404, "Not Found", "text/plain", "Not found.\n");
  } else {
    QByteArray token = requestLine[1].mid(prefix.size());
    // The token ends at the query: "abc?x=1" is looked up as "abc".
    if (const qsizetype query = token.indexOf('?'); query >= 0) token.truncate(query);
    const auto object = backend->storage()->download(token.toStdString());
    auto file = object ? std::make_unique<QFile>(QString::fromStdString(object->file.string()))
                       : nullptr;
    // An unknown token and an object whose file cannot be opened get the same answer, so the reply
    // does not tell which it was.
    if (!file || !file->open(QIODevice::ReadOnly)) {
      response = httpResponse(404, "Not Found", "text/plain", "Not found.\n");
    } else {
      response = objectHead(object->contentType, file->size());
      // GET continues in sendObject(), which takes over the socket and the open file. HEAD falls
      // through and sends the same head, length included, without a body.
      if (requestLine[0] == "GET") {
        socket->write(response);
        sendObject(socket, std::move(file));
        return;
      }
    }
  }
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  socket->write(response);
  // Closes only after the pending bytes are written. If the socket is already unconnected, the
  // signal that would delete it may not come any more, hence the check that follows.
  socket->disconnectFromHost();
  if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

// The object goes out as the peer takes it, never held whole; a peer that stops reading for
// the idle time loses the download.
void BackendSocketServer::State::sendObject(QTcpSocket* socket, std::unique_ptr<QFile> file) {
  // The entry must exist before the first pumpDownload(), which looks the socket up and returns
  // when it finds nothing.
  downloads[socket].file = std::move(file);
  std::weak_ptr<State> weak = shared_from_this();
  // Each write that reaches the network asks for more of the file, so the peer's reading sets the
  // pace.
  QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [weak, socket] {
    if (const auto held = weak.lock()) held->pumpDownload(socket);
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [weak, socket] {
    if (const auto held = weak.lock()) held->endDownload(socket);
  });
  pumpDownload(socket);
}

void BackendSocketServer::State::pumpDownload(QTcpSocket* socket) {
  const auto it = downloads.find(socket);
  // After the last chunk the closing socket still reports written bytes. The empty file pointer
  // tells those calls that there is nothing left to add.
  if (it == downloads.end() || !it->second.file) return;  // all sent: closing
  Download& download = it->second;
  std::weak_ptr<State> weak = shared_from_this();
  download.idle = clock->singleShot(std::chrono::seconds(limits.downloadIdleSeconds),
                                    [weak, socket] {
                                      const auto held = weak.lock();
                                      if (!held || !held->downloads.count(socket)) return;
                                      socket->abort();
                                      held->endDownload(socket);
                                    });
  // Refills only below one chunk of unsent bytes, so memory per download stays under two: with 255
  // KiB unsent another 256 KiB is read, making 511, and the loop stops.
  while (socket->bytesToWrite() < kDownloadChunkBytes && !download.file->atEnd()) {
    const QByteArray chunk = download.file->read(kDownloadChunkBytes);
    if (chunk.isEmpty()) break;  // a read error: the peer sees a short body
    socket->write(chunk);
  }
  // The file is released before disconnecting, so signals raised while the socket drains find no
  // work. disconnectFromHost() still sends what is buffered.
  if (download.file->atEnd() || download.file->error() != QFileDevice::NoError) {
    download.file.reset();
    download.idle.reset();
    socket->disconnectFromHost();
    // A peer already gone may raise no further signal, so the entry is removed here. If the signal
    // did come, endDownload() finds no entry and returns.
    if (socket->state() == QAbstractSocket::UnconnectedState) endDownload(socket);
  }
}

// Reached from the disconnect, the idle time-out and pumpDownload(), possibly more than once for a
// socket; only the call that removes the entry schedules the deletion.
void BackendSocketServer::State::endDownload(QTcpSocket* socket) {
  if (!downloads.erase(socket)) return;
  QObject::disconnect(socket, nullptr, socket, nullptr);
  socket->deleteLater();
}

void BackendSocketServer::State::open(QWebSocket* socket) {
  // The WebSocket server is the parent of the sockets it hands out. Detached from it, the socket's
  // lifetime is managed here alone.
  socket->setParent(nullptr);
  // Over the limit the peer is told why and no Connection is made, so nothing needs undoing; the
  // socket deletes itself once disconnected.
  if (connections.size() >= limits.maximumConnections) {
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                  QString::fromUtf8(backend_code::kResourceExhausted));
    return;
  }
  // Until the peer shows a live session it may send little: a stranger never makes the server
  // read and parse a large message.
  socket->setMaxAllowedIncomingMessageSize(limits.maximumUnauthenticatedMessageBytes);
  socket->setMaxAllowedIncomingFrameSize(limits.maximumUnauthenticatedMessageBytes);
  auto connection = std::make_shared<Connection>();
  connection->socket = socket;
  connection->client = std::make_unique<ClientConnection>(backend->hostSessions());
  // Starts the silence at the moment of opening, or the first heartbeat would measure from an
  // unset time and drop the client.
  connection->lastHeard = clock->now();
  connection->maximumUnsentBytes = limits.maximumUnsentBytes;
  connections[socket] = connection;
  std::weak_ptr<State> weak = shared_from_this();
  std::weak_ptr<Connection> weakConnection = connection;
  // Holds the connection weakly: the function is stored inside that very connection, and a strong
  // reference would keep it alive for good.
  connection->onExhausted = [weak, weakConnection, socket] {
    // Not at once: the send may come from inside a watch's notification.
    post(socket, [weak, weakConnection] {
      const auto held = weak.lock();
      const auto current = weakConnection.lock();
      if (held && current) held->exhaust(current);
    });
  };
  QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                   [weak, weakConnection](const QString& text) {
                     const auto held = weak.lock();
                     const auto current = weakConnection.lock();
                     if (!held || !current) return;
                     // Any text message counts as a sign of life, even one that turns out to be
                     // malformed. A busy client thus stays connected without its pongs being
                     // needed.
                     current->lastHeard = held->clock->now();
                     held->receive(current, text);
                   });
  QObject::connect(socket, &QWebSocket::pong, socket,
                   [weak, weakConnection](quint64, const QByteArray&) {
                     const auto held = weak.lock();
                     const auto current = weakConnection.lock();
                     if (held && current) current->lastHeard = held->clock->now();
                   });
  QObject::connect(socket, &QWebSocket::disconnected, socket, [weak, weakConnection] {
    const auto held = weak.lock();
    const auto current = weakConnection.lock();
    if (held && current) held->close(current);
  });
}

// A client that stopped answering (a sleeping laptop, a dead route) would keep its watches and
// presence entries for ever: past the silence bound its connection is closed.
void BackendSocketServer::State::pingOrClose() {
  const Instant now = clock->now();
  // Silent connections are collected first and closed after the loop, because close() erases from
  // the map being walked. With a ping every 10 seconds and a bound of 30, a client last heard 30
  // seconds ago goes, and one at 29 is pinged again.
  std::vector<std::shared_ptr<Connection>> silent;
  for (const auto& [socket, connection] : connections) {
    if (now - connection->lastHeard >= silenceBound) {
      silent.push_back(connection);
    } else {
      socket->ping();
    }
  }
  for (const auto& connection : silent) {
    connection->socket->abort();
    close(connection);
  }
}

// A peer that lets more than the bound of unsent bytes pile up loses its connection, and with
// it everything it holds.
void BackendSocketServer::State::exhaust(const std::shared_ptr<Connection>& connection) {
  // This runs later than the send that asked for it, and the connection may have ended in between.
  if (connection->closed) return;
  QWebSocket* socket = connection->socket;
  socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                QString::fromUtf8(backend_code::kResourceExhausted));
  close(connection);
  // A peer that does not read would leave the closing handshake hanging, so the socket is cut off
  // right after the close message was attempted.
  socket->abort();
}

// The first account shown stays the one that the connection's bytes are counted under, even if
// another signs in later on the same socket. Calling this again changes nothing.
void BackendSocketServer::State::markSignedIn(Connection& connection, const std::string& account) {
  if (connection.signedIn) return;
  connection.signedIn = true;
  connection.account = account;
  std::set<Connection*>& peers = accounts[account];
  peers.insert(&connection);
  connection.accountConnections = &peers;
  connection.maximumUnsentBytesPerAccount = limits.maximumUnsentBytesPerAccount;
  // Lifts the small limits set in open(), which apply until a live session was shown.
  connection.socket->setMaxAllowedIncomingMessageSize(kMaximumMessageBytes);
  connection.socket->setMaxAllowedIncomingFrameSize(kMaximumMessageBytes);
}

// Ends everything the connection holds: its watches, its realtime connections (running their
// armed writes) and its unfinished uploads.
void BackendSocketServer::State::close(const std::shared_ptr<Connection>& connection) {
  if (connection->closed) return;
  // Set before anything is undone, because ending a realtime connection can change data and
  // trigger sends; those are now dropped.
  connection->closed = true;
  for (const auto& [id, watch] : connection->documentWatches) {
    backend->documents()->unwatch(watch.serverId);
  }
  for (const auto& [id, watch] : connection->realtimeWatches) {
    backend->realtime()->unwatch(watch.serverId);
  }
  for (const std::int64_t realtime : connection->realtimeConnections) {
    backend->realtime()->closeConnection(realtime);
  }
  for (const std::string& upload : connection->uploads) {
    // Caught one by one, so that an upload already gone does not keep the rest of the cleanup from
    // running.
    try {
      backend->storage()->cancelUpload(upload);
    } catch (const BackendError&) {
      // Already finished or cancelled.
    }
  }
  connection->documentWatches.clear();
  connection->realtimeWatches.clear();
  connection->realtimeConnections.clear();
  connection->uploads.clear();
  if (connection->accountConnections) {
    const auto peers = accounts.find(connection->account);
    peers->second.erase(connection.get());
    // The set goes with its last connection. No other connection can still point to it then, since
    // each one leaves the set when it closes.
    if (peers->second.empty()) accounts.erase(peers);
    connection->accountConnections = nullptr;
  }
  connections.erase(connection->socket);
  connection->socket->deleteLater();
}

void BackendSocketServer::State::receive(const std::shared_ptr<Connection>& connection,
                                         const QString& text) {
  // Bounded in depth: a deeply nested message never runs the server out of stack.
  const std::optional<Value> parsed = tryParseJson(text.toStdString());
  // Without a readable object there is no id to echo, so this error carries none.
  if (!parsed || !parsed->is_object() || !parsed->contains("op") ||
      !(*parsed)["op"].is_string()) {
    connection->send({{"error",
                       {{"code", backend_code::kInvalidArgument},
                        {"message", "The message is not a request."}}}});
    return;
  }
  const Value& request = *parsed;
  const std::string op = request["op"].get<std::string>();
  // A request without an id is answered with a null id.
  const Value id = request.value("id", Value());
  bool answered = false;
  try {
    // Any request carrying a live session signs the connection in, not just the sign-in
    // operations. Once signed in, this extra check is skipped, though operations still
    // authenticate the session they are given.
    if (!connection->signedIn) {
      try {
        if (const auto session = backend->auth()->authenticateSession(sessionOf(request))) {
          markSignedIn(*connection, session->first);
        }
      } catch (const BackendError&) {
        // The request itself is answered with the refusal.
      }
    }
    // Watches, unwatches and calls set `answered`, as they reply in another way or not at all. An
    // exception is answered below regardless of that flag.
    Value result = handle(connection, request, op, answered);
    if (!answered) answer(connection, {{"id", id}, {"result", std::move(result)}});
  } catch (const Value::exception&) {
    // Wrongly typed JSON shows up as the library's own exception. It is turned into
    // "invalid-argument", naming the operation and not the library's message.
    answer(connection, {{"id", id},
                        {"error",
                         {{"code", backend_code::kInvalidArgument},
                          {"message", "The request \"" + op + "\" is malformed."}}}});
  } catch (...) {
    answer(connection, {{"id", id}, {"error", wire::encodeError(std::current_exception())}});
  }
}

// Group commit: an answer waits until every write before it is on disk, and one sync at the end
// of the event loop's turn serves all the answers that waited in it. Watch updates go out at
// once; an answer that follows a waiting one waits too, so a connection's answers keep their
// order.
void BackendSocketServer::State::answer(const std::shared_ptr<Connection>& connection,
                                        Value message) {
  // The quick way needs both conditions: with nothing unsynced but answers still queued, sending
  // now would overtake them.
  if (awaitingSync.empty() && !backend->documents()->hasUnsyncedWrites()) {
    connection->send(message);
    return;
  }
  awaitingSync.emplace_back(connection, std::move(message));
  // Only the first answer in the queue posts the sync. Three answers in one turn make sizes 1, 2
  // and 3, so one sync is posted and serves them all.
  if (awaitingSync.size() > 1) return;
  std::weak_ptr<State> weak = shared_from_this();
  post(listener.get(), [weak] {
    if (const auto held = weak.lock()) held->syncAndAnswer();
  });
}

void BackendSocketServer::State::syncAndAnswer() {
  // Empties the queue first, so an answer added while these go out starts a new batch and posts
  // its own sync.
  auto waiting = std::exchange(awaitingSync, {});
  bool durable = true;
  try {
    backend->documents()->syncToDisk();
  } catch (const BackendError& error) {
    durable = false;
    qWarning().noquote() << QString::fromStdString(
        "The backend server could not sync its writes to disk: " + error.message());
  }
  for (auto& [weakConnection, message] : waiting) {
    const auto connection = weakConnection.lock();
    if (!connection) continue;
    // After a failed sync no waiting success can be vouched for, so each becomes "unavailable",
    // answers to reads included. Answers that already carry an error are sent as they are.
    if (!durable && message.contains("result")) {
      message = Value{{"id", message["id"]},
                      {"error",
                       {{"code", backend_code::kUnavailable},
                        {"message", "The backend server could not keep the write on disk."}}}};
    }
    connection->send(message);
  }
}

// Matches the operation name branch by branch and returns the value for "result"; failures are
// thrown and encoded by receive(). A branch that must not be answered by id sets `answered` before
// it does anything else.
Value BackendSocketServer::State::handle(const std::shared_ptr<Connection>& connection,
                                         const Value& request, const std::string& op,
                                         bool& answered) {
  auto& auth = *backend->auth();
  if (op == protocol::kGetDocument) {
    return wire::encode(backend->documents()->getDocument(textArgument(request, "path"),
                                                          auth.authenticate(sessionOf(request))));
  }
  if (op == protocol::kRunQuery) {
    return wire::encode(backend->documents()->runQuery(
        wire::decodeQuery(argument(request, "query")), auth.authenticate(sessionOf(request))));
  }
  if (op == protocol::kCommit) {
    const auto uid = auth.authenticate(sessionOf(request));
    std::optional<std::string> commitId;
    // Optional, but when the key is present it must be text; a null is refused and not treated as
    // missing.
    if (request.contains("commitId")) commitId = textArgument(request, "commitId");
    return wire::encode(backend->documents()->commit(
        wire::decodeWrites(argument(request, "writes")),
        wire::decodeReads(argument(request, "reads")), uid, commitId));
  }
  if (op == protocol::kWatchDocuments) {
    answered = true;
    openWatch(connection, request, true);
    return nullptr;
  }
  if (op == protocol::kUnwatchDocuments || op == protocol::kUnwatchRealtime) {
    answered = true;
    const bool documents = op == protocol::kUnwatchDocuments;
    auto& watches = connection->watches(documents);
    const auto it = watches.find(integerArgument(request, "watch"));
    // An unknown id is ignored, because the watch may have ended with an error while the client's
    // unwatch was on its way.
    if (it == watches.end()) return nullptr;
    if (documents) {
      backend->documents()->unwatch(it->second.serverId);
    } else {
      backend->realtime()->unwatch(it->second.serverId);
    }
    watches.erase(it);
    return nullptr;
  }
  if (op == protocol::kRealtimeConnect) {
    if (connection->realtimeConnections.size() >= limits.maximumRealtimeConnectionsPerConnection) {
      throw resourceExhausted("This connection has as many realtime connections open as it may.");
    }
    // The backend's own id goes to the client, which names it in later requests; the set remembers
    // that it belongs to this connection.
    const std::int64_t realtime = backend->realtime()->openConnection();
    connection->realtimeConnections.insert(realtime);
    return realtime;
  }
  if (op == protocol::kRealtimeDisconnect) {
    const std::int64_t realtime = ownedRealtimeConnection(*connection, request);
    // Forgotten before it is closed, so that State::close() will not end it a second time.
    connection->realtimeConnections.erase(realtime);
    backend->realtime()->closeConnection(realtime);
    return nullptr;
  }
  if (op == protocol::kRealtimeGet) {
    return wire::encode(backend->realtime()->get(
        wire::decodeRealtimeQuery(argument(request, "query")),
        RealtimeCaller::user(auth.authenticate(sessionOf(request)), connection->client->id())));
  }
  if (op == protocol::kRealtimeSet) {
    // The caller is settled before path and value are read, so a refused session is reported ahead
    // of a malformed argument.
    const auto caller =
        RealtimeCaller::user(auth.authenticate(sessionOf(request)), connection->client->id());
    backend->realtime()->set(RealtimeReference(textArgument(request, "path")),
                             wire::decodeValue(argument(request, "value")), caller);
    return nullptr;
  }
  if (op == protocol::kRealtimeUpdate) {
    const auto caller =
        RealtimeCaller::user(auth.authenticate(sessionOf(request)), connection->client->id());
    backend->realtime()->update(RealtimeReference(textArgument(request, "path")),
                                wire::decodeRealtimeUpdates(argument(request, "updates")), caller);
    return nullptr;
  }
  if (op == protocol::kRealtimeCompareAndSet) {
    const auto caller =
        RealtimeCaller::user(auth.authenticate(sessionOf(request)), connection->client->id());
    return backend->realtime()->compareAndSet(RealtimeReference(textArgument(request, "path")),
                                              wire::decodeValue(argument(request, "expected")),
                                              wire::decodeValue(argument(request, "value")),
                                              caller);
  }
  if (op == protocol::kOnDisconnectSet) {
    // Ownership is checked first: writes can be armed only on a realtime connection that this
    // client opened.
    const std::int64_t realtime = ownedRealtimeConnection(*connection, request);
    const auto caller =
        RealtimeCaller::user(auth.authenticate(sessionOf(request)), connection->client->id());
    backend->realtime()->armOnDisconnect(realtime, RealtimeReference(textArgument(request, "path")),
                                         wire::decodeValue(argument(request, "value")), caller);
    return nullptr;
  }
  if (op == protocol::kOnDisconnectCancel) {
    const std::int64_t realtime = ownedRealtimeConnection(*connection, request);
    backend->realtime()->cancelOnDisconnect(realtime,
                                            RealtimeReference(textArgument(request, "path")));
    return nullptr;
  }
  if (op == protocol::kWatchRealtime) {
    answered = true;
    openWatch(connection, request, false);
    return nullptr;
  }
  if (op == protocol::kSignIn || op == protocol::kResumeSession) {
    const std::string& token = textArgument(request, "token");
    const AuthSession live = op == protocol::kSignIn ? auth.signInWithCustomToken(token)
                                                     : auth.resumeSession(token);
    // The session arrives in the answer and not in the request's "session", so the check in
    // receive() could not see it; the connection is marked here.
    markSignedIn(*connection, live.user.uid);
    return wire::encode(live);
  }
  if (op == protocol::kSignOut) {
    const std::string token = textArgument(request, "token");
    std::optional<std::pair<std::string, std::string>> signedIn;
    try {
      // Asked before signing out, as the session's id can no longer be looked up from the token
      // afterwards. That id is what finds the watches to end.
      signedIn = auth.authenticateSession(token);
    } catch (const BackendError&) {
      // Not a live session: nothing to end.
    }
    auth.signOut(token);
    if (signedIn) endWatchesOf(signedIn->second);
    return nullptr;
  }
  if (op == protocol::kBeginUpload || op == protocol::kDownloadUrl ||
      op == protocol::kDeleteObject) {
    std::optional<std::string> uid;
    try {
      uid = auth.authenticate(sessionOf(request));
    } catch (const BackendError& error) {
      // Callers of storage operations expect storage's own error codes, so a refused session is
      // translated while its message is kept.
      throw BackendError(std::string(storage_code::kUnauthenticated), error.message());
    }
    if (op == protocol::kDownloadUrl) {
      return backend->storage()->downloadUrl(textArgument(request, "path"), uid);
    }
    if (op == protocol::kDeleteObject) {
      backend->storage()->deleteObject(textArgument(request, "path"), uid);
      return nullptr;
    }
    // Checked after the other two operations have returned, so a client at its upload limit can
    // still fetch links and delete objects.
    if (connection->uploads.size() >= limits.maximumUploadsPerConnection) {
      throw resourceExhausted("This connection has as many uploads open as it may.");
    }
    std::string upload = backend->storage()->beginUpload(
        textArgument(request, "path"), wire::decodeUploadMetadata(argument(request, "metadata")),
        uid);
    connection->uploads.insert(upload);
    return upload;
  }
  if (op == protocol::kAppendUpload) {
    const std::string upload = ownedUpload(*connection, request);
    std::string bytes;
    try {
      // Bytes that do not decode are refused before they reach storage, and the upload stays open;
      // a refusal by storage itself, below, ends it.
      bytes = base64Decode(textArgument(request, "bytes"));
    } catch (const Error&) {
      throw backendError(backend_code::kInvalidArgument, "The upload's bytes are not base64.");
    }
    try {
      backend->storage()->appendUpload(upload, bytes);
    } catch (...) {
      connection->uploads.erase(upload);  // a refused upload is dropped
      throw;
    }
    return nullptr;
  }
  if (op == protocol::kFinishUpload || op == protocol::kCancelUpload) {
    const std::string upload = ownedUpload(*connection, request);
    // Removed before finishing, so whether finishing works or throws, the id cannot be used again
    // and close() will not try to cancel it.
    connection->uploads.erase(upload);
    if (op == protocol::kCancelUpload) {
      backend->storage()->cancelUpload(upload);
      return nullptr;
    }
    return wire::encode(backend->storage()->finishUpload(upload));
  }
  if (op == protocol::kCall) {
    answered = true;
    call(connection, request);
    return nullptr;
  }
  throw backendError(backend_code::kUnimplemented, "The backend server has no \"" + op + "\".");
}

// An id begun on another connection is answered exactly like one that never existed.
std::string BackendSocketServer::State::ownedUpload(Connection& connection, const Value& request) {
  const std::string& upload = textArgument(request, "upload");
  if (!connection.uploads.count(upload)) {
    throw backendError(backend_code::kNotFound, "The upload is not in progress.");
  }
  return upload;
}

// Throws "unavailable" for an id that was closed and for one that was never this client's.
std::int64_t BackendSocketServer::State::ownedRealtimeConnection(Connection& connection,
                                                                 const Value& request) {
  const std::int64_t realtime = integerArgument(request, "connection");
  if (!connection.realtimeConnections.count(realtime)) {
    throw backendError(backend_code::kUnavailable, "The realtime connection is closed.");
  }
  return realtime;
}

// Opens a document watch (or a realtime one) for the connection: its first update carries the
// current view; a refusal or a malformed request answers the watch with an error instead.
void BackendSocketServer::State::openWatch(const std::shared_ptr<Connection>& connection,
                                           const Value& request, bool documents) {
  // Read outside the try block: without a watch id there is nothing to address an error to, so
  // receive() answers by request id instead.
  const std::int64_t watch = integerArgument(request, "watch");
  std::weak_ptr<Connection> weak = connection;
  const auto update = [weak, watch](Value encoded) {
    if (const auto current = weak.lock()) {
      current->send({{"watch", watch}, {"update", std::move(encoded)}});
    }
  };
  // Ends the watch when the backend gives it up. The entry is removed before the error is sent, so
  // the id is free by the time the client hears of it.
  const auto fail = [weak, watch, documents](const BackendError& error) {
    const auto current = weak.lock();
    if (!current) return;
    current->watches(documents).erase(watch);
    current->send({{"watch", watch}, {"error", wire::encodeError(std::make_exception_ptr(error))}});
  };
  try {
    if (connection->watches(documents).count(watch)) {
      throw backendError(backend_code::kInvalidArgument, "The watch id is taken.");
    }
    if (connection->watchCount() >= limits.maximumWatchesPerConnection) {
      throw resourceExhausted("This connection has as many watches open as it may.");
    }
    const auto signedIn = backend->auth()->authenticateSession(sessionOf(request));
    const auto uid = signedIn ? std::optional(signedIn->first) : std::nullopt;
    // The session's id is kept with the watch for endWatchesOf(). A watch opened signed out has
    // none and therefore outlasts any sign-out.
    Connection::Watch opened{0, signedIn ? std::optional(signedIn->second) : std::nullopt};
    Value initial;
    if (documents) {
      WatchUpdate first;
      // The current view comes back through `first` and not through the callback, which lets the
      // entry be recorded before anything is sent.
      opened.serverId = backend->documents()->watch(
          wire::decodeWatchTarget(argument(request, "target")), uid,
          [update](WatchUpdate next) { update(wire::encode(next)); }, fail, first);
      initial = wire::encode(first);
    } else {
      RealtimeView first;
      opened.serverId = backend->realtime()->watch(
          wire::decodeRealtimeQuery(argument(request, "query")),
          RealtimeCaller::user(uid, connection->client->id()),
          [update](RealtimeView next) { update(wire::encode(next)); }, fail, first);
      initial = wire::encode(first);
    }
    // Recorded before the first update goes out: if that update exhausts the connection, the close
    // that follows finds the watch and ends it.
    connection->watches(documents)[watch] = std::move(opened);
    update(std::move(initial));
  } catch (const Value::exception&) {
    connection->send({{"watch", watch},
                      {"error",
                       {{"code", backend_code::kInvalidArgument},
                        {"message", "The watch request is malformed."}}}});
  } catch (...) {
    connection->send({{"watch", watch}, {"error", wire::encodeError(std::current_exception())}});
  }
}

// A session that ends takes the watches opened under it along, on every connection: its token
// reads nothing any more, and a client that kept listening would otherwise go on receiving.
void BackendSocketServer::State::endWatchesOf(const std::string& session) {
  const Value ended = wire::encodeError(std::make_exception_ptr(
      backendError(backend_code::kUnauthenticated, "The session has ended.")));
  const auto endIn = [&](Connection& connection, std::map<std::int64_t, Connection::Watch>& watches,
                         auto unwatch) {
    // Erasing yields the next position, so the loop steps on by itself only when a watch is kept.
    // With watches 1 and 3 under the session and 2 under none, 1 and 3 end and 2 stays.
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->second.session != session) {
        ++it;
        continue;
      }
      // Unwatched first, so no update can follow the error that ends the watch.
      unwatch(it->second.serverId);
      connection.send({{"watch", it->first}, {"error", ended}});
      it = watches.erase(it);
    }
  };
  // Sending inside this loop cannot change the map: a connection exhausted by it is closed in a
  // later event.
  for (const auto& [socket, connection] : connections) {
    endIn(*connection, connection->documentWatches,
          [&](std::int64_t id) { backend->documents()->unwatch(id); });
    endIn(*connection, connection->realtimeWatches,
          [&](std::int64_t id) { backend->realtime()->unwatch(id); });
  }
}

// Callables may take a while: the answer goes out when the handler ends, if the client is still
// connected.
void BackendSocketServer::State::call(const std::shared_ptr<Connection>& connection,
                                      Value request) {
  ServerCaller caller;
  caller.connection = connection->client->id();
  try {
    if (auto signedIn = backend->auth()->authenticateSession(sessionOf(request))) {
      caller.uid = std::move(signedIn->first);
      caller.sessionId = std::move(signedIn->second);
    }
  } catch (const BackendError& error) {
    // Keeps code and message but changes the type, so that a refused session reaches the client in
    // the same form as a callable's own failure.
    throw CallableError(error.code(), error.message());
  }
  std::weak_ptr<State> weak = shared_from_this();
  std::weak_ptr<Connection> weakConnection = connection;
  // Goes through answer() and not straight to send(), so a callable's result also waits for the
  // writes its handler made to reach the disk.
  auto reply = [weak, weakConnection](Value answer) {
    const auto held = weak.lock();
    const auto current = weakConnection.lock();
    if (held && current) held->answer(current, std::move(answer));
  };
  // The arguments are copied out of the request, which is gone by the time a slow handler ends. A
  // missing name throws here, before the handler starts, and receive() answers it.
  launch(answerCall(backend->functions(), std::move(reply), request.value("id", Value()),
                    textArgument(request, "name"), request.value("payload", Value()),
                    std::move(caller)),
         "answer a callable");
}

}  // namespace trevix
