/*
 * Runs the preview gateway: a loopback HTTP listener that decides who may see a preview, answers a
 * few routes itself and passes other requests to the upstream through the proxy functions. start()
 * binds a server and installs handleRequest, which leads through routeRequest to serveAuthorized.
 * These coroutines share one PreviewGatewayState; they hold it weakly and lock it again after a
 * wait, so a pending request does not keep a dropped gateway alive. updateUpstream changes what
 * later requests see. close() sets the closed flag before it takes anything down, so a start still
 * under way fails instead of publishing its server.
 */
#include "preview/gateway/io_local_preview_gateway.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "net/http_client.h"
#include "preview/gateway/http_server.h"
#include "preview/gateway/http_text_p.h"
#include "preview/gateway/preview_browser_origin.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/gateway/preview_gateway_state_p.h"
#include "preview/gateway/preview_proxy_rules.h"
#include "preview/gateway/preview_remote_connection.h"
#include "preview/pages/app_preview_loading_script.h"
#include "preview/pages/local_preview_gateway_documents.h"
#include "preview/pages/preview_dismiss_script.h"
#include "preview/pages/preview_page_scripts.h"

#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

namespace trevix {

namespace {

using internal::PreviewGatewayState;
using Exchange = std::shared_ptr<HttpServerExchange>;

// Compared with the request's path, which has no query; the client script route reads its options
// from the query separately.
constexpr std::string_view kListenerRoute = "/.trevix/live-preview/listener";
constexpr std::string_view kBootstrapRoute = "/.trevix/live-preview/bootstrap";
constexpr std::string_view kRedeemRoute = "/.trevix/live-preview/redeem";
constexpr std::string_view kHeartbeatRoute = "/.trevix/live-preview/heartbeat";
constexpr std::string_view kClientScriptRoute = "/.trevix/live-preview/client.js";
constexpr std::string_view kAppCheckRoute = "/.trevix/live-preview/app-check";
// A body of exactly 4096 bytes still passes. The size is checked after each piece, so at most the
// limit plus one piece is held in memory.
constexpr std::size_t kMaxCapabilityBytes = 4096;
// The stages of a probe are limited separately: this covers opening the connection, kProbeLimit
// covers the answer and then, once more, reading the body.
constexpr Duration kUpstreamConnectLimit = std::chrono::seconds(2);
constexpr Duration kProbeLimit = std::chrono::seconds(3);

// Shared by both checks of requireLoopback, so a malformed address and a foreign host fail with
// the same error.
[[noreturn]] void notLoopback() {
  throw PreviewArgumentError("upstreamUri", "The Preview gateway upstream must be loopback HTTP.");
}

// http or https to "localhost" or a loopback address, without user information or fragment.
void requireLoopback(const std::string& uri) {
  // Strict mode makes a malformed address invalid, where the tolerant default would repair it and
  // check something other than what was passed in.
  const QUrl url(QString::fromStdString(uri), QUrl::StrictMode);
  if (!url.isValid() || !url.userInfo().isEmpty() || url.hasFragment() ||
      (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https"))) {
    notLoopback();
  }
  const QString host = url.host();
  QHostAddress address;
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) != 0 &&
      !(address.setAddress(host) && address.isLoopback())) {
    notLoopback();
  }
}

bool acceptsHtml(const HttpServerRequest& request) {
  return request.header("accept").value_or("").find("text/html") != std::string::npos;
}

// Headers the caller has set under other names stay on the answer; serveAuthorized relies on this
// for retry-after and routeRequest for its access header.
QCoro::Task<void> reject(Exchange exchange, int status, std::string message) {
  exchange->setStatus(status);
  exchange->setHeader("content-type", "text/plain; charset=utf-8");
  exchange->setHeader("cache-control", "no-store");
  co_await exchange->end(std::move(message));
}

QCoro::Task<void> serveAccessDocument(Exchange exchange, std::string document) {
  exchange->setStatus(200);
  exchange->setHeader("content-type", "text/html; charset=utf-8");
  exchange->setHeader("cache-control", "no-store");
  exchange->setHeader("referrer-policy", "no-referrer");
  exchange->setHeader("x-content-type-options", "nosniff");
  // Blocks loading anything except inline scripts and connections back to the gateway's own
  // origin, which is where the redeem route is.
  exchange->setHeader("content-security-policy",
                      "default-src 'none'; script-src 'unsafe-inline'; connect-src 'self'");
  co_await exchange->end(std::move(document));
}

// Sets no status and so relies on the exchange still being at its default of 200; handleRequest
// calls resetAnswer() first for that reason.
QCoro::Task<void> serveUpdatingDocument(Exchange exchange) {
  exchange->setHeader("content-type", "text/html; charset=utf-8");
  exchange->setHeader("cache-control", "no-store");
  co_await exchange->end(LocalPreviewGatewayDocuments::updatingDocument());
}

QCoro::Task<void> serveJson(Exchange exchange, Value body) {
  exchange->setStatus(200);
  exchange->setHeader("content-type", "application/json");
  exchange->setHeader("cache-control", "no-store");
  // Invalid UTF-8 in a string is replaced in the output; the default error handler would throw and
  // turn the answer into a failure.
  co_await exchange->end(body.dump(-1, ' ', false, Value::error_handler_t::replace));
}

// The browser keeps the cookie for 28800 seconds, which is 8 hours. The server's own expiry is set
// from kSessionLifetime in redeemCapability, and hasSession goes by that one.
std::string sessionCookieHeader(const std::string& token) {
  return std::string(IoLocalPreviewGateway::kSessionCookie) + "=" + token +
         "; Max-Age=28800; Path=/; Secure; HttpOnly; SameSite=Lax";
}

// 128 random bits, used for session tokens and for the listener's identity. The base64url alphabet
// needs no escaping in a cookie or in JSON.
std::string randomToken() {
  return base64UrlEncode(secureRandomBytes(16));
}

// A session cookie whose token's digest names a session that has not expired; several cookies
// of that name are tried in order.
bool hasSession(const PreviewGatewayState& state, const HttpServerRequest& request, Instant now) {
  // The "=" belongs to the prefix, so a cookie whose longer name merely begins with the session
  // cookie's name does not match.
  const std::string prefix = std::string(IoLocalPreviewGateway::kSessionCookie) + "=";
  for (const std::string& header : request.headerValues("cookie")) {
    for (const std::string& piece : text::split(header, ';')) {
      const std::string cookie = http::trim(piece);
      if (!cookie.starts_with(prefix)) continue;
      // Sessions are keyed by the token's SHA-256 digest, so the state never holds a token that
      // could be sent back as a cookie. The lookup must hash exactly as redeemCapability does.
      const auto session = state.sessions.find(sha256Hex(cookie.substr(prefix.size())));
      // A session that expires exactly now is already over; pruneSessions draws the line at the
      // same instant.
      if (session != state.sessions.end() && session->second > now) return true;
    }
  }
  return false;
}

// With localAccessOnly the peer's address decides and cookies are ignored; otherwise the session
// cookie decides and the address does not matter.
bool authorized(const PreviewGatewayState& state, const HttpServerRequest& request) {
  if (state.options.localAccessOnly) return request.fromLoopback;
  return hasSession(state, request, state.clock.now());
}

// Whom a local-access-only gateway serves: the Host must name the gateway itself (or, where the
// public host is preserved through a chain of gateways, the relay's public domain), and an Origin
// must be the gateway's own. A page elsewhere that rebinds its name to 127.0.0.1 reaches the
// listener with its own Host and is refused. A remote client gateway admits 127.0.0.1 only.
bool namesThisGateway(const PreviewGatewayState& state, const HttpServerRequest& request) {
  // Without a server there is no port to compare the Host with.
  if (!state.server) return false;
  const std::string port = std::to_string(state.server->port());
  // A missing Host becomes an empty string, which equals none of the gateway's own names below.
  const std::string host = http::lower(request.header("host").value_or(""));
  const std::optional<std::string> origin = request.header("origin");
  if (state.remoteConnection) {
    return host == "127.0.0.1:" + port && (!origin || *origin == "http://127.0.0.1:" + port);
  }
  // Cookie sessions decide for the others, which the quick tunnel reaches under its own names.
  if (!state.options.localAccessOnly) return true;
  // Cuts the port off: "name.example:443" gives "name.example". Without a colon rfind returns npos
  // and substr keeps the whole host.
  const std::string hostName = host.substr(0, host.rfind(':'));
  const bool ownHost = host == "127.0.0.1:" + port || host == "localhost:" + port;
  const bool publicHost =
      state.preservesPublicHost() && !hostName.empty() &&
      RivuLivePreviewOrigin::liesBelow(hostName, state.services.liveSettings.quickTunnelDomain);
  if (!ownHost && !publicHost) return false;
  // This holds for the public host too: a request that carries the public name as its Origin is
  // refused. A missing Origin passes, since browsers leave it off ordinary navigations.
  return !origin || *origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port;
}

// Runs when a request ends, so on an idle gateway expired entries stay in the map. That only costs
// memory, because hasSession checks the expiry itself.
void pruneSessions(PreviewGatewayState& state) {
  const Instant now = state.clock.now();
  std::erase_if(state.sessions, [now](const auto& session) { return session.second <= now; });
}

// The parts are joined with line breaks, so that a line comment at the end of one cannot swallow
// the start of the next.
std::string clientScriptFor(const PreviewGatewayState& state, const HttpServerRequest& request) {
  std::string script =
      LocalPreviewGatewayDocuments::clientScript(state.options.localAccessOnly,
                                                 state.services.liveSettings.functionsHostDomain) +
      "\n" + PreviewPageScripts::selectionOverlayInstaller() + "\n" +
      PreviewDismissScript::source();
  // Items are compared whole: "a=1&loading=flutter" adds the loading script, "loading=flutter2"
  // does not. The break keeps a repeated item from adding it twice.
  const std::string query = request.query.value_or("");
  for (const std::string& item : text::split(query, '&')) {
    if (item == "loading=flutter") {
      script += "\n" + AppPreviewLoadingScript::source();
      break;
    }
  }
  return script;
}

// The client of one probe: a short-lived one of its own, so that requests stuck on a hung upstream
// never hold a probe up, and closed with the gateway, so that no probe outlives it.
class PreviewProbeClient {
 public:
  PreviewProbeClient(const std::shared_ptr<PreviewGatewayState>& state, HttpLimits limits)
      : m_gateway(state), m_client(std::make_shared<HttpClient>(state->clock, limits)) {
    // close() has already gone through the probe set by then and would not reach a client added
    // later, so it is closed here.
    if (state->closed) m_client->close();
    state->probes.insert(m_client);
  }
  // After close() the set no longer contains this client, and the erase then finds nothing to
  // remove. The gateway may also be gone altogether, hence the weak pointer.
  ~PreviewProbeClient() {
    m_client->close();
    if (const auto state = m_gateway.lock()) state->probes.erase(m_client);
  }
  // A copy would close the shared client as soon as the first of the two was destroyed, in the
  // middle of the other's request.
  PreviewProbeClient(const PreviewProbeClient&) = delete;
  PreviewProbeClient& operator=(const PreviewProbeClient&) = delete;

