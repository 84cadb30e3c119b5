// The catalog's optimistic creation and deletion of projects.

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "projects/catalog/project_catalog_provider_impl.h"
#include "projects/projects_gateway.h"
#include "shell/adapters/project_navigation_adapter.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

bool listsProject(const std::vector<RivuProject>& projects, const std::string& projectId) {
  return ProjectCatalogOrder::find(projects, projectId) != nullptr;
}

// The backend's deletion, once every update of the project started before it has settled.
QCoro::Task<void> deleteAfterUpdates(Future<void> updates, std::shared_ptr<ProjectsGateway> gateway,
                                     RivuProject project) {
  // This wait ends without an error even when an update failed, since trackProjectUpdate completes
  // its barrier either way; a failed save does not stop the deletion. The parameters are values
  // because the coroutine can outlive the call that starts it.
  co_await updates;
  co_await gateway->deleteProject(std::move(project));
}

}  // namespace

// Ids rise strictly within this catalog, even when the clock stands still or goes back: after an
// id from 1000 microseconds, a reading of 1000 or 990 gives 1001. isPendingProject recognises them
// by the prefix.
std::string ProjectCatalogProviderImpl::newProvisionalProjectId() {
  std::int64_t micros = m_clock->now().microsecondsSinceEpoch();
  if (m_lastProvisionalMicros && micros <= *m_lastProvisionalMicros) {
    micros = *m_lastProvisionalMicros + 1;
  }
  m_lastProvisionalMicros = micros;
  return std::string(kProvisionalPrefix) + std::to_string(micros);
}

// ---- Idempotency keys and canonical ids

std::string ProjectCatalogProviderImpl::reserveProjectCreationIdempotencyKey(
    std::string_view organizationId, std::string_view name, std::string_view projectRootPath,
    std::string_view repositoryStorageKey, std::string_view ticketPrefix) {
  return m_creationKeys.reserve(
      ProjectOperationKeys::creationIdentity(organizationId, name, projectRootPath,
                                             repositoryStorageKey, ticketPrefix),
      *m_clock);
}

void ProjectCatalogProviderImpl::releaseProjectCreationIdempotencyKey(
    const std::string& key, std::string_view organizationId, std::string_view name,
    std::string_view projectRootPath, std::string_view repositoryStorageKey,
    std::string_view ticketPrefix) {
  if (isDisposed()) return;
  m_creationKeys.release(
      ProjectOperationKeys::creationIdentity(organizationId, name, projectRootPath,
                                             repositoryStorageKey, ticketPrefix),
      key);
}

// Links a provisional project to the id the backend gave it. From then on creationState leaves out
// the listed project of that id, so one project does not show as two rows. A blank backend id, or
// a provisional id without the prefix, is ignored.
void ProjectCatalogProviderImpl::bindProjectCreationCanonicalId(std::string backendId,
                                                                std::string provisionalId) {
  if (isDisposed() || !provisionalId.starts_with(kProvisionalPrefix)) return;
  const std::string canonical = text::trim(backendId);
  if (canonical.empty()) return;
  const auto [it, added] = m_canonicalIds.try_emplace(provisionalId, canonical);
  if (!added && it->second == canonical) return;
  it->second = canonical;
  // Every prediction is applied again, so the provisional row now hides the listed one.
  m_manager.reconcile(confirmedState());
}

std::string ProjectCatalogProviderImpl::canonicalIdOf(const std::string& provisionalId) const {
  const auto it = m_canonicalIds.find(provisionalId);
  return it == m_canonicalIds.end() ? std::string() : it->second;
}

// Builds the list a creation shows, first with the provisional project and after the commit with
// the created one. Rows with the shown, provisional or canonical id go first, so applying it again
// adds no second row: with p7 as the canonical id, a list of p7 and p3 becomes p3 and the shown
// project, in sort order.
ProjectCatalogState ProjectCatalogProviderImpl::creationState(
    const ProjectCatalogState& state, const RivuProject& shown,
    const std::string& provisionalId) const {
  const std::string canonical = canonicalIdOf(provisionalId);
  std::vector<RivuProject> projects;
  projects.reserve(state.projects.size() + 1);
  for (const RivuProject& project : state.projects) {
    if (project.id == shown.id || project.id == provisionalId ||
        (!canonical.empty() && project.id == canonical)) {
      continue;
    }
    projects.push_back(project);
  }
  projects.push_back(shown);
  return state.copyWith(sorted(std::move(projects)));
}

// ---- Creation

void ProjectCatalogProviderImpl::setCreationFailure(std::optional<ProjectCreationFailure> failure) {
  m_creationFailure = std::move(failure);
  notifySafely();
}

