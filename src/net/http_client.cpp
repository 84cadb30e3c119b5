#include "net/http_client.h"

#include "base/async/future.h"
#include "base/clock.h"

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <cctype>

namespace trevix {

namespace {

struct KindText {
  std::string_view code;
  std::string_view message;
};

KindText textOf(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::invalidAddress:
      return {"http_invalid_address",
              "The address is neither an https address nor an http address on this machine."};
    case HttpError::Kind::failed:
      break;
    case HttpError::Kind::timedOut:
      return {"http_timeout", "The server did not answer in time."};
    case HttpError::Kind::tooLarge:
      return {"http_body_too_large", "The server's answer is larger than allowed."};
    case HttpError::Kind::redirectRefused:
      return {"http_redirect_refused", "The server redirected the request to another origin."};
    case HttpError::Kind::closed:
      return {"http_closed", "The request ended because its client was closed."};
  }
  return {"http_failed", "The server could not be reached or did not answer in HTTP."};
}

std::exception_ptr failure(HttpError::Kind kind, bool declaredLength = false) {
  return std::make_exception_ptr(HttpError(kind, declaredLength));
}

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

// The address as a URL when it is permitted; an invalid URL otherwise.
QUrl permittedUrl(std::string_view text) {
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                 QUrl::StrictMode);
  const bool secure = url.scheme() == QStringLiteral("https");
  const bool loopback = url.scheme() == QStringLiteral("http") && isLoopbackHost(url.host());
  if (!url.isValid() || url.host().isEmpty() || (!secure && !loopback)) return {};
  return url;
}

// A failure below HTTP (connection, TLS, proxy, a body cut short), as opposed to the errors Qt
// derives from an answer's status, which are answers all the same.
bool isTransportFailure(QNetworkReply::NetworkError error) {
  const int value = static_cast<int>(error);
  return (value > 0 && value < 200) || error == QNetworkReply::ProtocolUnknownError ||
         error == QNetworkReply::ProtocolFailure;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  const auto port = [](const QUrl& url) {
    return url.port(url.scheme() == QStringLiteral("https") ? 443 : 80);
  };
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         port(a) == port(b);
}

}  // namespace

HttpError::HttpError(Kind kind, bool declaredLength)
    : Error(std::string(textOf(kind).code), std::string(textOf(kind).message)),
      m_kind(kind),
      m_declaredLength(declaredLength) {}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = lowerAscii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

namespace {

// One exchange in flight: its reply, its completion, the timer of its current wait and the body
// so far. A reply can still signal after it finished (a refused connection reports requestSent
// late), so the exchange cuts its connections once it is over. Completing resumes the caller
// inline, which may close or drop the client: every path completes as its last step.
struct Exchange {
  Exchange(Clock& clock, HttpClient::Limits limits, QUrl origin)
      : clock(clock), limits(limits), origin(std::move(origin)) {}

  Clock& clock;
  const HttpClient::Limits limits;
  const QUrl origin;
  QPointer<QNetworkReply> reply;
  Completer<HttpResponse> done;
  std::unique_ptr<Timer> wait;
  QByteArray body;
  std::vector<QMetaObject::Connection> connections;

  void disconnect() {
    for (const QMetaObject::Connection& connection : connections) {
      QObject::disconnect(connection);
    }
    connections.clear();
  }

  void restartWait(Duration timeout) {
    wait = clock.singleShot(timeout, [this] { fail(HttpError::Kind::timedOut); });
  }

  // Aborting emits finished at once, and a handler or timer callback of this exchange may be
  // running now: the abort waits for the loop.
  void fail(HttpError::Kind kind, bool declaredLength = false) {
    wait.reset();
    if (reply) {
      QMetaObject::invokeMethod(reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    }
    done.tryCompleteError(failure(kind, declaredLength));
  }

  bool fits(std::size_t more) const {
    return static_cast<std::size_t>(body.size()) + more <= limits.maxBodyBytes;
  }
};

}  // namespace

struct HttpClient::State {
  State(Clock& clock, Limits limits)
      : clock(clock), limits(limits), network(std::make_unique<QNetworkAccessManager>()) {}
  ~State() {
    // Never deleted at once: this may run inside a signal of one of its replies.
    if (network) network.release()->deleteLater();
  }

  Clock& clock;
  const Limits limits;
  std::unique_ptr<QNetworkAccessManager> network;
  std::vector<std::shared_ptr<Exchange>> inFlight;