  HttpClient& operator*() const { return *m_client; }

 private:
  std::weak_ptr<PreviewGatewayState> m_gateway;
  std::shared_ptr<HttpClient> m_client;
};

// Available means that a GET is answered with 200 to 399 and its body ends in time. A redirect
// counts without being followed; a 404 or 500 counts as unavailable.
QCoro::Task<bool> probeUpstream(std::shared_ptr<PreviewGatewayState> held, std::string upstream) {
  const PreviewProbeClient client(held, HttpLimits{.openTimeout = kUpstreamConnectLimit,
                                                   .responseTimeout = kProbeLimit,
                                                   .chunkTimeout = kProbeLimit,
                                                   .maxBodyBytes = 0});
  // Taken out before the state is released, because the timeout below still needs it.
  Clock& clock = held->clock;
  held.reset();  // a probe does not keep its gateway
  bool available = false;
  try {
    HttpResponseStream response = co_await (*client).open(HttpRequest{.method = "GET",
                                                                       .url = upstream,
                                                                       .headers = {},
                                                                       .body = {},
                                                                       .followRedirects = false,
                                                                       .bodyDevice = {},
                                                                       .decompress = false});
    const int status = response.status();
    // The body is read to its end, so an upstream that sends a head and then hangs is not taken
    // for available. The stream is a parameter of the lambda, not a capture: the coroutine's frame
    // owns parameters, while captures would die with the temporary closure.
    co_await withTimeout<void>(clock, kProbeLimit,
                               [](HttpResponseStream body) -> QCoro::Task<void> {
                                 while (co_await body.read()) {
                                 }
                               }(std::move(response)));
    available = status >= 200 && status <= 399;
  } catch (...) {
    // A refused connection, a timeout and a client closed along with the gateway all end up as
    // unavailable; callers get no exception from a failed request.
    available = false;
  }
  co_return available;
}

// Trades the capability in the request body for a session cookie. The state is locked once before
// the validator runs and once after it, since the gateway may go away in between; a valid
// capability then stores no session and gets a 403.
QCoro::Task<void> redeemCapability(std::weak_ptr<PreviewGatewayState> gateway, Exchange exchange) {
  std::string body;
  while (std::optional<std::string> piece = co_await exchange->readBody()) {
    body += *piece;
    // Kept as it is: an oversized body fails like any broken request (502).
    if (body.size() > kMaxCapabilityBytes) {
      throw Error("capability_too_large", "The Preview capability is too large.");
    }
  }
  const std::string capability = text::trim(text::sanitizeUtf8(body));
  if (capability.empty()) {
    co_await reject(exchange, 403, "Preview access was denied.");
    co_return;
  }
  // Copied out of the state, so that the function object lives until its coroutine has finished
  // even if the gateway is destroyed meanwhile.
  PreviewCapabilityValidator validate;
  if (const auto state = gateway.lock()) validate = state->validateCapability;
  bool valid = false;
  // A missing validator or one that throws means denial with 403, not the 502 that an escaping
  // exception would cause in handleRequest.
  try {
    if (validate) valid = co_await validate(capability);
  } catch (...) {
    valid = false;
  }
  const std::string token = randomToken();
  bool admitted = false;
  if (const auto state = gateway.lock(); valid && state) {
    // Only the digest is stored; the token itself leaves once, in the set-cookie header below.
    state->sessions[sha256Hex(token)] = state->clock.now() + IoLocalPreviewGateway::kSessionLifetime;
    admitted = true;
  }
  if (!admitted) {
    co_await reject(exchange, 403, "Preview access was denied.");
    co_return;
  }
  exchange->setStatus(204);
  exchange->setHeader("cache-control", "no-store");
  exchange->setHeader("set-cookie", sessionCookieHeader(token));
  co_await exchange->end();
}

// Reports the source revision, the upstream's port and whether it is ready. The values are copied
// under one lock, so they describe the same moment, although the probe runs afterwards.
QCoro::Task<void> answerHeartbeat(std::weak_ptr<PreviewGatewayState> gateway, Exchange exchange) {
  std::optional<std::string> revision;
  int port = 0;
  bool notReady = false;
  std::string upstream;
  std::shared_ptr<PreviewGatewayState> held;
  {
    const auto state = gateway.lock();
    if (!state) co_return;
    revision = state->sourceRevision;
    upstream = state->upstreamInUse();
    port = PreviewProxyRules::portOf(upstream);
    // Readiness that was never reported is not equal to false, so such an upstream is probed; one
    // explicitly marked not ready is reported so without a probe.
    notReady = state->ready == false;
    // The state is kept just for the probe, which takes it over by move and releases it before its
    // first wait.
    if (!notReady) held = state;
  }
  const bool ready = notReady ? false : co_await probeUpstream(std::move(held), upstream);
  co_await serveJson(exchange, Value{{"revision", revision ? Value(*revision) : Value(nullptr)},
                                     {"runtime", port},
                                     {"ready", ready}});
}

QCoro::Task<void> answerAppCheck(std::weak_ptr<PreviewGatewayState> gateway, Exchange exchange) {
  std::function<QCoro::Task<Value>()> verify;
  std::string ownOrigin;
  {
    const auto state = gateway.lock();
    if (!state) co_return;
    verify = state->options.verifyBrowser;
    ownOrigin = state->localUri().value_or("");
  }
  // Without a verifier the route is not the gateway's own, and the request goes to the upstream
  // like an ordinary one.
  if (!verify) {
    co_await internal::proxyPreviewHttp(gateway, exchange);
    co_return;
  }
  if (exchange->request().header("origin") != ownOrigin) {
    co_await reject(exchange, 403, "Preview origin required.");
    co_return;
  }
  Value verification = co_await verify();
  co_await serveJson(exchange, std::move(verification));
}

// An authorised request: the gateway's own routes, else the upstream's answer.
QCoro::Task<void> serveAuthorized(std::weak_ptr<PreviewGatewayState> gateway, Exchange exchange) {
  // Refers into the exchange, which this coroutine's frame holds, so it stays valid across the
  // waits below.
  const HttpServerRequest& request = exchange->request();
  const std::string& path = request.path;
  if (path == kHeartbeatRoute && request.method == "POST") {
    bool forwarded = false;
    if (const auto state = gateway.lock()) {
      // A remote gateway always passes the heartbeat on. A local one does so only when told to and
      // not marked as updating; during an update it answers itself, so the page still hears that
      // the preview is not ready.
      forwarded =
          state->remoteConnection || (state->forwardHeartbeat == true && state->ready != false);
    }
    if (forwarded) {
      co_await internal::proxyPreviewHttp(gateway, exchange);
    } else {
      co_await answerHeartbeat(gateway, exchange);
    }
    co_return;
  }
  if (path == kClientScriptRoute && request.method == "GET") {
    std::string script;
    if (const auto state = gateway.lock()) script = clientScriptFor(*state, request);
    exchange->setStatus(200);
    exchange->setHeader("content-type", "application/javascript");
    exchange->setHeader("cache-control", "no-store");
    co_await exchange->end(std::move(script));
    co_return;
  }
  if (path == kAppCheckRoute && request.method == "POST") {
    co_await answerAppCheck(gateway, exchange);
    co_return;
  }
  // Paths under the gateway's prefix that matched nothing above end here, so they do not reach the
  // upstream and cannot be answered by it.
  if (path.starts_with(IoLocalPreviewGateway::kRoutePrefix)) {
    co_await reject(exchange, 404, "Preview route not found.");
    co_return;
  }
  bool updating = false;
  // Checked after the gateway's own routes, so the heartbeat and the client script keep working
  // during an update.
  if (const auto state = gateway.lock()) updating = state->ready == false;
  if (!updating) {
    if (request.isWebSocketUpgrade()) {
      co_await internal::proxyPreviewWebSocket(gateway, exchange);
    } else {
      co_await internal::proxyPreviewHttp(gateway, exchange);
    }
    co_return;
  }
  if (request.method == "GET" && acceptsHtml(request)) {
    co_await serveUpdatingDocument(exchange);
    co_return;
  }
  // Requests that do not ask for HTML, WebSocket upgrades among them, get a status that tells the
  // client to retry rather than a document it cannot use.
  exchange->setHeader("retry-after", "2");
  co_await reject(exchange, 503, "Preview is updating. Try again in a moment.");
}

// Everything a request goes through before its route answers (the order matters: the listener
// probe first, then the Host rule, the access routes, authorisation).
QCoro::Task<void> routeRequest(std::weak_ptr<PreviewGatewayState> gateway, Exchange exchange,
                               bool& counted) {
  const HttpServerRequest& request = exchange->request();
  std::string linkDomain;
  bool isAuthorized = false;
  bool admitted = false;
  {
    // The decisions are taken together without a wait, so they see one state, and the lock ends
    // before anything is sent. The server can be missing because ensureListening drops one that
    // stopped answering.
    const auto state = gateway.lock();
    if (!state || !state->server) co_return;
    admitted = namesThisGateway(*state, request);
    isAuthorized = authorized(*state, request);
    linkDomain = state->services.liveSettings.functionsHostDomain;
  }
  if (!admitted) {
    co_await reject(exchange, 403, "Preview origin required.");
    co_return;
  }
  if (request.path == kBootstrapRoute && request.method == "GET") {
    // A browser that already has access has nothing to redeem and goes straight to the preview's
    // root.
    if (isAuthorized) {
      exchange->setStatus(302);
      exchange->setHeader("location", "/");
      exchange->setHeader("cache-control", "no-store");
      co_await exchange->end();
    } else {
      co_await serveAccessDocument(exchange, LocalPreviewGatewayDocuments::bootstrap(linkDomain));
    }
    co_return;
  }
  // Comes before the authorisation check, because a browser fetching its first session has none to
  // show yet.
  if (request.path == kRedeemRoute && request.method == "POST") {
    co_await redeemCapability(gateway, exchange);
    co_return;
  }
  if (!isAuthorized) {
    // Set for both answers below. The recovery document goes out with status 200, so this header
    // is what tells it apart from a page of the preview.
    exchange->setHeader("x-trevix-preview-access", "required");
    if (request.method == "GET" && !request.path.starts_with(IoLocalPreviewGateway::kRoutePrefix) &&
        acceptsHtml(request)) {
      co_await serveAccessDocument(exchange, LocalPreviewGatewayDocuments::recovery(linkDomain));
    } else {
      co_await reject(exchange, 401, "Preview access required.");
    }
    co_return;
  }
  // The flag is set together with the increment and lives in handleRequest's frame, so the count
  // is taken back even when serving throws. Refused requests and the access routes are not
  // counted.
  if (const auto state = gateway.lock()) {
    ++state->activeRequestCount;
    state->lastRequestAt = state->clock.now();
    counted = true;
  }
  co_await serveAuthorized(gateway, exchange);
}

QCoro::Task<void> handleRequest(std::weak_ptr<PreviewGatewayState> gateway, Exchange exchange) {
  const HttpServerRequest& request = exchange->request();
  std::optional<std::string> listener;
  {
    const auto state = gateway.lock();
    if (!state) co_return;
    if (state->options.localAccessOnly && request.path == kListenerRoute &&
        request.method == "GET") {
      // An empty identity stands for a peer that is not on loopback and becomes a 404 below, the
      // same answer as for an unknown route. The probe returns before the counters, so it does not
      // pass for activity in lastRequestAt.
      listener = request.fromLoopback ? state->identity() : std::string();
    }
  }
  if (listener) {
    if (listener->empty()) {
      co_await reject(exchange, 404, "Preview route not found.");
    } else {
      co_await serveJson(exchange, Value{{"listener", *listener}});
    }
    co_return;
  }
  bool counted = false;
  std::exception_ptr failure;
  try {
    co_await routeRequest(gateway, exchange, counted);
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a catch handler, and telling the
    // browser needs one.
    failure = std::current_exception();
  }
  if (failure) {
    try {
      // Once the head is out the status can no longer change; dropping the connection is the way
      // left to show that the body is incomplete.
      if (exchange->headersSent()) {
        exchange->abort();
      } else if (request.method == "GET" && acceptsHtml(request)) {
        // Nothing of a half-copied upstream answer stays: the document goes out as 200.
        exchange->resetAnswer();
        co_await serveUpdatingDocument(exchange);
      } else {
        exchange->resetAnswer();
        co_await reject(exchange, 502, "The local Preview service is unavailable.");
      }
    } catch (...) {
      // The browser went away while it was told.
    }
  }
  // Locked anew, as the gateway may have gone while the request ran. The time is set at the start
  // and again here, so a long streamed answer still counts as recent activity when it ends.
  if (const auto state = gateway.lock()) {
    if (counted) {
      state->activeRequestCount = std::max(0, state->activeRequestCount - 1);
      state->lastRequestAt = state->clock.now();
    }
    pruneSessions(*state);
  }
}

}  // namespace

