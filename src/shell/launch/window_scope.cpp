/*
 * Assembles what one window needs and wires it together: gateways over the engine's backend, a
 * session over the auth gateway, and a launch surface that gets its work as functions. Those
 * functions capture the pieces they use rather than the window scope. build() follows the
 * dependencies, since the session needs the gateways and the surface needs both; the destructor
 * goes the other way. Sign-in flows are made on demand from the same gateways and session.
 */
#include "shell/launch/window_scope.h"

#include "backend/api/backend.h"
#include "backend/api/preferences_store.h"
#include "base/log.h"
#include "gateway/auth/auth_gateway.h"
#include "gateway/auth/rivu_device_identity.h"
#include "gateway/auth/rivu_email_otp_gateway.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/gateway_scope.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_project_conversation_cache_store.h"
#include "gateway/workspace/rivu_gateway.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/auth/email_otp_provider_impl.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/inspection/inspection_hook.h"
#include "shell/launch/account_graph.h"
#include "shell/launch/launch_surface.h"
#include "shell/startup/shell_engine.h"

namespace trevix {

std::unique_ptr<WindowScope> WindowScope::create(Services services) {
  std::unique_ptr<WindowScope> scope(new WindowScope(std::move(services)));
  scope->build();
  return scope;
}

WindowScope::WindowScope(Services services) : m_services(std::move(services)) {
  // Filled in here so that the inspection hook is always given a registry.
  if (!m_services.extensions) m_services.extensions = std::make_shared<InspectionExtensions>();
}

WindowScope::~WindowScope() {
  // Disposed explicitly, because dropping these shared pointers ends nothing while someone else
  // still holds one.
  if (m_surface) m_surface->dispose();
  if (m_session) m_session->dispose();
  m_surface.reset();
  m_session.reset();
  // Last, because the account graph's services carry a plain pointer to the gateways.
  m_gateways.reset();
}

void WindowScope::build() {
  ShellEngine& engine = *m_services.engine;
  Clock& clock = engine.clock();
  // Every gateway measures its reads; without a log the reports go nowhere.
  const auto telemetry = std::make_shared<RivuReadTelemetry>(
      clock, engine.log() ? RivuReadTelemetry::toDebugLog(*engine.log())
                          : RivuReadTelemetry::Reporter([](const std::string&) {}));
  m_gateways = std::make_unique<GatewayScope>(
      GatewayScopeServices{.backend = engine.backend(),
                           .telemetry = telemetry,
                           .hostIdentityStore = m_services.installIdentities,
                           .preferences = engine.preferences(),
                           .log = engine.log(),
                           .applicationStates = m_services.applicationStates},
      clock);
  m_session = AuthSessionProviderImpl::create(m_gateways->get<AuthGateway>(), engine.bootstrap(),
                                              engine.log());
  m_inspection = std::make_shared<InspectionHook>(m_services.extensions);

  // The graph function below captures this struct by value, so every account's graph is built from
  // the same services and only the account id differs.
  const AccountGraphServices graph{
      .gateway = m_gateways->get<RivuGateway>(),
      .foundation = m_gateways->get<RivuFoundationGatewayImpl>(),
      .session = m_session,
      .bootstrap = engine.bootstrap(),
      .clientCache = engine.clientCache(),
      .preferences = engine.preferences(),
      .installIdentities = m_services.installIdentities,
      .desktop = m_services.desktop,
      .log = engine.log(),
      .clock = &clock,
      // Attachment images come only from where this backend serves its objects.
      .imageCaches = {.downloadOrigins = engine.backend()->services().downloadOrigins},
      .features = m_services.features,
      .gateways = m_gateways.get(),
      .channels = m_services.channels,
      .host = m_services.host,
  };
  const std::shared_ptr<RivuFoundationGatewayImpl> foundation = graph.foundation;
  const std::shared_ptr<AuthGateway> auth = m_gateways->get<AuthGateway>();
  // The captured shared pointers keep the gateways behind these calls alive, so a sign-out already
  // under way does not depend on this object.
  m_surface = LaunchSurface::create({
      .session = m_session,
      .currentAccountId = [foundation] { return foundation->currentAccountId(); },
      .graph = [graph](std::string accountId) { return buildAccountGraph(graph, accountId); },
      .signOut = [auth]() { return auth->signOut(); },
      .applicationStates = m_services.applicationStates,
      .clearAccountCache = [cache = engine.clientCache(), preferences = engine.preferences(),
                            log = engine.log()](std::string accountId) -> QCoro::Task<void> {
        // Copies: the caller's copy of this function may go while the clearing runs.
        const std::shared_ptr<RivuClientCache> clientCache = cache;
        const std::shared_ptr<PreferencesStore> store = preferences;
        const std::shared_ptr<DebugLog> debugLog = log;
        // Takes no account id: the client cache is cleared as a whole, while the warm conversation
        // caches below are removed for the one account.
        co_await clientCache->clear();
        // The warm store needs both the preferences and a log; without either, only the client
        // cache is cleared.
        if (store && debugLog) {
          // Lives in the coroutine's frame, and so lasts until the removal has finished.
          const RivuProjectConversationCacheStore warm(store, *debugLog);
          co_await warm.removeAccount(std::move(accountId));
        }
      },
  });
}

std::shared_ptr<EmailOtpProvider> WindowScope::makeSignInFlow() const {
  ShellEngine& engine = *m_services.engine;
  // Taken out as locals so that the functions below capture shared pointers and not this window
  // scope.
  const std::shared_ptr<PreferencesStore> preferences = engine.preferences();
  const auto foundation = m_gateways->get<RivuFoundationGatewayImpl>();
  return EmailOtpProviderImpl::create(
      {.transport = m_gateways->get<RivuEmailOtpGateway>(),
       .session = m_session,
       .resolveDeviceId = [preferences]() -> QCoro::Task<std::string> {
         co_return co_await RivuDeviceIdentity::resolve(*preferences);
       },
       .saveProfileName = [foundation](std::string displayName) -> QCoro::Task<void> {
         co_await foundation->updateAccountProfile(std::move(displayName));
       },
       .log = engine.log()},
      engine.clock());
}

}  // namespace trevix
