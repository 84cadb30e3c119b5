/*
 * Registers one factory per gateway type and makes the gateways lazily. The constructor only fills
 * the table; the first get() of a type runs its factory, which asks the same scope for the
 * gateways it depends on, so a whole chain is built on demand and shared afterwards. Gateways
 * registered with a dispose step are also recorded as they are made, and the destructor walks that
 * record backwards, so a gateway is disposed before the ones it was built on.
 */
#include "gateway/workspace/gateway_scope.h"

#include "backend/api/backend.h"
#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/auth/rivu_email_otp_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/preview/rivu_hosted_preview_gateway.h"
#include "gateway/preview/rivu_live_preview_gateway_impl.h"
#include "gateway/preview/rivu_preview_surface_gateway_impl.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "gateway/workspace/rivu_release_gateway_impl.h"

#include <algorithm>

namespace trevix {

GatewayScope::GatewayScope(GatewayScopeServices services, Clock& clock)
    : m_services(std::move(services)), m_clock(clock) {
  // Filled in before a factory can run, so the conversation gateway gets registries even when the
  // caller passed none. Telemetry is read from m_services because the parameter has been moved
  // from.
  if (!m_services.conversationRegistries) {
    m_services.conversationRegistries =
        std::make_shared<RivuProjectConversationRegistries>(clock, m_services.telemetry);
  }
  provideApplicationGateways();
}

// A dependency's factory finishes before that of the gateway asking for it, so it is recorded
// earlier and disposed later. The record holds the gateways strongly, so one whose entry was since
// replaced through provide() is still alive for its step.
GatewayScope::~GatewayScope() {
  // The workspace gateway was made after the sign-in gateway it follows, so it goes first.
  for (auto it = m_disposals.rbegin(); it != m_disposals.rend(); ++it) it->second(it->first);
}

std::shared_ptr<void> GatewayScope::instance(const std::type_info& type) {
  const auto it = m_entries.find(std::type_index(type));
  if (it == m_entries.end()) {
    throw Error("gateway_not_provided",
                std::string("No gateway is provided for ") + type.name() + ".");
  }
  if (it->second.made) return it->second.made;
  // Copied: the factory may look up other gateways, which may provide again.
  const auto factory = it->second.factory;
  const auto dispose = it->second.dispose;
  // If the factory throws, nothing has been stored yet, so the next request simply runs it again.
  std::shared_ptr<void> made = factory(*this);
  m_entries[std::type_index(type)].made = made;
  if (dispose) m_disposals.emplace_back(made, dispose);
  return made;
}

void GatewayScope::provideApplicationGateways() {
  provide<AuthGateway>(
      [](GatewayScope& scope) -> std::shared_ptr<AuthGateway> {
        return AuthGatewayImpl::create(scope.services().backend->services().authentication);
      },
      [](AuthGateway& gateway) { gateway.dispose(); });
  provide<RivuEmailOtpGateway>([](GatewayScope& scope) -> std::shared_ptr<RivuEmailOtpGateway> {
    return std::make_shared<RivuEmailOtpGatewayImpl>(
        scope.get<AuthGateway>(), scope.services().backend->services().functions);
  });
  provide<RivuFoundationGatewayImpl>([](GatewayScope& scope) {
    return RivuFoundationGatewayImpl::create(scope.services().backend, scope.clock(),
                                             scope.services().telemetry);
  });
  // Forwards to the concrete entry, so asking by interface or by implementation yields one object.
  // The conversion to the interface pointer must happen here, before the type is erased, because
  // get() casts the void pointer back to exactly the type asked for.
  provide<RivuFoundationGateway>([](GatewayScope& scope) -> std::shared_ptr<RivuFoundationGateway> {
    return scope.get<RivuFoundationGatewayImpl>();
  });
  provide<RivuProjectConversationGatewayImpl>([](GatewayScope& scope) {
    return std::make_shared<RivuProjectConversationGatewayImpl>(
        scope.services().backend, scope.services().conversationRegistries);
  });
  provide<RivuProjectConversationGateway>(
      [](GatewayScope& scope) -> std::shared_ptr<RivuProjectConversationGateway> {
        return scope.get<RivuProjectConversationGatewayImpl>();
      });
  // C++ does not fix the order in which these arguments are made, and teardown does not depend on
  // it: of the gateways requested here only the sign-in one has a dispose step, and it is recorded
  // before the workspace gateway is.
  provide<RivuGateway>(
      [](GatewayScope& scope) -> std::shared_ptr<RivuGateway> {
        const GatewayScopeServices& services = scope.services();
        return RivuFoundationWorkspaceGateway::create(
            RivuGatewayServices{.backend = services.backend,
                                .auth = scope.get<AuthGateway>(),
                                .telemetry = services.telemetry,
                                .preferences = services.preferences,
                                .log = services.log,
                                .applicationStates = services.applicationStates},
            scope.get<RivuProjectConversationGatewayImpl>(), scope.get<RivuFoundationGatewayImpl>(),
            scope.clock());
      },
      [](RivuGateway& gateway) { gateway.dispose(); });
  provide<RivuHostGateway>([](GatewayScope& scope) -> std::shared_ptr<RivuHostGateway> {
    // Checked on first use, not at construction, so a scope without this store still serves the
    // other gateways. The error code matches that of an unregistered type, so callers can treat
    // both alike.
    if (!scope.services().hostIdentityStore) {
      throw Error("gateway_not_provided", "The host gateway needs the host identity store.");
    }
    return std::make_shared<RivuHostGatewayImpl>(scope.services().backend->services().functions,
                                                 scope.services().hostIdentityStore);
  });
  provide<RivuHostedPreviewGateway>(
      [](GatewayScope& scope) -> std::shared_ptr<RivuHostedPreviewGateway> {
        return std::make_shared<RivuHostedPreviewGatewayImpl>(scope.services().backend);
      });
  provide<RivuLivePreviewGateway>(
      [](GatewayScope& scope) -> std::shared_ptr<RivuLivePreviewGateway> {
        return RivuLivePreviewGatewayImpl::create(scope.services().backend, scope.clock(),
                                                  scope.services().telemetry);
      });
  provide<RivuPreviewSurfaceGateway>(
      [](GatewayScope& scope) -> std::shared_ptr<RivuPreviewSurfaceGateway> {
        return std::make_shared<RivuPreviewSurfaceGatewayImpl>(scope.services().backend);
      });
  provide<RivuReleaseGateway>([](GatewayScope& scope) -> std::shared_ptr<RivuReleaseGateway> {
    return std::make_shared<RivuReleaseGatewayImpl>(scope.services().backend->services().documents);
  });
}

}  // namespace trevix
