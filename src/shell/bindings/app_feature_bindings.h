#pragma once

// The object graph of every user-interface provider of one workspace: one per signed-in account
// (held by the account bindings) and one per resident preview instance. It creates the providers
// in a fixed order over one workspace gateway, wires them to each other only through the feature
// adapters, warms them from the client cache so that the first frame shows the last known state,
// offers one change source over them, and fans a project selection out to the five providers
// that follow the selected project.
//
// Lifetime: made by fromCache() and held by std::shared_ptr; it owns every provider it creates
// and disposes them in a fixed order in dispose(). Callbacks it hands to providers hold it weakly
// and do nothing once it is gone. Runs on the engine's event loop.

#include "agents/availability/agent_selection_callbacks.h"
#include "base/async/listenable.h"
#include "base/value.h"
#include "models/rivu_project.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AgentAvailabilityProvider;
class ChatContext;
class ChatProvider;
class ComposerDraftPersistence;
class MergedChangeSource;
class NavigationProviderImpl;
class NotificationNavigation;
class NotificationsProvider;
class PreferencesProvider;
class PreviewResourceProvider;
class ProjectCatalogProvider;
class ProjectNavigation;
class RivuGateway;
class SketchCatalogProvider;
class SketchConversationAccess;
class SketchWorkspaceProvider;
class TicketActionsProvider;
class TicketConversationAccess;
class TicketNavigation;
class TicketSelectionProvider;
class TicketSettingsAccess;

// How the graph makes each provider; the gateway, clock and stores they need are the factories'.
struct AppFeatureFactories {
  struct ProjectsInputs {
    std::string accountId;
    bool cacheEnabled = true;
    RivuProjectSortOrder sortOrder = RivuProjectSortOrder::name;
    std::shared_ptr<ProjectNavigation> navigation;
  };
  struct AgentsInputs {
    AgentPreferenceActions preferenceActions;
    AgentSelectionCallbacks selection;
    bool cacheEnabled = true;
  };

  std::function<std::shared_ptr<ComposerDraftPersistence>(bool cacheEnabled, const Value& cache)>
      composerDrafts;
  std::function<std::shared_ptr<PreviewResourceProvider>()> previewResources;
  std::function<std::shared_ptr<PreferencesProvider>(bool cacheEnabled)> preferences;
  std::function<std::shared_ptr<ProjectCatalogProvider>(ProjectsInputs inputs)> projects;
  std::function<std::shared_ptr<SketchCatalogProvider>(bool cacheEnabled)> sketches;
  std::function<std::shared_ptr<TicketActionsProvider>(
      std::string accountId, bool cacheEnabled, std::shared_ptr<TicketNavigation> navigation)>
      tickets;
  std::function<std::shared_ptr<AgentAvailabilityProvider>(AgentsInputs inputs)> agents;
  std::function<std::shared_ptr<ChatProvider>(bool cacheEnabled,
                                              std::shared_ptr<ChatContext> context)>
      chat;
  std::function<std::shared_ptr<TicketSelectionProvider>(
      std::shared_ptr<TicketConversationAccess> conversations,
      std::shared_ptr<TicketActionsProvider> tickets)>
      ticketSelection;
  std::function<std::shared_ptr<SketchWorkspaceProvider>(
      std::shared_ptr<SketchCatalogProvider> sketches,
      std::shared_ptr<SketchConversationAccess> conversations)>
      sketchWorkspace;
  std::function<std::shared_ptr<NotificationsProvider>(
      std::shared_ptr<NotificationNavigation> navigation)>
      notifications;
};

class AppFeatureBindings final : public std::enable_shared_from_this<AppFeatureBindings> {
 public:
  // `cache` is the decoded client cache (the empty map when it belongs to another account);
  // `cacheEnabled` is false in a preview instance.
  static std::shared_ptr<AppFeatureBindings> fromCache(std::string accountId, Value cache,
                                                       std::shared_ptr<RivuGateway> gateway,
                                                       AppFeatureFactories factories,
                                                       bool cacheEnabled = true);
  ~AppFeatureBindings();
  AppFeatureBindings(const AppFeatureBindings&) = delete;
  AppFeatureBindings& operator=(const AppFeatureBindings&) = delete;

