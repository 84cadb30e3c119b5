#pragma once

// The embedded backend as the application opens it on its own: the server of the configuration,
// its objects served over HTTP on loopback, and one client of it joined in process.
//
// Lifetime: the returned Backend keeps the download server alive, and the download server keeps
// the backend server alive.

#include "backend/embedded/in_process/embedded_backend.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class BackendSocketServer;
class Clock;

// Serves the server's objects over HTTP on loopback, as the hosted backend serves them: its
// download addresses become "http://127.0.0.1:<port>/o/<token>". With a port file the port is
// kept there and taken again on the next start, so addresses stored in documents keep working
// (a taken port yields a new one, with a warning). Throws BackendError "unavailable" when no port
// can be bound.
std::shared_ptr<BackendSocketServer> serveEmbeddedDownloads(
    std::shared_ptr<EmbeddedBackendServer> server,
    const std::optional<std::filesystem::path>& portFile, Clock& clock);

// One client of `server` in this process, with the server's objects served as above; the
// client's download origins name the served address.
std::shared_ptr<Backend> connectServedEmbeddedBackend(
    std::shared_ptr<EmbeddedBackendServer> server, Clock& clock, EmbeddedClientOptions options,
    const std::optional<std::filesystem::path>& portFile = std::nullopt);

// The server of the configuration, serving its downloads, and one client of it carrying
// `identity`; with a data folder the sign-in, the document cache (named by the identity) and the
// download port are kept in that folder.
std::shared_ptr<Backend> openEmbeddedBackend(const EmbeddedBackendConfiguration& config,
                                             Clock& clock, BackendIdentity identity = {});
// The same over a server already opened from `config`, which further clients may share.
std::shared_ptr<Backend> openEmbeddedBackend(std::shared_ptr<EmbeddedBackendServer> server,
                                             const EmbeddedBackendConfiguration& config,
                                             Clock& clock, BackendIdentity identity = {});

// "document-cache-<16 hex digits>.sqlite", a digest of the whole identity: caches of two backends
// never share a file, even in one folder.
std::string documentCacheFileName(const BackendIdentity& identity);

inline constexpr const char* kKeptSessionFileName = "signed-in-session";
inline constexpr const char* kDownloadPortFileName = "download-port";

}  // namespace trevix
