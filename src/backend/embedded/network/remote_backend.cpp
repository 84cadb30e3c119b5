#include "backend/embedded/network/remote_backend.h"

#include "backend/api/backend.h"
#include "backend/embedded/network/socket_transports.h"

#include <utility>

namespace trevix {

std::shared_ptr<Backend> connectRemoteBackend(std::string url, Clock& clock,
                                              EmbeddedClientOptions options,
                                              BackendSocketClientOptions socket) {
  auto client = BackendSocketClient::create(std::move(url), clock, std::move(socket));
  EmbeddedTransports transports;
  transports.services = std::make_shared<SocketServiceTransport>(client);
  transports.documents = std::make_shared<SocketDocumentTransport>(client);
  transports.realtime = std::make_shared<SocketRealtimeTransport>(client);
  return connectEmbeddedBackend(std::move(transports), clock, std::move(options));
}

}  // namespace trevix
