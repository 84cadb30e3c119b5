/*
 * Opens a single backend on the first successful initializeApp() and returns that same one
 * afterwards: a socket client when the configuration names a server, otherwise a server in this
 * process with a client on top. The identity is settled first, because it also names the document
 * cache file. companion() builds a connector for a second engine to the same server, and the
 * persistence switches act on whatever backend is open by then.
 */
#include "shell/startup/embedded_gateway_backend_app.h"

#include "shell/startup/companion_gateway_backend_app.h"

#include "backend/api/document_store.h"
#include "backend/api/realtime_database.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/shared/owner_only_file.h"

#include <QtCore/QUrl>

#include <utility>

namespace trevix {

namespace {

// "trevix-backend:<scheme>://<host>:<port>", the address's parts as a URL parser reads them, so
// that one server spelled two ways is one backend.
std::string teamServerProjectId(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url));
  const QString scheme = parsed.scheme().toLower();
  const int port = parsed.port(scheme == QStringLiteral("wss") ? 443 : 80);
  return "trevix-backend:" + scheme.toStdString() + "://" + parsed.host().toLower().toStdString() +
         ":" + std::to_string(port);
}

}  // namespace

EmbeddedGatewayBackendApp::EmbeddedGatewayBackendApp(BackendAppConfiguration configuration,
                                                     Clock& clock)
    : m_configuration(std::move(configuration)), m_clock(clock) {}

BackendIdentity EmbeddedGatewayBackendApp::identityFor(const BackendAppConfiguration& configuration,
                                                       const TrevixRivuFirebaseOptions& options) {
  BackendIdentity identity;
  identity.projectId =
      configuration.server ? teamServerProjectId(configuration.server->url) : options.projectId;
  return identity;
}

QCoro::Task<std::shared_ptr<Backend>> EmbeddedGatewayBackendApp::initializeApp(
    TrevixRivuFirebaseOptions options) {
  // m_backend is assigned last in either branch, so a throw on the way leaves it null and the next
  // call opens again.
  if (!m_backend) {
    BackendIdentity identity = identityFor(m_configuration, options);
    if (const auto& server = m_configuration.server) {
      EmbeddedClientOptions client;
      if (const auto& folder = m_configuration.remoteDataFolder) {
        ensurePrivateFolder(*folder);
        client.sessionFile = *folder / kKeptSessionFileName;
        client.documentCache = DocumentCacheOptions{*folder / documentCacheFileName(identity)};
      }
      // Moved only here, since the cache file name above is still derived from it.
      client.identity = std::move(identity);
      BackendSocketClientOptions socket;
      socket.trustedCertificates = server->trustedCertificates;
      m_backend = connectRemoteBackend(server->url, m_clock, std::move(client), std::move(socket));
    } else {
      m_server = EmbeddedBackendServer::open(m_configuration.embedded, m_clock);
      m_backend =
          openEmbeddedBackend(m_server, m_configuration.embedded, m_clock, std::move(identity));
    }
  }
  std::shared_ptr<Backend> backend = m_backend;
  co_return backend;
}

std::shared_ptr<GatewayBackendApp> EmbeddedGatewayBackendApp::companion() const {
  // A local name for the clock lets the connectors below capture the clock itself and not this
  // app.
  Clock& clock = m_clock;
  CompanionGatewayBackendApp::Connect connect;
  if (const auto& server = m_configuration.server) {
    // Address and certificates are copied, so this connector reads nothing from the configuration
    // later.
    connect = [url = server->url, certificates = server->trustedCertificates,
               &clock](EmbeddedClientOptions options) {
      BackendSocketClientOptions socket;
      socket.trustedCertificates = certificates;
      return connectRemoteBackend(url, clock, std::move(options), std::move(socket));
    };
  } else {
    connect = [embedded = m_server, &clock](EmbeddedClientOptions options) {
      return connectEmbeddedBackend(embedded, clock, std::move(options));
    };
  }
  // Borrowed: the main engine's app outlives its preview engines.
  return std::make_shared<CompanionGatewayBackendApp>([this] { return m_backend; },
                                                      std::move(connect));
}

void EmbeddedGatewayBackendApp::enableRealtimePersistence() {
  // Before the backend is open the call is dropped and not remembered, so it has to come after
  // initializeApp().
  if (m_backend) m_backend->realtime().setPersistenceEnabled(true);
}

void EmbeddedGatewayBackendApp::setDocumentPersistenceEnabled(bool enabled) {
  if (m_backend) m_backend->documents().setPersistenceEnabled(enabled);
}

}  // namespace trevix