namespace internal {

// The services parameter has been moved from when the clock is bound, hence this->services. It
// also means that services must be declared before clock, and clock before client. The shared
// client has no response or chunk limit, so slow or quiet answers are not cut off.
PreviewGatewayState::PreviewGatewayState(LocalPreviewGatewayServices services,
                                         std::string upstreamUri,
                                         PreviewCapabilityValidator validateCapability,
                                         LocalPreviewGatewayOptions options)
    : services(std::move(services)),
      clock(*this->services.clock),
      options(std::move(options)),
      validateCapability(std::move(validateCapability)),
      upstreamUri(std::move(upstreamUri)),
      client(std::make_shared<HttpClient>(clock, HttpLimits{.openTimeout = std::chrono::seconds(20),
                                                            .responseTimeout = HttpLimits::kNone,
                                                            .chunkTimeout = HttpLimits::kNone,
                                                            .maxBodyBytes = 0})) {}

PreviewGatewayState::~PreviewGatewayState() = default;

// Empty unless a server is actually listening; start() uses that to decide whether it has to bind
// one.
std::optional<std::string> PreviewGatewayState::localUri() const {
  if (!server || !server->isListening()) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(server->port());
}

// Made on first use and then kept for the state's lifetime, so it survives a rebind.
// isListenerResponsive compares it to tell this gateway from another process that answers on the
// same port.
const std::string& PreviewGatewayState::identity() {
  if (!listenerIdentity) listenerIdentity = randomToken();
  return *listenerIdentity;
}

// Does nothing without a remote connection. The connection is held by its own pointer during the
// wait, and the upstream in use changes only when the relay's origin is known afterwards.
QCoro::Task<void> connectPreviewRemote(std::weak_ptr<PreviewGatewayState> gateway, bool refresh) {
  std::shared_ptr<PreviewRemoteConnection> connection;
  if (const auto state = gateway.lock()) connection = state->remoteConnection;
  if (!connection) co_return;
  co_await connection->connect(refresh);
  const auto state = gateway.lock();
  if (state && connection->relayOrigin()) state->currentUpstream = *connection->relayOrigin();
}

}  // namespace internal

