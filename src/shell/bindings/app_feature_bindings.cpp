/*
 * Builds one workspace's providers from a table of factories, wires them together and tears them
 * down. Construction runs from navigation, preferences and catalogs through agents and chat to the
 * parts that follow the chat; the client cache is applied once the catalogs and the chat exist.
 * Afterwards control flows back through callbacks: navigation passes on a project choice, which is
 * fanned out to the providers, and preference changes re-sort the catalog. Callbacks that reach
 * the graph lock a weak pointer, so they do not keep their owner alive. Disposal sets a flag that
 * stops later starts and binds coming from navigation.
 */
#include "shell/bindings/app_feature_bindings.h"

#include "agents/availability/agent_availability_provider.h"
#include "agents/usage/usage_provider.h"
#include "base/async/timeout.h"
#include "shell/adapters/chat_context_adapter.h"
#include "shell/adapters/conversation_adapters.h"
#include "shell/adapters/merged_change_source.h"
#include "shell/adapters/notification_navigation_adapter.h"
#include "shell/adapters/project_navigation_adapter.h"
#include "shell/adapters/ticket_navigation_adapter.h"
#include "shell/adapters/ticket_settings_adapter.h"
#include "shell/features/chat_provider.h"
#include "shell/features/composer_draft_persistence.h"
#include "shell/features/preview_resource_provider.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/features/sketch_catalog_provider.h"
#include "shell/features/sketch_workspace_provider.h"
#include "shell/features/ticket_actions_provider.h"
#include "shell/features/ticket_selection_provider.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/notifications/notifications_provider.h"
#include "shell/preferences/preferences_provider.h"

