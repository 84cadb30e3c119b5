#include "net/http_client.h"

#include "base/async/future.h"
#include "base/async/post.h"
#include "base/clock.h"

#include <QByteArray>
#include <QHostAddress>
#include <QIODevice>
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

// One exchange in flight: its reply, its completion, the timer of its current wait and the body
// so far. A reply can still signal after it finished (a refused connection reports requestSent
// late), so the exchange cuts its connections once it is over. Completing resumes the caller
// inline, which may close or drop the client: every path completes as its last step.
//
// A streamed exchange completes `done` once the headers are in and then leaves the body in the
// reply, which holds at most kStreamBuffer bytes before it stops reading from the connection: a
// slow reader slows the upstream instead of filling memory. Its reader waits on `more`.
struct HttpResponseStream::Exchange {
  Exchange(Clock& clock, HttpLimits limits, QUrl origin, bool streamed)
      : clock(clock), limits(limits), origin(std::move(origin)), streamed(streamed) {}

  Clock& clock;
  const HttpLimits limits;
  const QUrl origin;
  const bool streamed;
  QPointer<QNetworkReply> reply;
  std::shared_ptr<QIODevice> bodyDevice;  // read by the reply while it sends
  Completer<HttpResponse> done;
  std::unique_ptr<Timer> wait;
  QByteArray body;
  std::vector<QMetaObject::Connection> connections;

  // Streamed only: the body's end or failure, and the reader waiting for either or for more.
  HttpResponse head;
  bool ended = false;
  std::exception_ptr streamError;
  std::optional<Completer<void>> more;

  void disconnect() {
    for (const QMetaObject::Connection& connection : connections) {
      QObject::disconnect(connection);
    }
    connections.clear();
  }

  void restartWait(Duration timeout) {
    if (timeout == HttpLimits::kNone) {
      wait.reset();
      return;
    }
    wait = clock.singleShot(timeout, [this] { fail(HttpError::Kind::timedOut); });
  }

  // Aborting emits finished at once, and a handler or timer callback of this exchange may be
  // running now: the abort waits for the loop.
  void fail(HttpError::Kind kind, bool declaredLength = false) {
    wait.reset();
    if (reply) {
      QMetaObject::invokeMethod(reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    }
    if (done.isCompleted()) {
      endStream(failure(kind, declaredLength));
    } else {
      done.tryCompleteError(failure(kind, declaredLength));
    }
  }

  void endStream(std::exception_ptr error) {
    if (ended) return;
    ended = true;
    streamError = std::move(error);
    wake();
  }

  // The reader resumes after the events already queued: the network thread hands the body over
  // in many small pieces, and those queued behind this one join it, so that the reader takes
  // them in one read instead of one loop turn each.
  void wake() {
    if (!more) return;
    const Completer<void> waiting = *more;
    more.reset();
    post([waiting] { waiting.tryComplete(); });
  }

  bool fits(std::size_t extra) const {
    return static_cast<std::size_t>(body.size()) + extra <= limits.maxBodyBytes;
  }
};

namespace {

using Exchange = HttpResponseStream::Exchange;

constexpr qint64 kStreamBuffer = 1024 * 1024;

HttpHeaders headersOf(const QNetworkReply& reply) {
  HttpHeaders headers;
  for (const auto& [name, value] : reply.rawHeaderPairs()) {
    std::string lower = lowerAscii(name.toStdString());
    // The network layer joins repeated set-cookie headers with line feeds.
    if (lower == "set-cookie") {
      for (const QByteArray& cookie : value.split('\n')) {
        if (!cookie.isEmpty()) headers.emplace_back(lower, cookie.toStdString());
      }
      continue;
    }
    headers.emplace_back(std::move(lower), value.toStdString());
  }
  return headers;
}

// Whether the reply carries an answer: a status and no failure below HTTP.
bool isAnswer(const QNetworkReply& reply) {
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return status.isValid() && status.toInt() > 0 && !isTransportFailure(reply.error());
}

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

