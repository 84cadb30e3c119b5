#include "backend/embedded/network/backend_socket_client.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/network/wire_codec.h"
#include "base/async/future.h"
#include "base/clock.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtWebSockets/QWebSocket>

#include <map>
#include <utility>
#include <vector>

namespace trevix {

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
  };
  struct Watch {
    std::function<void(const Value&)> onUpdate;
    std::function<void(std::exception_ptr)> onError;
  };

  std::string url;
  Clock* clock = nullptr;
  BackendSocketClientOptions options;
  std::unique_ptr<QWebSocket, SocketDeleter> socket;
  bool open = false;
  std::unique_ptr<Timer> connectTimeout;
  std::vector<QString> outbox;
  std::map<std::int64_t, Request> requests;
  std::map<std::int64_t, Watch> watches;
  std::int64_t nextId = 1;

  // Ends the connection with the application: requests still in flight then fail, so that the
  // calls awaiting them (which keep this state alive) finish rather than outlive the program.
  std::unique_ptr<QObject> applicationEnd;

  ~State() { drop("the client was closed."); }

  void endWithTheApplication();
  void send(const Value& message);
  void connect();
  void receive(const QString& text);
  void drop(const std::string& why);
};

void BackendSocketClient::State::endWithTheApplication() {
  QCoreApplication* application = QCoreApplication::instance();
  if (applicationEnd || !application) return;
  applicationEnd = std::make_unique<QObject>();
  std::weak_ptr<State> weak = shared_from_this();
  QObject::connect(application, &QObject::destroyed, applicationEnd.get(), [weak] {
    if (const auto held = weak.lock()) held->drop("the application closed.");
  });
}

void BackendSocketClient::State::send(const Value& message) {
  QString text = QString::fromStdString(message.dump());
  if (open) {
    socket->sendTextMessage(text);
    return;
  }
  outbox.push_back(std::move(text));
  if (!socket) connect();
}

void BackendSocketClient::State::connect() {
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
  QObject::connect(raw, &QWebSocket::connected, raw, [weak] {
    const auto held = weak.lock();
    if (!held) return;
    held->open = true;
    held->connectTimeout.reset();
    for (const QString& text : std::exchange(held->outbox, {})) held->socket->sendTextMessage(text);
  });
  QObject::connect(raw, &QWebSocket::textMessageReceived, raw, [weak](const QString& text) {
    if (const auto held = weak.lock()) held->receive(text);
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
    held->drop(
        "its certificate is not trusted (" +
        (errors.isEmpty() ? std::string("TLS error") : errors.first().errorString().toStdString()) +
        ").");
  });
  connectTimeout = clock->singleShot(options.connectTimeout, [weak] {
    if (const auto held = weak.lock()) held->drop("the connection timed out.");
  });
  socket->open(QUrl(QString::fromStdString(url)));
}

void BackendSocketClient::State::receive(const QString& text) {
  const Value message = Value::parse(text.toStdString(), nullptr, false);
  if (!message.is_object()) return;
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

// Fails everything in flight; the next request connects again.
void BackendSocketClient::State::drop(const std::string& why) {
  connectTimeout.reset();
  open = false;
  outbox.clear();
  socket.reset();
  auto failedRequests = std::exchange(requests, {});
  auto endedWatches = std::exchange(watches, {});
  for (auto& [id, request] : failedRequests) {
    request.answer.tryCompleteError(unavailable(why, request.callable));
  }
  for (auto& [id, watch] : endedWatches) watch.onError(unavailable(why, false));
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
  // Watches end quietly with their owners; requests in flight keep the state until answered.
  m_state->watches.clear();
}

QCoro::Task<Value> BackendSocketClient::request(std::string op, Value arguments,
                                                SessionToken session, bool callable) {
  // The call holds the connection until it is answered, as the transports promise.
  const auto state = m_state;
  const std::int64_t id = state->nextId++;
  Value message = arguments.is_object() ? std::move(arguments) : Value::object();
  message["id"] = id;
  message["op"] = op;
  if (session) message["session"] = *session;
  State::Request pending;
  pending.callable = callable;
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
  state->endWithTheApplication();
  state->requests.emplace(id, std::move(pending));
  state->send(message);
  co_return co_await answer;
}

std::int64_t BackendSocketClient::watch(std::string op, Value arguments, SessionToken session,
                                        std::function<void(const Value&)> onUpdate,
                                        std::function<void(std::exception_ptr)> onError) {
  const std::int64_t id = m_state->nextId++;
  Value message = arguments.is_object() ? std::move(arguments) : Value::object();
  message["op"] = op;
  message["watch"] = id;
  if (session) message["session"] = *session;
  m_state->watches.emplace(id, State::Watch{std::move(onUpdate), std::move(onError)});
  m_state->send(message);
  return id;
}

void BackendSocketClient::unwatch(const std::string& op, std::int64_t id) {
  if (!m_state->watches.erase(id)) return;
  if (m_state->socket) m_state->send({{"op", op}, {"watch", id}});
}

}  // namespace trevix
