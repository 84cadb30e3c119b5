/*
 * Lets a test build a provider graph whose answers come from fields and fixed values, with no
 * backend behind them. Each class owns a JournalEntry that holds the shared journal and the
 * provider's name, so the order of the lines is the order in which providers were constructed and
 * then called. A call leaves a line, is kept in a public field, or is dropped. Asynchronous
 * project binds run through JournalEntry::bind, where a test can hold or fail one chosen provider.
 * Changing a public field notifies no listener, so a test that needs a notification must send it
 * itself.
 */
#pragma once

// Recording stand-ins for the providers the feature and account bindings create: each writes
// "<what> <name>" into one shared journal (creation, warm-up, start, bind, dispose), so that a
// test reads the orders of a whole graph from one list. Answers come from public fields.

#include "agents/usage/usage_provider.h"
#include "base/async/future.h"
#include "base/error.h"
#include "shell/features/host_coordinator_control.h"
#include "shell/features/agent_session_provider.h"
#include "shell/features/work_policy_controller.h"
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
#include "shell/hosts/hosts_provider.h"
#include "shell/notifications/notifications_provider.h"
#include "shell/preferences/preferences_provider.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

using Journal = std::shared_ptr<std::vector<std::string>>;

// What one stand-in writes and how its bindProject answers.
class JournalEntry {
 public:
  // The creation line is written here, so a provider records its construction just by owning an
  // entry: the name "chat" gives "create chat". The journal must not be null, because note
  // dereferences it at once.
  JournalEntry(Journal journal, std::string name)
      : m_journal(std::move(journal)), m_name(std::move(name)) {
    note("create");
  }
  // Const because it appends through the shared pointer and leaves the entry itself unchanged. The
  // provider name comes last, so note("warm(2)") on the project catalog gives "warm(2) projects".
  // Nothing locks the vector, so providers that share a journal must be called from one thread.
  void note(const std::string& what) const { m_journal->push_back(what + " " + m_name); }

  // A QCoro task starts running at the call, so the bind line is in the journal before the caller
  // awaits anything. Binding p1 on the chat provider writes "bind(p1) chat", then waits if held,
  // then fails if told to. The entry must outlive a held bind, which reads its fields again after
  // the wait.
  QCoro::Task<void> bind(std::string projectId) {
    note("bind(" + projectId + ")");
    // Checked once, as the bind begins: a hold set later does not stop a bind that has already
    // passed this point.
    if (bindHold) {
      // The local lives in the coroutine frame, so the awaited future stays alive for the whole
      // suspension.
      const Future<void> released = bindHold->future();
      co_await released;
    }
    // Read after the wait, so a test can hold a bind, set the failure and then release it. The
    // exception is stored in the task and reaches the caller where the task is awaited, not at the
    // call.
    if (bindFailure) throw Error("bind_failed", *bindFailure);
  }

  // Absent, binds do not wait. Once set it stays set, so later binds wait on the same completer
  // until the test resets it.
  std::optional<Completer<void>> bindHold;
  // The message of the error that binds end with. Only its presence is tested, so an empty string
  // fails the bind too.
  std::optional<std::string> bindFailure;

 private:
  // Shared ownership keeps the journal readable after the providers that wrote to it are gone.
  Journal m_journal;
  std::string m_name;
};

// The co_return makes this a coroutine with nothing to wait for, so the task is already finished
// when it is returned. Methods that return it are plain functions: their notes and field changes
// happen during the call, whether or not the caller awaits the task.
inline QCoro::Task<void> recordingProviderDone() {
  co_return;
}

class RecordingComposerDrafts final : public ComposerDraftPersistence {
 public:
  // Takes the cache at construction instead of through a later warm-up call, so what it would
  // restore is decided here and the journal shows only "create composerDrafts".
  RecordingComposerDrafts(Journal journal, bool cacheEnabled, const Value& cache)
      : entry(std::move(journal), "composerDrafts"),
        restored(cacheEnabled && cache.contains("composerDrafts")) {}
  void dispose() override { entry.note("dispose"); }
  JournalEntry entry;
  // True only if the cache was enabled and held a "composerDrafts" key. A disabled cache gives
  // false even with the key present, and the key's value is not looked at.
  bool restored;
};

