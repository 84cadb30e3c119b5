/*
 * Turns a server address into a Backend whose three transports share one socket client, and reads
 * such an address from the environment. Both entry points put unencrypted addresses through the
 * same check before anything is connected. connectEmbeddedBackend assembles the Backend from the
 * transports and the hook that closes the socket client.
 */
#include "backend/embedded/network/remote_backend.h"

#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/embedded/network/socket_transports.h"

#include <QtCore/QUrl>
#include <QtCore/QtGlobal>
#include <QtNetwork/QHostAddress>

#include <utility>

namespace trevix {

namespace {

// A session token crosses the network with every request: in the clear only on this machine.
void checkRemoteBackendUrl(const QUrl& url) {
  if (url.scheme() != QStringLiteral("ws")) return;
  const QString host = url.host();
  if (host == QStringLiteral("localhost") || QHostAddress(host).isLoopback()) return;
  throw backendError(backend_code::kInvalidArgument,
                     "A backend server on another machine is reached over wss:// only, not \"" +
                         url.toString().toStdString() + "\".");
}

}  // namespace

std::shared_ptr<Backend> connectRemoteBackend(std::string url, Clock& clock,
                                              EmbeddedClientOptions options,
                                              BackendSocketClientOptions socket) {
  // Checked before url is moved from, so a refused address creates no socket client.
  checkRemoteBackendUrl(QUrl(QString::fromStdString(url)));
  auto client = BackendSocketClient::create(std::move(url), clock, std::move(socket));
  EmbeddedTransports transports;
  transports.services = std::make_shared<SocketServiceTransport>(client);
  transports.documents = std::make_shared<SocketDocumentTransport>(client);
  transports.realtime = std::make_shared<SocketRealtimeTransport>(client);
  // The clock outlives the backend, not the work still in flight when it goes (which holds the
  // socket client through a transport): the client ends with the backend's internals.
  transports.keepAlive = std::shared_ptr<void>(nullptr, [client](void*) { client->close(); });
  return connectEmbeddedBackend(std::move(transports), clock, std::move(options));
}

std::optional<BackendServerAddress> backendServerFromEnvironment() {
  const QString url = qEnvironmentVariable(kBackendUrlVariable).trimmed();
  if (url.isEmpty()) return std::nullopt;
  const QUrl parsed(url, QUrl::StrictMode);
  // The host test also catches an address written without its scheme: "localhost:8080" parses with
  // localhost as the scheme and no host.
  if (!parsed.isValid() || parsed.host().isEmpty() ||
      (parsed.scheme() != QStringLiteral("ws") && parsed.scheme() != QStringLiteral("wss"))) {
    throw backendError(backend_code::kInvalidArgument,
                       std::string(kBackendUrlVariable) + " must be a ws:// or wss:// address, not \"" +
                           url.toStdString() + "\".");
  }
  checkRemoteBackendUrl(parsed);
  BackendServerAddress address{url.toStdString(), std::nullopt};
  const QString certificates = qEnvironmentVariable(kBackendCertificatesVariable);
  if (!certificates.isEmpty()) address.trustedCertificates = certificates.toStdString();
  return address;
}

}  // namespace trevix
