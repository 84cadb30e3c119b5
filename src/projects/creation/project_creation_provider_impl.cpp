/*
 * A folder choice and the entered texts become a creation that the catalog runs. The inspection
 * kept by the last folder choice is copied when a creation starts, so a later choice does not
 * alter one already handed over. The hand-over is a provisional project plus an operation; the
 * operation ties the backend's id to the provisional one as soon as the project exists. It holds
 * the catalog weakly and locks it again for each use, so a waiting creation does not keep the
 * catalog alive.
 */
#include "projects/creation/project_creation_provider_impl.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "projects/catalog/project_catalog_provider_impl.h"
#include "projects/connection/repository_connection_controller.h"
#include "projects/connection/repository_folder_target.h"
#include "projects/creation/project_creation_service.h"
#include "projects/creation/project_ticket_prefix.h"
#include "shell/adapters/execution_adapters.h"

#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kBranchPrefix = "trevix/tickets/";

// Where a creation's idempotency key belongs: its folder's place, or none without a repository.
struct CreationPlace {
  // Both fields stay empty without a repository, matching the empty strings the key is reserved
  // with.
  std::string projectRootPath;
  std::string repositoryStorageKey;
};

// Everything the backend has not confirmed yet is filled in here. Without an inspection the
// repository path and the subtitle are empty and the base branch is "main".
RivuProject provisionalProject(std::string id, const ProjectCreationEntry& entry,
                               const std::optional<RivuLocalRepositoryInspection>& inspection,
                               const std::string& now) {
  RivuProject project;
  project.id = std::move(id);
  project.name = entry.name;
  project.repoPath = inspection ? inspection->projectRootPath : std::string();
  project.baseBranch = inspection ? inspection->defaultBranch : std::string("main");
  project.branchPrefix = std::string(kBranchPrefix);
  project.designUrl = "";
  project.ticketPrefix = entry.ticketPrefix;
  // Repository "shop" with project root "apps/web" gives the subtitle "shop/apps/web"; with root
  // "." it is just "shop".
  project.subtitle = inspection ? ProjectFolderChoice::from(*inspection).label : std::string();
  project.description = entry.description;
  project.iconKey = entry.iconKey;
  project.colorKey = entry.colorKey;
  project.technology = "";
  project.createdAtIso8601 = now;
  project.updatedAtIso8601 = now;
  project.executionMode = RivuExecutionMode::running;
  project.skipReviews = false;
  project.autoUpdatePreviews = true;
  project.activityState = RivuProjectActivityState::idle;
  project.notificationPreference = RivuNotificationPreference::perTicket;
  return project;
}

// The creation operation the catalog runs: after the deletions in flight, the service's
// creation; its key is released once it returned a result (a failure keeps it for a retry).
QCoro::Task<ProjectCreationResult> runProjectCreation(
    std::weak_ptr<ProjectCatalogProviderImpl> weak, std::shared_ptr<ProjectCreationService> service,
    ProjectCreationEntry entry, std::optional<RivuLocalRepositoryInspection> inspection,
    std::string organizationId, std::string provisionalId) {
  // Starts out ready, so the wait below ends at once when the catalog is already gone.
  Future<void> deletions = Future<void>::ready();
  // The strong pointer lives only for this statement and is not held across the wait.
  if (const auto catalog = weak.lock()) deletions = catalog->waitForPendingProjectDeletions();
  co_await deletions;
  // Copies the weak pointer and the id, because the service calls it later, after its own waits;
  // without the catalog the binding is skipped.
  const auto bindCanonical = [weak, provisionalId](const std::string& backendId) {
    if (const auto catalog = weak.lock()) {
      catalog->bindProjectCreationCanonicalId(backendId, provisionalId);
    }
  };
  ProjectCreationResult result;
  // Filled from the inspection the key was reserved with, not from the service's newer one, so
  // that the release names the same place as the reservation.
  CreationPlace place;
  if (inspection) {
    place = {inspection->projectRootPath, inspection->repositoryStorageKey};
    result = co_await service->create(
        entry, *inspection, [bindCanonical](const RivuRepositoryProjectCreation& created) {
          bindCanonical(created.project.id);
        });
  } else {
    result = co_await service->createUnbound(
        entry,
        [bindCanonical](const RivuFoundationProject& created) { bindCanonical(created.id); });
  }
  // An exception from the service leaves the coroutine before this point. A result that carries a
  // failure does get here: its project exists, so the key has done its work.
  if (const auto catalog = weak.lock()) {
    catalog->releaseProjectCreationIdempotencyKey(entry.idempotencyKey, organizationId, entry.name,
                                                  place.projectRootPath, place.repositoryStorageKey,
                                                  entry.ticketPrefix);
  }
  co_return result;
}

}  // namespace

// The constructor is private, which rules out std::make_shared. The object must be owned by a
// shared_ptr for enable_shared_from_this to work.
std::shared_ptr<ProjectCreationProviderImpl> ProjectCreationProviderImpl::create(Inputs inputs) {
  return std::shared_ptr<ProjectCreationProviderImpl>(
      new ProjectCreationProviderImpl(std::move(inputs)));
}

ProjectCreationProviderImpl::ProjectCreationProviderImpl(Inputs inputs)
    : m_inputs(std::move(inputs)) {
  m_controller = makeController();
}

