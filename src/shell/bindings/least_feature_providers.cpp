/*
 * Supplies providers that do nothing, and two functions that put them into the factory tables, so
 * that an account or workspace graph can be built, bound and disposed without the full features.
 * Queries answer with empty or negative values and actions return finished tasks; the chat
 * remembers the last ids it was given, and the agent session keeps the availability provider. The
 * two functions differ: the account one replaces its three factories regardless, while the feature
 * one fills only those left unset.
 */
#include "shell/bindings/least_feature_providers.h"

#include "base/error.h"
#include "shell/features/agent_session_provider.h"
#include "shell/features/chat_provider.h"
#include "shell/features/composer_draft_persistence.h"
#include "shell/features/preview_launch_service.h"
#include "shell/features/preview_resource_provider.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/features/project_setup_provider.h"
#include "shell/features/sketch_catalog_provider.h"
#include "shell/features/sketch_workspace_provider.h"
#include "shell/features/ticket_actions_provider.h"
#include "shell/features/ticket_selection_provider.h"
#include "shell/features/work_policy_controller.h"

namespace trevix {

namespace {

// Lets the overrides below stay ordinary functions. Each call makes a fresh finished task, so
// awaiting it succeeds at once and a project bind over these providers completes without waiting.
QCoro::Task<void> leastProviderDone() {
  co_return;
}

// Holds no drafts and never sees the cache, which its factory discards.
class LeastComposerDrafts final : public ComposerDraftPersistence {
 public:
  void dispose() override {}
};

class LeastPreviewResources final : public PreviewResourceProvider {
 public:
  // Listeners may be registered even though this provider never notifies, so the base still has to
  // be disposed. The qualified name matters: a plain dispose() would call this override again
  // without end. The same holds for the classes below.
  void dispose() override { Listenable::dispose(); }
};

// A catalog that stays empty. Its start() loads nothing and selects no project, so a graph built
// on it keeps whatever project navigation began with until something else selects one.
class LeastProjectCatalog final : public ProjectCatalogProvider {
 public:
  void start() override {}
  QCoro::Task<void> bindProject(std::string) override { return leastProviderDone(); }
  void warmFromCache(const Value&) override {}
  // Still called on preference changes by the feature graph; with no projects there is nothing to
  // sort.
  void updateProjectSortOrder(RivuProjectSortOrder) override {}
  std::vector<RivuProject> projects() const override { return {}; }
  std::optional<RivuProject> currentProject() const override { return std::nullopt; }
  void noteProjectMessageSent(std::string, std::string) override {}
  QCoro::Task<void> dismissProjectFailure(RivuProject) override { return leastProviderDone(); }
  void dispose() override { Listenable::dispose(); }
};

// The answers agree with each other: no tickets, hence no jobs, no active work, no review items
// and no edit in progress.
class LeastTicketActions final : public TicketActionsProvider {
 public:
  QCoro::Task<void> bindProject(std::string) override { return leastProviderDone(); }
  void warmFromCache(const Value&, std::string) override {}
  std::vector<RivuJob> selectedProjectJobs() const override { return {}; }
  std::vector<RivuJob> jobsFor(std::string) const override { return {}; }
  std::vector<RivuTicket> ticketsFor(std::string) const override { return {}; }
  bool hasActiveWorkFor(std::string) const override { return false; }
  std::vector<RivuTicket> tickets() const override { return {}; }
  std::vector<RivuReviewItem> reviewItems() const override { return {}; }
  std::optional<RivuTicket> ticketById(std::string) const override { return std::nullopt; }
  bool isChangingProvider(std::string) const override { return false; }
  // This and the other actions report success without doing anything, so a caller cannot tell from
  // the result that no job was there.
  QCoro::Task<void> cancelActiveJob() override { return leastProviderDone(); }
  QCoro::Task<void> resumeActiveJob() override { return leastProviderDone(); }
  std::optional<TicketEdit> ticketUnderEdit() const override { return std::nullopt; }
  bool isApplyingTicketEdits(std::string) const override { return false; }
  QCoro::Task<void> applyTicketEdits(RivuTicket) override { return leastProviderDone(); }
  QCoro::Task<void> retryTicketEdits() override { return leastProviderDone(); }
  void dispose() override { Listenable::dispose(); }
};

// Ignores the cache and the project it is bound to; its lists stay empty for any id.
class LeastSketchCatalog final : public SketchCatalogProvider {
 public:
  QCoro::Task<void> bindProject(std::string) override { return leastProviderDone(); }
  void warmFromCache(const Value&, std::string) override {}
  std::vector<RivuSketch> sketchesFor(std::string) const override { return {}; }
  std::optional<RivuSketchContext> visibleSketchContext() const override { return std::nullopt; }
  // The editor is not remembered, so visibleSketchContext() stays empty even right after this
  // call.
  void setVisibleSketchEditor(RivuSketch) override {}
  void clearVisibleSketchEditor() override {}
  // Finishes at once, since no sketch is ever tracked as visible; a caller that waits for the save
  // simply goes on.
  QCoro::Task<void> ensureVisibleSketchSaved() override { return leastProviderDone(); }
  void dispose() override { Listenable::dispose(); }
};

// Keeps the last project and conversation ids, both empty at first and not filled from the cache.
// Changing them notifies nobody, so a reader has to ask again.
class LeastChat final : public ChatProvider {
 public:
  // Leaves the conversation alone: after binding "p1", selecting "c1" and binding "p2", the
  // selected ids are "p2" and "c1".
  QCoro::Task<void> bindProject(std::string projectId) override {
    m_projectId = std::move(projectId);
    return leastProviderDone();
  }
  void warmFromCache(const Value&, std::string) override {}
  // The second argument has no effect, and the id is stored without checking that such a
  // conversation exists.
  QCoro::Task<void> selectConversation(std::string conversationId, bool) override {
    m_conversationId = std::move(conversationId);
    return leastProviderDone();
  }
  QCoro::Task<void> selectSketchGalleryConversation() override { return leastProviderDone(); }
  QCoro::Task<void> selectSketchConversation(RivuSketch) override { return leastProviderDone(); }
  bool isSketchConversation(std::string) const override { return false; }
  // Computed from the argument and not from the bound project: "p1" gives "project-p1".
  std::string projectConversationId(std::string projectId) const override {
    return "project-" + projectId;
  }
  std::string selectedProjectId() const override { return m_projectId; }
  std::string selectedConversationId() const override { return m_conversationId; }
  // Empty even when selectedConversationId() is not, so callers must not infer one from the other.
  std::optional<RivuConversation> selectedConversation() const override { return std::nullopt; }
  std::vector<RivuMessage> messages() const override { return {}; }
  bool isSynchronizing() const override { return false; }
  std::exception_ptr conversationLoadError() const override { return nullptr; }
  void dispose() override { Listenable::dispose(); }

