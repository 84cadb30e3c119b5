#include "backend/embedded/in_process/embedded_backend.h"

#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/embedded/client/embedded_authentication.h"
#include "backend/embedded/client/embedded_callable_functions.h"
#include "backend/embedded/client/embedded_document_store.h"
#include "backend/embedded/client/embedded_realtime_database.h"
#include "backend/embedded/client/inactive_app_check.h"
#include "backend/embedded/in_process/in_process_document_transport.h"
#include "backend/embedded/in_process/in_process_realtime_transport.h"
#include "backend/embedded/in_process/in_process_service_transport.h"
#include "backend/embedded/network/backend_socket_server.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "base/crypto.h"

#include <QtCore/QDebug>

#include <charconv>
#include <utility>

namespace trevix {

namespace {

// What the Backend keeps alive besides its services.
struct Internals {
  std::shared_ptr<void> server;
  StreamSubscription signedInUser;
};

EmbeddedTransports inProcessTransports(const std::shared_ptr<EmbeddedBackendServer>& server) {
  EmbeddedTransports transports;
  transports.services = std::make_shared<InProcessServiceTransport>(
      server->auth(), server->storage(), server->functions());
  transports.documents =
      std::make_shared<InProcessDocumentTransport>(server->documents(), server->auth());
  transports.realtime =
      std::make_shared<InProcessRealtimeTransport>(server->realtime(), server->auth());
  transports.keepAlive = server;
  return transports;
}

std::optional<std::uint16_t> keptPort(const std::filesystem::path& file) {
  const std::optional<std::string> text = readOwnerOnlyFile(file);
  if (!text) return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (error != std::errc() || end != text->data() + text->size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::shared_ptr<Backend> connectEmbeddedBackend(std::shared_ptr<EmbeddedBackendServer> server,
                                                Clock& clock, EmbeddedClientOptions options) {
  return connectEmbeddedBackend(inProcessTransports(server), clock, std::move(options));
}

std::shared_ptr<BackendSocketServer> serveEmbeddedDownloads(
    std::shared_ptr<EmbeddedBackendServer> server,
    const std::optional<std::filesystem::path>& portFile, Clock& clock) {
  BackendSocketServerOptions options;
  options.downloadsOnly = true;
  const std::optional<std::uint16_t> kept = portFile ? keptPort(*portFile) : std::nullopt;
  if (kept) {
    options.port = *kept;
    try {
      return BackendSocketServer::listen(server, options, clock);
    } catch (const BackendError& error) {
      if (error.code() != backend_code::kUnavailable) throw;
      qWarning().noquote() << QString::fromStdString(
          "Trevix Rivu serves downloads on a new port: port " + std::to_string(*kept) +
          " is taken, so attachments stored with addresses on it will not load.");
    }
    options.port = 0;
  }
  std::shared_ptr<BackendSocketServer> downloads =
      BackendSocketServer::listen(std::move(server), options, clock);
  if (portFile && downloads->port() != kept) {
    writeOwnerOnlyFile(*portFile, std::to_string(downloads->port()));
  }
  return downloads;
}

std::shared_ptr<Backend> connectEmbeddedBackend(EmbeddedTransports transports, Clock& clock,
                                                EmbeddedClientOptions options) {
  auto services = std::move(transports.services);
  auto authentication =
      EmbeddedAuthentication::create(services, std::move(options.sessionFile), clock);
  auto documents = EmbeddedDocumentStore::create(std::move(transports.documents),
                                                 std::move(options.documentCache));
  auto realtime = EmbeddedRealtimeDatabase::create(std::move(transports.realtime));

  std::weak_ptr<EmbeddedAuthentication> weakAuth = authentication;
  SessionTokenProvider session = [weakAuth]() -> std::optional<std::string> {
    const auto auth = weakAuth.lock();
    return auth ? auth->sessionToken() : std::nullopt;
  };

  auto internals = std::make_shared<Internals>();
  internals->server = std::move(transports.keepAlive);
  // The document store and the realtime tree send the sign-in's session, and bind what they
  // hold to the user it names, from the first state on.
  std::weak_ptr<EmbeddedDocumentStore> weakDocuments = documents;
  std::weak_ptr<EmbeddedRealtimeDatabase> weakRealtime = realtime;
  // A renewed token replaces the old one at once; the user it names stays.
  authentication->onSessionChanged(
      [weakDocuments, weakRealtime](const std::optional<std::string>& token) {
        if (const auto store = weakDocuments.lock()) store->setSessionToken(token);
        if (const auto tree = weakRealtime.lock()) tree->setSessionToken(token);
      });
  internals->signedInUser = authentication->authStateChanges().listen(
      [weakAuth, weakDocuments, weakRealtime](const std::optional<AuthUser>& user) {
        const std::optional<std::string> uid =
            user ? std::optional<std::string>(user->uid) : std::nullopt;
        const auto auth = weakAuth.lock();
        const std::optional<std::string> token = user && auth ? auth->sessionToken() : std::nullopt;
        if (const auto store = weakDocuments.lock()) {
          store->setSessionToken(token);
          store->setSignedInUser(uid);
        }
        if (const auto tree = weakRealtime.lock()) {
          tree->setSessionToken(token);
          tree->setSignedInUser(uid);
        }
      });

  Backend::Services bundle;
  bundle.authentication = authentication;
  bundle.appCheck = std::make_shared<InactiveAppCheck>();
  bundle.documents = documents;
  bundle.realtime = realtime;
  bundle.storage =
      std::make_shared<EmbeddedObjectStorage>(services, session, options.uploadChunkSize);
  bundle.functions = std::make_shared<EmbeddedCallableFunctions>(services, session, clock);
  bundle.internals = internals;
  bundle.identity = std::move(options.identity);
  return std::make_shared<Backend>(std::move(bundle));
}

std::string documentCacheFileName(const BackendIdentity& identity) {
  // Lengths first, so that no two identities spell the same text.
  std::string key;
  for (const std::string* part : {&identity.projectId, &identity.appName, &identity.databaseId}) {
    key += std::to_string(part->size()) + ":" + *part + ";";
  }
  return "document-cache-" + sha256Hex(key).substr(0, 16) + ".sqlite";
}

std::shared_ptr<Backend> openEmbeddedBackend(const EmbeddedBackendConfiguration& config,
                                             Clock& clock, BackendIdentity identity) {
  auto server = EmbeddedBackendServer::open(config, clock);
  EmbeddedClientOptions options;
  std::optional<std::filesystem::path> portFile;
  if (config.dataFolder) {
    options.sessionFile = *config.dataFolder / kKeptSessionFileName;
    options.documentCache =
        DocumentCacheOptions{*config.dataFolder / documentCacheFileName(identity)};
    portFile = *config.dataFolder / kDownloadPortFileName;
  }
  EmbeddedTransports transports = inProcessTransports(server);
  // The download server keeps the backend server alive; it goes first.
  transports.keepAlive = serveEmbeddedDownloads(std::move(server), portFile, clock);
  options.identity = std::move(identity);
  return connectEmbeddedBackend(std::move(transports), clock, std::move(options));
}

}  // namespace trevix