class RecordingPreviewResources final : public PreviewResourceProvider {
 public:
  explicit RecordingPreviewResources(Journal journal)
      : entry(std::move(journal), "previewResources") {}
  void dispose() override {
    // Noted before the base class is torn down, so whatever that step causes to be written comes
    // later in the journal. The other providers that note their disposal and have a Listenable
    // base keep the same order.
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
};

// Start, warm-up, bind and disposal go to the journal, while sort orders go to their own list, so
// a sort change does not disturb an expected journal.
class RecordingProjectCatalog final : public ProjectCatalogProvider {
 public:
  explicit RecordingProjectCatalog(Journal journal) : entry(std::move(journal), "projects") {}
  void start() override { entry.note("start"); }
  QCoro::Task<void> bindProject(std::string projectId) override { return entry.bind(projectId); }
  // Writes how many projects the cache held, not which ones: two cached projects give "warm(2)
  // projects". A cache without the key falls back to the empty array and gives "warm(0) projects".
  // The catalog field is not filled from the cache.
  void warmFromCache(const Value& cache) override {
    entry.note("warm(" + std::to_string(cache.value("projects", Value::array()).size()) + ")");
  }
  // Keeps every order received, repeats included, so a test can check how often it was told as
  // well as the last value.
  void updateProjectSortOrder(RivuProjectSortOrder order) override { sortOrders.push_back(order); }
  std::vector<RivuProject> projects() const override { return catalog; }
  std::optional<RivuProject> currentProject() const override { return current; }
  void noteProjectMessageSent(std::string, std::string) override {}
  QCoro::Task<void> dismissProjectFailure(RivuProject) override { return recordingProviderDone(); }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
  std::vector<RivuProject> catalog;
  // Independent of the catalog: binding a project does not set it, so a test must choose the
  // current project itself.
  std::optional<RivuProject> current;
  std::vector<RivuProjectSortOrder> sortOrders;
};

// Binding a project does not filter anything here; the list getters return what the test stored,
// or nothing.
class RecordingTicketActions final : public TicketActionsProvider {
 public:
  explicit RecordingTicketActions(Journal journal) : entry(std::move(journal), "tickets") {}
  QCoro::Task<void> bindProject(std::string projectId) override { return entry.bind(projectId); }
  // Notes the project and ignores the cache, so the line shows which project was warmed but not
  // with what data.
  void warmFromCache(const Value&, std::string projectId) override {
    entry.note("warm(" + projectId + ")");
  }
  std::vector<RivuJob> selectedProjectJobs() const override { return jobs; }
  // Ignores the project and returns the same jobs as selectedProjectJobs, so a test cannot give
  // two projects different jobs.
  std::vector<RivuJob> jobsFor(std::string) const override { return jobs; }
  // Stays empty even when ticketList is filled; ticketList is visible only through tickets().
  // Looking up a ticket by id likewise finds nothing.
  std::vector<RivuTicket> ticketsFor(std::string) const override { return {}; }
  bool hasActiveWorkFor(std::string) const override { return false; }
  std::vector<RivuTicket> tickets() const override { return ticketList; }
  std::vector<RivuReviewItem> reviewItems() const override { return reviews; }
  std::optional<RivuTicket> ticketById(std::string) const override { return std::nullopt; }
  bool isChangingProvider(std::string) const override { return false; }
  QCoro::Task<void> cancelActiveJob() override { return recordingProviderDone(); }
  QCoro::Task<void> resumeActiveJob() override { return recordingProviderDone(); }
  std::optional<TicketEdit> ticketUnderEdit() const override { return edit; }
  bool isApplyingTicketEdits(std::string) const override { return false; }
  QCoro::Task<void> applyTicketEdits(RivuTicket) override { return recordingProviderDone(); }
  // Journaled, unlike applyTicketEdits, so a test can see that a retry was asked for. The edit
  // field is left as it was.
  QCoro::Task<void> retryTicketEdits() override {
    entry.note("retryTicketEdits");
    return recordingProviderDone();
  }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
  std::vector<RivuJob> jobs;
  std::vector<RivuTicket> ticketList;
  std::vector<RivuReviewItem> reviews;
  // Stays until the test clears it, since neither applying nor retrying edits touches it.
  std::optional<TicketEdit> edit;
};

// Reports no sketches and no visible editor whatever was set before, so only its bind, warm-up and
// disposal can be observed.
class RecordingSketchCatalog final : public SketchCatalogProvider {
 public:
  explicit RecordingSketchCatalog(Journal journal) : entry(std::move(journal), "sketches") {}
  QCoro::Task<void> bindProject(std::string projectId) override { return entry.bind(projectId); }
  void warmFromCache(const Value&, std::string projectId) override {
    entry.note("warm(" + projectId + ")");
  }
  std::vector<RivuSketch> sketchesFor(std::string) const override { return {}; }
  std::optional<RivuSketchContext> visibleSketchContext() const override { return std::nullopt; }
  void setVisibleSketchEditor(RivuSketch) override {}
  void clearVisibleSketchEditor() override {}
  QCoro::Task<void> ensureVisibleSketchSaved() override { return recordingProviderDone(); }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
};

// Conversation choices are written down but not remembered: after selectConversation the selected
// id is still empty and selectedConversation is still absent.
class RecordingChat final : public ChatProvider {
 public:
  explicit RecordingChat(Journal journal) : entry(std::move(journal), "chat") {}
  QCoro::Task<void> bindProject(std::string projectId) override { return entry.bind(projectId); }
  void warmFromCache(const Value&, std::string projectId) override {
    entry.note("warm(" + projectId + ")");
  }
  // The force flag shows in the text: c1 gives "selectConversation(c1) chat", or
  // "selectConversation(c1, force) chat" when forced. The gallery and sketch selections below
  // leave no line.
  QCoro::Task<void> selectConversation(std::string conversationId, bool force) override {
    entry.note("selectConversation(" + conversationId + (force ? ", force)" : ")"));
    return recordingProviderDone();
  }
  QCoro::Task<void> selectSketchGalleryConversation() override { return recordingProviderDone(); }
  QCoro::Task<void> selectSketchConversation(RivuSketch) override {
    return recordingProviderDone();
  }
  bool isSketchConversation(std::string) const override { return false; }
  // Derived from the argument alone, so it needs no earlier bind: p1 gives "project-p1". A test
  // can therefore predict the id that a caller will pass to selectConversation.
  std::string projectConversationId(std::string projectId) const override {
    return "project-" + projectId;
  }
  std::string selectedProjectId() const override { return {}; }
  std::string selectedConversationId() const override { return {}; }
  std::optional<RivuConversation> selectedConversation() const override { return std::nullopt; }
  std::vector<RivuMessage> messages() const override { return {}; }
  bool isSynchronizing() const override { return false; }
  std::exception_ptr conversationLoadError() const override { return nullptr; }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
};

class RecordingTicketSelection final : public TicketSelectionProvider {
 public:
  explicit RecordingTicketSelection(Journal journal)
      : entry(std::move(journal), "ticketSelection") {}
  void clear() override { entry.note("clear"); }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
};

class RecordingSketchWorkspace final : public SketchWorkspaceProvider {
 public:
  explicit RecordingSketchWorkspace(Journal journal)
      : entry(std::move(journal), "sketchWorkspace") {}
  // Fixed to false, so callers that close only an open workspace will not call close here.
  bool isOpen() const override { return false; }
  void close() override { entry.note("close"); }
  // Written apart from close, so the journal tells a project reset from a plain closing of the
  // workspace.
  void resetProject() override { entry.note("resetProject"); }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
};

class RecordingNotifications final : public NotificationsProvider {
 public:
  explicit RecordingNotifications(Journal journal) : entry(std::move(journal), "notifications") {}
  void start() override { entry.note("start"); }
  void handleAppResumed() override { entry.note("handleAppResumed"); }
  bool enabled() override { return on; }
  bool isSupported() const override { return supported; }
  // Returns a reference into this object, so it must not be kept beyond the provider's life; a
  // later change to the field shows through it.
  const RivuNotificationRegistrationStatus& status() const override { return current; }
  // The flag changes during the call and the future is ready at once, so enabled() already gives
  // the new value when the caller gets the future back. Listeners are not notified, and the
  // supported field is not consulted.
  Future<void> setEnabled(bool wanted) override {
    entry.note(wanted ? "setEnabled(true)" : "setEnabled(false)");
    on = wanted;
    return Future<void>::ready();
  }
  Future<void> refresh() override {
    entry.note("refresh");
    return Future<void>::ready();
  }
  QCoro::Task<void> openSettings() override {
    entry.note("openSettings");
    return recordingProviderDone();
  }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
  bool on = false;
  bool supported = true;
  RivuNotificationRegistrationStatus current{};
};

class RecordingPreferences final : public PreferencesProvider {
 public:
  explicit RecordingPreferences(Journal journal) : entry(std::move(journal), "preferences") {}
  RivuWorkspaceSettings settings() const override { return current; }
  std::exception_ptr saveFailure() const override { return failure; }
  // Keeps only the last argument. The settings stay as they were and no listener is told, so a
  // test checks the request through the changes list, not through settings().
  QCoro::Task<void> update(RivuNotificationPreference, bool, std::optional<std::string>,
                           std::optional<std::string>, std::optional<std::string>,
                           PreferencesChange change) override {
    changes.push_back(change);
    return recordingProviderDone();
  }
  QCoro::Task<void> setBackendEnabled(std::string, bool) override {
    return recordingProviderDone();
  }
  QCoro::Task<void> selectAgentBackend(std::string) override { return recordingProviderDone(); }
  // The one setter here that really changes the settings. It leaves no journal line; a test sees
  // it through settings() or a listener.
  QCoro::Task<void> setProjectSort(RivuProjectSortOrder order) override {
    current.projectSort = order;
    // Comes after the assignment so that a listener reading settings() sees the new order.
    notifyListeners();
    return recordingProviderDone();
  }
  QCoro::Task<void> setTicketWorkTier(std::optional<RivuWorkTierAssignment>, std::string,
                                      std::string) override {
    return recordingProviderDone();
  }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
  RivuWorkspaceSettings current{};
  std::vector<PreferencesChange> changes;
  // Null means that no save has failed. It is only reported: update succeeds even while this is
  // set.
  std::exception_ptr failure;
};

class RecordingUsage final : public UsageProvider {
 public:
  explicit RecordingUsage(Journal journal) : entry(std::move(journal), "usage") {}
  QCoro::Task<void> processCodexEvent(AgentEvent) override { return recordingProviderDone(); }
  Value currentRateLimits() const override { return Value::object(); }
  QCoro::Task<void> refresh() override { return recordingProviderDone(); }
  // Synchronous, so it cannot use JournalEntry::bind: it cannot be held, and a failure is thrown
  // straight at the caller instead of through a task. The line is written first, so a failed bind
  // still shows as "bind(p1) usage".
  void bindProject(std::string projectId) override {
    entry.note("bind(" + projectId + ")");
    if (bindFailure) throw Error("bind_failed", *bindFailure);
  }
  void retireSourceHistoryOnAccess() override {}
  void setHostContextResolver(UsageHostContextResolver) override {}
  std::vector<RivuUsageRecord> records() const override { return usageRecords; }
  // Leaves no journal line, so an expected list of disposals has no entry for usage.
  void dispose() override { Listenable::dispose(); }
  JournalEntry entry;
  std::vector<RivuUsageRecord> usageRecords;
  // The field that makes this provider's bind fail. The one inside entry has no effect here,
  // because entry.bind is never called.
  std::optional<std::string> bindFailure;
};

class RecordingProjectSetup final : public ProjectSetupProvider {
 public:
  explicit RecordingProjectSetup(Journal journal) : entry(std::move(journal), "setup") {}
  void start() override { entry.note("start"); }
  void refreshAttachments() override { entry.note("refreshAttachments"); }
  // Comes from the test's field, while the repository and organization below are absent whatever
  // project is set.
  std::optional<RivuProject> project() const override { return selectedProject; }
  std::optional<RivuRepository> repository() const override { return std::nullopt; }
  std::optional<std::string> organizationId() const override { return std::nullopt; }
  bool workspaceDataUnavailable() const override { return dataUnavailable; }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
  std::optional<RivuProject> selectedProject;
  bool dataUnavailable = false;
};

class RecordingAgentSession final : public AgentSessionProvider {
 public:
  // The parameters share their names with the fields: inside the initializers the moved names are
  // the parameters. Both pointers are handed back unchanged by availability() and coordinator(),
  // so a test can check that the graph passed on the same objects.
  RecordingAgentSession(Journal journal, std::shared_ptr<AgentAvailabilityProvider> agents,
                        std::shared_ptr<HostCoordinatorControl> host)
      : entry(std::move(journal), "agentSession"),
        agents(std::move(agents)),
        host(std::move(host)) {}
  void start() override { entry.note("start"); }
  bool isHosting() const override { return hosting; }
  std::shared_ptr<HostCoordinatorControl> coordinator() const override { return host; }
  std::shared_ptr<AgentAvailabilityProvider> availability() const override { return agents; }
  std::shared_ptr<WorkPolicyController> workPolicy() const override { return policy; }
  // Only records the request; isHosting() keeps its value until the test sets the hosting field.
  // The std::string around the first literal is needed because two character pointers cannot be
  // added.
  QCoro::Task<void> setHostingEnabled(bool enabled) override {
    entry.note(std::string("setHostingEnabled(") + (enabled ? "true)" : "false)"));
    return recordingProviderDone();
  }
  QCoro::Task<void> refreshRepositoryCapabilities() override { return recordingProviderDone(); }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  JournalEntry entry;
  std::shared_ptr<AgentAvailabilityProvider> agents;
  std::shared_ptr<HostCoordinatorControl> host;
  // Null until the test supplies one, and workPolicy() passes that null on.
  std::shared_ptr<WorkPolicyController> policy;
  bool hosting = false;
};

// Answers about hosts come from separate fields that nothing here keeps in step, so a test must
// set a consistent combination itself.
class RecordingHosts final : public HostsProvider {
 public:
  explicit RecordingHosts(Journal journal) : entry(std::move(journal), "hosts") {}
  void start() override { entry.note("start"); }
  // Counted instead of journaled, so connection attempts do not shift an expected journal. The
  // connected field does not change.
  Future<void> connect() override {
    ++connects;
    return Future<void>::ready();
  }
  std::vector<RivuHostIdentity> availableHosts() const override { return available; }
  std::optional<RivuHostIdentity> connectedHost() const override { return connected; }
  std::optional<std::string> selectedHostId() const override { return selected; }
  void dispose() override {
    entry.note("dispose");
    Listenable::dispose();
  }
  bool canHost() const override { return true; }
  bool isHosting() const override { return false; }
  bool needsChoice() const override { return choiceNeeded; }
  bool isLoading() const override { return false; }
  bool isChangingMode() const override { return false; }
  bool isSavingMode() const override { return false; }
  bool isSelectingHost() const override { return false; }
  bool isRetryingDiscovery() const override { return false; }
  // The same list as availableHosts, with the connected host not taken out.
  std::vector<RivuHostIdentity> otherHosts() const override { return available; }
  // Follows the connected field, not the selected id: setting only selected gives an id without a
  // host.
  std::optional<RivuHostIdentity> selectedHost() const override { return connected; }
  std::exception_ptr initializationFailure() const override { return nullptr; }
  std::exception_ptr modeFailure() const override { return nullptr; }
  std::exception_ptr discoveryFailure() const override { return nullptr; }
  std::exception_ptr availabilityFailure() const override { return nullptr; }
  std::exception_ptr connectionFailure() const override { return nullptr; }
  QCoro::Task<void> retry() override { return recordingProviderDone(); }
  QCoro::Task<void> chooseHosting(bool) override { return recordingProviderDone(); }
  QCoro::Task<void> selectHost(std::string) override { return recordingProviderDone(); }
  QCoro::Task<void> retryDiscovery() override { return recordingProviderDone(); }
  JournalEntry entry;
  bool choiceNeeded = false;
  int connects = 0;
  std::vector<RivuHostIdentity> available;
  std::optional<RivuHostIdentity> connected;
  std::optional<std::string> selected;
};

class RecordingPreviewLaunch final : public PreviewLaunchService {
 public:
  explicit RecordingPreviewLaunch(Journal journal) : entry(std::move(journal), "previewLaunch") {}
  QCoro::Task<void> close() override {
    entry.note("close");
    return recordingProviderDone();
  }
  JournalEntry entry;
};

// Only exclusive source work is journaled. The pause, checkpoint, settle, release and terminate
// steps finish at once without a trace.
class RecordingCoordinator final : public HostCoordinatorControl {
 public:
  explicit RecordingCoordinator(Journal journal) : entry(std::move(journal), "coordinator") {}
  QCoro::Task<void> setQueueClaimingPaused(bool) override { return recordingProviderDone(); }
  QCoro::Task<void> setHostSessionEligibility(bool, std::string) override {
    return recordingProviderDone();
  }
  QCoro::Task<void> checkpointActiveRuns() override { return recordingProviderDone(); }
  QCoro::Task<void> waitForActiveRunsToSettle() override { return recordingProviderDone(); }
  QCoro::Task<void> releaseRecoverableRunLeases() override { return recordingProviderDone(); }
  QCoro::Task<void> terminateProviderProcesses(Duration) override {
    return recordingProviderDone();
  }
  std::optional<RivuHostLaunchIdentity> launchIdentity() const override { return identity; }
  // The owner is written before the work starts, so "exclusive(...) coordinator" precedes whatever
  // the work itself notes. The work's own task is returned, so its completion or exception reaches
  // the caller directly.
  QCoro::Task<void> runSourceWorkExclusive(std::function<QCoro::Task<void>()> work,
                                           std::string owner) override {
    entry.note("exclusive(" + owner + ")");
    return work();
  }
  JournalEntry entry;
  std::optional<RivuHostLaunchIdentity> identity;
};

}  // namespace trevix::test
