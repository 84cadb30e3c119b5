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
#include <vector>

namespace trevix {

class Clock;
class DocumentTransport;
class RealtimeTransport;
class ServiceTransport;

struct EmbeddedClientOptions {
  // Keeps the sign-in across restarts (an owner-only file); none keeps it in memory only.
  std::optional<std::filesystem::path> sessionFile;
  // Without a session file: another client's sign-in to go on with (kept in memory, never ended
  // by this client).
  std::optional<std::string> continuedSession{};
  // Where the document store keeps its cache and pending writes (persistence starts on); none
  // keeps them in memory only.
  std::optional<DocumentCacheOptions> documentCache;
  std::size_t uploadChunkSize = EmbeddedObjectStorage::kDefaultChunkSize;
  BackendIdentity identity;
  // Where the server's objects are served, when something serves them.
  std::vector<std::string> downloadOrigins{};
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

// The transports that join a client to `server` in this process; they keep the server alive.
EmbeddedTransports inProcessTransports(const std::shared_ptr<EmbeddedBackendServer>& server);

// A client over the given transports (the in-process ones above, or a socket server's).
std::shared_ptr<Backend> connectEmbeddedBackend(EmbeddedTransports transports, Clock& clock,
                                                EmbeddedClientOptions options = {});

}  // namespace trevix
