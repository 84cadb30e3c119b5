#pragma once

// A test on the embedded backend in memory, with virtual time: one server and one client, whose
// callables can be replaced by scripts for tests of the client-side conventions.

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "support/failure_capture.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"
#include "support/scripted_callables.h"

#include <memory>
#include <string>

namespace trevix::test {

class EmbeddedBackendTest : public ManualClockTest {
 protected:
  EmbeddedBackendTest() = default;
  // A server opened with `configuration` (a code host, say) instead of the default one.
  explicit EmbeddedBackendTest(const EmbeddedBackendConfiguration& configuration)
      : server(EmbeddedBackendServer::open(configuration, clock)) {}

  static EmbeddedClientOptions clientOptions() {
    EmbeddedClientOptions options;
    options.identity.projectId = "trevix-rivu-test";
    return options;
  }

  // The same client services with scripted callables.
  std::shared_ptr<Backend> withScriptedCallables() {
    Backend::Services services = backend->services();
    services.functions = callables;
    return std::make_shared<Backend>(std::move(services));
  }

  std::string customToken(const std::string& uid) { return server->auth()->createCustomToken(uid); }

  AuthUser signIn(const std::string& uid) {
    return runTask(backend->authentication().signInWithCustomToken(customToken(uid)));
  }

  // Work a test launched and left running (the server half of a sign-out, say) ends while the
  // backend and the clock it reads still exist.
  void TearDown() override { flushEvents(); }

  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  // Objects download over loopback HTTP, as the application's backend serves them.
  std::shared_ptr<BackendSocketServer> downloads =
      serveEmbeddedDownloads(server, std::nullopt, clock);
  std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock, clientOptions());
  std::shared_ptr<ScriptedCallables> callables = std::make_shared<ScriptedCallables>();
};

}  // namespace trevix::test