// Only builds the state; the upstream address is checked and a port bound when start() runs.
std::shared_ptr<IoLocalPreviewGateway> IoLocalPreviewGateway::create(
    LocalPreviewGatewayServices services, std::string upstreamUri,
    PreviewCapabilityValidator validateCapability, LocalPreviewGatewayOptions options) {
  auto state =
      std::make_shared<PreviewGatewayState>(std::move(services), std::move(upstreamUri),
                                            std::move(validateCapability), std::move(options));
  return std::shared_ptr<IoLocalPreviewGateway>(new IoLocalPreviewGateway(std::move(state)));
}

IoLocalPreviewGateway::IoLocalPreviewGateway(std::shared_ptr<PreviewGatewayState> state)
    : m(std::move(state)) {}

IoLocalPreviewGateway::~IoLocalPreviewGateway() {
  // close() contains no wait, so it has done its work before the members are destroyed. Its errors
  // are dropped because a destructor has nobody to report them to.
  if (!m->closed) launch(close(), [](std::exception_ptr) {});
}

std::optional<std::string> IoLocalPreviewGateway::localUri() const {
  return m->localUri();
}

int IoLocalPreviewGateway::activeRequestCount() const {
  return m->activeRequestCount;
}

std::optional<Instant> IoLocalPreviewGateway::lastRequestAt() const {
  return m->lastRequestAt;
}

