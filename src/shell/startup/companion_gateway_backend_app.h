#pragma once

// The backend app of another engine of this process (a resident preview's): a client of its own
// to the backend the main engine uses, signed in as the main engine's user is when it starts
// (that sign-in is never ended from here), keeping no sign-in file and no document cache (the
// main engine owns them).
//
// Lifetime: held by std::shared_ptr by the engine it serves; the main engine's app outlives its
// preview engines, and the backend it opens lives as long as the last gateway holding it. Runs on
// the application's loop.

#include "backend/embedded/in_process/embedded_backend.h"
#include "gateway/core/gateway_backend_app.h"

#include <functional>
#include <memory>

namespace trevix {

class CompanionGatewayBackendApp final : public GatewayBackendApp {
 public:
  // The main engine's backend, none before it started; and how a new client of it is made.
  using MainBackend = std::function<std::shared_ptr<Backend>()>;
  using Connect = std::function<std::shared_ptr<Backend>(EmbeddedClientOptions options)>;

  CompanionGatewayBackendApp(MainBackend main, Connect connect);

  // Fails "unavailable" until the main engine's backend has started.
  QCoro::Task<std::shared_ptr<Backend>> initializeApp(TrevixRivuFirebaseOptions options) override;
  // Nothing of this client is persisted.
  void enableRealtimePersistence() override {}
  void setDocumentPersistenceEnabled(bool) override {}

 private:
  MainBackend m_main;
  Connect m_connect;
  std::shared_ptr<Backend> m_backend;
};

}  // namespace trevix
