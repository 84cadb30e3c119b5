#include "backend/embedded/network/backend_socket_client.h"

#include "backend/api/authentication.h"
#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/network/backend_protocol.h"
#include "backend/embedded/network/wire_codec.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/value.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkInformation>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtWebSockets/QWebSocket>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace trevix {

namespace protocol = backend_protocol;

namespace {

// Big enough for the largest upload chunk and query result the server sends.
constexpr qint64 kMaximumMessageBytes = qint64(256) << 20;

std::exception_ptr unavailable(const std::string& why, bool callable) {
  const std::string message = "The backend server cannot be reached: " + why;
  if (callable) {
    return std::make_exception_ptr(CallableError(std::string(backend_code::kUnavailable), message));
  }
  return std::make_exception_ptr(backendError(backend_code::kUnavailable, message));
}

struct SocketDeleter {
  void operator()(QWebSocket* socket) const {
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
  }
};

}  // namespace

struct BackendSocketClient::State : std::enable_shared_from_this<State> {
  struct Request {
    Completer<Value> answer;
    bool callable = false;
    std::unique_ptr<Timer> timeout;
    // Armed while the request waits for a connection.
    std::unique_ptr<Timer> connectionWait;
    // Unsent while away; a request on the wire when the connection drops fails.
    QString text;
    bool sent = false;
  };
  struct Watch {
    QString text;
    std::function<void(const Value&)> onUpdate;
    std::function<void(std::exception_ptr)> onError;
  };

  std::string url;
  Clock* clock = nullptr;
  BackendSocketClientOptions options;
  std::unique_ptr<QWebSocket, SocketDeleter> socket;
  bool open = false;
  // Announced to the connection listeners, so that each hears every change once. Listeners take
  // a new client to be connected: a first attempt that fails tells them otherwise.
  bool announced = true;
  bool everOpened = false;
  // Set by the first request or watch; cleared when the client or the application ends.
  bool wanted = false;
  // The client was closed: nothing more is asked of the server, or of the clock.
  bool closed = false;
  std::unique_ptr<Timer> connectTimeout;
  std::unique_ptr<Timer> retry;
  std::unique_ptr<Timer> heartbeat;
  Instant lastHeard;
  int failedAttempts = 0;
  std::minstd_rand jitter{std::random_device{}()};
  std::map<std::int64_t, Request> requests;
  std::map<std::int64_t, Watch> watches;
  std::int64_t nextId = 1;
  std::map<std::int64_t, std::function<void(bool)>> connectionListeners;
  std::int64_t nextListenerId = 1;
  std::function<void(const std::string&)> sessionRefused;
  // The session the client last sent, presented again after a drop; the checks in flight.
  std::optional<std::string> lastSession;
  std::map<std::int64_t, std::string> sessionChecks;

  // Ends the connection with the application: requests still in flight then fail, so that the
  // calls awaiting them (which keep this state alive) finish rather than outlive the program.
  std::unique_ptr<QObject> applicationEnd;
  std::unique_ptr<QObject> networkWatch;

  ~State() { stop("the client was closed."); }

  void endWithTheApplication();
  void watchTheNetwork();
  void want();
  void send(const QString& text);
  void sendRequest(std::int64_t id);
  void connect();
  void opened();
  void receive(const QString& text);
  void drop(const std::string& why, bool failWaiting = false);
  void stop(const std::string& why);
  void scheduleReconnect();
  void checkSilence();
  void announce(bool connected);
};

void BackendSocketClient::State::endWithTheApplication() {
  QCoreApplication* application = QCoreApplication::instance();
  if (applicationEnd || !application) return;
  applicationEnd = std::make_unique<QObject>();
  std::weak_ptr<State> weak = shared_from_this();
  QObject::connect(application, &QObject::destroyed, applicationEnd.get(), [weak] {
    if (const auto held = weak.lock()) held->stop("the application closed.");
  });
}

// Where the platform reports reachability, a network that comes back ends the back-off wait.
void BackendSocketClient::State::watchTheNetwork() {
  if (networkWatch) return;
  networkWatch = std::make_unique<QObject>();
  if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    return;
  }
  QNetworkInformation* information = QNetworkInformation::instance();
  if (!information) return;
  std::weak_ptr<State> weak = shared_from_this();
  QObject::connect(information, &QNetworkInformation::reachabilityChanged, networkWatch.get(),
                   [weak](QNetworkInformation::Reachability reachability) {
                     const auto held = weak.lock();
                     if (!held || reachability != QNetworkInformation::Reachability::Online) return;
                     if (!held->wanted || held->socket) return;
                     held->retry.reset();
                     held->failedAttempts = 0;
                     held->connect();
                   });
}

void BackendSocketClient::State::want() {
  endWithTheApplication();
  if (wanted) return;
  wanted = true;
  watchTheNetwork();
}

