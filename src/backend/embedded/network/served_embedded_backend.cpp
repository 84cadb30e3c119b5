/*
 * Opens a backend server in this process, serves its stored objects on a loopback port and joins
 * one client to it. openEmbeddedBackend turns the data folder into file paths,
 * connectServedEmbeddedBackend builds the transports and starts the download server, and
 * serveEmbeddedDownloads chooses the port. The client is connected last, because its options must
 * name the port that was really bound.
 */
#include "backend/embedded/network/served_embedded_backend.h"

#include "backend/api/backend_error.h"
#include "backend/embedded/network/backend_socket_server.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "base/crypto.h"

#include <QtCore/QDebug>

#include <charconv>
#include <utility>

namespace trevix {

namespace {

// The whole text must be a number from 1 to 65535: "49152" is taken, while "49152" with a trailing
// newline, "0", "70000" and an empty file count as no kept port.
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

std::shared_ptr<BackendSocketServer> serveEmbeddedDownloads(
    std::shared_ptr<EmbeddedBackendServer> server,
    const std::optional<std::filesystem::path>& portFile, Clock& clock) {
  BackendSocketServerOptions options;
  options.downloadsOnly = true;
  const std::optional<std::uint16_t> kept = portFile ? keptPort(*portFile) : std::nullopt;
  if (kept) {
    options.port = *kept;
    try {
      // The server is copied, not moved, since the second attempt below still needs it when this
      // port is taken.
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
  // On a first start kept is empty, which compares unequal to any port, so the bound port is
  // written. After a fallback from 50000 to 50123 the file changes to 50123; a kept port that was
  // bound again returned earlier.
  if (portFile && downloads->port() != kept) {
    writeOwnerOnlyFile(*portFile, std::to_string(downloads->port()));
  }
  return downloads;
}

std::string documentCacheFileName(const BackendIdentity& identity) {
  // Lengths first, so that no two identities spell the same text.
  std::string key;
  // The parts "ab", "" and "c" give "2:ab;0:;1:c;", while "a", "b" and "c" give "1:a;1:b;1:c;". A
  // change to this order or format renames the file, and existing caches are no longer found.
  for (const std::string* part : {&identity.projectId, &identity.appName, &identity.databaseId}) {
    key += std::to_string(part->size()) + ":" + *part + ";";
  }
  return "document-cache-" + sha256Hex(key).substr(0, 16) + ".sqlite";
}

std::shared_ptr<Backend> connectServedEmbeddedBackend(
    std::shared_ptr<EmbeddedBackendServer> server, Clock& clock, EmbeddedClientOptions options,
    const std::optional<std::filesystem::path>& portFile) {
  // Taken before server is moved into the download server below.
  EmbeddedTransports transports = inProcessTransports(server);
  // The download server keeps the backend server alive; it goes first.
  std::shared_ptr<BackendSocketServer> downloads =
      serveEmbeddedDownloads(std::move(server), portFile, clock);
  options.downloadOrigins = {"http://127.0.0.1:" + std::to_string(downloads->port())};
  transports.keepAlive = std::move(downloads);
  return connectEmbeddedBackend(std::move(transports), clock, std::move(options));
}

std::shared_ptr<Backend> openEmbeddedBackend(const EmbeddedBackendConfiguration& config,
                                             Clock& clock, BackendIdentity identity) {
  return openEmbeddedBackend(EmbeddedBackendServer::open(config, clock), config, clock,
                             std::move(identity));
}

std::shared_ptr<Backend> openEmbeddedBackend(std::shared_ptr<EmbeddedBackendServer> server,
                                             const EmbeddedBackendConfiguration& config,
                                             Clock& clock, BackendIdentity identity) {
  EmbeddedClientOptions options;
  std::optional<std::filesystem::path> portFile;
  if (config.dataFolder) {
    options.sessionFile = *config.dataFolder / kKeptSessionFileName;
    // The name is computed from identity, so this must stay ahead of the move into the options
    // below.
    options.documentCache =
        DocumentCacheOptions{*config.dataFolder / documentCacheFileName(identity)};
    portFile = *config.dataFolder / kDownloadPortFileName;
  }
  options.identity = std::move(identity);
  return connectServedEmbeddedBackend(std::move(server), clock, std::move(options), portFile);
}

}  // namespace trevix
