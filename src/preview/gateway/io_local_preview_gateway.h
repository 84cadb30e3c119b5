#pragma once

// The one implementation of LocalPreviewGateway (see local_preview_gateway.h for its uses and
// lifetime) over our own HTTP server, the shared HTTP client and WebSockets.

#include "base/value.h"
#include "gateway/preview/rivu_live_preview_gateway.h"
#include "gateway/preview/rivu_live_preview_origin.h"
#include "preview/gateway/local_preview_gateway.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class DebugLog;
class PreviewBrowserOrigin;

namespace internal {
struct PreviewGatewayState;
}

// Answers whether a capability a browser brought may open a session.
using PreviewCapabilityValidator = std::function<QCoro::Task<bool>(std::string capability)>;

struct LocalPreviewGatewayOptions {
  // Any loopback peer whose Host and Origin name the gateway may use it; no session cookies.
  bool localAccessOnly = false;
  // Pages get the client script unless this is false.
  std::optional<bool> injectClientScript{};
  // The browser verification served to pages of the gateway's own origin ({token,
  // expireTimeMillis}); without it the app-check route is forwarded.
  std::function<QCoro::Task<Value>()> verifyBrowser{};
  // A stable origin: the profile's saved port instead of a free one.
  std::optional<std::string> browserProfileKey{};
  // A remote Mac's live preview: the access to redeem at its relay.
  std::function<QCoro::Task<RivuLivePreviewAccess>()> remoteAccess{};
};

struct LocalPreviewGatewayServices {
  Clock* clock = nullptr;
  // Needed with a browser profile key.
  std::shared_ptr<PreviewBrowserOrigin> browserOrigins{};
  // The relay's domain (remote connections) and the functions host's (links pages remember).
  RivuLivePreviewSettings liveSettings{};
  DebugLog* log = nullptr;
};

class IoLocalPreviewGateway final : public LocalPreviewGateway {
 public:
  static constexpr const char* kRoutePrefix = "/.trevix/live-preview/";
  static constexpr const char* kSessionCookie = "trevix_preview_session";
  static constexpr Duration kSessionLifetime = std::chrono::seconds(28800);

  // `upstreamUri` must pass the loopback rule when the gateway starts.
  static std::shared_ptr<IoLocalPreviewGateway> create(
      LocalPreviewGatewayServices services, std::string upstreamUri,
      PreviewCapabilityValidator validateCapability, LocalPreviewGatewayOptions options = {});
  ~IoLocalPreviewGateway() override;

  QCoro::Task<std::string> start() override;
  std::optional<std::string> localUri() const override;
  void updateUpstream(const std::string& uri, LocalPreviewUpstreamUpdate update = {}) override;
  QCoro::Task<void> ensureReady() override;
  QCoro::Task<bool> isUpstreamAvailable() override;
  QCoro::Task<void> close() override;
  int activeRequestCount() const override;
  std::optional<Instant> lastRequestAt() const override;

  // Whether the listener at localUri() answers as this gateway (its listener identity).
  QCoro::Task<bool> isListenerResponsive();
  // Probes the listener of a local-access-only gateway; after two failed probes in a row it is
  // dropped and bound again.
  QCoro::Task<void> ensureListening();
  // Lets the remote connection connect (a refresh redeems a new access) and takes its relay as
  // the upstream in use; nothing without one.
  QCoro::Task<void> connectRemote(bool refresh = false);

 private:
  explicit IoLocalPreviewGateway(std::shared_ptr<internal::PreviewGatewayState> state);

  std::shared_ptr<internal::PreviewGatewayState> m;
};

}  // namespace trevix
