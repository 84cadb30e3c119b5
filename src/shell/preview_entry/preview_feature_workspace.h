#pragma once

// A resident preview's workspace: the feature bindings over the preview runtime's workspace
// gateway, warmed from the preview's cache with an empty account id and caching off, never
// started (the preview runs no account or host services): showing the preview's project selects
// it, so that the project's providers follow the backend. Loading the cached conversation selects
// it again, forced, and waits until it has loaded. Its hosts come from the foundation gateway of
// the preview's gateway scope, as a client's.
//
// Lifetime: held by std::shared_ptr by the app preview, which disposes it (and so the bindings)
// when it goes; a conversation load still running holds it and ends when the chat settles or the
// readiness limit passes. The clock, the log and the stores in its services outlive it. Runs on
// the preview engine's loop.

#include "shell/preview_entry/app_preview.h"

#include <functional>
#include <memory>

namespace trevix {

struct AppFeatureFactories;
class Clock;
class DebugLog;
class DesktopNotificationService;
class PreferencesStore;
class RivuFoundationGatewayImpl;
class RivuGateway;

struct PreviewWorkspaceServices {
  Clock* clock = nullptr;
  std::shared_ptr<DebugLog> log{};
  // Where the hosts' and notifications' device choices live.
  std::shared_ptr<PreferencesStore> preferences{};
  std::shared_ptr<DesktopNotificationService> desktop{};
  // Fills the factories of the features the composition carries, over the preview's gateway;
  // the others stay least providers.
  std::function<void(const std::shared_ptr<RivuGateway>& gateway, AppFeatureFactories& factories)>
      features{};
  // The foundation gateway of the preview's gateway scope; none makes no hosts.
  std::function<std::shared_ptr<RivuFoundationGatewayImpl>()> foundation{};
};

class PreviewFeatureWorkspace final : public AppPreviewWorkspace {
 public:
  // The app preview's workspace factory: none while the runtime cannot make a gateway (asked
  // again on the next use).
  static std::function<std::shared_ptr<AppPreviewWorkspace>(Value cache,
                                                            PreviewInstanceRuntime& runtime)>
  factory(PreviewWorkspaceServices services);
  static std::shared_ptr<PreviewFeatureWorkspace> create(Value cache,
                                                         std::shared_ptr<RivuGateway> gateway,
                                                         PreviewWorkspaceServices services);

  std::shared_ptr<AppFeatureBindings> features() const override { return m_features; }
  ClientHostsContainer::HostsFactory hostsFactory() const override;
  QCoro::Task<void> showProject(std::string projectId) override;
  std::string selectedConversationId() const override;
  QCoro::Task<void> loadConversation(std::string conversationId) override;
  void dispose() override;

 private:
  PreviewFeatureWorkspace(std::shared_ptr<AppFeatureBindings> features,
                          PreviewWorkspaceServices services);

  std::shared_ptr<AppFeatureBindings> m_features;
  PreviewWorkspaceServices m_services;
};

}  // namespace trevix
