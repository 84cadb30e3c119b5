#pragma once

// The engine's backend app over the embedded implementation: a server in this process with its
// data in the user's folder, or a client of a `trevix-backend` server that a team shares. Each
// backend carries its own identity, so the auth-backend marker and the document cache of one
// never serve another.
//
// Lifetime: owned by the engine's context; the backend it opens is shared with the gateways and
// lives as long as the last of them. Opening is retried on the next initializeApp() after a
// failure; once open, the same backend is returned. Runs on the engine's event loop; the clock
// must outlive it.

#include "backend/api/backend.h"
#include "backend/embedded/network/remote_backend.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "gateway/core/gateway_backend_app.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace trevix {

class Clock;

struct BackendAppConfiguration {
  // The embedded server's configuration (its data folder, code host); ignored with a server.
  EmbeddedBackendConfiguration embedded;
  // A team's server instead of the embedded one.
  std::optional<BackendServerAddress> server;
  // With a server: where this device keeps its sign-in and document cache; none keeps them in
  // memory.
  std::optional<std::filesystem::path> remoteDataFolder;
};

class EmbeddedGatewayBackendApp final : public GatewayBackendApp {
 public:
  EmbeddedGatewayBackendApp(BackendAppConfiguration configuration, Clock& clock);

  // The embedded backend is the options' project; a team's server is named by its address.
  static BackendIdentity identityFor(const BackendAppConfiguration& configuration,
                                     const TrevixRivuFirebaseOptions& options);

  QCoro::Task<std::shared_ptr<Backend>> initializeApp(TrevixRivuFirebaseOptions options) override;
  void enableRealtimePersistence() override;
  void setDocumentPersistenceEnabled(bool enabled) override;

  const std::shared_ptr<Backend>& backend() const { return m_backend; }

  // The backend app of another engine of this process (a resident preview's): a
  // CompanionGatewayBackendApp of this app's backend. Its start fails until this app's has.
  std::shared_ptr<GatewayBackendApp> companion() const;

 private:
  BackendAppConfiguration m_configuration;
  Clock& m_clock;
  std::shared_ptr<Backend> m_backend;
  // The embedded server this app opened; none with a team's server.
  std::shared_ptr<EmbeddedBackendServer> m_server;
};

}  // namespace trevix