// Shows the provisional project while the operation runs. After the commit the created project
// takes its place, and completeProjectCreation deals with the list, the selection and a failure. A
// project without a provisional id throws before anything has changed.
void ProjectCatalogProviderImpl::startProjectCreation(CreationOperation operation,
                                                      RivuProject provisional) {
  if (!isPendingProject(provisional)) {
    throw PlatformStateError("A provisional project identity is required.");
  }
  // Read before the operation starts, so that a selection the user makes while it runs gives a
  // different number later.
  const std::int64_t userSelections = m_navigation->navigation().userSelectionGeneration();
  m_creationFailure.reset();
  // Set once the created project is listed or its wait ended: the prediction then gives way to
  // the list, so that whatever changes the project afterwards shows.
  const auto settled = std::make_shared<bool>(false);
  const std::string provisionalId = provisional.id;
  Future<ProjectCreationResult> creation = toFuture(m_manager.predict(
      [operation = std::move(operation)] { return operation(); },
      [this, provisional, provisionalId](const ProjectCatalogState& state) {
        return creationState(state, provisional, provisionalId);
      },
      PredictionOptions<ProjectCatalogState, ProjectCreationResult>{
          .afterCommit =
              [this, provisionalId](const ProjectCatalogState& state,
                                    const ProjectCreationResult& result) {
                return creationState(state, result.project, provisionalId);
              },
          .isConfirmed =
              [settled](const ProjectCatalogState& state, const ProjectCreationResult& result) {
                // selectCreatedProject sets the flag and then reconciles, so that this test runs
                // again.
                return *settled || listsProject(state.projects, result.project.id);
              }}));
  launch(completeProjectCreation(weak_from_this(), std::move(creation), std::move(provisional),
                                 userSelections, settled),
         "complete a project creation");
}

// Waits for the creation and reports its outcome. A strong reference is taken only in blocks that
// end before the next co_await, so a long creation does not keep the catalog alive. Each way out
// forgets the canonical id.
QCoro::Task<void> ProjectCatalogProviderImpl::completeProjectCreation(
    std::weak_ptr<ProjectCatalogProviderImpl> weak, Future<ProjectCreationResult> creation,
    RivuProject provisional, std::int64_t userSelections, std::shared_ptr<bool> settled) {
  const WeakGuard<ProjectCatalogProviderImpl> guard(weak);
  std::optional<ProjectCreationResult> result;
  std::exception_ptr failure;
  try {
    result = co_await creation;
  } catch (...) {
    failure = std::current_exception();
  }
  // Goes through weak and not through guard, so the entry is removed as long as the catalog exists
  // at all.
  const auto forgetCanonicalId = [&weak, &provisional] {
    if (const auto self = weak.lock()) self->m_canonicalIds.erase(provisional.id);
  };
  if (result) {
    {
      auto self = guard.lock();
      if (!self) {
        forgetCanonicalId();
        co_return;
      }
      // A creation can succeed and still carry a failure; an empty one clears what was shown
      // before.
      self->setCreationFailure(result->failure);
    }
    QCoro::Task<void> selecting =
        selectCreatedProject(weak, std::move(*result), userSelections, settled);
    co_await std::move(selecting);
    // Not earlier: until the list takes over, creationState still asks for this id.
    forgetCanonicalId();
    co_return;
  }
  auto self = guard.lock();
  if (!self) {
    forgetCanonicalId();
    co_return;
  }
  // A bound canonical id shows that the backend had already created the project when the operation
  // failed. It is read here, ahead of the erase below.
  self->setCreationFailure(ProjectCreationFailure{
      .projectName = provisional.name,
      .message = projectFailureMessage(failure),
      .error = failure,
      .projectCreated = !self->canonicalIdOf(provisional.id).empty(),
  });
  if (self->m_log) self->m_log->failure("Trevix Rivu project creation failed", failure);
  self->m_canonicalIds.erase(provisional.id);
}

