#pragma once

// Serves one EmbeddedBackendServer to clients on other processes and machines: the document
// store, the realtime tree, sign-in, object storage and callables over WebSocket (one JSON
// request per text message, see backend_protocol.h), and object downloads over HTTP at
// unguessable token addresses, both on one port. With a certificate and key it speaks TLS
// (wss:// and https://); without them it listens on loopback only.
//
// Every request and every watch is authenticated by the session token it carries; the server
// never takes a user id from a client. What a connection holds (watches, realtime connections
// with their armed writes, uploads) ends with it.
//
// Lifetime: owned by the program (or a test); it keeps the backend server alive. Destroying it
// closes the listening socket and every connection; a callable in flight then finishes without
// an answer.

#include "base/time.h"

#include <QtNetwork/QHostAddress>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class EmbeddedBackendServer;

// What one server lets its peers hold, so that no peer can take the server from the team. Each is
// far beyond what the application asks for; a team with unusual needs may raise them.
struct BackendSocketServerLimits {
  // Answers and updates queued for a peer that does not read: past this the connection ends
  // ("resource-exhausted"), rather than the server holding them.
  std::int64_t maximumUnsentBytes = std::int64_t(64) << 20;
  // The same over every connection of one signed-in account: a member's slow clients together
  // hold no more than this.
  std::int64_t maximumUnsentBytesPerAccount = std::int64_t(128) << 20;
  // A message from a connection that has shown no live session yet; a signed-in connection may
  // send up to BackendSocketServer::kMaximumMessageBytes.
  std::int64_t maximumUnauthenticatedMessageBytes = std::int64_t(256) << 10;
  // Open at once, past which a request is answered "resource-exhausted".
  std::size_t maximumConnections = 1024;  // WebSocket clients (and, apart, downloads)
  std::size_t maximumUploadsPerConnection = 64;
  std::size_t maximumWatchesPerConnection = 4096;  // document and realtime watches together
  std::size_t maximumRealtimeConnectionsPerConnection = 64;
  // A download whose peer reads nothing for this long is closed.
  std::int64_t downloadIdleSeconds = 60;
};

struct BackendSocketServerOptions {
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  std::uint16_t port = 0;  // 0: any free port
  // PEM files; both or neither.
  std::optional<std::filesystem::path> certificateFile;
  std::optional<std::filesystem::path> keyFile;
  // How other machines reach this server, for download addresses ("https://backend.example:8443");
  // none uses the listening address.
  std::optional<std::string> publicUrl;
  // Serves object downloads alone, with no WebSocket clients: how an in-process backend gives
  // its objects addresses that HTTP clients (the image cache) can read.
  bool downloadsOnly = false;
  // Every connection is pinged at this interval, and closed once silent for the bound.
  Duration pingInterval = std::chrono::seconds(10);
  Duration silenceBound = std::chrono::seconds(30);
  BackendSocketServerLimits limits;
};

class BackendSocketServer {
 public:
  // A request head (HTTP or the WebSocket handshake) must arrive within this time.
  static constexpr std::int64_t kHandshakeSeconds = 30;
  static constexpr std::int64_t kMaximumMessageBytes = std::int64_t(48) << 20;
  // After an accept fails (out of descriptors), accepting waits this long, or until one of the
  // server's own connections ends.
  static constexpr Duration kAcceptRetryDelay = std::chrono::seconds(1);

  // Throws BackendError "invalid-argument" for a non-loopback address without TLS or an unusable
  // certificate, "unavailable" when the address cannot be bound.
  static std::unique_ptr<BackendSocketServer> listen(std::shared_ptr<EmbeddedBackendServer> backend,
                                                     BackendSocketServerOptions options,
                                                     Clock& clock);
  ~BackendSocketServer();

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" (or wss:// with TLS): what clients connect to.
  std::string url() const;
  std::size_t connectionCount() const;
  // Downloads being sent.
  std::size_t downloadCount() const;
  // Bytes written to peers' sockets and not yet taken by the system, over every connection and
  // download.
  std::int64_t unsentBytes() const;

 private:
  struct State;
  explicit BackendSocketServer(std::shared_ptr<State> state);
  std::shared_ptr<State> m_state;
};

}  // namespace trevix