namespace trevix {

namespace {

// A finished task for callbacks that are plain functions: they return either this or the task of
// the provider they forward to, without being coroutines whose captures would have to outlive a
// suspension.
QCoro::Task<void> featureBindingsDone() {
  co_return;
}

// The usage meter binds synchronously; as a task it joins the others' fan-out.
QCoro::Task<void> bindUsageProject(std::shared_ptr<UsageProvider> usage, std::string projectId) {
  // A missing meter counts as success. A throw from here is stored in the task, so it surfaces
  // through the awaited fan-out and does not keep the providers after it from being bound.
  if (usage) usage->bindProject(std::move(projectId));
  co_return;
}

// Expects an object. With "project" absent or undecodable, a selected id "b" and projects with ids
// "a" and "b" give "b"; the same selection with only "a" in the list gives the empty string.
std::string cachedProjectId(const Value& cache) {
  const auto project = cache.find("project");
  if (project != cache.end() && project->is_object()) {
    try {
      // This entry wins even when "selectedProjectId" names another project. Only Error means "not
      // a project"; other exceptions propagate.
      return RivuProject::fromMap(*project).id;
    } catch (const Error&) {
      // Not a project: fall through to the selected id.
    }
  }
  // The selected id alone is not enough: without a string id and a project array to confirm it,
  // nothing counts as selected.
  const auto selected = cache.find("selectedProjectId");
  const auto projects = cache.find("projects");
  if (selected == cache.end() || !selected->is_string() || projects == cache.end() ||
      !projects->is_array()) {
    return {};
  }
  for (const Value& cached : *projects) {
    // The end iterator gives `id` a value for entries that are not objects; the test below rejects
    // those before `id` is dereferenced.
    const auto id = cached.is_object() ? cached.find("id") : cached.end();
    if (cached.is_object() && id != cached.end() && *id == *selected) {
      return selected->get<std::string>();
    }
  }
  return {};
}

}  // namespace

// Accepts whatever was decoded: a cache that is not an object means no selection rather than a
// failed lookup.
std::string AppFeatureBindings::selectedProjectIdOf(const Value& cache) {
  return cache.is_object() ? cachedProjectId(cache) : std::string();
}

std::shared_ptr<AppFeatureBindings> AppFeatureBindings::fromCache(
    std::string accountId, Value cache, std::shared_ptr<RivuGateway> gateway,
    AppFeatureFactories factories, bool cacheEnabled) {
  // Two steps on purpose: the callbacks made in build() need weak_from_this(), which stays empty
  // until a shared_ptr owns the object, so build() cannot run in the constructor. Plain new is
  // used because the constructor is private to std::make_shared.
  std::shared_ptr<AppFeatureBindings> bindings(new AppFeatureBindings(
      std::move(accountId), std::move(gateway), std::move(factories), cacheEnabled));
  // Anything but an object becomes an empty object, so the factories and the warming calls below
  // can rely on looking up keys.
  bindings->build(cache.is_object() ? cache : Value::object());
  return bindings;
}

AppFeatureBindings::AppFeatureBindings(std::string accountId, std::shared_ptr<RivuGateway> gateway,
                                       AppFeatureFactories factories, bool cacheEnabled)
    : m_accountId(std::move(accountId)),
      m_cacheEnabled(cacheEnabled),
      m_factories(std::move(factories)),
      m_gateway(std::move(gateway)) {}

// Releases the members without disposing them; the ordered shutdown happens only in dispose(),
// which the owner has to call first.
AppFeatureBindings::~AppFeatureBindings() = default;

// Policy: the providers are made in a fixed order, each over those made before it; callbacks
// read the later ones when called.
void AppFeatureBindings::build(const Value& cache) {
  const std::string selectedProjectId = selectedProjectIdOf(cache);
  makeNavigationAndCatalogs(cache, selectedProjectId);
  // The same selection callbacks serve the agents and the chat's agent adapter, so both read one
  // state.
  const AgentSelectionCallbacks selection = makeAgents();
  makeChat(selection);

  // Warming waits until the chat exists, so a callback that reads the selected conversation
  // meanwhile finds a provider and not null. The catalogs go first and the chat, which reads them
  // through its context, last.
  m_projects->warmFromCache(cache);
  m_tickets->warmFromCache(cache, selectedProjectId);
  m_sketches->warmFromCache(cache, selectedProjectId);
  m_chat->warmFromCache(cache, selectedProjectId);

  // Made after warming, so these parts are handed a chat and catalogs that have already taken in
  // the cache.
  makeFollowers();
  // Last, because the list copies the pointers: a provider not yet made would enter it as null.
  m_changes = std::make_shared<MergedChangeSource>(std::vector<std::shared_ptr<Listenable>>{
      m_previewResources, m_navigation, m_projects, m_chat, m_tickets, m_sketches, m_agents,
      m_preferences, m_notifications, m_sketchWorkspace, m_ticketSelection});
}

void AppFeatureBindings::makeNavigationAndCatalogs(const Value& cache,
                                                   const std::string& selectedProjectId) {
  const std::weak_ptr<AppFeatureBindings> weak = weak_from_this();
  // The drafts receive the cache at construction; build() has no separate warming call for them.
  m_composerDrafts = m_factories.composerDrafts(m_cacheEnabled, cache);
  m_previewResources = m_factories.previewResources();
  // Starts on the cached project id. The callback leads to bindProject(), which dereferences the
  // agents and the chat made later, so it must not run before build() has finished.
  m_navigation = std::make_shared<NavigationProviderImpl>(
      selectedProjectId, [weak](std::string projectId) -> QCoro::Task<void> {
        const auto self = weak.lock();
        // The flag matters besides the lock: someone may still hold the graph after dispose(), and
        // its disposed providers must not be bound again.
        if (!self || self->m_disposed) return featureBindingsDone();
        return self->bindProject(std::move(projectId));
      });
  m_projectNavigation = std::make_shared<ProjectNavigationAdapter>(m_navigation);
  // Comes before the project catalog, whose first sort order is read from these settings.
  m_preferences = m_factories.preferences(m_cacheEnabled);
  m_projects = m_factories.projects({.accountId = m_accountId,
                                     .cacheEnabled = m_cacheEnabled,
                                     .sortOrder = m_preferences->settings().projectSort,
                                     .navigation = m_projectNavigation});
  // Runs on any preference change and passes the sort order on even if another setting changed.
  // The id is kept so that dispose() can remove the listener.
  m_applyProjectSortOrder = m_preferences->addListener([weak] {
    const auto self = weak.lock();
    if (!self) return;
    self->m_projects->updateProjectSortOrder(self->m_preferences->settings().projectSort);
  });
  m_sketches = m_factories.sketches(m_cacheEnabled);
  m_ticketNavigation = std::make_shared<TicketNavigationAdapter>(
      m_navigation,
      [weak](std::string projectId) -> std::optional<RivuProject> {
        const auto self = weak.lock();
        return self ? self->projectForId(projectId) : std::nullopt;
      },
      [weak](std::string conversationId, bool force) -> QCoro::Task<void> {
        const auto self = weak.lock();
        // The chat is made after this adapter, so a selection requested in between ends as a
        // finished task instead of dereferencing null.
        if (!self || !self->m_chat) return featureBindingsDone();
        return self->m_chat->selectConversation(std::move(conversationId), force);
      });
  m_tickets = m_factories.tickets(m_accountId, m_cacheEnabled, m_ticketNavigation);
}

AgentSelectionCallbacks AppFeatureBindings::makeAgents() {
  const std::weak_ptr<AppFeatureBindings> weak = weak_from_this();
  // Read on every call, so they may name providers created below.
  AgentSelectionCallbacks selection{
      .settings =
          [weak] {
            const auto self = weak.lock();
            return self ? self->m_preferences->settings() : RivuWorkspaceSettings{};
          },
      .selectedConversation = [weak]() -> std::optional<RivuConversation> {
        const auto self = weak.lock();
        // The agents are created before the chat, so their factory may already ask while it is
        // null. The other three callbacks need no such check: preferences, navigation and tickets
        // exist by then.
        return self && self->m_chat ? self->m_chat->selectedConversation() : std::nullopt;
      },
      .selectedProjectId =
          [weak] {
            const auto self = weak.lock();
            return self ? self->m_navigation->selectedProjectId() : std::string();
          },
      .selectedProjectJobs =
          [weak] {
            const auto self = weak.lock();
            return self ? self->m_tickets->selectedProjectJobs() : std::vector<RivuJob>{};
          },
  };
  // The two preference actions hold this provider directly and not the graph; the agents therefore
  // keep the preferences alive, and the actions need no lock.
  const std::shared_ptr<PreferencesProvider> preferences = m_preferences;
  m_agents = m_factories.agents(
      {.preferenceActions = {.selectAgentBackend =
                                 [preferences](std::string backend) {
                                   return preferences->selectAgentBackend(std::move(backend));
                                 },
                             .setBackendEnabled =
                                 [preferences](std::string backend, bool enabled) {
                                   return preferences->setBackendEnabled(std::move(backend),
                                                                         enabled);
                                 }},
       .selection = selection,
       .cacheEnabled = m_cacheEnabled});
  return selection;
}

// Gives the chat its view of the workspace through adapters. The merged source covers just the six
// providers made so far that the context depends on; the chat itself is not among them, so its own
// notifications do not come back as context changes.
void AppFeatureBindings::makeChat(const AgentSelectionCallbacks& selection) {
  auto context = std::make_shared<ChatContextAdapter>(ChatContextAdapter::Parts{
      .accountId = m_accountId,
      .projects = std::make_shared<ChatProjectAdapter>(m_projects),
      .tickets = std::make_shared<ChatTicketAdapter>(m_tickets),
      .sketches = std::make_shared<ChatSketchAdapter>(m_sketches),
      .agents = std::make_shared<ChatAgentAdapter>(m_agents, selection),
      .changes = std::make_shared<MergedChangeSource>(std::vector<std::shared_ptr<Listenable>>{
          m_navigation, m_projects, m_tickets, m_sketches, m_agents, m_preferences}),
  });
  m_chat = m_factories.chat(m_cacheEnabled, std::move(context));
}

// The ticket selection, the sketch workspace, notifications and the ticket settings, which
// follow the chat and the catalogs.
void AppFeatureBindings::makeFollowers() {
  const std::weak_ptr<AppFeatureBindings> weak = weak_from_this();
  m_ticketSelection =
      m_factories.ticketSelection(std::make_shared<TicketConversationAdapter>(m_chat), m_tickets);
  m_sketchWorkspace =
      m_factories.sketchWorkspace(m_sketches, std::make_shared<SketchConversationAdapter>(m_chat));
  // These operations use the chat, navigation and ticket selection without null checks, which
  // holds because all three are set before this call.
  m_notifications = m_factories.notifications(
      std::make_shared<NotificationNavigationAdapter>(NotificationNavigationAdapter::Operations{
          .selectedProjectId =
              [weak] {
                const auto self = weak.lock();
                return self ? self->m_navigation->selectedProjectId() : std::string();
              },
          .projectForId = [weak](std::string projectId) -> std::optional<RivuProject> {
            const auto self = weak.lock();
            return self ? self->projectForId(projectId) : std::nullopt;
          },
          .selectProject = [weak](std::string projectId) -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self) return featureBindingsDone();
            // Following a notification counts as the user's own choice of project, hence the flag.
            return self->m_navigation->selectProject(std::move(projectId), {.userInitiated = true});
          },
          .selectConversation = [weak](std::string conversationId) -> QCoro::Task<void> {
            const auto self = weak.lock();
            if (!self) return featureBindingsDone();
            return self->m_chat->selectConversation(std::move(conversationId), true);
          },
          .clearTicketSelection =
              [weak] {
                if (const auto self = weak.lock()) self->m_ticketSelection->clear();
              },
      }));
  // Needs the agents as well as the two catalogs, so it can only be made after makeAgents().
  m_ticketSettings = std::make_shared<TicketSettingsAdapter>(m_agents, m_projects, m_tickets);
}

