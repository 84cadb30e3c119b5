#pragma once

// Creating the application's Backend as a client of a `trevix-backend` server that a team shares,
// instead of a server in the same process.

#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/backend_socket_client.h"

#include <memory>
#include <string>

namespace trevix {

class Backend;
class Clock;

// A client of the server at `url` (ws:// or wss://); it connects on first use. The clock must
// outlive the backend.
std::shared_ptr<Backend> connectRemoteBackend(std::string url, Clock& clock,
                                              EmbeddedClientOptions options = {},
                                              BackendSocketClientOptions socket = {});

}  // namespace trevix