 private:
  std::string m_projectId;
  std::string m_conversationId;
};

// Has no selection to drop; clear() exists so that notification navigation can call it
// unconditionally.
class LeastTicketSelection final : public TicketSelectionProvider {
 public:
  void clear() override {}
  void dispose() override { Listenable::dispose(); }
};

// Never open, so closing and resetting have nothing to undo.
class LeastSketchWorkspace final : public SketchWorkspaceProvider {
 public:
  bool isOpen() const override { return false; }
  void close() override {}
  void resetProject() override {}
  void dispose() override { Listenable::dispose(); }
};

// Knows no project, repository or organization, yet does not report the workspace data as
// unavailable: the absence is not presented as a failure.
class LeastProjectSetup final : public ProjectSetupProvider {
 public:
  void start() override {}
  void refreshAttachments() override {}
  std::optional<RivuProject> project() const override { return std::nullopt; }
  std::optional<RivuRepository> repository() const override { return std::nullopt; }
  std::optional<std::string> organizationId() const override { return std::nullopt; }
  bool workspaceDataUnavailable() const override { return false; }
  void dispose() override { Listenable::dispose(); }
};

// The session of a pure client: it never hosts and has no coordinator, but passes on the
// availability provider it was given, so agent state remains readable.
class LeastAgentSession final : public AgentSessionProvider {
 public:
  explicit LeastAgentSession(std::shared_ptr<AgentAvailabilityProvider> availability)
      : m_availability(std::move(availability)) {}