// The address is checked first, so a refused one changes nothing. Fields left unset keep their
// earlier value: a gateway marked not ready stays so until an update brings a new value for ready.
void IoLocalPreviewGateway::updateUpstream(const std::string& uri,
                                           LocalPreviewUpstreamUpdate update) {
  requireLoopback(uri);
  m->currentUpstream = uri;
  if (update.sourceRevision) m->sourceRevision = std::move(update.sourceRevision);
  if (update.ready) m->ready = update.ready;
  if (update.forwardHeartbeat) m->forwardHeartbeat = update.forwardHeartbeat;
  if (update.preservePublicHost) m->preservePublicHost = update.preservePublicHost;
}

namespace {

QCoro::Task<std::string> startGateway(std::weak_ptr<PreviewGatewayState> gateway) {
  std::optional<std::string> profileKey;
  std::shared_ptr<PreviewBrowserOrigin> origins;
  {
    const auto state = gateway.lock();
    if (!state || state->closed) throw PreviewStateError("Preview is closed.");
    requireLoopback(state->upstreamUri);
    if (state->options.remoteAccess) {
      if (!state->options.localAccessOnly || !state->options.browserProfileKey) {
        throw PreviewStateError("Remote Preview requires a saved local browser address.");
      }
      // Kept in the state, so a start that follows a failed one or a dropped listener reuses the
      // same connection.
      if (!state->remoteConnection) {
        state->remoteConnection =
            PreviewRemoteConnection::create(state->clock, state->options.remoteAccess,
                                            state->services.liveSettings.quickTunnelDomain);
      }
    }
    profileKey = state->options.browserProfileKey;
    origins = state->services.browserOrigins;
  }
  // Comes before the listener is published, so that the first request already finds the relay as
  // its upstream. For a local gateway it returns at once.
  co_await internal::connectPreviewRemote(gateway, false);
  std::shared_ptr<HttpServer> server;
  // With a profile key the server comes from the shared origins, looked up by that key; otherwise
  // the system picks a free port.
  if (profileKey) {
    if (!origins) throw PreviewStateError("Remote Preview requires a saved local browser address.");
    server = co_await origins->bind(*profileKey);
  } else {
    std::shared_ptr<PreviewGatewayState> state = gateway.lock();
    if (!state) throw PreviewStateError("Preview is closed.");
    server = std::make_shared<HttpServer>(state->clock);
    server->listen(0);
  }
  const auto state = gateway.lock();
  // The gateway may have been closed during the waits above. close() could not see this server,
  // which was not in the state yet, so it has to be closed here.
  if (!state || state->closed) {
    server->close();
    throw PreviewStateError("Preview is closed.");
  }
  // The capture is weak because the state owns the server and the server owns its handler; a
  // strong one would form a cycle that never gets freed.
  server->setHandler([gateway](Exchange exchange) { return handleRequest(gateway, exchange); });
  state->server = std::move(server);
  co_return *state->localUri();
}

}  // namespace

