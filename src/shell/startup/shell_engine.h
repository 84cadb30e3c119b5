#pragma once

// What one engine of the library holds before its view tree exists: the backend app, the user's
// preferences and client cache, the launch account memory, the error view and the debug log.
// Several engines share one process; each has its own ShellEngine.
//
// Lifetime: made by the engine's owner (the native host program for the main window) and held
// by std::shared_ptr; the start-up sequence keeps it alive while it runs. The backend exists once
// start-up has passed the backend step. Runs on the engine's event loop; the clock must outlive
// it.

#include "shell/startup/failure_presentation.h"

#include <memory>

namespace trevix {

class AuthBootstrap;
class Backend;
class Clock;
class DebugLog;
class GatewayBackendApp;
class PreferencesStore;
class RivuClientCache;

class ShellEngine {
 public:
  struct Services {
    std::shared_ptr<GatewayBackendApp> backendApp;
    std::shared_ptr<PreferencesStore> preferences;
    std::shared_ptr<DebugLog> log;
  };

  ShellEngine(Services services, Clock& clock);
  ~ShellEngine();
  ShellEngine(const ShellEngine&) = delete;
  ShellEngine& operator=(const ShellEngine&) = delete;

  Clock& clock() const { return m_clock; }
  const std::shared_ptr<GatewayBackendApp>& backendApp() const { return m_services.backendApp; }
  const std::shared_ptr<PreferencesStore>& preferences() const { return m_services.preferences; }
  const std::shared_ptr<DebugLog>& log() const { return m_services.log; }
  const std::shared_ptr<RivuClientCache>& clientCache() const { return m_clientCache; }
  const std::shared_ptr<AuthBootstrap>& bootstrap() const { return m_bootstrap; }
  FailurePresentation& failurePresentation() { return m_failures; }

  // None until start-up has started the backend.
  const std::shared_ptr<Backend>& backend() const { return m_backend; }
  void setBackend(std::shared_ptr<Backend> backend) { m_backend = std::move(backend); }

 private:
  Services m_services;
  Clock& m_clock;
  std::shared_ptr<RivuClientCache> m_clientCache;
  std::shared_ptr<AuthBootstrap> m_bootstrap;
  FailurePresentation m_failures;
  std::shared_ptr<Backend> m_backend;
};

}  // namespace trevix