  void start(const std::shared_ptr<Exchange>& exchange, const HttpRequest& request);
  void finish(Exchange* raw);
  void close();
};

void HttpClient::State::start(const std::shared_ptr<Exchange>& exchange,
                              const HttpRequest& request) {
  QNetworkRequest outgoing(exchange->origin);
  // Each redirect is checked below, so that no header reaches another origin.
  outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        request.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                : QNetworkRequest::ManualRedirectPolicy);
  // Exchanges share nothing: no cookie of one answer goes out with the next request.
  outgoing.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  outgoing.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  for (const auto& [name, value] : request.headers) {
    outgoing.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  const QByteArray method = QByteArray::fromStdString(request.method);
  QNetworkReply* reply =
      request.body
          ? network->sendCustomRequest(outgoing, method, QByteArray::fromStdString(*request.body))
          : network->sendCustomRequest(outgoing, method);
  Exchange* raw = exchange.get();
  raw->reply = reply;
  raw->restartWait(limits.openTimeout);
  auto& connections = raw->connections;
  connections.push_back(QObject::connect(reply, &QNetworkReply::requestSent, reply,
                                         [raw] { raw->restartWait(raw->limits.responseTimeout); }));
  connections.push_back(
      QObject::connect(reply, &QNetworkReply::redirected, reply, [raw](const QUrl& target) {
        if (raw->done.isCompleted()) return;
        if (!sameOrigin(raw->origin, raw->origin.resolved(target))) {
          raw->fail(HttpError::Kind::redirectRefused);
          return;
        }
        raw->restartWait(raw->limits.openTimeout);
        Q_EMIT raw->reply->redirectAllowed();
      }));
  connections.push_back(QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [raw] {
    if (raw->done.isCompleted()) return;
    const QVariant declared = raw->reply->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && !raw->fits(declared.toULongLong())) {
      raw->fail(HttpError::Kind::tooLarge, /*declaredLength=*/true);
      return;
    }
    raw->restartWait(raw->limits.chunkTimeout);
  }));
  connections.push_back(QObject::connect(reply, &QNetworkReply::readyRead, reply, [raw] {
    if (raw->done.isCompleted()) return;
    const QByteArray chunk = raw->reply->readAll();
    if (!raw->fits(static_cast<std::size_t>(chunk.size()))) {
      raw->fail(HttpError::Kind::tooLarge);
      return;
    }
    raw->body.append(chunk);
    raw->restartWait(raw->limits.chunkTimeout);
  }));
  connections.push_back(
      QObject::connect(reply, &QNetworkReply::finished, reply, [this, raw] { finish(raw); }));
}

void HttpClient::State::finish(Exchange* raw) {
  const auto found = std::find_if(inFlight.begin(), inFlight.end(),
                                  [raw](const auto& held) { return held.get() == raw; });
  if (found == inFlight.end()) return;
  const std::shared_ptr<Exchange> exchange = *found;  // lives to the end of this call
  inFlight.erase(found);
  exchange->disconnect();
  exchange->wait.reset();
  QNetworkReply* reply = exchange->reply;
  reply->deleteLater();
  if (exchange->done.isCompleted()) return;

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid() || status.toInt() <= 0 || isTransportFailure(reply->error())) {
    exchange->done.tryCompleteError(failure(HttpError::Kind::failed));
    return;
  }
  const QByteArray rest = reply->readAll();
  if (!exchange->fits(static_cast<std::size_t>(rest.size()))) {
    exchange->done.tryCompleteError(failure(HttpError::Kind::tooLarge));
    return;
  }
  exchange->body.append(rest);
  HttpResponse response{.status = status.toInt(), .headers = {}, .body = {}};
  for (const auto& [name, value] : reply->rawHeaderPairs()) {
    response.headers.emplace_back(lowerAscii(name.toStdString()), value.toStdString());
  }
  response.body = exchange->body.toStdString();
  exchange->done.tryComplete(std::move(response));
}

void HttpClient::State::close() {
  // Cut and abort everything first: completing resumes callers, which may do anything.
  const std::vector<std::shared_ptr<Exchange>> open = std::move(inFlight);
  inFlight.clear();
  for (const auto& exchange : open) {
    exchange->wait.reset();
    exchange->disconnect();
    if (exchange->reply) exchange->reply->abort();
  }
  if (network) network.release()->deleteLater();
  for (const auto& exchange : open) {
    exchange->done.tryCompleteError(failure(HttpError::Kind::closed));
  }
}

HttpClient::HttpClient(Clock& clock, Limits limits) : m(std::make_shared<State>(clock, limits)) {}

HttpClient::~HttpClient() {
  close();
}

bool HttpClient::isPermittedAddress(std::string_view url) {
  return permittedUrl(url).isValid();
}

void HttpClient::close() {
  m->close();
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  const std::shared_ptr<State> state = m;  // the call outlives a client dropped meanwhile
  if (!state->network) throw HttpError(HttpError::Kind::closed);
  QUrl url = permittedUrl(request.url);
  if (!url.isValid()) throw HttpError(HttpError::Kind::invalidAddress);
  auto exchange = std::make_shared<Exchange>(state->clock, state->limits, std::move(url));
  state->inFlight.push_back(exchange);
  const Future<HttpResponse> done = exchange->done.future();
  state->start(exchange, request);
  HttpResponse response = co_await done;
  co_return response;
}

}  // namespace trevix
