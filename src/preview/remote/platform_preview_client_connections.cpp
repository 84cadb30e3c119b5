/*
 * Starts loopback gateways on demand and hands out their local addresses. An open passes through
 * three layers: joining an attempt already in flight, allowing one retry, then starting or reusing
 * the gateway and waiting until it is ready. Three maps keyed by browser profile carry the state:
 * attempts in flight, start results that stay for reuse, and the gateways themselves so that
 * closing can reach them. Other calls may change the maps or close the object during any co_await,
 * so the code checks again afterwards.
 */
#include "preview/remote/platform_preview_client_connections.h"

#include "base/async/timeout.h"
#include "preview/gateway/io_local_preview_gateway.h"
#include "preview/gateway/preview_gateway_errors.h"

#include <exception>
#include <vector>

namespace trevix {

namespace {
constexpr const char* kClientConnectionsClosed = "Preview is closed.";
}

std::shared_ptr<PlatformPreviewClientConnections> PlatformPreviewClientConnections::create(
    Services services) {
  return std::shared_ptr<PlatformPreviewClientConnections>(
      new PlatformPreviewClientConnections(std::move(services)));
}

PlatformPreviewClientConnections::PlatformPreviewClientConnections(Services services)
    : m_services(std::move(services)) {}

PlatformPreviewClientConnections::~PlatformPreviewClientConnections() = default;

QCoro::Task<std::string> PlatformPreviewClientConnections::open(RemoteAccess remoteAccess,
                                                                std::string browserProfileKey) {
  // The coroutine holds its own reference, because the caller may drop the last other one while
  // this is suspended.
  const auto self = shared_from_this();
  if (m_closed) throw PreviewStateError(kClientConnectionsClosed);
  // A caller that joins shares the running attempt's address or failure; its own remoteAccess goes
  // unused.
  if (const auto running = m_opening.find(browserProfileKey); running != m_opening.end()) {
    const Future<std::string> shared = running->second;
    co_return co_await shared;
  }
  // Registered before this coroutine first suspends, so a second open of the key finds the attempt
  // instead of starting a rival one.
  const Future<std::string> opening =
      toFuture<std::string>(openWithRecovery(std::move(remoteAccess), browserProfileKey));
  m_opening[browserProfileKey] = opening;
  std::exception_ptr failure;
  std::string uri;
  try {
    uri = co_await opening;
  } catch (...) {
    failure = std::current_exception();
  }
  // The entry goes on success and failure alike, so the next open makes a new attempt. The
  // comparison spares an entry that another call has stored meanwhile.
  if (const auto entry = m_opening.find(browserProfileKey);
      entry != m_opening.end() && entry->second == opening) {
    m_opening.erase(entry);
  }
  if (failure) std::rethrow_exception(failure);
  co_return uri;
}

QCoro::Task<std::string> PlatformPreviewClientConnections::openWithRecovery(
    RemoteAccess remoteAccess, std::string key) {
  const auto self = shared_from_this();
  if (m_closed) throw PreviewStateError(kClientConnectionsClosed);
  // Must be read before the first attempt, since openCurrent adds an entry itself. A key without
  // an earlier start therefore gets no retry.
  const bool hadGateway = m_starting.contains(key);
  std::exception_ptr failure;
  try {
    // Passed as a copy because the retry below may still need it.
    co_return co_await openCurrent(remoteAccess, key);
  } catch (...) {
    failure = std::current_exception();
  }
  // The failed attempt dropped the stale gateway, so this one starts afresh.
  if (!m_closed && hadGateway) co_return co_await openCurrent(std::move(remoteAccess), key);
  std::rethrow_exception(failure);
}

QCoro::Task<std::string> PlatformPreviewClientConnections::openCurrent(RemoteAccess remoteAccess,
                                                                       std::string key) {
  const auto self = shared_from_this();
  GatewayFuture starting;
  // A successful start stays in the map, so later opens await a finished future and only the
  // readiness check runs anew.
  if (const auto found = m_starting.find(key); found != m_starting.end()) {
    starting = found->second;
  } else {
    starting = toFuture<std::shared_ptr<IoLocalPreviewGateway>>(startGateway(remoteAccess, key));
    m_starting[key] = starting;
  }
  std::exception_ptr failure;
  try {
    const std::shared_ptr<IoLocalPreviewGateway> gateway = co_await starting;
    co_await gateway->ensureReady();
    const std::optional<std::string> uri = gateway->localUri();
    // close() may have run during either wait above, so the flag is tested only now.
    if (m_closed || !uri) throw PreviewStateError(kClientConnectionsClosed);
    co_return *uri;
  } catch (...) {
    failure = std::current_exception();
  }
  // Of several waiters on one failed start, only the first finds its own future here; the others
  // must not remove a successor.
  if (const auto found = m_starting.find(key);
      found != m_starting.end() && found->second == starting) {
    m_starting.erase(found);
    std::shared_ptr<IoLocalPreviewGateway> stale;
    if (const auto gateway = m_gateways.find(key); gateway != m_gateways.end()) {
      stale = gateway->second;
      m_gateways.erase(gateway);
    }
    // C++ forbids co_await inside a catch block, hence the saved exception. Both map entries are
    // gone before this wait, so an open arriving meanwhile does not pick up the stale gateway.
    if (stale) co_await stale->close();
  }
  std::rethrow_exception(failure);
}

QCoro::Task<std::shared_ptr<IoLocalPreviewGateway>> PlatformPreviewClientConnections::startGateway(
    RemoteAccess remoteAccess, std::string key) {
  const auto self = shared_from_this();
  const LocalPreviewGatewayServices services{.clock = m_services.clock,
                                             .browserOrigins = m_services.browserOrigins,
                                             .liveSettings = m_services.liveSettings,
                                             .log = m_services.log};
  // Client gateways never open sessions of their own: the remote relay's cookie is the access.
  const auto gateway = IoLocalPreviewGateway::create(
      services, "http://127.0.0.1", [](std::string) -> QCoro::Task<bool> { co_return false; },
      {.localAccessOnly = true, .browserProfileKey = key, .remoteAccess = std::move(remoteAccess)});
  // Stored before start() so that close() also reaches a gateway that is still starting.
  m_gateways[key] = gateway;
  std::exception_ptr failure;
  try {
    co_await gateway->start();
    if (m_closed) throw PreviewStateError(kClientConnectionsClosed);
    co_return gateway;
  } catch (...) {
    failure = std::current_exception();
  }
  if (const auto found = m_gateways.find(key); found != m_gateways.end() && found->second == gateway) {
    m_gateways.erase(found);
  }
  co_await gateway->close();
  std::rethrow_exception(failure);
}

QCoro::Task<void> PlatformPreviewClientConnections::close() {
  const auto self = shared_from_this();
  // Set before the first wait, so opens that resume later see it and fail.
  m_closed = true;
  std::vector<std::shared_ptr<IoLocalPreviewGateway>> gateways;
  // The pointers are copied out because resumed opens may alter the map while the closes are
  // awaited.
  for (auto& [key, gateway] : m_gateways) gateways.push_back(gateway);
  m_gateways.clear();
  m_starting.clear();
  // QCoro tasks begin when called, so the closes overlap instead of running one after another.
  std::vector<QCoro::Task<void>> closes;
  for (const auto& gateway : gateways) closes.push_back(gateway->close());
  co_await whenAll(std::move(closes));
}

}  // namespace trevix