// Ticket navigation and notifications both resolve ids here, so they agree on which projects are
// known.
std::optional<RivuProject> AppFeatureBindings::projectForId(const std::string& projectId) const {
  return catalogProjectForId(*m_projects, projectId);
}

Listenable& AppFeatureBindings::changes() const {
  return *m_changes;
}

// Shares ownership, for a holder that may outlive the graph; the reference from changes() is valid
// only while the source exists.
std::shared_ptr<Listenable> AppFeatureBindings::changeSource() const {
  return m_changes;
}

void AppFeatureBindings::start() {
  if (m_disposed) return;
  m_projects->start();
  m_notifications->start();
}

// The push order is also the order in which failures are ranked. QCoro tasks start when called, so
// each binding runs to its first suspension before the next begins. The id is copied into each
// call because all five need it.
QCoro::Task<void> AppFeatureBindings::bindProject(std::string projectId) {
  std::vector<QCoro::Task<void>> bindings;
  bindings.push_back(m_projects->bindProject(projectId));
  bindings.push_back(m_tickets->bindProject(projectId));
  bindings.push_back(bindUsageProject(m_agents->usageProvider(), projectId));
  bindings.push_back(m_sketches->bindProject(projectId));
  bindings.push_back(m_chat->bindProject(projectId));
  // No member is used after this point. The caller's lock on the graph may be gone once this
  // suspends, so code added below must not touch `this` without holding the graph.
  co_await whenAll(std::move(bindings));
}

// Needs a completed build(), since the members are used unchecked. They are disposed but not
// reset, so the accessors keep returning the same objects.
void AppFeatureBindings::dispose() {
  if (m_disposed) return;
  // Set before anything is torn down, so a nested dispose() returns at once and a project
  // selection made meanwhile binds nothing.
  m_disposed = true;
  m_preferences->removeListener(m_applyProjectSortOrder);
  // Silenced before the providers go, so their shutdown does not reach the graph's listeners as
  // changes.
  m_changes->disposeSource();
  // Users go before what they use: notifications before the ticket selection and chat they act on,
  // the chat before the catalogs and agents its context reads, the sketch workspace before the
  // sketches. Preferences and navigation, which nearly everything above depends on, come near the
  // end.
  m_notifications->dispose();
  m_ticketSelection->dispose();
  m_chat->dispose();
  m_composerDrafts->dispose();
  m_sketchWorkspace->dispose();
  m_sketches->dispose();
  m_tickets->dispose();
  m_agents->dispose();
  m_projects->dispose();
  m_preferences->dispose();
  m_navigation->dispose();
  m_previewResources->dispose();
}

}  // namespace trevix
