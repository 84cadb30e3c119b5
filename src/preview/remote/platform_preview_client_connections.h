#pragma once

// PreviewClientConnections over the loopback gateway: one gateway per browser profile key,
// started on demand and shared by concurrent opens of the key; a gateway that ran before and now
// fails is replaced by a fresh one once.
//
// Lifetime: held by std::shared_ptr (create); open() and close() keep it until they end. The
// gateways are its own and end in close(). Runs on the engine's event loop.

#include "base/async/future.h"
#include "gateway/preview/rivu_live_preview_origin.h"
#include "preview/remote/preview_client_connections.h"

#include <map>
#include <memory>

namespace trevix {

class Clock;
class DebugLog;
class IoLocalPreviewGateway;
class PreviewBrowserOrigin;

class PlatformPreviewClientConnections final
    : public PreviewClientConnections,
      public std::enable_shared_from_this<PlatformPreviewClientConnections> {
 public:
  struct Services {
    Clock* clock = nullptr;  // must outlive the connections
    std::shared_ptr<PreviewBrowserOrigin> browserOrigins;
    RivuLivePreviewSettings liveSettings{};
    DebugLog* log = nullptr;
  };

  static std::shared_ptr<PlatformPreviewClientConnections> create(Services services);
  ~PlatformPreviewClientConnections() override;

  QCoro::Task<std::string> open(RemoteAccess remoteAccess, std::string browserProfileKey) override;
  QCoro::Task<void> close() override;

  bool isClosed() const { return m_closed; }
  std::size_t gatewayCount() const { return m_gateways.size(); }

 private:
  using GatewayFuture = Future<std::shared_ptr<IoLocalPreviewGateway>>;

  explicit PlatformPreviewClientConnections(Services services);

  QCoro::Task<std::string> openWithRecovery(RemoteAccess remoteAccess, std::string key);
  QCoro::Task<std::string> openCurrent(RemoteAccess remoteAccess, std::string key);
  QCoro::Task<std::shared_ptr<IoLocalPreviewGateway>> startGateway(RemoteAccess remoteAccess,
                                                                   std::string key);

  Services m_services;
  std::map<std::string, GatewayFuture> m_starting;
  std::map<std::string, std::shared_ptr<IoLocalPreviewGateway>> m_gateways;
  std::map<std::string, Future<std::string>> m_opening;
  bool m_closed = false;
};

}  // namespace trevix
