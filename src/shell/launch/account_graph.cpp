/*
 * Assembles an account graph as a set of factories and hands them to the bindings that use them.
 * Feature factories are settled first and become the feature bindings, together with the warm
 * snapshot; the account factories follow and wrap them. The two composers run at different points:
 * the feature composer before the shell's own providers are laid over its result, the host
 * composer after every account default is set. The factories outlive the build call, so they hold
 * copies of the service handles.
 */
#include "shell/launch/account_graph.h"

#include "agents/availability/agent_availability_gateway.h"
#include "agents/availability/agent_availability_provider_impl.h"
#include "agents/usage/usage_attribution_registry.h"
#include "agents/usage/usage_provider_impl.h"
#include "agents/usage/workspace_usage_gateway.h"
#include "backend/api/backend.h"
#include "base/error.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/gateway_scope.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_release_gateway.h"
#include "gateway/workspace/rivu_usage_period_gateway_impl.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/auth/auth_session_provider.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/bindings/least_feature_providers.h"
#include "shell/hosts/hosts_gateway.h"
#include "shell/hosts/hosts_provider_impl.h"
#include "shell/notifications/desktop_notification_service.h"
#include "shell/notifications/notifications_gateway.h"
#include "shell/notifications/notifications_provider_impl.h"
#include "shell/preferences/preferences_gateway.h"
#include "shell/preferences/preferences_provider_impl.h"
#include "shell/startup/platform.h"
#include "shell/updates/foundation_update_controller.h"
#include "shell/updates/update_bridge.h"

