/*
 * Decides which organization, project and repository the account works on, and tells its listeners
 * as the backend's lists change. Control enters at start(), which binds a pinned or remembered
 * organization at once and lets the organizations stream correct that choice later. Binding
 * subscribes to that organization's repositories and projects, and both paths lead to
 * selectionChanged(), which targets the workspace and starts an attachment read where one is due.
 * The resolved project and repository are not stored: they are computed from the current lists and
 * navigation at each call. Late results are filtered by a generation number for lists and a read
 * number for attachments.
 */
#include "projects/setup/project_setup_provider_impl.h"

#include "base/async/launch.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/workspace/rivu_gateway.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/adapters/project_navigation_adapter.h"

#include <utility>

namespace trevix {

namespace {

// The organization is part of the key so that equal repository ids in two organizations keep
// separate records: "org1" and "repo7" give "org1/repo7".
std::string attachmentKey(const std::string& organizationId, const std::string& repositoryId) {
  return organizationId + "/" + repositoryId;
}

}  // namespace

// The constructor is private, which rules out std::make_shared. The object must be owned by a
// shared pointer before start(), because weak_from_this() gives an empty pointer otherwise.
std::shared_ptr<ProjectSetupProviderImpl> ProjectSetupProviderImpl::create(Inputs inputs) {
  return std::shared_ptr<ProjectSetupProviderImpl>(new ProjectSetupProviderImpl(std::move(inputs)));
}

ProjectSetupProviderImpl::ProjectSetupProviderImpl(Inputs inputs) : m_inputs(std::move(inputs)) {}

ProjectSetupProviderImpl::~ProjectSetupProviderImpl() {
  dispose();
}

void ProjectSetupProviderImpl::notifySafely() {
  if (!isDisposed()) notifyListeners();
}

// ---- What it resolves

std::optional<RivuFoundationProject> ProjectSetupProviderImpl::foundationProject() const {
  // Points into m_projects, so it is valid only during this call; the caller gets a copy.
  const RivuFoundationProject* first = nullptr;
  const std::string& pinned = m_inputs.pinnedProjectId;
  const std::string selected =
      m_inputs.navigation ? m_inputs.navigation->navigation().selectedProjectId() : std::string();
  for (const RivuFoundationProject& project : m_projects) {
    if (project.isArchived()) continue;
    // A pin is strict. If the pinned project is archived or not in the list, `first` stays null
    // and nothing is returned, rather than some other project.
    if (!pinned.empty()) {
      if (project.id == pinned) return project;
      continue;
    }
    if (project.id == selected) return project;
    // Noted while the loop goes on, since the selected project may come later. With A archived,
    // then B and C, a selection of C returns C, while a selection of A falls back to B.
    if (!first) first = &project;
  }
  if (first) return *first;
  return std::nullopt;
}

std::optional<RivuRepository> ProjectSetupProviderImpl::repository() const {
  const std::optional<RivuFoundationProject> project = foundationProject();
  if (!project) return std::nullopt;
  // Projects and repositories arrive on separate streams, so a project can be known before its
  // repository. The result is then null until the repository list arrives and runs
  // selectionChanged() again.
  for (const RivuRepository& repository : m_repositories) {
    if (repository.id == project->repositoryId) return repository;
  }
  return std::nullopt;
}

std::optional<RivuProject> ProjectSetupProviderImpl::project() const {
  const std::optional<RivuFoundationProject> project = foundationProject();
  if (!project || !m_inputs.workspace) return std::nullopt;
  return m_inputs.workspace->workspaceProject(*project, repository());
}

bool ProjectSetupProviderImpl::canAttachRepository() const {
  return m_inputs.canRunLocalWorker && m_inputs.execution && m_inputs.execution->runsLocally();
}

std::optional<RivuLocalRepositoryAttachment> ProjectSetupProviderImpl::attachment() const {
  const std::optional<RivuRepository> selected = repository();
  if (!selected) return std::nullopt;
  const auto found = m_attachmentRecords.find(attachmentKey(selected->organizationId, selected->id));
  // Null covers two cases: no finished read under this key, or a finished one that gave no record.
  // Callers cannot tell them apart here.
  return found == m_attachmentRecords.end() ? std::nullopt : found->second;
}

// ---- Start and the organization

void ProjectSetupProviderImpl::start() {
  // A second call would register the listeners and subscriptions twice.
  if (m_started || isDisposed()) return;
  m_started = true;
  // The callbacks hold the object weakly because it owns the subscriptions; a strong capture could
  // form a cycle and keep it from being destroyed.
  const std::weak_ptr<ProjectSetupProviderImpl> weak = weak_from_this();
  if (m_inputs.navigation) {
    m_navigationListener = m_inputs.navigation->navigation().addListener([weak] {
      if (const auto self = weak.lock()) self->selectionChanged();
    });
  }
  // Binding before the organizations stream delivers lets the lists start loading early. The pin
  // wins over the remembered organization.
  const std::string& first = !m_inputs.pinnedOrganizationId.empty()
                                 ? m_inputs.pinnedOrganizationId
                                 : m_inputs.rememberedOrganizationId;
  if (!first.empty()) bindOrganization(first);
  m_organizationSubscription = m_inputs.foundation->observeAccessibleOrganizations().listen(
      [weak](const std::vector<RivuOrganizationAccess>& organizations) {
        if (const auto self = weak.lock()) self->organizationsChanged(organizations);
      },
      [weak](std::exception_ptr) {
        // An error only sets the flag: the bound organization and its lists stay in use, and the
        // next organization list clears the flag.
        const auto self = weak.lock();
        if (!self || self->isDisposed()) return;
        self->m_organizationsFailed = true;
        self->notifySafely();
      });
  if (m_inputs.workspace) {
    m_inputs.workspace->setLocalRepositoryAttachmentChanged(
        [weak](std::string organizationId, std::string repositoryId) {
          if (const auto self = weak.lock()) self->attachmentChanged(organizationId, repositoryId);
        });
  }
  refreshAttachments();
  if (m_inputs.refreshRepositoryCapabilities) m_inputs.refreshRepositoryCapabilities();
}

void ProjectSetupProviderImpl::organizationsChanged(
    const std::vector<RivuOrganizationAccess>& organizations) {
  if (isDisposed()) return;
  m_organizationsFailed = false;
  // An empty list leaves the current binding as it is. Listeners are still told below, since the
  // failure flag may have changed.
  if (!organizations.empty()) {
    const RivuOrganizationAccess* chosen = nullptr;
    if (!m_inputs.pinnedOrganizationId.empty()) {
      for (const auto& access : organizations) {
        if (access.organization.id == m_inputs.pinnedOrganizationId) chosen = &access;
      }
    } else {
      std::string accountId;
      try {
        if (m_inputs.currentAccountId) accountId = m_inputs.currentAccountId();
      } catch (...) {
        // Signed out meanwhile: no organization is anyone's personal one.
      }
      // The bound organization is preferred over the personal one, and that over the first, so a
      // reordered list does not switch organizations. With B bound, the list [A, B] keeps B; if B
      // is gone, the account's personal organization is taken, else A.
      for (const auto& access : organizations) {
        if (m_organizationId && access.organization.id == *m_organizationId) chosen = &access;
      }
      for (const auto& access : organizations) {
        if (chosen) break;
        // Without the test for an empty id, an unknown account could match an organization whose
        // own field is empty.
        if (!accountId.empty() && access.organization.personalForAccountId == accountId) {
          chosen = &access;
        }
      }
      if (!chosen) chosen = &organizations.front();
    }
    if (chosen) bindOrganization(chosen->organization.id);
  }
  notifySafely();
}

void ProjectSetupProviderImpl::bindOrganization(const std::string& organizationId) {
  // Lists often name the organization already bound; returning here keeps its projects and
  // subscriptions instead of loading them again.
  if (isDisposed() || m_organizationId == organizationId) return;
  // Callbacks carry the number of their own binding, so cancelling is not the only barrier. If A
  // was bound as 1 and B as 2, a late list for A finds 2 and is dropped, and going back to A uses
  // 3.
  const std::int64_t generation = ++m_organizationGeneration;
  m_organizationId = organizationId;
  // Emptied at once, so that foundationProject() cannot return a project of the previous
  // organization while the new lists load.
  m_projects.clear();
  m_repositories.clear();
  if (m_repositorySubscription) m_repositorySubscription->cancel();
  if (m_projectSubscription) m_projectSubscription->cancel();
  if (m_inputs.rememberOrganization) m_inputs.rememberOrganization(organizationId);
  const std::weak_ptr<ProjectSetupProviderImpl> weak = weak_from_this();
  // Gives a strong pointer, so the object stays alive for the rest of the callback that asked for
  // it.
  const auto current = [weak, generation]() -> std::shared_ptr<ProjectSetupProviderImpl> {
    auto self = weak.lock();
    if (!self || self->isDisposed() || self->m_organizationGeneration != generation) return nullptr;
    return self;
  };
  m_repositorySubscription = m_inputs.foundation->observeRepositories(organizationId).listen(
      [current](const std::vector<RivuRepository>& repositories) {
        const auto self = current();
        if (!self) return;
        self->m_repositories = repositories;
        self->m_repositoriesFailed = false;
        self->selectionChanged();
      },
      [current](std::exception_ptr) {
        const auto self = current();
        if (!self) return;
        self->m_repositoriesFailed = true;
        self->notifySafely();
      });
  m_projectSubscription = m_inputs.foundation->observeProjects(organizationId).listen(
      [current](const std::vector<RivuFoundationProject>& projects) {
        if (const auto self = current()) self->projectsChanged(projects);
      },
      [current](std::exception_ptr) {
        const auto self = current();
        if (!self) return;
        self->m_projectsFailed = true;
        self->notifySafely();
      });
}

void ProjectSetupProviderImpl::projectsChanged(std::vector<RivuFoundationProject> projects) {
  // Read before the move below replaces the list. An empty list confirms a missing workspace only
  // after a non-empty one for the same binding; a first empty list, or one with only archived
  // projects, confirms nothing.
  const bool hadProjects = !m_projects.empty();
  m_projects = std::move(projects);
  m_projectsFailed = false;
  if (foundationProject()) {
    confirmWorkspace(true);
  } else if (hadProjects && m_projects.empty()) {
    confirmWorkspace(false);
  }
  selectionChanged();
}

void ProjectSetupProviderImpl::confirmWorkspace(bool available) {
  // The stored value starts unset, so the first answer goes out whichever it is, and then only
  // changes do: true, true, false calls the hook twice.
  if (m_lastConfirmation == available) return;
  m_lastConfirmation = available;
  if (m_inputs.confirmWorkspace) m_inputs.confirmWorkspace(available);
}

// ---- Selection and attachments

void ProjectSetupProviderImpl::selectionChanged() {
  if (isDisposed()) return;
  const std::optional<RivuFoundationProject> selected = foundationProject();
  if (!m_inputs.pinnedProjectId.empty() && selected && m_inputs.navigation) {
    const NavigationProvider& navigation = m_inputs.navigation->navigation();
    // Once userSelectionGeneration() has left 0, the navigation's selection is not overridden,
    // though foundationProject() still returns the pinned project.
    if (navigation.userSelectionGeneration() == 0 &&
        navigation.selectedProjectId() != selected->id) {
      // The navigation's change runs this again.
      launch(m_inputs.navigation->selectProject(selected->id), "select the pinned project");
      return;
    }
  }
  if (selected && m_inputs.workspace) m_inputs.workspace->targetProject(*selected);
  const std::optional<RivuRepository> repository = this->repository();
  if (canAttachRepository() && repository && repository->sourceControlProvider == "local") {
    const std::string key = attachmentKey(repository->organizationId, repository->id);
    // A key in the records counts as done even when its value is null, so a failed read is not
    // repeated at every change. Only removing the key from both maps permits a new read.
    if (!m_attachmentRecords.contains(key) && !m_attachmentReads.contains(key)) {
      readAttachment(key, repository->organizationId, repository->id);
    }
  }
  notifySafely();
}

void ProjectSetupProviderImpl::readAttachment(const std::string& key, std::string organizationId,
                                              std::string repositoryId) {
  // Leaves before the key is marked as in flight; a mark without a read would never be removed.
  if (!m_inputs.attachments) return;
  // Numbers are not reused across keys or refreshes. If a refresh starts read 2 while read 1 is
  // still running, read 1 later finds 2 under its key and its result is dropped.
  const std::uint64_t read = ++m_nextRead;
  m_attachmentReads[key] = read;
  const auto guard = weakGuard(this);
  const std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments = m_inputs.attachments;
  launch(
      [guard, attachments, key, read, organizationId = std::move(organizationId),
       repositoryId = std::move(repositoryId)]() -> QCoro::Task<void> {
        std::optional<RivuLocalRepositoryAttachment> record;
        try {
          record = co_await attachments->read(organizationId, repositoryId);
        } catch (...) {
          // A failed read counts as a missing record until the next refresh.
        }
        // Locked only after the wait, so a pending read does not keep the provider alive.
        const auto self = guard.lock();
        if (!self) co_return;
        const auto reading = self->m_attachmentReads.find(key);
        if (reading == self->m_attachmentReads.end() || reading->second != read) co_return;
        self->m_attachmentReads.erase(reading);
        self->m_attachmentRecords[key] = std::move(record);
        self->notifySafely();
      },
      "read the repository attachment");
}

void ProjectSetupProviderImpl::refreshAttachments() {
  // Clearing does not stop running reads, it only makes their results unwanted. Just the selected
  // repository is read again now; others wait until they are selected.
  m_attachmentRecords.clear();
  m_attachmentReads.clear();
  selectionChanged();
}

void ProjectSetupProviderImpl::attachmentChanged(const std::string& organizationId,
                                                 const std::string& repositoryId) {
  if (isDisposed()) return;
  const std::string key = attachmentKey(organizationId, repositoryId);
  // Only the changed repository loses its record; a read in flight for it may hold the old state,
  // so it is dropped as well.
  m_attachmentRecords.erase(key);
  m_attachmentReads.erase(key);
  selectionChanged();
  if (m_inputs.refreshRepositoryCapabilities) m_inputs.refreshRepositoryCapabilities();
}

void ProjectSetupProviderImpl::dispose() {
  if (isDisposed()) return;
  // Comes first, so that a callback triggered by the steps below already finds isDisposed() true.
  Listenable::dispose();
  if (m_navigationListener && m_inputs.navigation) {
    m_inputs.navigation->navigation().removeListener(*m_navigationListener);
  }
  m_navigationListener.reset();
  if (m_organizationSubscription) m_organizationSubscription->cancel();
  if (m_repositorySubscription) m_repositorySubscription->cancel();
  if (m_projectSubscription) m_projectSubscription->cancel();
}

}  // namespace trevix