QCoro::Task<std::string> IoLocalPreviewGateway::start() {
  // Held in the coroutine's frame, so the rest of the start does not depend on the gateway object
  // still existing.
  const std::shared_ptr<PreviewGatewayState> state = m;
  if (state->closed) throw PreviewStateError("Preview is closed.");
  if (auto uri = state->localUri()) co_return *uri;
  Future<std::string> starting;
  // Callers that arrive during a start wait for the same result instead of binding a second
  // server.
  if (state->starting) {
    starting = *state->starting;
  } else {
    starting = toFuture<std::string>(startGateway(state));
    // Stored before the callback is attached: when the start has already finished, the callback
    // runs at once and must find the future here to clear it. Clearing it after a failure lets the
    // next call try again.
    state->starting = starting;
    // A start that finished at once has already run this.
    starting.whenDone([weak = std::weak_ptr<PreviewGatewayState>(state), starting] {
      // The comparison keeps a late callback from clearing a newer start.
      if (const auto held = weak.lock(); held && held->starting == starting) held->starting.reset();
    });
  }
  co_return co_await starting;
}

QCoro::Task<bool> IoLocalPreviewGateway::isUpstreamAvailable() {
  const std::string upstream = m->upstreamInUse();
  co_return co_await probeUpstream(m, upstream);
}

