// Forwarding of the loopback preview gateway: requests and answers copied with the header rules
// of PreviewProxyRules, assets revalidated under the gateway's weak tags, the client script put
// into pages, the toolkit's bootstrap script prepared, a remote request retried once after a new
// redemption, and WebSockets relayed message by message.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/text.h"
#include "net/http_client.h"
#include "preview/gateway/http_server.h"
#include "preview/gateway/http_text_p.h"
#include "preview/gateway/preview_asset_cache.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/gateway/preview_gateway_state_p.h"
#include "preview/gateway/preview_proxy_rules.h"
#include "preview/gateway/preview_remote_connection.h"
#include "preview/gateway/server_web_socket.h"

#include <QtCore/QIODevice>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkRequest>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketHandshakeOptions>

#include <cstring>

namespace trevix::internal {

namespace {

using Exchange = std::shared_ptr<HttpServerExchange>;

constexpr Duration kUpstreamOpenLimit = std::chrono::seconds(20);
constexpr Duration kRemoteAnswerLimit = std::chrono::seconds(20);
// A body the gateway rewrites or hashes is held whole; beyond this the request fails (502).
constexpr std::size_t kMaxHeldBody = 128u * 1024u * 1024u;
// Bounds what is read of an answer that is thrown away before a retry.
constexpr std::size_t kMaxDrainedAnswer = 1024u * 1024u;
constexpr qsizetype kBodyPipeHighWater = 256 * 1024;
constexpr std::string_view kHeartbeatPath = "/.trevix/live-preview/heartbeat";

// The browser's request body on its way upstream: the network layer reads this device as the
// pump fills it, and the pump waits while the device holds much that was not read yet.
class RequestBodyPipe final : public QIODevice {
 public:
  // Open from the start, since a QIODevice that is not open gives no data to its reader.
  RequestBodyPipe() { QIODevice::open(QIODevice::ReadOnly); }

  // The body arrives piece by piece and cannot be rewound, so the reader must not seek or rely on
  // a size.
  bool isSequential() const override { return true; }
  // The base class may hold bytes in its own read buffer, which count as unread too.
  qint64 bytesAvailable() const override { return m_pending.size() + QIODevice::bytesAvailable(); }
  // An empty buffer alone is no end: more may come until finish() was called.
  bool atEnd() const override { return m_finished && bytesAvailable() == 0; }

  void append(const std::string& bytes) {
    m_pending.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
    Q_EMIT readyRead();
  }
  void finish() {
    m_finished = true;
    Q_EMIT readChannelFinished();
  }
  // The upstream no longer reads (its answer came or it failed): the pump stops.
  void abandon() {
    m_abandoned = true;
    wakePump();
  }
  bool isAbandoned() const { return m_abandoned; }

  // Completes once the unread part is small again, or the pipe was abandoned.
  Future<void> roomForMore() {
    // Supports one waiter at a time, as a second call would replace the first one's completer.
    // With 400 KiB pending the pump waits until 144 KiB were read, which brings the rest down to
    // 256 KiB.
    if (m_abandoned || m_pending.size() <= kBodyPipeHighWater) return Future<void>::ready();
    m_room = Completer<void>();
    return m_room->future();
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    // For a QIODevice 0 means nothing to read yet and -1 means the end; giving -1 too early would
    // cut the body short.
    if (m_pending.isEmpty()) return m_finished ? -1 : 0;
    const qint64 size = std::min<qint64>(maxSize, m_pending.size());
    std::memcpy(data, m_pending.constData(), static_cast<std::size_t>(size));
    m_pending.remove(0, static_cast<qsizetype>(size));
    if (m_pending.size() <= kBodyPipeHighWater) wakePump();
    return size;
  }
  // Bytes come in through append() only.
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  void wakePump() {
    if (!m_room) return;
    // Taken out of the member before it completes: completing may resume the pump at once, and its
    // next roomForMore() may store a new completer that a later reset would drop.
    const Completer<void> room = *m_room;
    m_room.reset();
    room.tryComplete();
  }

