#pragma once

// Creating the application's Backend on the embedded implementation: a client per engine,
// connected through the in-process transports to one EmbeddedBackendServer. The client's
// document store acts for the user the client's sign-in names.

#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/client/embedded_object_storage.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

namespace trevix {

class Backend;
class Clock;

struct EmbeddedClientOptions {
  // Keeps the sign-in across restarts (an owner-only file); none keeps it in memory only.
  std::optional<std::filesystem::path> sessionFile;
  std::size_t uploadChunkSize = EmbeddedObjectStorage::kDefaultChunkSize;
};

// A new client of `server`. The clock must outlive the backend.
std::shared_ptr<Backend> connectEmbeddedBackend(std::shared_ptr<EmbeddedBackendServer> server,
                                                Clock& clock, EmbeddedClientOptions options = {});

// The server of the configuration and one client of it; with a data folder the sign-in is kept
// in that folder.
std::shared_ptr<Backend> openEmbeddedBackend(const EmbeddedBackendConfiguration& config,
                                             Clock& clock);

inline constexpr const char* kKeptSessionFileName = "signed-in-session";

}  // namespace trevix
