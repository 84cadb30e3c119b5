/*
 * Builds an engine's client cache and bootstrap over the one preferences store it is given.
 */
#include "shell/startup/shell_engine.h"

#include "backend/api/backend.h"
#include "backend/api/preferences_store.h"
#include "base/log.h"
#include "gateway/core/gateway_backend_app.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "shell/auth/auth_bootstrap.h"

#include <utility>

namespace trevix {

// The initialisers read m_services because the parameter is already moved from; m_services,
// m_clientCache and m_bootstrap must stay declared in that order.
ShellEngine::ShellEngine(Services services, Clock& clock)
    : m_services(std::move(services)),
      m_clock(clock),
      m_clientCache(RivuClientCache::create(m_services.preferences)),
      m_bootstrap(
          std::make_shared<AuthBootstrap>(m_services.preferences, m_clientCache, m_services.log)) {}

ShellEngine::~ShellEngine() = default;

}  // namespace trevix
