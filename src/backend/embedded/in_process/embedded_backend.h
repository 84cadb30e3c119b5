#pragma once

// Creating the application's Backend on the embedded implementation: a client per engine,
// connected through the in-process transports to one EmbeddedBackendServer. The client's
// document store acts for the user the client's sign-in names.
//
// Lifetime: the Backend keeps its server alive; several clients may share one server, which
// lives until the last of them (and the caller's own reference) is gone.

#include "backend/api/backend.h"
#include "backend/embedded/client/embedded_document_store.h"
#include "backend/embedded/client/embedded_object_storage.h"
#include "backend/embedded/server/embedded_backend_server.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class BackendSocketServer;
class Clock;
class DocumentTransport;
class RealtimeTransport;
class ServiceTransport;

struct EmbeddedClientOptions {
  // Keeps the sign-in across restarts (an owner-only file); none keeps it in memory only.
  std::optional<std::filesystem::path> sessionFile;
  // Where the document store keeps its cache and pending writes (persistence starts on); none
  // keeps them in memory only.
  std::optional<DocumentCacheOptions> documentCache;
  std::size_t uploadChunkSize = EmbeddedObjectStorage::kDefaultChunkSize;
  BackendIdentity identity;
};

// A new client of `server`. The clock must outlive the backend.
std::shared_ptr<Backend> connectEmbeddedBackend(std::shared_ptr<EmbeddedBackendServer> server,
                                                Clock& clock, EmbeddedClientOptions options = {});

// What joins a client to its server, whichever way it is reached.
struct EmbeddedTransports {
  std::shared_ptr<ServiceTransport> services;
  std::shared_ptr<DocumentTransport> documents;
  std::shared_ptr<RealtimeTransport> realtime;
  // Kept alive with the backend (the in-process server).
  std::shared_ptr<void> keepAlive;
};

// A client over the given transports.
std::shared_ptr<Backend> connectEmbeddedBackend(EmbeddedTransports transports, Clock& clock,
                                                EmbeddedClientOptions options = {});

// Serves the server's objects over HTTP on loopback, as the hosted backend serves them: its
// download addresses become "http://127.0.0.1:<port>/o/<token>". With a port file the port is
// kept there and taken again on the next start, so addresses stored in documents keep working
// (a taken port yields a new one, with a warning). Throws BackendError "unavailable" when no port
// can be bound.
std::shared_ptr<BackendSocketServer> serveEmbeddedDownloads(
    std::shared_ptr<EmbeddedBackendServer> server,
    const std::optional<std::filesystem::path>& portFile, Clock& clock);

// The server of the configuration, serving its downloads, and one client of it carrying
// `identity`; with a data folder the sign-in, the document cache (named by the identity) and the
// download port are kept in that folder.
std::shared_ptr<Backend> openEmbeddedBackend(const EmbeddedBackendConfiguration& config,
                                             Clock& clock, BackendIdentity identity = {});

// "document-cache-<16 hex digits>.sqlite", a digest of the whole identity: caches of two backends
// never share a file, even in one folder.
std::string documentCacheFileName(const BackendIdentity& identity);

inline constexpr const char* kKeptSessionFileName = "signed-in-session";
inline constexpr const char* kDownloadPortFileName = "download-port";

}  // namespace trevix