void BackendSocketClient::State::send(const QString& text) {
  if (open) socket->sendTextMessage(text);
}

void BackendSocketClient::State::sendRequest(std::int64_t id) {
  const auto it = requests.find(id);
  if (it == requests.end()) return;
  if (open) {
    it->second.sent = true;
    it->second.connectionWait.reset();
    socket->sendTextMessage(it->second.text);
    return;
  }
  if (!it->second.connectionWait) {
    std::weak_ptr<State> weak = shared_from_this();
    it->second.connectionWait = clock->singleShot(options.connectionWait, [weak, id] {
      const auto held = weak.lock();
      if (!held) return;
      const auto waiting = held->requests.find(id);
      if (waiting == held->requests.end() || waiting->second.sent) return;
      Request request = std::move(waiting->second);
      held->requests.erase(waiting);
      request.answer.tryCompleteError(unavailable("no connection came in time.", request.callable));
    });
  }
  // Until the server has been reached once, a request tries at once rather than after the
  // back-off: it fails at once again, or finds the server now there.
  if (!socket && (!retry || !everOpened)) connect();
}

void BackendSocketClient::State::connect() {
  retry.reset();
  socket.reset(new QWebSocket(QStringLiteral("trevix-rivu")));
  socket->setMaxAllowedIncomingMessageSize(kMaximumMessageBytes);
  if (options.trustedCertificates) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    auto authorities = tls.caCertificates();
    authorities += QSslCertificate::fromPath(
        QString::fromStdString(options.trustedCertificates->string()), QSsl::Pem);
    tls.setCaCertificates(authorities);
    socket->setSslConfiguration(tls);
  }
  std::weak_ptr<State> weak = shared_from_this();
  QWebSocket* raw = socket.get();
  QObject::connect(raw, &QWebSocket::connected, raw, [weak, raw] {
    const auto held = weak.lock();
    if (held && held->socket.get() == raw) held->opened();
  });
  QObject::connect(raw, &QWebSocket::textMessageReceived, raw, [weak](const QString& text) {
    if (const auto held = weak.lock()) held->receive(text);
  });
  QObject::connect(raw, &QWebSocket::pong, raw, [weak](quint64, const QByteArray&) {
    const auto held = weak.lock();
    if (held && held->clock) held->lastHeard = held->clock->now();
  });
  QObject::connect(raw, &QWebSocket::disconnected, raw, [weak, raw] {
    const auto held = weak.lock();
    if (held && held->socket.get() == raw) {
      held->drop("the connection closed (" + raw->closeReason().toStdString() + ").");
    }
  });
  QObject::connect(raw, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), raw,
                   [weak, raw](QAbstractSocket::SocketError) {
                     const auto held = weak.lock();
                     if (held && held->socket.get() == raw)
                       held->drop(raw->errorString().toStdString() + ".");
                   });
  QObject::connect(raw, &QWebSocket::sslErrors, raw, [weak, raw](const QList<QSslError>& errors) {
    const auto held = weak.lock();
    if (!held || held->socket.get() != raw) return;
    // Not a network that comes and goes: what waits for this server fails now.
    held->drop(
        "its certificate is not trusted (" +
            (errors.isEmpty() ? std::string("TLS error")
                              : errors.first().errorString().toStdString()) +
            ").",
        /*failWaiting=*/true);
  });
  connectTimeout = clock->singleShot(options.connectTimeout, [weak] {
    if (const auto held = weak.lock()) held->drop("the connection timed out.");
  });
  socket->open(QUrl(QString::fromStdString(url)));
}

// The session goes first, then the watches, then what waited: the server answers in order, so
// the watches are live by the time the listeners hear that the connection is back.
void BackendSocketClient::State::opened() {
  const bool reconnecting = std::exchange(everOpened, true);
  open = true;
  failedAttempts = 0;
  connectTimeout.reset();
  lastHeard = clock->now();
  std::weak_ptr<State> weak = shared_from_this();
  heartbeat = clock->periodic(options.pingInterval, [weak] {
    if (const auto held = weak.lock()) held->checkSilence();
  });
  if (lastSession && reconnecting) {
    const std::int64_t id = nextId++;
    sessionChecks.emplace(id, *lastSession);
    const Value check{{"id", id}, {"op", protocol::kResumeSession}, {"token", *lastSession}};
    socket->sendTextMessage(QString::fromStdString(check.dump()));
  }
  for (const auto& [id, watch] : watches) socket->sendTextMessage(watch.text);
  std::vector<std::int64_t> waiting;
  for (const auto& [id, request] : requests) {
    if (!request.sent) waiting.push_back(id);
  }
  for (const std::int64_t id : waiting) sendRequest(id);
  announce(true);
}

void BackendSocketClient::State::checkSilence() {
  if (!open) return;
  if (clock->now() - lastHeard >= options.silenceBound) {
    drop("the server stopped answering.");
    return;
  }
  socket->ping();
}