  // The cache's "project" entry when it decodes as a project, else the cached project whose id
  // is the cache's "selectedProjectId", else empty.
  static std::string selectedProjectIdOf(const Value& cache);

  // The catalog begins loading (and selects a project), then notifications register.
  void start();
  // Binds the five providers that follow the selected project, concurrently; after all of them
  // finished, fails with the first failure in that order. Those that succeeded stay bound.
  QCoro::Task<void> bindProject(std::string projectId);
  void dispose();
  bool isDisposed() const { return m_disposed; }

  // One change source over the providers; notifies once per event-loop turn.
  Listenable& changes() const;
  std::shared_ptr<Listenable> changeSource() const;

  const std::shared_ptr<RivuGateway>& gateway() const { return m_gateway; }
  const std::shared_ptr<ComposerDraftPersistence>& composerDrafts() const {
    return m_composerDrafts;
  }
  const std::shared_ptr<PreviewResourceProvider>& previewResources() const {
    return m_previewResources;
  }
  const std::shared_ptr<NavigationProviderImpl>& navigation() const { return m_navigation; }
  const std::shared_ptr<ProjectNavigation>& projectNavigation() const {
    return m_projectNavigation;
  }
  const std::shared_ptr<PreferencesProvider>& preferences() const { return m_preferences; }
  const std::shared_ptr<ProjectCatalogProvider>& projects() const { return m_projects; }
  const std::shared_ptr<SketchCatalogProvider>& sketches() const { return m_sketches; }
  const std::shared_ptr<TicketNavigation>& ticketNavigation() const { return m_ticketNavigation; }
  const std::shared_ptr<TicketActionsProvider>& tickets() const { return m_tickets; }
  const std::shared_ptr<AgentAvailabilityProvider>& agents() const { return m_agents; }
  const std::shared_ptr<ChatProvider>& chat() const { return m_chat; }
  const std::shared_ptr<TicketSelectionProvider>& ticketSelection() const {
    return m_ticketSelection;
  }
  const std::shared_ptr<SketchWorkspaceProvider>& sketchWorkspace() const {
    return m_sketchWorkspace;
  }
  const std::shared_ptr<NotificationsProvider>& notifications() const { return m_notifications; }
  const std::shared_ptr<TicketSettingsAccess>& ticketSettings() const { return m_ticketSettings; }

 private:
  AppFeatureBindings(std::string accountId, std::shared_ptr<RivuGateway> gateway,
                     AppFeatureFactories factories, bool cacheEnabled);
  void build(const Value& cache);
  void makeNavigationAndCatalogs(const Value& cache, const std::string& selectedProjectId);
  AgentSelectionCallbacks makeAgents();
  void makeChat(const AgentSelectionCallbacks& selection);
  void makeFollowers();
  std::optional<RivuProject> projectForId(const std::string& projectId) const;

  std::string m_accountId;
  bool m_cacheEnabled;
  AppFeatureFactories m_factories;
  bool m_disposed = false;

  std::shared_ptr<RivuGateway> m_gateway;
  std::shared_ptr<ComposerDraftPersistence> m_composerDrafts;
  std::shared_ptr<PreviewResourceProvider> m_previewResources;
  std::shared_ptr<NavigationProviderImpl> m_navigation;
  std::shared_ptr<ProjectNavigation> m_projectNavigation;
  std::shared_ptr<PreferencesProvider> m_preferences;
  std::shared_ptr<ProjectCatalogProvider> m_projects;
  Listenable::ListenerId m_applyProjectSortOrder = 0;
  std::shared_ptr<SketchCatalogProvider> m_sketches;
  std::shared_ptr<TicketNavigation> m_ticketNavigation;
  std::shared_ptr<TicketActionsProvider> m_tickets;
  std::shared_ptr<AgentAvailabilityProvider> m_agents;
  std::shared_ptr<ChatProvider> m_chat;
  std::shared_ptr<TicketSelectionProvider> m_ticketSelection;
  std::shared_ptr<SketchWorkspaceProvider> m_sketchWorkspace;
  std::shared_ptr<NotificationsProvider> m_notifications;
  std::shared_ptr<TicketSettingsAccess> m_ticketSettings;
  std::shared_ptr<MergedChangeSource> m_changes;
};

}  // namespace trevix
