#include "backend/embedded/network/remote_backend.h"

#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/embedded/network/socket_transports.h"

#include <QtCore/QUrl>
#include <QtCore/QtGlobal>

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

std::optional<BackendServerAddress> backendServerFromEnvironment() {
  const QString url = qEnvironmentVariable(kBackendUrlVariable).trimmed();
  if (url.isEmpty()) return std::nullopt;
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty() ||
      (parsed.scheme() != QStringLiteral("ws") && parsed.scheme() != QStringLiteral("wss"))) {
    throw backendError(backend_code::kInvalidArgument,
                       std::string(kBackendUrlVariable) + " must be a ws:// or wss:// address, not \"" +
                           url.toStdString() + "\".");
  }
  BackendServerAddress address{url.toStdString(), std::nullopt};
  const QString certificates = qEnvironmentVariable(kBackendCertificatesVariable);
  if (!certificates.isEmpty()) address.trustedCertificates = certificates.toStdString();
  return address;
}

}  // namespace trevix