void BackendSocketClient::State::receive(const QString& text) {
  if (clock) lastHeard = clock->now();
  // Depth-bounded: a server message nested past what we ever send would otherwise recurse the
  // parser off the stack.
  const std::optional<Value> parsed = tryParseJson(text.toStdString());
  if (!parsed || !parsed->is_object()) return;
  const Value& message = *parsed;
  // Callbacks may start and end watches and requests: each is taken out of the maps first.
  if (const auto watch = message.find("watch"); watch != message.end() && watch->is_number()) {
    const auto it = watches.find(watch->get<std::int64_t>());
    if (it == watches.end()) return;
    if (const auto update = message.find("update"); update != message.end()) {
      const auto onUpdate = it->second.onUpdate;
      onUpdate(*update);
      return;
    }
    const auto onError = std::move(it->second.onError);
    watches.erase(it);
    onError(wire::decodeError(message.value("error", Value()), false));
    return;
  }
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number()) return;
  if (const auto check = sessionChecks.find(id->get<std::int64_t>()); check != sessionChecks.end()) {
    const std::string token = check->second;
    sessionChecks.erase(check);
    const auto error = message.find("error");
    if (error == message.end() || !error->is_object()) return;
    if (error->value("code", std::string()) != auth_code::kUserTokenExpired) return;
    if (lastSession == token) lastSession.reset();
    if (const auto refused = sessionRefused) refused(token);
    return;
  }
  const auto it = requests.find(id->get<std::int64_t>());
  if (it == requests.end()) return;
  Request request = std::move(it->second);
  requests.erase(it);
  if (const auto error = message.find("error"); error != message.end()) {
    request.answer.tryCompleteError(wire::decodeError(*error, request.callable));
  } else {
    request.answer.tryComplete(message.value("result", Value()));
  }
}

// Fails the requests on the wire and keeps the rest for the next connection, unless told to fail
// them too. A server never reached fails them as well: nothing says it ever will be, and a
// wrong address or a server speaking something else should be said at once, not after the
// requests' own time-out. Watches keep waiting for it either way.
void BackendSocketClient::State::drop(const std::string& why, bool failWaiting) {
  if (!everOpened) failWaiting = true;
  connectTimeout.reset();
  heartbeat.reset();
  open = false;
  socket.reset();
  sessionChecks.clear();
  std::vector<Request> failed;
  for (auto it = requests.begin(); it != requests.end();) {
    if (!it->second.sent && !failWaiting) {
      ++it;
      continue;
    }
    failed.push_back(std::move(it->second));
    it = requests.erase(it);
  }
  scheduleReconnect();
  announce(false);
  for (auto& request : failed) request.answer.tryCompleteError(unavailable(why, request.callable));
}

// Ends the connection for good: everything waiting fails and no retry follows.
void BackendSocketClient::State::stop(const std::string& why) {
  wanted = false;
  retry.reset();
  connectTimeout.reset();
  heartbeat.reset();
  open = false;
  socket.reset();
  networkWatch.reset();
  auto failedRequests = std::exchange(requests, {});
  auto endedWatches = std::exchange(watches, {});
  for (auto& [id, request] : failedRequests) {
    request.answer.tryCompleteError(unavailable(why, request.callable));
  }
  for (auto& [id, watch] : endedWatches) watch.onError(unavailable(why, false));
}

void BackendSocketClient::State::scheduleReconnect() {
  if (!wanted || retry || socket) return;
  const int doublings = std::min(failedAttempts, 20);
  ++failedAttempts;
  const auto step = std::min<Duration>(options.reconnectDelay * (std::int64_t{1} << doublings),
                                       options.maximumReconnectDelay);
  std::uniform_int_distribution<std::int64_t> cut(0, step.count() / 2);
  const Duration delay(step.count() - cut(jitter));
  std::weak_ptr<State> weak = shared_from_this();
  retry = clock->singleShot(delay, [weak] {
    const auto held = weak.lock();
    if (!held) return;
    held->retry.reset();
    if (held->wanted && !held->socket) held->connect();
  });
}

void BackendSocketClient::State::announce(bool connected) {
  if (announced == connected) return;
  announced = connected;
  std::vector<std::int64_t> ids;
  for (const auto& [id, listener] : connectionListeners) ids.push_back(id);
  for (const std::int64_t id : ids) {
    const auto it = connectionListeners.find(id);
    if (it == connectionListeners.end()) continue;
    const auto listener = it->second;
    listener(connected);
    if (announced != connected) return;  // a listener's work changed it again
  }
}

std::shared_ptr<BackendSocketClient> BackendSocketClient::create(
    std::string url, Clock& clock, BackendSocketClientOptions options) {
  return std::shared_ptr<BackendSocketClient>(
      new BackendSocketClient(std::move(url), clock, std::move(options)));
}

