#pragma once

// The client end of one live preview relay: it redeems an access capability at the relay for the
// relay's session cookie, renews it when asked or when it expired, backs off 2 s after a failed
// reconnection, and tells whether the remote Mac has its preview ready. The relay's bootstrap
// address must lie on the quick-tunnel domain (a setting).
//
// Lifetime: held by std::shared_ptr by the loopback gateway that made it, which closes it when it
// closes. Its reconnection runs as a shared future that holds only a weak guard; a closed
// connection refuses every later call with "Preview is closed.". Callers keep it alive until
// their calls finish; the clock must outlive it.

#include "base/async/future.h"
#include "base/time.h"
#include "gateway/preview/rivu_live_preview_gateway.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace trevix {

class Clock;
class HttpClient;

class PreviewRemoteConnection : public std::enable_shared_from_this<PreviewRemoteConnection> {
 public:
  using AccessSource = std::function<QCoro::Task<RivuLivePreviewAccess>()>;

  static constexpr Duration kRetryBackOff = std::chrono::seconds(2);
  static constexpr Duration kExchangeLimit = std::chrono::seconds(20);
  static constexpr Duration kProbeLimit = std::chrono::seconds(3);

  static std::shared_ptr<PreviewRemoteConnection> create(Clock& clock, AccessSource remoteAccess,
                                                         std::string quickTunnelDomain);
  ~PreviewRemoteConnection();

  // Completes when a relay origin and an unexpired session cookie are held (a refresh redeems a
  // new access in any case).
  QCoro::Task<void> connect(bool refresh = false);
  // Completes when the remote preview answers ready, reconnecting once; else a state error.
  QCoro::Task<void> ensureReady();
  // A heartbeat of the relay answered 200 with {"ready": true}; never fails.
  QCoro::Task<bool> isReady();
  // "trevix_preview_session=<value>", or the empty text without a cookie.
  std::string cookieHeader() const;
  // "https://<relay host>/" once a redemption succeeded.
  std::optional<std::string> relayOrigin() const;
  void close();
  bool isClosed() const { return m_closed; }

 private:
  PreviewRemoteConnection(Clock& clock, AccessSource remoteAccess, std::string quickTunnelDomain);

  QCoro::Task<void> reconnectAfter(Duration wait);
  QCoro::Task<void> reconnectWithRecovery();
  QCoro::Task<void> redeem(RivuLivePreviewAccess access);
  void replaceClient();
  void closeClients();

  Clock& m_clock;
  AccessSource m_remoteAccess;
  std::string m_quickTunnelDomain;
  std::shared_ptr<HttpClient> m_client;
  std::set<std::shared_ptr<HttpClient>> m_probes;  // one client per probe in flight
  std::optional<std::string> m_origin;
  std::optional<std::string> m_cookie;  // name=value
  std::optional<Instant> m_cookieExpiry;
  std::optional<Instant> m_retryNotBefore;
  std::optional<Future<void>> m_reconnection;
  bool m_closed = false;
};

}  // namespace trevix
