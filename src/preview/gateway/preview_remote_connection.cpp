/*
 * Trades an access capability for the relay's session cookie and checks by heartbeat whether the
 * remote side is ready. ensureReady() drives the whole path: connect() starts or joins a
 * reconnection, reconnectWithRecovery() fetches an access, and redeem() posts it and stores
 * origin, cookie and expiry together. isReady() then sends that cookie from a short-lived client
 * of its own. Tasks hold only a weak guard over their waits, so they look the connection up again
 * after each one before they touch its members.
 */
#include "preview/gateway/preview_remote_connection.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/preview/rivu_live_preview_origin.h"
#include "net/http_client.h"
#include "preview/gateway/http_text_p.h"
#include "preview/gateway/preview_gateway_errors.h"

#include <QtCore/QUrl>

#include <charconv>
#include <optional>
#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kRelaySessionCookie = "trevix_preview_session";

std::shared_ptr<HttpClient> relayClient(Clock& clock, Duration limit) {
  return std::make_shared<HttpClient>(clock, HttpLimits{.openTimeout = limit,
                                                        .responseTimeout = limit,
                                                        .chunkTimeout = limit,
                                                        .maxBodyBytes = 1024 * 1024});
}

struct RelayCookie {
  std::string header;  // name=value
  std::int64_t maxAgeSeconds = 0;
};

// The first response cookie named like the relay's session cookie.
std::optional<RelayCookie> relaySessionCookie(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "set-cookie") continue;
    const std::vector<std::string> pieces = text::split(value, ';');
    const std::string pair = http::trim(pieces.front());
    // Only the first equals sign separates name and value, so a cookie value that itself contains
    // one stays whole.
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos || http::trim(pair.substr(0, equals)) != kRelaySessionCookie) {
      continue;
    }
    RelayCookie cookie{
        .header = std::string(kRelaySessionCookie) + "=" + http::trim(pair.substr(equals + 1)),
        .maxAgeSeconds = 0};
    // Attributes follow the first piece. "Max-Age=60" gives 60, while "Max-Age=60x", an
    // overflowing number or a missing attribute leaves 0, and a negative number is raised to 0. If
    // the attribute occurs twice, the last well-formed one wins.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const std::string attribute = http::trim(pieces[i]);
      if (!http::startsWithNoCase(attribute, "max-age=")) continue;
      const std::string digits = attribute.substr(8);
      std::int64_t seconds = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      if (error == std::errc() && end == digits.data() + digits.size()) {
        cookie.maxAgeSeconds = std::max<std::int64_t>(seconds, 0);
      }
    }
    return cookie;
  }
  return std::nullopt;
}

// Takes the response by value, so the coroutine frame owns the stream until the body has been read
// to its end.
QCoro::Task<void> drained(HttpResponseStream response) {
  while (co_await response.read()) {
  }
}

}  // namespace

std::shared_ptr<PreviewRemoteConnection> PreviewRemoteConnection::create(
    Clock& clock, AccessSource remoteAccess, std::string quickTunnelDomain) {
  return std::shared_ptr<PreviewRemoteConnection>(
      new PreviewRemoteConnection(clock, std::move(remoteAccess), std::move(quickTunnelDomain)));
}

PreviewRemoteConnection::PreviewRemoteConnection(Clock& clock, AccessSource remoteAccess,
                                                 std::string quickTunnelDomain)
    : m_clock(clock),
      m_remoteAccess(std::move(remoteAccess)),
      m_quickTunnelDomain(std::move(quickTunnelDomain)),
      m_client(relayClient(clock, kExchangeLimit)) {}

PreviewRemoteConnection::~PreviewRemoteConnection() {
  closeClients();
}

// The probe set is swapped for an empty one before the loop, because closing a client can resume
// its probe, and isReady() then erases from m_probes, which must not be the set being iterated.
void PreviewRemoteConnection::closeClients() {
  m_client->close();
  // Probes in flight end now too: their callers may outlive this connection's clock.
  for (const auto& probe : std::exchange(m_probes, {})) probe->close();
}

std::string PreviewRemoteConnection::cookieHeader() const {
  return m_cookie.value_or("");
}

std::optional<std::string> PreviewRemoteConnection::relayOrigin() const {
  return m_origin;
}