BackendSocketClient::BackendSocketClient(std::string url, Clock& clock,
                                         BackendSocketClientOptions options)
    : m_url(url), m_state(std::make_shared<State>()) {
  m_state->url = std::move(url);
  m_state->clock = &clock;
  m_state->options = std::move(options);
}

BackendSocketClient::~BackendSocketClient() {
  close();
}

void BackendSocketClient::close() {
  if (std::exchange(m_state->closed, true)) return;
  // Watches end quietly with their owners; requests in flight keep the state until answered,
  // and those still waiting for a connection fail now, as nobody will make one.
  m_state->watches.clear();
  m_state->connectionListeners.clear();
  m_state->sessionRefused = nullptr;
  m_state->wanted = false;
  m_state->retry.reset();
  // The clock may go with the client's owner; the requests still answered need it no more.
  m_state->heartbeat.reset();
  m_state->connectTimeout.reset();
  m_state->clock = nullptr;
  if (m_state->open) return;
  m_state->stop("the client was closed.");
}

QCoro::Task<Value> BackendSocketClient::request(std::string op, Value arguments,
                                                SessionToken session, bool callable) {
  // The call holds the connection until it is answered, as the transports promise.
  const auto state = m_state;
  if (state->closed) std::rethrow_exception(unavailable("the client was closed.", callable));
  const std::int64_t id = state->nextId++;
  Value message = arguments.is_object() ? std::move(arguments) : Value::object();
  message["id"] = id;
  message["op"] = op;
  if (session) {
    message["session"] = *session;
    state->lastSession = *session;
  }
  State::Request pending;
  pending.callable = callable;
  pending.text = QString::fromStdString(message.dump());
  std::weak_ptr<State> weak = state;
  pending.timeout = state->clock->singleShot(state->options.requestTimeout, [weak, id, callable] {
    const auto held = weak.lock();
    if (!held) return;
    const auto it = held->requests.find(id);
    if (it == held->requests.end()) return;
    auto answer = it->second.answer;
    held->requests.erase(it);
    const std::string text = "The backend server did not answer in time.";
    answer.tryCompleteError(
        callable ? std::make_exception_ptr(
                       CallableError(std::string(backend_code::kDeadlineExceeded), text))
                 : std::make_exception_ptr(backendError(backend_code::kDeadlineExceeded, text)));
  });
  const Future<Value> answer = pending.answer.future();
  state->want();
  state->requests.emplace(id, std::move(pending));
  state->sendRequest(id);
  co_return co_await answer;
}

std::int64_t BackendSocketClient::watch(std::string op, Value arguments, SessionToken session,
                                        std::function<void(const Value&)> onUpdate,
                                        std::function<void(std::exception_ptr)> onError) {
  const std::int64_t id = m_state->nextId++;
  // A closed client starts nothing; the watch hears nothing, as after an unwatch.
  if (m_state->closed) return id;
  Value message = arguments.is_object() ? std::move(arguments) : Value::object();
  message["op"] = op;
  message["watch"] = id;
  if (session) {
    message["session"] = *session;
    m_state->lastSession = *session;
  }
  QString text = QString::fromStdString(message.dump());
  m_state->want();
  m_state->watches.emplace(id, State::Watch{text, std::move(onUpdate), std::move(onError)});
  if (m_state->open) {
    m_state->send(text);
  } else if (!m_state->socket && !m_state->retry) {
    m_state->connect();
  }
  return id;
}

void BackendSocketClient::unwatch(const std::string& op, std::int64_t id) {
  if (!m_state->watches.erase(id)) return;
  // A watch the server never saw, or one that ended with the last connection, needs no message.
  if (m_state->open) {
    m_state->send(QString::fromStdString(Value{{"op", op}, {"watch", id}}.dump()));
  }
}

void BackendSocketClient::post(std::string op, Value arguments) {
  if (!m_state->open) return;
  Value message = arguments.is_object() ? std::move(arguments) : Value::object();
  // An id the client never waits for: the answer finds no request and is dropped.
  message["id"] = m_state->nextId++;
  message["op"] = op;
  m_state->send(QString::fromStdString(message.dump()));
}

std::int64_t BackendSocketClient::addConnectionListener(std::function<void(bool)> listener) {
  const std::int64_t id = m_state->nextListenerId++;
  m_state->connectionListeners.emplace(id, std::move(listener));
  return id;
}

void BackendSocketClient::removeConnectionListener(std::int64_t id) {
  m_state->connectionListeners.erase(id);
}

bool BackendSocketClient::isConnected() const {
  return m_state->open;
}

void BackendSocketClient::setSessionRefusedListener(
    std::function<void(const std::string&)> listener) {
  m_state->sessionRefused = std::move(listener);
}

}  // namespace trevix
