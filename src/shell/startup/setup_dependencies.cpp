#include "shell/startup/setup_dependencies.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/core/gateway.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/startup/platform.h"
#include "shell/startup/shell_engine.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace trevix {

namespace {

QCoro::Task<void> restoreLaunchAccount(std::shared_ptr<ShellEngine> engine) {
  const std::shared_ptr<Authentication> authentication =
      engine->backend()->services().authentication;
  const std::shared_ptr<AuthGatewayImpl> auth = AuthGatewayImpl::create(authentication);
  std::exception_ptr failure;
  try {
    // The current user is known once the kept sign-in has been restored; read earlier, a kept
    // account would count as signed out and lose its launch state.
    const std::optional<AuthUser> restored = co_await authentication->authStateChanges().first();
    std::optional<std::string> uid;
    if (restored) uid = restored->uid;
    QCoro::Task<void> initializing = engine->bootstrap()->initialize(std::move(uid));
    co_await std::move(initializing);
  } catch (...) {
    failure = std::current_exception();
  }
  auth->dispose();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

QCoro::Task<void> setupDependencies(std::shared_ptr<ShellEngine> engine) {
  // The UI binding exists with the application object; nothing to await here.
  engine->failurePresentation().install();
  // The preview inspection hook arrives with the preview service; orientation has no meaning on
  // a desktop. Both keep their place in the order.
  const bool ordinaryProcess = !Platform::isIsolatedAgentPreview();
  QCoro::Task<std::shared_ptr<Backend>> starting = Gateway::initialize(
      *engine->backendApp(), *engine->preferences(),
      GatewayStartupOptions{.firestorePersistenceEnabled = ordinaryProcess,
                            .realtimeDatabasePersistenceEnabled = ordinaryProcess});
  engine->setBackend(co_await std::move(starting));
  co_await restoreLaunchAccount(engine);
}

}  // namespace trevix