namespace trevix {

Value warmStartSnapshot(const AccountGraphServices& services, const std::string& accountId) {
  // Ownership is asked before the cache is read, so one account never starts from another's
  // snapshot. A cached value that is no map counts as no cache.
  if (!services.bootstrap->ownsWorkspaceCache(accountId)) return Value::object();
  std::optional<Value> cached = services.clientCache->readAvailable();
  return cached && cached->is_object() ? std::move(*cached) : Value::object();
}

namespace {

// The account's usage meters, over the workspace gateway and the window's backend.
UsageProviderFactory accountUsageProviders(const ShellFeatureServices& services) {
  // The handles are taken out here because the factory below runs later, when the services
  // argument may be gone.
  const std::shared_ptr<RivuGateway> workspace = services.gateway;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<RivuReadTelemetry> telemetry;
  if (services.gateways) {
    backend = services.gateways->services().backend;
    telemetry = services.gateways->services().telemetry;
  }
  Clock* clock = services.clock;
  return UsageProviderImpl::factory(
      [workspace, backend, telemetry, clock]() -> std::shared_ptr<UsageGateway> {
        WorkspaceUsageGateway::PeriodGateways periods;
        // The period gateways need both the backend and the telemetry; lacking either, the usage
        // gateway gets an empty function. The inner closure holds the backend's shared pointer,
        // since create receives only a reference to it.
        if (backend && telemetry) {
          periods = [backend, telemetry, clock] {
            return RivuUsagePeriodGatewayImpl::create(*backend, telemetry, *clock);
          };
        }
        return std::make_shared<WorkspaceUsageGateway>(workspace, std::move(periods));
      },
      *clock, services.log);
}

}  // namespace

AppFeatureFactories withShellFeatureProviders(AppFeatureFactories factories,
                                              ShellFeatureServices services) {
  // The least providers go in first, so that the assignments below win. Those assignments are
  // unconditional: a preferences, agents or notifications factory set by the feature composer is
  // replaced.
  factories = withLeastFeatureProviders(std::move(factories));
  factories.preferences = [services](bool cacheEnabled) {
    return PreferencesProviderImpl::create(PreferencesGateway::over(services.gateway),
                                           *services.clock, cacheEnabled);
  };
  // The inputs come from the graph when it builds its agents; gateway, log and clock come from the
  // captured services. The attribution table must be the one the host side uses, or the usage
  // meter would not see that side's threads.
  factories.agents = [services](AppFeatureFactories::AgentsInputs inputs) {
    return AgentAvailabilityProviderImpl::create(
        {.gateway = AgentAvailabilityGateway::over(services.gateway),
         .preferences = std::move(inputs.preferenceActions),
         .selection = std::move(inputs.selection),
         .observe = inputs.cacheEnabled,
         .usageProviders = accountUsageProviders(services),
         .attributions = services.usageAttributions,
         .log = services.log},
        *services.clock);
  };
  // When no desktop service is given, each call of this factory creates one over the same
  // preference store.
  factories.notifications = [services](std::shared_ptr<NotificationNavigation> navigation) {
    return NotificationsProviderImpl::create(
        {.gateway = NotificationsGateway::over(services.gateway),
         .navigation = std::move(navigation),
         .preferences = services.preferences,
         .desktop = services.desktop ? services.desktop
                                     : DesktopNotificationService::create(services.preferences),
         .log = services.log},
        *services.clock);
  };
  return factories;
}

std::shared_ptr<AppAccountBindings> buildAccountGraph(const AccountGraphServices& given,
                                                      const std::string& accountId) {
  // Works on a copy, so a table made below stays with this graph. Two graphs built from the same
  // services without a table get one each.
  AccountGraphServices services = given;
  // One table of thread attributions for the account's host side and its usage meter.
  if (!services.usageAttributions) {
    services.usageAttributions = std::make_shared<UsageAttributionRegistry>();
  }
  // The clock must be set. Closures below that capture this reference refer to the clock itself,
  // not to a local of this function, so they stay valid after the build for as long as the clock
  // lives.
  Clock& clock = *services.clock;
  AppFeatureFactories features;
  // The composer already sees the filled attribution table, as does the host composer at the end.
  if (services.features) services.features(services, features);
  features = withShellFeatureProviders(std::move(features), {.gateway = services.gateway,
                                                             .preferences = services.preferences,
                                                             .desktop = services.desktop,
                                                             .log = services.log,
                                                             .clock = services.clock,
                                                             .gateways = services.gateways,
                                                             .usageAttributions =
                                                                 services.usageAttributions});
  auto featureBindings = AppFeatureBindings::fromCache(
      accountId, warmStartSnapshot(services, accountId), services.gateway, std::move(features));

  AppAccountFactories account = withLeastAccountProviders({});
  // Without the composition's host side this process takes no local work, so neither the
  // coordinator nor the update controller is built.
  account.canRunLocalWorker = false;
  // This closure holds the gateway weakly: if it is gone when the id is asked for, the caller gets
  // the sign-in-required error instead of an old id.
  const std::weak_ptr<RivuFoundationGatewayImpl> foundation = services.foundation;
  account.currentAccountId = [foundation] {
    const auto gateway = foundation.lock();
    if (!gateway) {
      throw Error("sign-in-required", "An authenticated Trevix Rivu account is required.");
    }
    return gateway->currentAccountId();
  };
  const std::weak_ptr<AuthSessionProvider> session = services.session;
  const std::shared_ptr<AuthBootstrap> bootstrap = services.bootstrap;
  // Looks up the account signed in at the time of the call, not the accountId this graph was built
  // for. No session or no signed-in account gives no organization.
  account.organizationIdForSetup = [session, bootstrap]() -> std::optional<std::string> {
    const auto current = session.lock();
    if (!current || !current->accountId()) return std::nullopt;
    return bootstrap->organizationIdFor(*current->accountId());
  };
  // Does nothing once the session is gone, as does the report below.
  account.rememberOrganization = [session](std::string organizationId) {
    if (const auto current = session.lock()) {
      current->rememberOrganization(std::move(organizationId));
    }
  };
  account.reportWorkspaceAvailable = [session](bool available) {
    const auto current = session.lock();
    if (!current) return;
    if (available) {
      current->confirmWorkspaceAvailable();
    } else {
      current->confirmSetupRequired();
    }
  };
  const std::shared_ptr<ChannelHub> channels = services.channels;
  // Without a channel hub the bridge is null. The captured shared pointer keeps the hub alive for
  // as long as this factory is kept.
  account.updateBridge = [channels, &clock] {
    return channels ? std::make_shared<UpdateBridge>(*channels, clock)
                    : std::shared_ptr<UpdateBridge>();
  };
  // services.gateways must be set when this runs, since the release gateway is fetched from it at
  // that moment and not during the build.
  account.updates = [services, &clock](std::shared_ptr<UpdateBridge> bridge,
                                       std::shared_ptr<UpdateHostActions> actions) {
    return FoundationUpdateController::create(
        {.bridge = std::move(bridge),
         .actions = std::move(actions),
         .releases = services.gateways->get<RivuReleaseGateway>(),
         .log = services.log},
        clock);
  };
  // The host access arrives only when the account bindings call this; the other parts come from
  // the captured services.
  account.hosts = [services, &clock](std::shared_ptr<HostExecutionAccess> access) {
    return HostsProviderImpl::create({.access = std::move(access),
                                      .gateway = HostsGateway::over(services.foundation),
                                      .preferences = services.preferences,
                                      .log = services.log},
                                     clock);
  };
  account.installIdentities = services.installIdentities;
  // Made anew for each graph, so two graphs do not share one AccountImageCaches object, though
  // their options may be the same.
  account.imageCaches = AccountImageCaches::create(clock, services.imageCaches);
  // Runs last, so it can override anything set above, including canRunLocalWorker, which stays
  // false when there is no composer. A default added after this line would undo the composer's
  // choice.
  if (services.host) services.host(services, account);
  return AppAccountBindings::create(std::move(featureBindings), std::move(account));
}

}  // namespace trevix
