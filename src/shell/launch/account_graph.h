#pragma once

// Builds one signed-in account's object graph for the main window: the feature bindings, warmed
// from the client cache when that cache belongs to the account (else from an empty map), wrapped
// by the account bindings over the window's gateways and session. Features this application does
// not carry yet are their least providers.
//
// Lifetime: the services are shared with the graphs it builds; the clock must outlive them. The
// account scope owns each graph it builds. Runs on the engine's event loop.

#include "base/value.h"
#include "shell/launch/account_image_caches.h"

#include <functional>
#include <memory>
#include <string>

namespace trevix {

class AppAccountBindings;
struct AppAccountFactories;
struct AppFeatureFactories;
struct AccountGraphServices;
class AuthBootstrap;
class AuthSessionProvider;
class ChannelHub;
class Clock;
class DebugLog;
class DesktopNotificationService;
class GatewayScope;
class PreferencesStore;
class RivuClientCache;
class RivuFoundationGatewayImpl;
class RivuGateway;
class RivuHostInstallIdentityStore;
class UsageAttributionRegistry;

// Fills the factories of the features the composition carries (the shell includes none of them),
// over the graph's services; the others stay least providers.
using AccountFeatureComposer =
    std::function<void(const AccountGraphServices& services, AppFeatureFactories& factories)>;
// Fills the host side of the account (whether it may run local work, the coordinator and the
// agent session over it) where the composition carries it; without it the account takes no
// local work.
using AccountHostComposer =
    std::function<void(const AccountGraphServices& services, AppAccountFactories& factories)>;

struct AccountGraphServices {
  std::shared_ptr<RivuGateway> gateway;
  std::shared_ptr<RivuFoundationGatewayImpl> foundation;
  std::shared_ptr<AuthSessionProvider> session;
  std::shared_ptr<AuthBootstrap> bootstrap;
  std::shared_ptr<RivuClientCache> clientCache;
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<RivuHostInstallIdentityStore> installIdentities;
  // The platform's service unless given.
  std::shared_ptr<DesktopNotificationService> desktop{};
  std::shared_ptr<DebugLog> log{};
  Clock* clock = nullptr;
  // Where the account's attachment images come from and are kept.
  AccountImageCaches::Options imageCaches{};
  AccountFeatureComposer features{};
  // The window's gateways; they outlive every graph built over them.
  GatewayScope* gateways = nullptr;
  // Where the native side answers (the update service); none builds no update bridge.
  std::shared_ptr<ChannelHub> channels{};
  AccountHostComposer host{};
  // The account's table of agent thread attributions, shared by its host side and its usage
  // meter; each graph makes its own when none is given.
  std::shared_ptr<UsageAttributionRegistry> usageAttributions{};
};

// What the shell's own providers of a workspace read: its gateway, the preference store, the
// desktop notifications (the platform's unless given), the log and the clock.
struct ShellFeatureServices {
  std::shared_ptr<RivuGateway> gateway;
  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<DesktopNotificationService> desktop{};
  std::shared_ptr<DebugLog> log{};
  Clock* clock = nullptr;
  // The window's gateways, over whose backend the usage meter reads the weekly summaries; without
  // them the weeks cannot be read.
  GatewayScope* gateways = nullptr;
  std::shared_ptr<UsageAttributionRegistry> usageAttributions{};
};

// Fills the factories of the shell's own providers (preferences, agent availability,
// notifications) over `services`, and the missing features' with their least providers.
AppFeatureFactories withShellFeatureProviders(AppFeatureFactories factories,
                                              ShellFeatureServices services);

// The snapshot the account's providers start from: the client cache when it belongs to the
// account, else the empty map.
Value warmStartSnapshot(const AccountGraphServices& services, const std::string& accountId);

// Builds (without starting) the graph of the signed-in account; throws what a part's build throws.
std::shared_ptr<AppAccountBindings> buildAccountGraph(const AccountGraphServices& services,
                                                      const std::string& accountId);

}  // namespace trevix
