#pragma once

// Creating the application's Backend as a client of a `trevix-backend` server that a team shares,
// instead of a server in the same process.

#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/backend_socket_client.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Backend;
class Clock;

// A client of the server at `url` (ws:// on loopback, wss:// anywhere); it connects on first
// use. The clock must outlive the backend. Throws BackendError "invalid-argument" for ws:// to
// another machine.
std::shared_ptr<Backend> connectRemoteBackend(std::string url, Clock& clock,
                                              EmbeddedClientOptions options = {},
                                              BackendSocketClientOptions socket = {});

// The server the application uses instead of its embedded one: TREVIX_RIVU_BACKEND_URL
// (ws://host:port on loopback, wss://host:port elsewhere), with TREVIX_RIVU_BACKEND_CA naming
// PEM certificates to trust besides the system's. None when the address is unset or empty.
// Throws BackendError "invalid-argument" for an address that is not ws:// or wss://, or ws://
// off loopback.
struct BackendServerAddress {
  std::string url;
  std::optional<std::filesystem::path> trustedCertificates;
};
std::optional<BackendServerAddress> backendServerFromEnvironment();

inline constexpr const char* kBackendUrlVariable = "TREVIX_RIVU_BACKEND_URL";
inline constexpr const char* kBackendCertificatesVariable = "TREVIX_RIVU_BACKEND_CA";

}  // namespace trevix