// Sends a request through the real socket to the gateway's own listener route, which shows that
// the listener still accepts and answers, not just that it is open. That route gives the identity
// only with localAccessOnly.
QCoro::Task<bool> IoLocalPreviewGateway::isListenerResponsive() {
  const std::optional<std::string> uri = m->localUri();
  if (!uri) co_return false;
  const std::string identity = m->identity();
  const PreviewProbeClient client(m, HttpLimits{.openTimeout = kProbeLimit,
                                                .responseTimeout = kProbeLimit,
                                                .chunkTimeout = kProbeLimit,
                                                .maxBodyBytes = 64 * 1024});
  bool responsive = false;
  try {
    const HttpResponse response =
        co_await (*client).send(HttpRequest{.method = "GET",
                                            .url = *uri + std::string(kListenerRoute),
                                            .headers = {},
                                            .body = {},
                                            .followRedirects = false});
    // Without exceptions a broken body parses to a discarded value, which is not an object and so
    // counts as unresponsive.
    const Value body = Value::parse(response.body, nullptr, /*allow_exceptions=*/false);
    responsive = response.status == 200 && body.is_object() && body.contains("listener") &&
                 body["listener"] == identity;
  } catch (...) {
    responsive = false;
  }
  co_return responsive;
}

QCoro::Task<void> IoLocalPreviewGateway::ensureListening() {
  const std::weak_ptr<PreviewGatewayState> gateway = m;
  std::shared_ptr<HttpServer> probed = m->server;
  if (m->options.localAccessOnly && probed && probed->isListening()) {
    bool responsive = co_await isListenerResponsive();
    // A second try, so that one missed answer does not cost the listener and its open connections.
    if (!responsive) responsive = co_await isListenerResponsive();
    if (!responsive) {
      const auto state = gateway.lock();
      // Another caller may have replaced the server during the probes; only the one that was
      // probed is removed. Without the removal start() could still find a listening server and
      // return its address.
      if (state && state->server == probed) state->server.reset();
      probed->close();
    }
  }
  co_await start();
}