  std::shared_ptr<Exchange> begin(HttpRequest request, bool streamed);
  void start(const std::shared_ptr<Exchange>& exchange, const HttpRequest& request);
  void finish(Exchange* raw);
  void close();
};

std::shared_ptr<Exchange> HttpClient::State::begin(HttpRequest request, bool streamed) {
  if (!network) throw HttpError(HttpError::Kind::closed);
  QUrl url = permittedUrl(request.url);
  if (!url.isValid()) throw HttpError(HttpError::Kind::invalidAddress);
  if (streamed) request.followRedirects = false;
  auto exchange =
      std::make_shared<Exchange>(clock, request.limits.value_or(limits), std::move(url), streamed);
  inFlight.push_back(exchange);
  start(exchange, request);
  return exchange;
}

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
  bool asksEncoding = false;
  for (const auto& [name, value] : request.headers) {
    asksEncoding = asksEncoding || lowerAscii(name) == "accept-encoding";
    outgoing.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  // The network layer asks for compression and undoes it only when the request names none.
  if (!request.decompress && !asksEncoding) outgoing.setRawHeader("Accept-Encoding", "identity");
  const QByteArray method = QByteArray::fromStdString(request.method);
  QNetworkReply* reply = nullptr;
  if (method == "HEAD") {
    // A custom HEAD would wait for the body its content-length announces.
    reply = network->head(outgoing);
  } else if (request.bodyDevice) {
    exchange->bodyDevice = request.bodyDevice;
    reply = network->sendCustomRequest(outgoing, method, request.bodyDevice.get());
  } else if (request.body) {
    reply = network->sendCustomRequest(outgoing, method, QByteArray::fromStdString(*request.body));
  } else {
    reply = network->sendCustomRequest(outgoing, method);
  }
  Exchange* raw = exchange.get();
  raw->reply = reply;
  if (raw->streamed) reply->setReadBufferSize(kStreamBuffer);
  raw->restartWait(raw->limits.openTimeout);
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
    if (raw->streamed) {
      if (!isAnswer(*raw->reply)) return;
      raw->wait.reset();
      raw->head.status = raw->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      raw->head.headers = headersOf(*raw->reply);
      raw->done.tryComplete(raw->head);
      return;
    }
    const QVariant declared = raw->reply->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && !raw->fits(declared.toULongLong())) {
      raw->fail(HttpError::Kind::tooLarge, /*declaredLength=*/true);
      return;
    }
    raw->restartWait(raw->limits.chunkTimeout);
  }));
  connections.push_back(QObject::connect(reply, &QNetworkReply::readyRead, reply, [raw] {
    if (raw->streamed) {
      raw->wake();
      return;
    }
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
  if (exchange->streamed && exchange->done.isCompleted()) {
    // The reply goes with the next turn of the loop: what the reader has not taken moves here
    // (an aborted reply is closed and has nothing to give).
    if (reply->isOpen()) exchange->body.append(reply->readAll());
    exchange->reply = nullptr;
    exchange->endStream(isTransportFailure(reply->error()) ? failure(HttpError::Kind::failed)
                                                           : nullptr);
    return;
  }
  if (exchange->done.isCompleted()) return;

  if (!isAnswer(*reply)) {
    exchange->done.tryCompleteError(failure(HttpError::Kind::failed));
    return;
  }
  const QByteArray rest = reply->readAll();
  HttpResponse response{
      .status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
      .headers = headersOf(*reply),
      .body = {}};
  if (exchange->streamed) {
    // Finished before its headers were reported: the whole body is here.
    exchange->body = rest;
    exchange->head = response;
    exchange->ended = true;
    exchange->done.tryComplete(std::move(response));
    return;
  }
  if (!exchange->fits(static_cast<std::size_t>(rest.size()))) {
    exchange->done.tryCompleteError(failure(HttpError::Kind::tooLarge));
    return;
  }
  exchange->body.append(rest);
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
    exchange->reply = nullptr;  // closed: nothing more comes out of it
  }
  if (network) network.release()->deleteLater();
  for (const auto& exchange : open) {
    if (exchange->done.isCompleted()) {
      exchange->endStream(failure(HttpError::Kind::closed));
    } else {
      exchange->done.tryCompleteError(failure(HttpError::Kind::closed));
    }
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
  const Future<HttpResponse> done = state->begin(std::move(request), false)->done.future();
  HttpResponse response = co_await done;
  co_return response;
}

QCoro::Task<HttpResponseStream> HttpClient::open(HttpRequest request) {
  const std::shared_ptr<State> state = m;
  std::shared_ptr<Exchange> exchange = state->begin(std::move(request), true);
  const Future<HttpResponse> done = exchange->done.future();
  co_await done;
  co_return HttpResponseStream(std::move(exchange));
}

HttpResponseStream::HttpResponseStream(std::shared_ptr<Exchange> exchange)
    : m(std::move(exchange)) {}
HttpResponseStream::HttpResponseStream(HttpResponseStream&&) noexcept = default;
HttpResponseStream& HttpResponseStream::operator=(HttpResponseStream&&) noexcept = default;

HttpResponseStream::~HttpResponseStream() {
  abort();
}

int HttpResponseStream::status() const {
  return m->head.status;
}

const HttpHeaders& HttpResponseStream::headers() const {
  return m->head.headers;
}

std::optional<std::string> HttpResponseStream::header(std::string_view name) const {
  return m->head.header(name);
}

QCoro::Task<std::optional<std::string>> HttpResponseStream::read() {
  const std::shared_ptr<Exchange> exchange = m;
  while (true) {
    if (!exchange->body.isEmpty()) {
      std::string piece = exchange->body.toStdString();
      exchange->body.clear();
      co_return piece;
    }
    // A closed reply still counts its unread body as available but hands none of it over, and
    // a compressed body can count bytes that do not decode yet: only a piece ends this turn.
    if (exchange->reply && exchange->reply->isOpen() && exchange->reply->bytesAvailable() > 0) {
      const QByteArray piece = exchange->reply->readAll();
      if (!piece.isEmpty()) co_return piece.toStdString();
    }
    if (exchange->ended) {
      if (exchange->streamError) std::rethrow_exception(exchange->streamError);
      co_return std::nullopt;
    }
    Completer<void> waiting;
    exchange->more = waiting;
    exchange->restartWait(exchange->limits.chunkTimeout);
    co_await waiting.future();
    exchange->wait.reset();
  }
}

QCoro::Task<std::string> HttpResponseStream::readAll(std::size_t maxBytes) {
  std::string all;
  while (std::optional<std::string> piece = co_await read()) {
    if (all.size() + piece->size() > maxBytes) {
      abort();
      throw HttpError(HttpError::Kind::tooLarge);
    }
    all += *piece;
  }
  co_return all;
}

// The reply stays connected: its end still takes the exchange off the client's list.
void HttpResponseStream::abort() {
  if (!m || m->ended) return;
  m->wait.reset();
  if (m->reply) {
    QMetaObject::invokeMethod(m->reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
  }
  m->endStream(failure(HttpError::Kind::closed));
}

}  // namespace trevix