// Waits until the list names the created project, lets the list take over from the prediction and
// then selects the project. When the wait of kCreatedProjectWait runs out, the list takes over all
// the same, but the project is not selected and a failure is reported unless the user has moved
// on.
QCoro::Task<void> ProjectCatalogProviderImpl::selectCreatedProject(
    std::weak_ptr<ProjectCatalogProviderImpl> weak, ProjectCreationResult result,
    std::int64_t userSelections, std::shared_ptr<bool> settled) {
  const WeakGuard<ProjectCatalogProviderImpl> guard(weak);
  const std::string projectId = result.project.id;
  std::shared_ptr<ProjectNavigation> navigation;
  // Optional because the wait is set up while the catalog is locked and awaited after that strong
  // reference is gone.
  std::optional<QCoro::Task<RivuProjectList>> listing;
  {
    auto self = guard.lock();
    if (!self) co_return;
    navigation = self->m_navigation;
    // Only the list's stream waits here, not the gateway: a gateway that goes ends the wait.
    listing.emplace(self->m_gateway->observeProjectList().firstWhere(
        [projectId](const RivuProjectList& list) { return listsProject(list.projects, projectId); },
        *self->m_clock, kCreatedProjectWait));
  }
  // The user chose another project meanwhile: nothing is selected for them, and a late list
  // is no failure.
  const auto userMovedOn = [&navigation, userSelections] {
    return navigation->navigation().userSelectionGeneration() != userSelections;
  };
  std::exception_ptr failure;
  try {
    co_await std::move(*listing);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    auto self = guard.lock();
    if (!self) co_return;
    // Listed, or waited for long enough: the list speaks for the project from now on.
    *settled = true;
    // The state is unchanged; reconciling it makes the manager apply the predictions again under
    // the new flag.
    self->m_manager.reconcile(self->confirmedState());
  }
  if (!failure) {
    if (userMovedOn()) co_return;
    try {
      QCoro::Task<void> selecting =
          navigation->selectProject(projectId, /*force=*/true, /*userInitiated=*/true);
      co_await std::move(selecting);
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  auto self = guard.lock();
  if (!self || userMovedOn()) co_return;
  // A failure already shown, such as one the creation result carried, is kept, and this one is
  // only logged.
  if (!self->m_creationFailure) {
    self->setCreationFailure(ProjectCreationFailure{
        .projectName = result.project.name,
        .message = projectFailureMessage(failure),
        .error = failure,
        .projectCreated = true,
    });
  }
  if (self->m_log) {
    self->m_log->failure("Trevix Rivu created the project but could not open it", failure);
  }
}

// ---- Deletion

Future<void> ProjectCatalogProviderImpl::waitForPendingProjectDeletions() const {
  return m_pendingDeletions ? *m_pendingDeletions : Future<void>::ready();
}

// Hides the project at once, deletes it on the backend after its running updates and leaves the
// rest to completeProjectDeletion. What that needs to know about the selection is recorded now,
// since the navigation may have moved on by then.
void ProjectCatalogProviderImpl::startProjectDeletion(RivuProject project) {
  // The insert doubles as the guard against a second deletion of the same project. The id stays in
  // the set until the deletion fails or the list has dropped the project.
  if (isDisposed() || !m_activeDeletionIds.insert(project.id).second) return;
  m_deletionFailure.reset();
  const bool wasSelected = m_state.selectedProjectId() == project.id;
  const std::int64_t revision = m_navigation->navigation().selectionGeneration();
  const auto barrier = m_updateBarriers.find(project.id);
  const Future<void> updates =
      barrier == m_updateBarriers.end() ? Future<void>::ready() : barrier->second;
  std::optional<std::string> fallbackId;
  if (wasSelected) {
    for (const RivuProject& other : m_state.projects) {
      // The first other project in the shown order becomes the fallback. A provisional one is
      // passed over, as its id is a stopgap.
      if (other.id == project.id || isPendingProject(other)) continue;
      fallbackId = other.id;
      break;
    }
  }
  const std::string projectId = project.id;
  std::shared_ptr<ProjectsGateway> gateway = m_gateway;
  Future<void> deletion = toFuture(m_manager.predict(
      [updates, gateway, project] { return deleteAfterUpdates(updates, gateway, project); },
      [projectId](const ProjectCatalogState& state) {
        std::vector<RivuProject> kept;
        kept.reserve(state.projects.size());
        for (const RivuProject& entry : state.projects) {
          if (entry.id != projectId) kept.push_back(entry);
        }
        return state.copyWith(std::move(kept));
      },
      PredictionOptions<ProjectCatalogState, void>{
          .afterCommit = {}, .isConfirmed = [projectId](const ProjectCatalogState& state) {
            // The deletion's success alone does not end the prediction: the project stays hidden
            // while the confirmed list still names it.
            return !listsProject(state.projects, projectId);
          }}));
  trackProjectDeletion(deletion);
  launch(completeProjectDeletion(weak_from_this(), std::move(deletion), std::move(project),
                                 wasSelected, revision, std::move(fallbackId)),
         "complete a project deletion");
}

// Chains the deletions into one future: with A running and B started, the chain of B waits for the
// chain of A and then for B, so whoever waits for the newest chain waits for both.
void ProjectCatalogProviderImpl::trackProjectDeletion(const Future<void>& deletion) {
  const Future<void> before = waitForPendingProjectDeletions();
  Completer<void> settled;
  const Future<void> chain = settled.future();
  // Stored before the launch, since a coroutine that finishes at once must find its own chain here
  // to clear it.
  m_pendingDeletions = chain;
  const std::weak_ptr<ProjectCatalogProviderImpl> weak = weak_from_this();
  launch(
      [before, deletion, settled, chain, weak]() -> QCoro::Task<void> {
        try {
          co_await before;
        } catch (...) {
          // Settled is all the chain waits for.
        }
        try {
          co_await deletion;
        } catch (...) {
          // The deletion's own end records its failure.
        }
        settled.tryComplete();
        const auto self = weak.lock();
        // If B was started meanwhile, the field holds the chain of B, and the end of A must leave
        // it there.
        if (self && self->m_pendingDeletions == chain) self->m_pendingDeletions.reset();
      },
      "track a project deletion");
}

// Settles the bookkeeping once the deletion has ended. owner comes from the plain weak reference
// and tends the id sets; self comes from the guard and does what reaches listeners, the log and
// the navigation.
QCoro::Task<void> ProjectCatalogProviderImpl::completeProjectDeletion(
    std::weak_ptr<ProjectCatalogProviderImpl> weak, Future<void> deletion, RivuProject project,
    bool wasSelected, std::int64_t revision, std::optional<std::string> fallbackId) {
  const WeakGuard<ProjectCatalogProviderImpl> guard(weak);
  std::exception_ptr failure;
  try {
    co_await deletion;
  } catch (...) {
    failure = std::current_exception();
  }
  std::shared_ptr<ProjectNavigation> navigation;
  std::optional<std::string> fallback;
  {
    const auto owner = weak.lock();
    if (failure) {
      if (owner) {
        // With the id out of both sets the project can be edited and deleted again.
        owner->m_activeDeletionIds.erase(project.id);
        owner->m_deletionTombstones.erase(project.id);
      }
      auto self = guard.lock();
      if (!self) co_return;
      self->m_deletionFailure = ProjectDeletionFailure{
          .projectName = project.name, .message = projectFailureMessage(failure), .error = failure};
      if (self->m_log) self->m_log->failure("Trevix Rivu project deletion failed", failure);
      self->notifySafely();
      co_return;
    }
    if (owner) {
      owner->m_deletionTombstones.insert(project.id);
      // The list may have dropped the project before the deletion reported success. That list came
      // too early to find the tombstone, so the check is made here as well.
      owner->clearConfirmedProjectDeletionTombstones(owner->confirmedState().projects);
    }
    auto self = guard.lock();
    if (!self || !wasSelected) co_return;
    const NavigationProvider& state = self->m_navigation->navigation();
    // Another generation or another selected id means that the selection has changed since the
    // deletion began; it is then left alone.
    if (state.selectionGeneration() != revision || state.selectedProjectId() != project.id) {
      co_return;
    }
    navigation = self->m_navigation;
    // The fallback was chosen before the wait and may be gone by now; the selection is then
    // cleared instead.
    if (fallbackId && listsProject(self->m_state.projects, *fallbackId)) fallback = fallbackId;
  }
  try {
    QCoro::Task<void> switching = fallback ? navigation->selectProject(*fallback, /*force=*/true)
                                           : navigation->clearProjectSelection();
    co_await std::move(switching);
  } catch (...) {
    const auto self = guard.lock();
    if (self && self->m_log) {
      self->m_log->failure("Trevix Rivu deleted the project but could not switch away from it",
                           std::current_exception());
    }
  }
}

// Ends the deletions that the list confirms. While a tombstone stands, its id also stays among the
// active deletions, so updateProject refuses a project that is already deleted but still listed.
void ProjectCatalogProviderImpl::clearConfirmedProjectDeletionTombstones(
    const std::vector<RivuProject>& projects) {
  for (auto it = m_deletionTombstones.begin(); it != m_deletionTombstones.end();) {
    if (listsProject(projects, *it)) {
      ++it;
      continue;
    }
    // Comes before the tombstone's erase, because the id is read through that iterator.
    m_activeDeletionIds.erase(*it);
    it = m_deletionTombstones.erase(it);
  }
}

void ProjectCatalogProviderImpl::dismissProjectCreationFailure() {
  if (!m_creationFailure) return;
  m_creationFailure.reset();
  notifySafely();
}

void ProjectCatalogProviderImpl::dismissProjectDeletionFailure() {
  if (!m_deletionFailure) return;
  m_deletionFailure.reset();
  notifySafely();
}

}  // namespace trevix
