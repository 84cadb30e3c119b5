/*
 * Gives the project screens one view over the catalog, its navigation, the execution access and
 * two gateway streams, and passes their changes on to its own listeners. The list, selection and
 * failures are read from the catalog at each call, while row activity comes from two maps that the
 * drawer and presence streams fill. loadFolder() and prepareCreation() are coroutines that copy
 * what they need from m_inputs before their first wait, so they do not touch the source
 * afterwards. Instances come from create(), which registers the listeners once a shared pointer
 * exists.
 */
#include "projects/source/project_source_provider_impl.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "projects/catalog/project_catalog_provider_impl.h"
#include "projects/connection/repository_folder_target.h"
#include "projects/creation/project_creation_provider_impl.h"
#include "projects/projects_gateway.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/adapters/project_navigation_adapter.h"

#include <utility>

namespace trevix {

// The order of the tests matters: "api" with "src/app" gives "api/src/app" and "api" with "."
// gives "api", but an empty name with "." gives ".".
std::string ProjectFolderStatus::displayPath(const std::string& repositoryName,
                                             const std::string& pathInRepository) {
  if (repositoryName.empty()) return pathInRepository;
  if (pathInRepository == ".") return repositoryName;
  return repositoryName + "/" + pathInRepository;
}

namespace {

// The first list of a stream, or nothing when none arrives within the wait.
template <typename T>
QCoro::Task<std::optional<T>> firstListWithin(Stream<T> stream, Clock& clock, Duration limit) {
  // Only a timeout turns into nullopt; another error of the stream goes on to the awaiting caller.
  try {
    // The predicate accepts any value, so an empty list also counts as an arrived one.
    QCoro::Task<T> first = stream.firstWhere([](const T&) { return true; }, clock, limit);
    co_return co_await std::move(first);
  } catch (const TimedOut&) {
    co_return std::nullopt;
  }
}

bool isConnectedGitHubRepository(const RivuRepository& repository) {
  // The provider name alone is not enough: the remote URL and both provider ids must be filled in
  // too, and a missing id counts as blank.
  return repository.sourceControlProvider == "github" && !text::isBlank(repository.remoteUrl) &&
         !text::isBlank(repository.providerRepositoryId.value_or("")) &&
         !text::isBlank(repository.providerInstallationId.value_or(""));
}

ProjectOperationFailure operationFailureOf(const ProjectCreationFailure& failure) {
  return ProjectOperationFailure{.projectName = failure.projectName,
                                 .message = failure.message,
                                 .error = failure.error,
                                 .projectCreated = failure.projectCreated};
}

}  // namespace

std::shared_ptr<ProjectSourceProviderImpl> ProjectSourceProviderImpl::create(Inputs inputs) {
  std::shared_ptr<ProjectSourceProviderImpl> source(
      new ProjectSourceProviderImpl(std::move(inputs)));
  // Cannot be done in the constructor, where weak_from_this() is still empty and the callbacks
  // would never reach the object.
  source->attach();
  return source;
}

ProjectSourceProviderImpl::ProjectSourceProviderImpl(Inputs inputs) : m_inputs(std::move(inputs)) {}

ProjectSourceProviderImpl::~ProjectSourceProviderImpl() {
  dispose();
}

void ProjectSourceProviderImpl::attach() {
  const std::weak_ptr<ProjectSourceProviderImpl> weak = weak_from_this();
  const auto notify = [weak] {
    if (const auto self = weak.lock()) self->notifySafely();
  };
  // The returned ids are kept because dispose() needs them to remove the listeners.
  m_catalogListener = m_inputs.catalog->addListener(notify);
  m_navigationListener = m_inputs.catalog->navigation()->navigation().addListener(notify);
  ensureSurfaceStreams();
}

void ProjectSourceProviderImpl::notifySafely() {
  if (!isDisposed()) notifyListeners();
}

// Can be called repeatedly: each part runs only while its own listener id or subscription is
// unset. The activity getters and updateNavigation() call it too, so the streams are in place
// before their data is asked for.
void ProjectSourceProviderImpl::ensureSurfaceStreams() {
  if (isDisposed()) return;
  const std::weak_ptr<ProjectSourceProviderImpl> weak = weak_from_this();
  if (!m_executionListener && m_inputs.execution) {
    m_executionListener = m_inputs.execution->changes().addListener([weak] {
      if (const auto self = weak.lock()) self->notifySafely();
    });
  }
  // Captured as a raw pointer by the error handlers, so the log must outlive both subscriptions.
  DebugLog* log = m_inputs.log;
  if (!m_drawerSubscription) {
    m_drawerSubscription = m_inputs.gateway->observeProjectDrawer().listen(
        [weak](const std::vector<RivuProjectDrawerRow>& rows) {
          const auto self = weak.lock();
          if (!self) return;
          // Built anew from each list, so a project that left the drawer loses its entry. If an id
          // appears twice, the later row wins.
          std::map<std::string, RivuProjectActivityState> activity;
          for (const RivuProjectDrawerRow& row : rows) {
            activity.insert_or_assign(row.projectId, row.activityState);
          }
          // An equal map stops here, so that a list without a change in activity does not notify
          // the screens.
          if (activity == self->m_drawerActivity) return;
          self->m_drawerActivity = std::move(activity);
          self->notifySafely();
        },
        [log](std::exception_ptr error) {
          // The error is only logged: the subscription stays set, so it is not opened again, and
          // the last activity map remains in use.
          if (log) log->failure("Trevix Rivu project drawer projection failed", error);
        });
  }
  if (!m_presenceSubscription) {
    m_presenceSubscription = m_inputs.gateway->observeSurfacePresence().listen(
        [weak](const RivuSurfaceActivityMap& presence) {
          const auto self = weak.lock();
          if (!self || presence == self->m_presenceActivity) return;
          self->m_presenceActivity = presence;
          self->notifySafely();
        },
        [log](std::exception_ptr error) {
          if (log) log->failure("Trevix Rivu surface presence failed", error);
        });
  }
}

// ---- The catalog, seen through the source

const std::vector<RivuProject>& ProjectSourceProviderImpl::projects() const {
  return m_inputs.catalog->state().projects;
}

std::string ProjectSourceProviderImpl::selectedProjectId() const {
  return m_inputs.catalog->state().selectedProjectId();
}

std::optional<RivuProject> ProjectSourceProviderImpl::project() const {
  return m_inputs.catalog->state().project();
}

bool ProjectSourceProviderImpl::loading() const {
  return m_inputs.catalog->loading();
}

QCoro::Task<void> ProjectSourceProviderImpl::selectProject(RivuProject project) {
  return m_inputs.catalog->navigation()->selectProject(project.id, /*force=*/false,
                                                       /*userInitiated=*/true);
}

void ProjectSourceProviderImpl::openProject(const RivuProject& project) {
  if (m_inputs.openProject) m_inputs.openProject(project);
}

void ProjectSourceProviderImpl::updateNavigation(OpenProject openProject) {
  // Replaces the callback that openProject() runs; an empty one turns openProject() into a no-op.
  m_inputs.openProject = std::move(openProject);
  ensureSurfaceStreams();
}

QCoro::Task<RivuProject> ProjectSourceProviderImpl::updateProject(RivuProject project) {
  return m_inputs.catalog->updateProject(std::move(project));
}

void ProjectSourceProviderImpl::startProjectDeletion(RivuProject project) {
  m_inputs.catalog->startProjectDeletion(std::move(project));
}

bool ProjectSourceProviderImpl::isPendingProject(const RivuProject& project) const {
  return ProjectCatalogProviderImpl::isPendingProject(project);
}

// Converted at each call instead of being stored, so nothing here needs clearing when the failure
// is dismissed in the catalog.
std::optional<ProjectOperationFailure> ProjectSourceProviderImpl::projectCreationFailure() const {
  const auto& failure = m_inputs.catalog->projectCreationFailure();
  if (!failure) return std::nullopt;
  return operationFailureOf(*failure);
}

std::optional<ProjectOperationFailure> ProjectSourceProviderImpl::projectDeletionFailure() const {
  const auto& failure = m_inputs.catalog->projectDeletionFailure();
  if (!failure) return std::nullopt;
  return ProjectOperationFailure{.projectName = failure->projectName,
                                 .message = failure->message,
                                 .error = failure->error,
                                 .projectCreated = false};
}

void ProjectSourceProviderImpl::dismissProjectCreationFailure() {
  m_inputs.catalog->dismissProjectCreationFailure();
}

void ProjectSourceProviderImpl::dismissProjectDeletionFailure() {
  m_inputs.catalog->dismissProjectDeletionFailure();
}

// ---- Row activity

std::optional<RivuProjectActivityState> ProjectSourceProviderImpl::activityStateForProject(
    const RivuProject& project) {
  ensureSurfaceStreams();
  const auto drawer = m_drawerActivity.find(project.id);
  // A busy or finished drawer row wins over the project's own state, while an idle row falls
  // through to it. Drawer working with project complete gives working; drawer idle with project
  // failed gives failed; drawer idle with project working gives idle.
  if (drawer != m_drawerActivity.end() && drawer->second != RivuProjectActivityState::idle) {
    return drawer->second;
  }
  switch (project.activityState) {
    case RivuProjectActivityState::complete:
    case RivuProjectActivityState::failed:
    case RivuProjectActivityState::idle:
      return project.activityState;
    case RivuProjectActivityState::working:
    case RivuProjectActivityState::queued:
    case RivuProjectActivityState::blocked:
      // Without a drawer row the project is not shown as busy.
      return RivuProjectActivityState::idle;
  }
  // Reached only for a value outside the cases above. Without a default label, compilers can warn
  // when a new state is not handled.
  return std::nullopt;
}

RivuConversationActivity ProjectSourceProviderImpl::conversationActivityForProject(
    const std::string& projectId) {
  ensureSurfaceStreams();
  const auto presence = m_presenceActivity.find(projectId);
  // Unlike in the drawer lookup, an idle entry is final here and the active conversation is not
  // consulted.
  if (presence != m_presenceActivity.end()) return presence->second;
  if (m_inputs.activeConversation) {
    const std::optional<RivuConversation> active = m_inputs.activeConversation();
    // Only the project's own conversation counts: for the project "p1" the active one must have
    // the id "project-p1". This covers a project that has no presence entry.
    if (active && active->id == "project-" + projectId) return active->activity;
  }
  return RivuConversationActivity::idle;
}

// ---- Folders

std::optional<std::string> ProjectSourceProviderImpl::folderConnectionKey() const {
  const auto& execution = m_inputs.execution;
  if (!execution || !execution->canConfigureFolders()) return std::nullopt;
  if (execution->runsLocally()) return std::string("local");
  return execution->connectedHostId();
}

QCoro::Task<std::optional<ProjectFolderStatus>> ProjectSourceProviderImpl::loadFolder(
    RivuProject project) {
  const std::shared_ptr<ProjectExecutionAccess> execution = m_inputs.execution;
  if (!execution || !execution->canConfigureFolders()) co_return std::nullopt;
  // Read once: a change of hosting during the load does not abort it.
  const bool runsLocally = execution->runsLocally();
  const std::optional<std::string> connectedHostId = execution->connectedHostId();
  std::shared_ptr<ProjectsGateway> gateway = m_inputs.gateway;
  // Only a reference, so the clock must stay alive until the task ends, even if the source does
  // not.
  Clock& clock = *m_inputs.clock;
  const RepositoryFolderServices folders = m_inputs.folders;

  const std::optional<RivuFoundationProject> foundation = gateway->foundationProjectFor(project);
  // Null means that there is no folder status to show, which differs from a status with `linked`
  // false.
  if (!foundation || text::isBlank(foundation->repositoryId)) co_return std::nullopt;
  // A blank path stands for the repository root, written "." because displayPath() tests for that
  // value.
  const std::string pathInRepository =
      text::isBlank(foundation->pathInRepository) ? "." : text::trim(foundation->pathInRepository);

  // A repository list that never comes counts as one without the repository.
  const std::optional<std::vector<RivuRepository>> repositories = co_await firstListWithin(
      gateway->observeRepositories(foundation->organizationId), clock, kFirstListWait);
  if (repositories) {
    // A connected GitHub repository counts as linked without a folder on a machine, so the target
    // below is not read. The path is then the project's own value, without the repository name in
    // front.
    for (const RivuRepository& repository : *repositories) {
      if (repository.id == foundation->repositoryId && isConnectedGitHubRepository(repository)) {
        co_return ProjectFolderStatus{.path = foundation->pathInRepository, .linked = true};
      }
    }
  }

  const std::shared_ptr<RepositoryFolderTarget> target =
      RepositoryFolderTarget::create({.runsLocally = runsLocally,
                                      .organizationId = foundation->organizationId,
                                      .connectedHostId = connectedHostId,
                                      .attachments = nullptr,
                                      .services = folders});
  const std::optional<RivuLocalRepositoryAttachment> record =
      co_await target->read(foundation->repositoryId);
  // No result is taken from the check, but an exception it throws leaves through this task, so the
  // caller gets an error and not a status.
  if (record) co_await target->checkProjectDirectory(*record, pathInRepository);
  // The record decides both fields. A record named " api " with the path "." gives "api" and
  // linked; without a record the empty name leaves just the path, unlinked.
  co_return ProjectFolderStatus{
      .path = ProjectFolderStatus::displayPath(record ? text::trim(record->repositoryName) : "",
                                               pathInRepository),
      .linked = record.has_value()};
}

QCoro::Task<std::shared_ptr<ProjectCreationProviderImpl>>
ProjectSourceProviderImpl::prepareCreation(HostFolderChooser hostFolderChooser) {
  const std::shared_ptr<ProjectExecutionAccess> execution = m_inputs.execution;
  std::shared_ptr<ProjectsGateway> gateway = m_inputs.gateway;
  std::shared_ptr<ProjectCatalogProviderImpl> catalog = m_inputs.catalog;
  Clock& clock = *m_inputs.clock;
  DebugLog* log = m_inputs.log;
  RepositoryFolderServices folders = m_inputs.folders;
  // Read before the waits, so a selection made during them does not change the organization of
  // this creation.
  const std::string selected = catalog->state().selectedProjectId();

  std::optional<std::string> organizationId;
  if (!selected.empty()) {
    try {
      organizationId =
          co_await withTimeout(clock, kFirstListWait, gateway->organizationIdForProject(selected));
    } catch (...) {
      // Any error counts as none: the account's organizations decide.
    }
  }
  // Also reached when the lookup succeeded without finding an organization. This wait has its own
  // limit, so with a selected project the two can add up to twice kFirstListWait.
  if (!organizationId) {
    const std::optional<std::vector<RivuOrganizationAccess>> organizations =
        co_await firstListWithin(gateway->observeAccessibleOrganizations(), clock, kFirstListWait);
    if (organizations && !organizations->empty()) {
      organizationId = organizations->front().organization.id;
    }
  }
  // One test for both a missing and a blank id, ahead of create(), so that no creation provider is
  // made without an organization.
  if (!organizationId || text::isBlank(*organizationId)) {
    throw RivuPlatformFoundationException("organization-unavailable",
                                          std::string(kOrganizationUnavailable));
  }
  // Asked after the waits, unlike in loadFolder(), so the new provider gets the hosting state of
  // this moment.
  const bool canConfigure = execution && execution->canConfigureFolders();
  // Set on the local copy, so the chooser belongs to this creation alone and m_inputs.folders
  // stays unchanged.
  folders.hostFolderChooser = std::move(hostFolderChooser);
  // The clock and the log are handed over as raw pointers, so both must outlive the provider
  // returned here.
  co_return ProjectCreationProviderImpl::create(
      {.folders = std::move(folders),
       .connectedHostId = canConfigure ? execution->connectedHostId() : std::nullopt,
       .organizationId = *organizationId,
       .catalog = catalog,
       .runsLocally = execution && execution->runsLocally(),
       .execution = execution,
       .gateway = gateway,
       .clock = &clock,
       .log = log});
}

// ---- Dispose

void ProjectSourceProviderImpl::dispose() {
  if (isDisposed()) return;
  // Runs before the removals, so notifySafely() and ensureSurfaceStreams() already do nothing if a
  // callback arrives during them.
  Listenable::dispose();
  if (m_executionListener && m_inputs.execution) {
    m_inputs.execution->changes().removeListener(*m_executionListener);
  }
  m_executionListener.reset();
  if (m_drawerSubscription) m_drawerSubscription->cancel();
  if (m_presenceSubscription) m_presenceSubscription->cancel();
  // The catalog is shared and can outlive the source. The callbacks left behind would do nothing,
  // but they would pile up in it and its navigation.
  if (m_inputs.catalog) {
    m_inputs.catalog->navigation()->navigation().removeListener(m_navigationListener);
    m_inputs.catalog->removeListener(m_catalogListener);
  }
}

}  // namespace trevix