QCoro::Task<void> IoLocalPreviewGateway::connectRemote(bool refresh) {
  co_await internal::connectPreviewRemote(m, refresh);
}

QCoro::Task<void> IoLocalPreviewGateway::ensureReady() {
  co_await ensureListening();
  // The listener is dealt with first, since start() is what creates the remote connection. From
  // here on the connection judges its own readiness, and its relay origin is read again because it
  // may have changed.
  const std::shared_ptr<PreviewRemoteConnection> connection = m->remoteConnection;
  if (connection) {
    co_await connection->ensureReady();
    if (connection->relayOrigin()) m->currentUpstream = *connection->relayOrigin();
    co_return;
  }
  if (!co_await isUpstreamAvailable())
    throw PreviewStateError("The Preview server is unavailable.");
}

QCoro::Task<void> IoLocalPreviewGateway::close() {
  const std::shared_ptr<PreviewGatewayState> state = m;
  // Set before anything else: a start still waiting checks it before publishing its server, and a
  // probe client made from now on closes itself.
  state->closed = true;
  // Moved out so that requests still running find no server in the state; the server itself is
  // closed last.
  const std::shared_ptr<HttpServer> server = std::move(state->server);
  state->server.reset();
  if (state->remoteConnection) state->remoteConnection->close();
  state->sessions.clear();
  // Taken out of the state first, so that a change to the set while the sockets close cannot
  // disturb the loop.
  const auto sockets = std::move(state->openSockets);
  state->openSockets.clear();
  for (const auto& pair : sockets) pair->close();
  state->client->close();
  // Emptied before the loop for the same reason: a probe that ends erases itself from the state's
  // set.
  for (const auto& probe : std::exchange(state->probes, {})) probe->close();
  if (server) server->close();
  co_return;
}

}  // namespace trevix