  void start() override {}
  bool isHosting() const override { return false; }
  std::shared_ptr<HostCoordinatorControl> coordinator() const override { return nullptr; }
  std::shared_ptr<AgentAvailabilityProvider> availability() const override {
    return m_availability;
  }
  // No organization is ever bound without project setup.
  std::shared_ptr<WorkPolicyController> workPolicy() const override { return nullptr; }
  // Turning hosting off succeeds, as it is already off. Because this is a coroutine, the error for
  // turning it on is stored in the task and reaches the caller on co_await, not at the call.
  QCoro::Task<void> setHostingEnabled(bool enabled) override {
    if (enabled) throw Error("unsupported", "This workspace is a client.");
    co_return;
  }
  QCoro::Task<void> refreshRepositoryCapabilities() override { return leastProviderDone(); }
  void dispose() override { Listenable::dispose(); }

 private:
  std::shared_ptr<AgentAvailabilityProvider> m_availability;
};

// Has nothing to close, so closing completes immediately.
class LeastPreviewLaunch final : public PreviewLaunchService {
 public:
  QCoro::Task<void> close() override { return leastProviderDone(); }
};

}  // namespace

// Overwrites the three factories even when the caller had set them. The others, such as those for
// hosts and updates, pass through unchanged and remain the caller's to provide.
AppAccountFactories withLeastAccountProviders(AppAccountFactories factories) {
  // The inputs are dropped, so the callbacks in them for remembering an organization or reporting
  // the workspace are never called from here.
  factories.setup = [](AppAccountFactories::SetupInputs) {
    return std::make_shared<LeastProjectSetup>();
  };
  // Takes just the availability provider; the runtime context and the coordinator in the inputs
  // are not kept.
  factories.agentSession = [](AppAccountFactories::SessionInputs inputs) {
    return std::make_shared<LeastAgentSession>(std::move(inputs.availability));
  };
  factories.previewLaunch = [](std::string, std::shared_ptr<PreviewLaunchAccess>) {
    return std::make_shared<LeastPreviewLaunch>();
  };
  return factories;
}

// Fills gaps only: a table with just `chat` set keeps that chat and gets the other seven from
// here. Preferences, agents and notifications have no replacement, so the caller must set them;
// calling an empty std::function throws.
AppFeatureFactories withLeastFeatureProviders(AppFeatureFactories factories) {
  if (!factories.composerDrafts)
    factories.composerDrafts = [](bool, const Value&) {
      return std::make_shared<LeastComposerDrafts>();
    };
  if (!factories.previewResources)
    factories.previewResources = [] { return std::make_shared<LeastPreviewResources>(); };
  // Discards the inputs, including the navigation, which is why this catalog cannot select a
  // project.
  if (!factories.projects)
    factories.projects = [](AppFeatureFactories::ProjectsInputs) {
      return std::make_shared<LeastProjectCatalog>();
    };
  if (!factories.sketches)
    factories.sketches = [](bool) { return std::make_shared<LeastSketchCatalog>(); };
  if (!factories.tickets)
    factories.tickets = [](std::string, bool, std::shared_ptr<TicketNavigation>) {
      return std::make_shared<LeastTicketActions>();
    };
  // The context is not kept, so this chat never reads the catalogs or follows their changes.
  if (!factories.chat)
    factories.chat = [](bool, std::shared_ptr<ChatContext>) {
      return std::make_shared<LeastChat>();
    };
  if (!factories.ticketSelection)
    factories.ticketSelection = [](std::shared_ptr<TicketConversationAccess>,
                                   std::shared_ptr<TicketActionsProvider>) {
      return std::make_shared<LeastTicketSelection>();
    };
  if (!factories.sketchWorkspace)
    factories.sketchWorkspace = [](std::shared_ptr<SketchCatalogProvider>,
                                   std::shared_ptr<SketchConversationAccess>) {
      return std::make_shared<LeastSketchWorkspace>();
    };
  return factories;
}

}  // namespace trevix