// Concurrent callers share one reconnection: whoever arrives while m_reconnection is set waits for
// it and gets its result, even with refresh set. Otherwise this call starts one and clears the
// field when it ends.
QCoro::Task<void> PreviewRemoteConnection::connect(bool refresh) {
  const auto guard = weakGuard(this);
  if (m_closed) throw PreviewStateError("Preview is closed.");
  if (m_reconnection) {
    // Copied, since the caller that started the reconnection resets the field while others may
    // still be waiting on it.
    const Future<void> shared = *m_reconnection;
    co_await shared;
    co_return;
  }
  const Instant now = m_clock.now();
  // The expiry must lie strictly in the future. A cookie stored with an age of 0 has already
  // expired here, so the next plain connect() redeems a new access.
  if (!refresh && m_origin && m_cookie && m_cookieExpiry && *m_cookieExpiry > now) co_return;
  // After a failure at 10 s the next attempt may start at 12 s. At 11 s a plain connect() throws,
  // while connect(true) sleeps the remaining second and then reconnects.
  Duration wait = m_retryNotBefore ? *m_retryNotBefore - now : Duration::zero();
  if (wait < Duration::zero()) wait = Duration::zero();
  if (wait > Duration::zero() && !refresh) {
    throw PreviewStateError("The Preview connection is reconnecting.");
  }
  const Future<void> reconnection =
      toFuture<void>(wait == Duration::zero() ? reconnectWithRecovery() : reconnectAfter(wait));
  m_reconnection = reconnection;
  std::exception_ptr failure;
  try {
    co_await reconnection;
  } catch (...) {
    failure = std::current_exception();
  }
  // Clears the field before the failure is rethrown, so a failed future is not handed to later
  // callers. The comparison spares a newer reconnection that may have taken its place.
  if (const auto self = guard.lock(); self && self->m_reconnection == reconnection) {
    self->m_reconnection.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PreviewRemoteConnection::reconnectAfter(Duration wait) {
  const auto guard = weakGuard(this);
  co_await m_clock.sleep(wait);
  // The task is made under the lock but awaited outside it, so the strong reference is gone during
  // the wait and does not prolong the connection's life.
  std::optional<QCoro::Task<void>> reconnecting;
  if (const auto self = guard.lock(); self && !self->m_closed) {
    reconnecting.emplace(self->reconnectWithRecovery());
  }
  if (!reconnecting) throw PreviewStateError("Preview is closed.");
  co_await std::move(*reconnecting);
}

// Policy: one fresh access and a new client after a failed redemption; any failure after that
// backs off for 2 s.
QCoro::Task<void> PreviewRemoteConnection::reconnectWithRecovery() {
  const auto guard = weakGuard(this);
  AccessSource remoteAccess = m_remoteAccess;
  try {
    bool redeemed = false;
    {
      // If fetching this first access fails, the outer handler takes over at once: there is no
      // second attempt, only the back-off.
      RivuLivePreviewAccess access = co_await remoteAccess();
      guard.check();
      try {
        // Made in its own statement so that whatever check() returns is released before the wait.
        // Inside the co_await expression that temporary would live until the redemption ended.
        QCoro::Task<void> redeeming = guard.check()->redeem(std::move(access));
        co_await std::move(redeeming);
        redeemed = true;
      } catch (const OwnerDisposed&) {
        throw;
      } catch (...) {
      }
    }
    if (!redeemed) {
      // The second attempt needs a new access as well as a new client; the first access was moved
      // into the failed redemption.
      guard.check()->replaceClient();
      RivuLivePreviewAccess access = co_await remoteAccess();
      QCoro::Task<void> redeeming = guard.check()->redeem(std::move(access));
      co_await std::move(redeeming);
    }
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    // Counted from the moment of failure, not from the start of the attempt, which may itself have
    // taken many seconds.
    if (const auto self = guard.lock())
      self->m_retryNotBefore = self->m_clock.now() + kRetryBackOff;
    throw;
  }
  if (const auto self = guard.lock()) self->m_retryNotBefore.reset();
}

// Validates the bootstrap address, posts the capability to the same host and stores the session
// only if everything succeeded. A failure leaves the previous origin and cookie as they were.
QCoro::Task<void> PreviewRemoteConnection::redeem(RivuLivePreviewAccess access) {
  const auto guard = weakGuard(this);
  if (m_closed) throw PreviewStateError("Preview is closed.");
  const QUrl bootstrap(QString::fromStdString(access.bootstrapUrl), QUrl::StrictMode);
  if (!RivuLivePreviewOrigin::accepts(access.bootstrapUrl, m_quickTunnelDomain) ||
      bootstrap.hasQuery() ||
      bootstrap.path() != QStringLiteral("/.trevix/live-preview/bootstrap")) {
    throw PreviewStateError("The Preview connection address is invalid.");
  }
  // Rebuilt from the host alone, so a port or user info in the bootstrap address is not carried
  // over. It ends in a slash, and paths are appended without one.
  const std::string origin = "https://" + bootstrap.host(QUrl::FullyEncoded).toStdString() + "/";
  Clock& clock = m_clock;
  // The client's limits bound the wait for the answer to 20 s.
  HttpResponseStream response = co_await m_client->open(
      HttpRequest{.method = "POST",
                  .url = origin + ".trevix/live-preview/redeem",
                  .headers = {{"content-type", "text/plain; charset=utf-8"}},
                  .body = access.capability,
                  .followRedirects = false});
  // Status and cookie are taken out first, because the response is moved away on the way to being
  // drained.
  const int status = response.status();
  const std::optional<RelayCookie> cookie = relaySessionCookie(response.headers());
  co_await withTimeout<void>(clock, kExchangeLimit, drained(std::move(response)));
  const auto self = guard.lock();
  // The closed flag is tested again after the waits; a close() during the exchange must not be
  // followed by a stored cookie.
  if (!self || self->m_closed || status != 204 || !cookie) {
    throw PreviewStateError("The Preview connection could not be opened.");
  }
  self->m_origin = origin;
  self->m_cookie = cookie->header;
  self->m_cookieExpiry = clock.now() + std::chrono::seconds(cookie->maxAgeSeconds);
}

void PreviewRemoteConnection::replaceClient() {
  if (m_closed) return;
  // The new client is in place before the old one closes, so anything that close() resumes already
  // finds the replacement.
  const std::shared_ptr<HttpClient> old =
      std::exchange(m_client, relayClient(m_clock, kExchangeLimit));
  old->close();
}

QCoro::Task<bool> PreviewRemoteConnection::isReady() {
  if (!m_origin || m_closed) co_return false;
  // Address, cookie and clock are copied to locals because the connection may be gone once the
  // probe suspends.
  const std::string address = *m_origin + ".trevix/live-preview/heartbeat";
  const std::string cookie = cookieHeader();
  Clock& clock = m_clock;
  const auto guard = weakGuard(this);
  // A client per probe gives it the 3 s limit and lets it be closed without disturbing a
  // redemption on m_client.
  const std::shared_ptr<HttpClient> probe = relayClient(clock, kProbeLimit);
  m_probes.insert(probe);
  bool ready = false;
  try {
    HttpResponseStream response = co_await probe->open(HttpRequest{.method = "POST",
                                                                   .url = address,
                                                                   .headers = {{"cookie", cookie}},
                                                                   .body = {},
                                                                   .followRedirects = false});
    const int status = response.status();
    // The body gets 3 s of its own, counted from the arrival of the headers, and may hold at most
    // 64 KiB.
    const std::string body =
        co_await withTimeout<std::string>(clock, kProbeLimit, response.readAll(64 * 1024));
    if (status == 200 && text::isValidUtf8(body)) {
      // Malformed JSON yields a value that is not an object instead of throwing, so it counts as
      // not ready.
      const Value answer = Value::parse(body, nullptr, /*allow_exceptions=*/false);
      ready = answer.is_object() && answer.contains("ready") && answer["ready"].is_boolean() &&
              answer["ready"].get<bool>();
    }
  } catch (...) {
    ready = false;
  }
  probe->close();
  if (const auto self = guard.lock()) self->m_probes.erase(probe);
  co_return ready;
}

// Runs connect, probe, forced reconnect, second probe. Errors from either connect() pass to the
// caller; a failed probe only leads to the next step.
QCoro::Task<void> PreviewRemoteConnection::ensureReady() {
  const auto guard = weakGuard(this);
  co_await connect();
  QCoro::Task<bool> probing = guard.check()->isReady();
  if (co_await std::move(probing)) co_return;
  QCoro::Task<void> reconnecting = guard.check()->connect(true);
  co_await std::move(reconnecting);
  QCoro::Task<bool> probingAgain = guard.check()->isReady();
  if (co_await std::move(probingAgain)) co_return;
  throw PreviewStateError("The Mac has not finished preparing Preview. Try again.");
}

void PreviewRemoteConnection::close() {
  // Set before the clients close, so that tasks resumed by the closing already see the connection
  // as closed.
  m_closed = true;
  m_origin.reset();
  m_cookie.reset();
  m_cookieExpiry.reset();
  closeClients();
}

}  // namespace trevix