  QByteArray m_pending;
  bool m_finished = false;
  bool m_abandoned = false;
  std::optional<Completer<void>> m_room;
};

// Copies the browser's body into the pipe until it ends, breaks off or the pipe is abandoned. It
// holds both objects by shared pointer, so they last as long as the pump runs.
QCoro::Task<void> pumpRequestBody(Exchange exchange, std::shared_ptr<RequestBodyPipe> pipe) {
  try {
    while (!pipe->isAbandoned()) {
      std::optional<std::string> piece = co_await exchange->readBody();
      if (!piece) break;
      pipe->append(*piece);
      // Without this wait a fast browser in front of a slow upstream would pile the whole body up
      // in memory.
      co_await pipe->roomForMore();
    }
  } catch (const Error&) {
    // The browser's body broke off; the upstream sees a short body and fails the request.
  }
  // Reached on each way out of the loop, so that the reader is not left waiting for bytes that
  // never come.
  pipe->finish();
}

bool requestHasBody(const HttpServerRequest& request) {
  // A transfer-encoding header announces a body of unknown length; without one, a missing, empty
  // or "0" content-length means there is none.
  const std::string length = http::trim(request.header("content-length").value_or(""));
  return request.header("transfer-encoding").has_value() || (!length.empty() && length != "0");
}

// An answer with the upstream address that gave it. A retry may have gone to another relay than
// the first attempt, and the headers and the bootstrap script are prepared for the address really
// used.
struct Forwarded {
  HttpResponseStream response;
  std::string upstream;
};

// Whether a remote answer says the relay session was lost (or the tunnel failed).
bool asksForNewSession(const HttpResponseStream& response, const HttpServerRequest& request) {
  const int status = response.status();
  // A 401 counts only for the heartbeat; on other paths it may be the previewed app's own answer
  // and goes to the browser as it is.
  return response.header("x-trevix-preview-access") == "required" ||
         (status == 401 && request.path == kHeartbeatPath) || status == 502 || status == 503 ||
         status == 530;
}

bool isRetriedFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& error) {
    // Only errors where no usable HTTP answer came are worth a second attempt; other kinds, and
    // exceptions that are no HttpError, propagate.
    return error.kind() == HttpError::Kind::failed || error.kind() == HttpError::Kind::timedOut;
  } catch (...) {
    return false;
  }
}