// Reads m_inputs as it stands, so a changed host or local flag reaches folder choices only through
// a new controller.
std::shared_ptr<RepositoryConnectionController> ProjectCreationProviderImpl::makeController()
    const {
  return RepositoryConnectionController::create(
      {.folders = RepositoryFolderTarget::create({.runsLocally = m_inputs.runsLocally,
                                                  .organizationId = m_inputs.organizationId,
                                                  .connectedHostId = m_inputs.connectedHostId,
                                                  .attachments = nullptr,
                                                  .services = m_inputs.folders}),
       .gateway = m_inputs.gateway,
       .clock = m_inputs.clock});
}

void ProjectCreationProviderImpl::followExecution() {
  const std::shared_ptr<ProjectExecutionAccess>& execution = m_inputs.execution;
  // Without execution access the initial inputs stay in force. While the controller reports an
  // action it is not replaced, so a running choice is not cut off.
  if (!execution || m_controller->action()) return;
  const bool runsLocally = execution->runsLocally();
  // Losing the right to configure folders turns the host into none, which counts as a change when
  // a host was set before.
  std::optional<std::string> connectedHostId =
      execution->canConfigureFolders() ? execution->connectedHostId() : std::nullopt;
  // An unchanged place keeps the controller and whatever state it has.
  if (runsLocally == m_inputs.runsLocally && connectedHostId == m_inputs.connectedHostId) return;
  m_inputs.runsLocally = runsLocally;
  m_inputs.connectedHostId = std::move(connectedHostId);
  // The inputs are updated first, since makeController reads them; the old controller is disposed
  // before its pointer is overwritten.
  m_controller->dispose();
  m_controller = makeController();
}

ProjectCreationProviderImpl::~ProjectCreationProviderImpl() = default;

std::string ProjectCreationProviderImpl::resolveTicketPrefix(std::string_view name,
                                                             std::string_view prefix) const {
  return RepositoryConnectionController::resolveTicketPrefix(name, prefix);
}

QCoro::Task<std::optional<ProjectFolderChoice>> ProjectCreationProviderImpl::chooseFolder() {
  // The provider may be destroyed while the user is choosing, so members are reached after the
  // wait only through this guard.
  const auto guard = weakGuard(this);
  followExecution();
  // The local pointer keeps this controller alive through the wait, even if m_controller is
  // replaced or the provider goes away.
  std::shared_ptr<RepositoryConnectionController> controller = m_controller;
  std::optional<RivuLocalRepositoryInspection> chosen = co_await controller->chooseLocalCheckout();
  // Cancelling returns before the assignment, so an earlier choice stays in effect for the next
  // creation.
  if (!chosen) co_return std::nullopt;
  if (const auto self = guard.lock()) self->m_inspection = chosen;
  co_return ProjectFolderChoice::from(*chosen);
}

void ProjectCreationProviderImpl::create(std::string colorKey, std::string description,
                                         std::string iconKey, std::string name,
                                         std::string ticketPrefix) {
  const std::shared_ptr<ProjectCatalogProviderImpl>& catalog = m_inputs.catalog;
  // Over the chosen folder, or without a repository (its key then has no folder's place).
  const std::optional<RivuLocalRepositoryInspection> inspection = m_inspection;
  const std::string now = m_inputs.clock->now().toIso8601();
  ProjectCreationService::Inputs services{.gateway = m_inputs.gateway,
                                          .organizationId = m_inputs.organizationId,
                                          .clock = m_inputs.clock,
                                          .log = m_inputs.log};
  // The unbound path calls neither function, so they are left empty without a folder.
  if (inspection) {
    services.inspectCheckout = m_controller->inspectFunction();
    services.attach = m_controller->attachFunction();
  }
  auto service = std::make_shared<ProjectCreationService>(std::move(services));
  // Must come before the entry is built: name and ticketPrefix are moved into it below and would
  // be empty here afterwards.
  const std::string key = catalog->reserveProjectCreationIdempotencyKey(
      m_inputs.organizationId, name, inspection ? inspection->projectRootPath : "",
      inspection ? inspection->repositoryStorageKey : "", ticketPrefix);
  const ProjectCreationEntry entry{.colorKey = std::move(colorKey),
                                   .description = std::move(description),
                                   .iconKey = std::move(iconKey),
                                   .idempotencyKey = key,
                                   .name = std::move(name),
                                   .ticketPrefix = std::move(ticketPrefix)};
  RivuProject provisional =
      provisionalProject(catalog->newProvisionalProjectId(), entry, inspection, now);
  const std::weak_ptr<ProjectCatalogProviderImpl> weak = catalog;
  catalog->startProjectCreation(
      [weak, service, entry, inspection, organizationId = m_inputs.organizationId,
       provisionalId = provisional.id] {
        // The captures are passed as by-value parameters, so the coroutine's frame owns its copies
        // and does not depend on this closure staying alive during the waits.
        return runProjectCreation(weak, service, entry, inspection, organizationId, provisionalId);
      },
      std::move(provisional));
}

void ProjectCreationProviderImpl::dispose() {
  // A second call does nothing. Creations already started are not touched here.
  if (m_disposed) return;
  m_disposed = true;
  m_controller->dispose();
}

}  // namespace trevix
