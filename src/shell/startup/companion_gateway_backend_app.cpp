/*
 * Connects a second backend to the application's main one on first request and hands the same
 * instance to later callers. The options argument is ignored.
 */
#include "shell/startup/companion_gateway_backend_app.h"

#include "backend/api/backend.h"
#include "backend/embedded/client/embedded_authentication.h"
#include "base/error.h"

#include <utility>

namespace trevix {

CompanionGatewayBackendApp::CompanionGatewayBackendApp(MainBackend main, Connect connect)
    : m_main(std::move(main)), m_connect(std::move(connect)) {}

QCoro::Task<std::shared_ptr<Backend>> CompanionGatewayBackendApp::initializeApp(
    TrevixRivuFirebaseOptions) {
  if (!m_backend) {
    const std::shared_ptr<Backend> main = m_main ? m_main() : nullptr;
    // Thrown before m_backend is set, so a later call tries again.
    if (!main) throw Error("unavailable", "The application's backend has not started yet.");
    EmbeddedClientOptions client;
    client.identity = main->identity();
    client.downloadOrigins = main->services().downloadOrigins;
    if (const auto auth =
            std::dynamic_pointer_cast<EmbeddedAuthentication>(main->services().authentication)) {
      // With another kind of authentication the client connects without a session to continue.
      client.continuedSession = auth->sessionToken();
    }
    m_backend = m_connect(std::move(client));
  }
  std::shared_ptr<Backend> backend = m_backend;
  co_return backend;
}

}  // namespace trevix