// Turns the timeout of a request that had the remote answer limit into a TimedOut with a sentence
// for the user, and rethrows all else unchanged.
[[noreturn]] void rethrowForwardFailure(const std::exception_ptr& failure, bool remoteBound) {
  if (remoteBound) {
    try {
      std::rethrow_exception(failure);
    } catch (const HttpError& error) {
      if (error.kind() == HttpError::Kind::timedOut) {
        // Thrown inside a handler, so the catch (...) beside it does not swallow it.
        throw TimedOut(kRemoteAnswerLimit, "The Preview connection timed out.");
      }
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

// Takes the stream by value, so that it lives in this coroutine while it is drained.
QCoro::Task<void> discardAnswer(HttpResponseStream response) {
  co_await response.readAll(kMaxDrainedAnswer);
}

// Policy: a GET, HEAD or heartbeat over a remote connection is tried once more after a new
// redemption when its first attempt failed below HTTP, timed out, or was answered as if the
// session were lost; every other failure propagates.
QCoro::Task<Forwarded> forwardHttp(std::weak_ptr<PreviewGatewayState> gateway, Exchange exchange,
                                   bool asset, std::shared_ptr<RequestBodyPipe> body) {
  co_await connectPreviewRemote(gateway, false);
  const HttpServerRequest& request = exchange->request();
  // These can be repeated; a POST to the app might act twice, so it gets one attempt.
  const bool retryable =
      request.method == "GET" || request.method == "HEAD" || request.path == kHeartbeatPath;
  for (int attempt = 0;; ++attempt) {
    // Declared outside the block below so that the answer is awaited after the strong pointer to
    // the gateway is gone; a slow upstream then does not keep the gateway alive.
    std::optional<QCoro::Task<HttpResponseStream>> opening;
    std::string upstream;
    bool remote = false;
    Clock* clock = nullptr;
    {
      const auto state = gateway.lock();
      if (!state || state->closed) throw PreviewStateError("Preview is closed.");
      // Read again in each attempt, together with the headers and cookies, because a new
      // redemption can change the relay and its session.
      upstream = state->upstreamInUse();
      remote = state->remoteConnection != nullptr;
      clock = &state->clock;
      HttpHeaders headers = PreviewProxyRules::requestHeaders(
          request.headers, {.asset = asset,
                            .preservePublicHost = state->preservesPublicHost(),
                            .upstreamOrigin = PreviewProxyRules::originOf(upstream)});
      if (remote) {
        // The browser's cookies and the relay's are joined into one header: "a=1" and "s=2" become
        // "a=1; s=2". The name is compared exactly, so this relies on requestHeaders() giving
        // lower-case names.
        std::vector<std::string> cookies;
        for (auto it = headers.begin(); it != headers.end();) {
          if (it->first == "cookie") {
            cookies.push_back(it->second);
            it = headers.erase(it);
          } else {
            ++it;
          }
        }
        const std::string relayCookie = state->remoteConnection->cookieHeader();
        if (!relayCookie.empty()) cookies.push_back(relayCookie);
        std::string joined;
        for (const std::string& cookie : cookies) joined += (joined.empty() ? "" : "; ") + cookie;
        if (!joined.empty()) headers.emplace_back("cookie", joined);
      }
      // Redirects go back to the browser and bodies stay encoded as the upstream sent them, so
      // that the copied headers still fit the answer. The response limit applies only where a
      // timeout can lead to a retry; other requests may wait for their answer as long as they
      // need.
      HttpRequest outgoing{
          .method = request.method,
          .url = PreviewProxyRules::upstreamFor(upstream, request.target),
          .headers = std::move(headers),
          .body = {},
          .followRedirects = false,
          .bodyDevice = {},
          .decompress = false,
          .limits = HttpLimits{
              .openTimeout = kUpstreamOpenLimit,
              .responseTimeout = retryable && remote ? kRemoteAnswerLimit : HttpLimits::kNone,
              .chunkTimeout = HttpLimits::kNone,
              .maxBodyBytes = 0}};
      // The pipe gives its bytes only once, so the body and its length belong to the first
      // attempt.
      if (attempt == 0 && body) {
        outgoing.bodyDevice = body;
        // Framing, not a copied header: with its length the body goes out as it arrives.
        if (const auto length = request.header("content-length")) {
          outgoing.headers.emplace_back("content-length", http::trim(*length));
        }
      }
      opening = state->client->open(std::move(outgoing));
    }
    std::optional<HttpResponseStream> response;
    std::exception_ptr failure;
    try {
      // The failure is kept and handled after the handler, since C++ allows no co_await inside a
      // catch block.
      response.emplace(co_await std::move(*opening));
    } catch (...) {
      failure = std::current_exception();
    }
    const bool again = retryable && remote && attempt == 0;
    if (failure) {
      // A failure of the second attempt ends here too, as `again` is false by then; this bounds
      // the loop to two rounds.
      if (!again || !isRetriedFailure(failure)) rethrowForwardFailure(failure, retryable && remote);
      co_await connectPreviewRemote(gateway, true);
      continue;
    }
    if (again && asksForNewSession(*response, request)) {
      try {
        // The content does not matter, so errors are ignored; the size and time limits keep a long
        // or stalled body from holding up the retry.
        co_await withTimeout<void>(*clock, kRemoteAnswerLimit, discardAnswer(std::move(*response)));
      } catch (...) {
      }
      co_await connectPreviewRemote(gateway, true);
      continue;
    }
    co_return Forwarded{.response = std::move(*response), .upstream = std::move(upstream)};
  }
}

// Whether the browser already holds the body with this tag. The header may be repeated and may
// list several tags, as in "x", W/"trevix-body-...". The comparison is by exact text.
bool matchesBrowserTag(const HttpServerRequest& request, const std::string& tag) {
  for (const std::string& value : request.headerValues("if-none-match")) {
    for (const std::string& candidate : text::split(value, ',')) {
      if (http::trim(candidate) == tag) return true;
    }
  }
  return false;
}

// Answers with the body or, if the browser has the same bytes, with 304. The upstream body was
// read in full either way; what is saved is sending it on.
QCoro::Task<void> writeRevalidatedAsset(Exchange exchange, std::string bytes) {
  const std::string tag = PreviewAssetCache::bodyEtag(bytes);
  exchange->setHeader("etag", tag);
  if (matchesBrowserTag(exchange->request(), tag)) {
    exchange->setStatus(304);
    // A 304 carries no body, so the encoding copied from the upstream's answer has nothing to
    // describe.
    exchange->removeHeader("content-encoding");
    co_await exchange->end();
    co_return;
  }
  co_await exchange->end(std::move(bytes));
}

// Reads the next piece only after the last write completed, so that the body is passed on without
// being held whole.
QCoro::Task<void> streamAnswer(Exchange exchange, HttpResponseStream response) {
  while (std::optional<std::string> piece = co_await response.read()) {
    co_await exchange->write(std::move(*piece));
  }
  co_await exchange->end();
}

// Copies status and headers first, then picks one of three ways for the body: streamed untouched,
// held whole to compute a tag, or held whole and edited as text. Headers must be final before the
// first write or end.
QCoro::Task<void> writeAnswer(std::weak_ptr<PreviewGatewayState> gateway, Exchange exchange,
                              Forwarded forwarded, bool asset, std::optional<std::string> revision,
                              int upstreamPort) {
  const HttpServerRequest& request = exchange->request();
  HttpResponseStream& response = forwarded.response;
  // Used if the gateway is gone by the time the answer arrives.
  bool injects = true;
  bool preservesHost = false;
  if (const auto state = gateway.lock()) {
    injects = state->injectsClientScript();
    preservesHost = state->preservesPublicHost();
  }
  const int status = response.status();
  exchange->setStatus(status);
  for (const auto& [name, value] :
       PreviewProxyRules::responseHeaders(response.headers(), forwarded.upstream)) {
    exchange->addHeader(name, value);
  }
  const std::optional<std::string> upstreamTag = response.header("etag");
  // The browser gets the upstream's tag in wrapped form, which can be unwrapped again when it
  // revalidates.
  if (asset && upstreamTag)
    exchange->setHeader("etag", PreviewAssetCache::publicEtag(*upstreamTag));
  // An asset may be stored but must be checked before each use, so a changed file shows at once.
  // An asset answered with another status, such as 404, is not stored at all.
  exchange->setHeader("cache-control", asset && (status == 200 || status == 304)
                                           ? "private, no-cache, must-revalidate"
                                           : "no-store");
  if (revision) exchange->setHeader("x-trevix-preview-revision", *revision);

  const std::string contentType = response.header("content-type").value_or("");
  const bool encoded = !http::trim(response.header("content-encoding").value_or("")).empty();
  const bool html = PreviewProxyRules::mediaType(contentType) == "text/html";
  const bool bootstrap =
      PreviewProxyRules::isBootstrapScript(request.path, status, contentType, preservesHost);
  // A HEAD request and the statuses 204 and 304 have no body by HTTP's rules, so there is nothing
  // to edit or hash.
  const bool hasBody = request.method != "HEAD" && status != 204 && status != 304;
  // An encoded page or script passes unedited, because text cannot be inserted into compressed
  // bytes.
  if (!(html || bootstrap) || encoded || !hasBody) {
    // Only a complete 200 answer to a GET is hashed. The digest covers the bytes as they are sent,
    // encoded or not.
    if (asset && status == 200 && request.method == "GET" && !upstreamTag) {
      std::string bytes = co_await response.readAll(kMaxHeldBody);
      co_await writeRevalidatedAsset(exchange, std::move(bytes));
    } else {
      co_await streamAnswer(exchange, std::move(response));
    }
    co_return;
  }
  std::string text = text::sanitizeUtf8(co_await response.readAll(kMaxHeldBody));
  // A page that came through a chained gateway may already hold the script; a second copy would
  // run it twice.
  if (html && injects && !PreviewProxyRules::hasClientScript(text)) {
    text = PreviewProxyRules::injectClientScript(
        text, PreviewProxyRules::clientScriptElement(revision, upstreamPort, preservesHost));
  }
  if (bootstrap) {
    text = PreviewProxyRules::prepareAppBootstrap(
        text, PreviewProxyRules::appId(
                  PreviewProxyRules::upstreamFor(forwarded.upstream, request.target)));
  }
  // The upstream's tag describes the page before the script was put in, so it does not go out with
  // the edited one.
  if (html) exchange->removeHeader("etag");
  // The tag is computed from the edited text, so it also changes when the editing gives another
  // result for the same upstream file.
  if (asset && !upstreamTag) {
    co_await writeRevalidatedAsset(exchange, std::move(text));
  } else {
    co_await exchange->end(std::move(text));
  }
}

// Both ends of one relayed WebSocket. Every message goes on as it arrives; the first end or error
// of either side closes both and completes `ended` (with the error, if any).
class WebSocketRelay final : public PreviewSocketPair,
                             public std::enable_shared_from_this<WebSocketRelay> {
 public:
  WebSocketRelay(std::unique_ptr<QWebSocket> upstream, std::shared_ptr<ServerWebSocket> browser)
      : m_upstream(std::move(upstream)), m_browser(std::move(browser)) {}
  // Signals are cut first so that abort() cannot call back into a relay being destroyed. The
  // socket is deleted later because the last reference may be dropped inside one of its own
  // signals.
  ~WebSocketRelay() override {
    m_upstream->disconnect();
    m_upstream->abort();
    m_upstream.release()->deleteLater();
  }

  Future<void> ended() const { return m_ended.future(); }

  void start() {
    // The relay owns both sockets, so handlers holding a strong pointer would form a cycle and
    // keep it alive for good. A shared_ptr must already own the relay when this is called.
    const std::weak_ptr<WebSocketRelay> weak = weak_from_this();
    QWebSocket* upstream = m_upstream.get();
    QObject::connect(upstream, &QWebSocket::textMessageReceived, upstream,
                     [weak](const QString& message) {
                       if (const auto self = weak.lock()) {
                         self->m_browser->send({.binary = false, .data = message.toUtf8()});
                       }
                     });
    QObject::connect(upstream, &QWebSocket::binaryMessageReceived, upstream,
                     [weak](const QByteArray& message) {
                       if (const auto self = weak.lock()) {
                         self->m_browser->send({.binary = true, .data = message});
                       }
                     });
    QObject::connect(upstream, &QWebSocket::disconnected, upstream, [weak] {
      if (const auto self = weak.lock()) {
        self->finish(self->m_upstream->closeCode(), self->m_upstream->closeReason().toStdString(),
                     nullptr);
      }
    });
    QObject::connect(
        upstream, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), upstream,
        [weak] {
          if (const auto self = weak.lock()) {
            // 1011 is the WebSocket code for an internal error. An error is often followed by a
            // disconnect, and as the first call of finish() wins, the error is what `ended`
            // reports.
            self->finish(1011, {},
                         std::make_exception_ptr(
                             Error("preview_socket_failed", "The preview's WebSocket failed.")));
          }
        });
    m_browser->start(
        [weak](ServerWebSocket::Message message) {
          const auto self = weak.lock();
          // A browser message that arrives when the upstream is no longer connected is dropped.
          if (!self || !self->m_upstream->isValid()) return;
          if (message.binary) {
            self->m_upstream->sendBinaryMessage(message.data);
          } else {
            self->m_upstream->sendTextMessage(QString::fromUtf8(message.data));
          }
        },
        [weak](ServerWebSocket::Closed closed) {
          if (const auto self = weak.lock()) self->finish(closed.code, closed.reason, nullptr);
        });
  }

  // 1001 means "going away"; `ended` completes without an error.
  void close() override { finish(1001, {}, nullptr); }

 private:
  void finish(int code, const std::string& reason, std::exception_ptr error) {
    // Closing one side can report back as the end of that side, which would lead here again.
    if (m_done) return;
    m_done = true;
    // Completing `ended` may resume the waiting proxy, which then drops its references; this one
    // keeps the members valid until the function returns.
    const std::shared_ptr<WebSocketRelay> self = shared_from_this();
    m_browser->close(code, reason);
    m_upstream->disconnect();
    // Some codes describe a local event and may not be sent in a close frame. For example 1006, a
    // connection lost without a close, becomes the normal code 1000, while 1001 or 4000 pass
    // unchanged.
    const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
                          (code >= 3000 && code <= 4999);
    m_upstream->close(sendable ? static_cast<QWebSocketProtocol::CloseCode>(code)
                               : QWebSocketProtocol::CloseCodeNormal,
                      QString::fromStdString(reason));
    if (error) {
      m_ended.tryCompleteError(error);
    } else {
      m_ended.tryComplete();
    }
  }

  std::unique_ptr<QWebSocket> m_upstream;
  std::shared_ptr<ServerWebSocket> m_browser;
  Completer<void> m_ended;
  bool m_done = false;
};

// Connects the upstream WebSocket, offering the browser's subprotocols; fails before any upgrade.
QCoro::Task<std::unique_ptr<QWebSocket>> openUpstreamSocket(Clock& clock, std::string target,
                                                            std::string origin, HttpHeaders headers,
                                                            std::vector<std::string> offered) {
  auto socket = std::make_unique<QWebSocket>(QString::fromStdString(origin));
  QNetworkRequest outgoing(QUrl(QString::fromStdString(target)));
  for (const auto& [name, value] : headers) {
    // The origin was given to the socket's constructor; setting the header as well would name it
    // twice.
    if (name == "origin") continue;  // the socket sends its origin itself
    outgoing.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  QStringList protocols;
  for (const std::string& protocol : offered) protocols.append(QString::fromStdString(protocol));
  QWebSocketHandshakeOptions options;
  options.setSubprotocols(protocols);
  Completer<void> opened;
  // The completer's "try" calls let the first signal decide, since an error and a disconnect can
  // both arrive for one failed attempt.
  const auto failed = [opened] {
    opened.tryCompleteError(std::make_exception_ptr(
        Error("preview_socket_failed", "The preview's WebSocket could not be opened.")));
  };
  QObject::connect(socket.get(), &QWebSocket::connected, socket.get(),
                   [opened] { opened.tryComplete(); });
  QObject::connect(socket.get(), QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                   socket.get(), failed);
  // A disconnect before the connection was made counts as a failure, so the wait does not run on
  // to the time limit.
  QObject::connect(socket.get(), &QWebSocket::disconnected, socket.get(), failed);
  socket->open(outgoing, options);
  try {
    // Not in the rules, but nothing waits without a bound: the same limit as an HTTP upstream's.
    co_await withTimeout<void>(clock, kUpstreamOpenLimit, opened.future());
  } catch (...) {
    // The handlers go first so that abort() does not trigger them, and deletion waits for the
    // event loop because a signal of this very socket may have led here.
    socket->disconnect();
    socket->abort();
    socket.release()->deleteLater();
    throw;
  }
  // Removes the handlers of the opening phase; the relay connects its own.
  socket->disconnect();
  co_return std::move(socket);
}

}  // namespace

// Serves one HTTP request: starts the body pump if there is a body, forwards, writes the answer,
// and stops the pump before it reports a failure.
QCoro::Task<void> proxyPreviewHttp(std::weak_ptr<PreviewGatewayState> gateway, Exchange exchange) {
  const HttpServerRequest& request = exchange->request();
  std::optional<std::string> revision;
  int upstreamPort = 0;
  {
    const auto state = gateway.lock();
    if (!state) co_return;
    // Taken before forwarding, so a page requested before an upstream change is not labelled with
    // the revision that came after it.
    revision = state->sourceRevision;
    upstreamPort = PreviewProxyRules::portOf(state->upstreamInUse());
  }
  const bool asset = PreviewProxyRules::isRevalidatableAsset(request.method, request.path);
  std::shared_ptr<RequestBodyPipe> body;
  std::optional<Future<void>> pumped;
  if (requestHasBody(request)) {
    body = std::make_shared<RequestBodyPipe>();
    // Runs beside the forwarding, which reads from the pipe while the pump fills it.
    pumped = toFuture<void>(pumpRequestBody(exchange, body));
  }
  // Kept until the pump has ended, which needs a co_await and so cannot happen in the catch block.
  std::exception_ptr failure;
  try {
    Forwarded forwarded = co_await forwardHttp(gateway, exchange, asset, body);
    co_await writeAnswer(gateway, exchange, std::move(forwarded), asset, std::move(revision),
                         upstreamPort);
  } catch (...) {
    failure = std::current_exception();
  }
  // The pump reads the browser's connection: it ends before the connection is used again.
  if (body) {
    // Wakes a pump that waits for room; without this, an upstream that answered before reading the
    // whole body would leave the wait below hanging.
    body->abandon();
    co_await *pumped;
  }
  if (failure) std::rethrow_exception(failure);
}

// Opens the upstream socket first and upgrades the browser only after that worked, so that a
// failure can still be answered over plain HTTP. Then relays until either side ends.
QCoro::Task<void> proxyPreviewWebSocket(std::weak_ptr<PreviewGatewayState> gateway,
                                        Exchange exchange) {
  co_await connectPreviewRemote(gateway, false);
  const HttpServerRequest& request = exchange->request();
  std::string target;
  std::string origin;
  HttpHeaders headers;
  Clock* clock = nullptr;
  {
    const auto state = gateway.lock();
    if (!state || state->closed) throw PreviewStateError("Preview is closed.");
    const std::string upstream = state->upstreamInUse();
    clock = &state->clock;
    origin = PreviewProxyRules::originOf(upstream);
    const std::string address = PreviewProxyRules::upstreamFor(upstream, request.target);
    target = (address.starts_with("https:") ? "wss" : "ws") + address.substr(address.find(':'));
    headers = PreviewProxyRules::webSocketHeaders(request.headers, origin);
    if (state->remoteConnection) {
      std::string cookie;
      for (auto it = headers.begin(); it != headers.end();) {
        if (it->first == "cookie") {
          cookie = it->second;
          it = headers.erase(it);
        } else {
          ++it;
        }
      }
      // The relay's session cookie goes after the browser's own, in the same header.
      const std::string relayCookie = state->remoteConnection->cookieHeader();
      if (!relayCookie.empty()) cookie += (cookie.empty() ? "" : "; ") + relayCookie;
      if (!cookie.empty()) headers.emplace_back("cookie", cookie);
    }
  }
  const std::vector<std::string> offered =
      PreviewProxyRules::offeredSubprotocols(request.headerValues("sec-websocket-protocol"));
  std::unique_ptr<QWebSocket> upstream =
      co_await openUpstreamSocket(*clock, target, origin, std::move(headers), offered);
  // Keep co_await out of the steps from here to relay->start(): the upstream has no message
  // handlers until then, and a message arriving in between would be lost.
  const std::string chosen = upstream->subprotocol().toStdString();
  std::optional<std::string> selected;
  // A browser fails the handshake if it is given a subprotocol it did not offer, so any other
  // choice is left out.
  if (!chosen.empty() && std::find(offered.begin(), offered.end(), chosen) != offered.end()) {
    selected = chosen;
  }
  std::shared_ptr<ServerWebSocket> browser = exchange->upgrade(selected);
  const auto relay = std::make_shared<WebSocketRelay>(std::move(upstream), std::move(browser));
  {
    const auto state = gateway.lock();
    // The gateway closed while the upstream was being opened. Its close() could not know this
    // relay, so both sides are ended here.
    if (!state || state->closed) {
      relay->start();
      relay->close();
      co_return;
    }
    // From here on closing the gateway can reach the relay; it is taken out again once the relay
    // ended.
    state->openSockets.insert(relay);
  }
  relay->start();
  std::exception_ptr failure;
  try {
    co_await relay->ended();
  } catch (...) {
    failure = std::current_exception();
  }
  // Erased after success and failure alike, otherwise ended relays would pile up in the set while
  // the gateway runs.
  if (const auto state = gateway.lock()) state->openSockets.erase(relay);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix::internal
