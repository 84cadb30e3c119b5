/*
 * Joins a preview's gateway to the shell's feature providers. The factory's closure asks the
 * runtime for a gateway and passes it with the cache to create, which builds the bindings; their
 * navigation and chat then do the work of showing a project and loading a conversation. The
 * closures copy the services, so they do not depend on the object or call that supplied them.
 */
#include "shell/preview_entry/preview_feature_workspace.h"

#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/chat_provider.h"
#include "shell/hosts/hosts_gateway.h"
#include "shell/hosts/hosts_provider_impl.h"
#include "shell/launch/account_graph.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/preview_entry/preview_conversation_readiness.h"
#include "shell/preview_entry/preview_instance_runtime.h"

namespace trevix {

std::function<std::shared_ptr<AppPreviewWorkspace>(Value cache, PreviewInstanceRuntime& runtime)>
PreviewFeatureWorkspace::factory(PreviewWorkspaceServices services) {
  return [services](Value cache,
                    PreviewInstanceRuntime& runtime) -> std::shared_ptr<AppPreviewWorkspace> {
    // The runtime records why it has none.
    std::shared_ptr<RivuGateway> gateway = runtime.ensureTrevixRivuGateway();
    if (!gateway) return nullptr;
    return create(std::move(cache), std::move(gateway), services);
  };
}

std::shared_ptr<PreviewFeatureWorkspace> PreviewFeatureWorkspace::create(
    Value cache, std::shared_ptr<RivuGateway> gateway, PreviewWorkspaceServices services) {
  AppFeatureFactories factories;
  // The composition fills its factories first, and the shell step then receives the filled set.
  // The gateway is still shared at this point; it is moved only into the bindings, its last use.
  if (services.features) services.features(gateway, factories);
  factories = withShellFeatureProviders(std::move(factories), {.gateway = gateway,
                                                               .preferences = services.preferences,
                                                               .desktop = services.desktop,
                                                               .log = services.log,
                                                               .clock = services.clock});
  // No account and no cache of its own: what it shows first is the preview's snapshot.
  auto features = AppFeatureBindings::fromCache(std::string(), std::move(cache), std::move(gateway),
                                                std::move(factories), /*cacheEnabled=*/false);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<PreviewFeatureWorkspace>(
      new PreviewFeatureWorkspace(std::move(features), std::move(services)));
}

PreviewFeatureWorkspace::PreviewFeatureWorkspace(std::shared_ptr<AppFeatureBindings> features,
                                                 PreviewWorkspaceServices services)
    : m_features(std::move(features)), m_services(std::move(services)) {}

// The foundation is asked for once, when the factory is made, and every provider from that factory
// uses it. The result is an empty function both when no source is set and when the source gives
// null, so test it before calling.
ClientHostsContainer::HostsFactory PreviewFeatureWorkspace::hostsFactory() const {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation =
      m_services.foundation ? m_services.foundation() : nullptr;
  if (!foundation) return {};
  // Copied so that the closure does not capture this and may run after the workspace is gone. The
  // clock in the copy is still a plain pointer and must be alive at each call.
  const PreviewWorkspaceServices services = m_services;
  return [services, foundation](
             std::shared_ptr<HostExecutionAccess> access) -> std::shared_ptr<HostsProvider> {
    return HostsProviderImpl::create({.access = std::move(access),
                                      .gateway = HostsGateway::over(foundation),
                                      .preferences = services.preferences,
                                      .log = services.log},
                                     *services.clock);
  };
}

QCoro::Task<void> PreviewFeatureWorkspace::showProject(std::string projectId) {
  // The navigation is held here, not this workspace, across the bind.
  const std::shared_ptr<NavigationProviderImpl> navigation = m_features->navigation();
  co_await navigation->selectProject(std::move(projectId), {.force = true});
}

std::string PreviewFeatureWorkspace::selectedConversationId() const {
  return m_features->chat()->selectedConversationId();
}

// Members are read only before the first suspension; after that the coroutine uses its own locals
// and parameter. Keep new member reads above the first co_await, or the workspace must be kept
// alive as well.
QCoro::Task<void> PreviewFeatureWorkspace::loadConversation(std::string conversationId) {
  // The chat and the clock are held here, not this workspace, across the waits.
  const std::shared_ptr<ChatProvider> chat = m_features->chat();
  Clock& clock = *m_services.clock;
  // The id is not moved here because the wait below needs it too. If the selection fails, its
  // error ends the load and no wait starts.
  co_await chat->selectConversation(conversationId, /*force=*/true);
  co_await PreviewConversationReadiness::wait(std::move(conversationId), chat, clock);
}

void PreviewFeatureWorkspace::dispose() {
  // The bindings are also handed out by features(), so they may already be disposed; the check
  // also makes a second call harmless.
  if (!m_features->isDisposed()) m_features->dispose();
}

}  // namespace trevix
