#pragma once

// What one loopback preview gateway holds, shared by its routes and its proxy. Everything runs on
// the gateway's loop; request handlers hold a weak reference and take it again after each wait.

#include "base/async/future.h"
#include "preview/gateway/io_local_preview_gateway.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace trevix {

class HttpClient;
class HttpServer;
class HttpServerExchange;
class PreviewRemoteConnection;

namespace internal {

// Both ends of one relayed WebSocket; closing it closes both.
class PreviewSocketPair {
 public:
  virtual ~PreviewSocketPair() = default;
  virtual void close() = 0;
};

struct PreviewGatewayState : std::enable_shared_from_this<PreviewGatewayState> {
  PreviewGatewayState(LocalPreviewGatewayServices services, std::string upstreamUri,
                      PreviewCapabilityValidator validateCapability,
                      LocalPreviewGatewayOptions options);
  ~PreviewGatewayState();

  LocalPreviewGatewayServices services;
  Clock& clock;
  LocalPreviewGatewayOptions options;
  PreviewCapabilityValidator validateCapability;

  std::string upstreamUri;
  std::optional<std::string> currentUpstream;
  std::optional<std::string> sourceRevision;
  std::optional<bool> ready;
  std::optional<bool> forwardHeartbeat;
  std::optional<bool> preservePublicHost;
  std::shared_ptr<PreviewRemoteConnection> remoteConnection;
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<HttpClient> client;
  std::set<std::shared_ptr<HttpClient>> probes;  // each probe's own client, while it runs
  std::map<std::string, Instant> sessions;  // SHA-256 hex of a token -> expiry
  std::optional<std::string> listenerIdentity;
  std::set<std::shared_ptr<PreviewSocketPair>> openSockets;
  int activeRequestCount = 0;
  std::optional<Instant> lastRequestAt;
  std::optional<Future<std::string>> starting;
  bool closed = false;

  std::string upstreamInUse() const { return currentUpstream.value_or(upstreamUri); }
  bool injectsClientScript() const { return options.injectClientScript.value_or(true); }
  bool preservesPublicHost() const { return preservePublicHost.value_or(false); }
  std::optional<std::string> localUri() const;
  const std::string& identity();
};

// Forwards one request and writes the whole answer.
QCoro::Task<void> proxyPreviewHttp(std::weak_ptr<PreviewGatewayState> gateway,
                                   std::shared_ptr<HttpServerExchange> exchange);
// Relays one upgraded connection until either end closes.
QCoro::Task<void> proxyPreviewWebSocket(std::weak_ptr<PreviewGatewayState> gateway,
                                        std::shared_ptr<HttpServerExchange> exchange);
// The remote connection's connect, with its relay taken as the upstream in use.
QCoro::Task<void> connectPreviewRemote(std::weak_ptr<PreviewGatewayState> gateway, bool refresh);

}  // namespace internal
}  // namespace trevix
