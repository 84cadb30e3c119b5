/*
 * Runs each folder action as a coroutine in one bracket: beginAction claims the single action
 * slot, bracketed turns a failure of the work into failAction and rethrows it, and the method
 * itself ends a success with completeAction. The work runs in free or static functions on shared
 * pointers passed to them, so it can finish after the controller is gone. Members needed after a
 * wait are therefore reached through the WeakGuard. A new link also reserves an idempotency key,
 * which it gives up only after success.
 */
#include "projects/connection/repository_connection_controller.h"

#include "base/async/copied.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/enum_names.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "projects/creation/project_ticket_prefix.h"
#include "projects/projects_gateway.h"

#include <utility>

namespace trevix {

namespace {

// A project root of "." is the repository root itself, so the repository is dedicated to the
// project; a root such as "apps/web" makes it a monorepo.
RivuRepositoryTopology topologyOf(const std::string& projectRootPath) {
  return projectRootPath == "." ? RivuRepositoryTopology::dedicated
                                : RivuRepositoryTopology::monorepo;
}

// Combines what the inspection found on disk with ids the inspection does not supply. The time is
// that of this call, not of the inspection.
RivuLocalRepositoryAttachment attachmentOf(const RivuLocalRepositoryInspection& inspection,
                                           std::string organizationId, std::string repositoryId,
                                           const Clock& clock) {
  return RivuLocalRepositoryAttachment{
      .organizationId = std::move(organizationId),
      .repositoryId = std::move(repositoryId),
      .repositoryName = inspection.repositoryName,
      .checkoutPath = inspection.repositoryPath,
      .repositoryStorageKey = inspection.repositoryStorageKey,
      .defaultBranch = inspection.defaultBranch,
      .remoteUrl = inspection.remoteUrl,
      .attachedAtIso8601 = clock.now().toIso8601(),
  };
}

}  // namespace

std::shared_ptr<RepositoryConnectionController> RepositoryConnectionController::create(
    Inputs inputs) {
  // The private constructor rules out std::make_shared. The object must be owned by a shared_ptr
  // for enable_shared_from_this to work.
  return std::shared_ptr<RepositoryConnectionController>(
      new RepositoryConnectionController(std::move(inputs)));
}

RepositoryConnectionController::RepositoryConnectionController(Inputs inputs)
    : m_folders(std::move(inputs.folders)),
      m_gateway(std::move(inputs.gateway)),
      m_clock(inputs.clock) {}

std::string RepositoryConnectionController::resolveTicketPrefix(std::string_view name,
                                                                std::string_view prefix) {
  return ProjectTicketPrefix::resolve(name, prefix);
}

RepositoryConnectionController::InspectFunction RepositoryConnectionController::inspectFunction()
    const {
  // Captures the folder target instead of `this`, so the function stays usable after the
  // controller is destroyed; attachFunction() does the same.
  return [folders = m_folders](std::string checkoutPath, std::string projectRootPath) {
    return folders->inspectCheckout(std::move(checkoutPath), std::move(projectRootPath));
  };
}

RepositoryConnectionController::AttachFunction RepositoryConnectionController::attachFunction()
    const {
  return [folders = m_folders](RivuLocalRepositoryAttachment attachment) {
    return folders->attach(std::move(attachment));
  };
}

// ---- The action bracket

void RepositoryConnectionController::notifySafely() {
  // A task may end after dispose(): its state changes still happen, but listeners are no longer
  // called.
  if (!isDisposed()) notifyListeners();
}

void RepositoryConnectionController::beginAction(RepositoryConnectionAction action) {
  // The refusal comes before any state changes, and callers begin the action outside bracketed().
  // A refused action therefore never reaches failAction(), which would clear the slot of the one
  // still running.
  if (m_action) {
    throw RivuFoundationException("repository-connection-busy", "connect-repository",
                                  "Another repository action is already in progress.");
  }
  // The last failure goes away as the next action begins, so listeners never see a running action
  // beside an old error.
  m_error = nullptr;
  m_action = action;
  notifySafely();
}

// Sends the action's closing notification, so callers store a new inspection before calling it;
// listeners then see the result and the free slot together.
void RepositoryConnectionController::completeAction() {
  m_action.reset();
  m_error = nullptr;
  notifySafely();
}

void RepositoryConnectionController::failAction(std::exception_ptr error) {
  m_action.reset();
  // Set before the notification, so a listener that finds the slot free can already read the
  // error.
  m_error = std::move(error);
  notifySafely();
}

// ---- Folder choice

namespace {

// A folder of this machine through the desktop's dialog, else of the connected host through its
// chooser.
QCoro::Task<std::optional<std::string>> pickWith(std::shared_ptr<RepositoryFolderTarget> folders,
                                                 std::optional<std::string> initialPath) {
  if (folders->runsLocally()) {
    const RepositoryPathPicker picker(folders->services().folderDialog);
    if (!initialPath) co_return co_await picker.chooseCheckoutPath();
    co_return co_await picker.chooseProjectPath(*initialPath);
  }
  std::shared_ptr<RivuHostFolderGatewayImpl> host = folders->hostFolders();
  const HostFolderChooser chooser = folders->services().hostFolderChooser;
  // Without a view there is nobody to choose on the host.
  if (!chooser) std::rethrow_exception(noHostConnectedError());
  co_return co_await chooser(std::move(host), std::move(initialPath));
}

// Picking and inspecting form one task so that a failure of either passes through the same
// bracket. A cancelled pick is an empty result, not a failure.
QCoro::Task<std::optional<RivuLocalRepositoryInspection>> pickAndInspect(
    std::shared_ptr<RepositoryFolderTarget> folders) {
  const std::optional<std::string> path = co_await pickWith(folders, std::nullopt);
  if (!path) co_return std::nullopt;
  co_return co_await folders->inspectCheckout(*path, ".");
}

}  // namespace

// Static, with the guard and the work held in its own frame, because the controller may go away
// while the work runs. On failure the action is closed before the rethrow, so a caller's catch
// block already finds error() set and the slot free. On success the action stays open, and the
// caller must complete it.
template <typename T>
QCoro::Task<T> RepositoryConnectionController::bracketed(
    WeakGuard<RepositoryConnectionController> guard, QCoro::Task<T> work) {
  std::exception_ptr error;
  try {
    co_return co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
  // When the controller is gone there is no state to update, and the error only goes to the
  // caller.
  if (const auto self = guard.lock()) self->failAction(error);
  std::rethrow_exception(error);
}

QCoro::Task<std::optional<std::string>> RepositoryConnectionController::pickFolder(
    std::optional<std::string> initialPath) {
  // Runs outside the action bracket: it claims no slot, and a failure goes to the caller without
  // being stored in m_error.
  return pickWith(m_folders, std::move(initialPath));
}

QCoro::Task<std::optional<RivuLocalRepositoryInspection>>
RepositoryConnectionController::chooseLocalCheckout() {
  const auto guard = weakGuard(this);
  beginAction(RepositoryConnectionAction::choosingRepositoryFolder);
  std::optional<RivuLocalRepositoryInspection> inspection =
      co_await bracketed(guard, pickAndInspect(m_folders));
  if (const auto self = guard.lock()) {
    // A cancelled pick keeps the earlier inspection, but still has to complete the action to free
    // the slot.
    if (inspection) self->m_inspection = inspection;
    self->completeAction();
  }
  co_return inspection;
}

QCoro::Task<std::optional<RivuLocalRepositoryInspection>>
RepositoryConnectionController::useRecommendedRepositoryRoot() {
  // With nothing to switch to, the stored value is returned without beginning an action, so this
  // path neither notifies nor fails as busy.
  if (!m_inspection || !m_inspection->recommendsRepositoryRoot()) co_return copied(m_inspection);
  const auto guard = weakGuard(this);
  beginAction(RepositoryConnectionAction::choosingRepositoryFolder);
  // Inspects the repository root in place of the chosen folder: with a stored repositoryPath of
  // /work/shop, it inspects /work/shop with project root ".".
  RivuLocalRepositoryInspection inspection =
      co_await bracketed(guard, m_folders->inspectCheckout(m_inspection->repositoryPath, "."));
  if (const auto self = guard.lock()) {
    self->m_inspection = inspection;
    self->completeAction();
  }
  co_return inspection;
}

// ---- Linking and relinking

QCoro::Task<RivuRepositoryProjectCreation> RepositoryConnectionController::attachLocalRepository(
    std::string checkoutPath, std::string projectId, std::string projectRootPath) {
  const auto guard = weakGuard(this);
  beginAction(RepositoryConnectionAction::creatingLocalProject);
  // This copy keeps the folder target alive through both waits, even if the controller is
  // destroyed.
  std::shared_ptr<RepositoryFolderTarget> folders = m_folders;
  const RivuLocalRepositoryInspection inspection =
      co_await bracketed(guard, folders->inspectCheckout(checkoutPath, projectRootPath));
  const RivuRepositoryTopology topology = topologyOf(inspection.projectRootPath);
  const std::string organizationId = folders->organizationId();
  // The identity uses the storage key and project root that the inspection reports, not the raw
  // arguments, so the inspection has to come first.
  const std::string identity =
      ProjectOperationKeys::linkIdentity(organizationId, projectId, inspection.repositoryStorageKey,
                                         inspection.projectRootPath, enumName(topology));
  std::string key;
  std::shared_ptr<ProjectsGateway> gateway;
  Clock* clock = nullptr;
  {
    // Copies out what the link needs, then ends the block so that the strong reference is not held
    // across the next wait.
    const auto self = guard.check();
    key = self->m_linkKeys.reserve(identity, *self->m_clock);
    gateway = self->m_gateway;
    clock = self->m_clock;
  }
  // A failure keeps the key reserved: a retry of this link sends it again.
  const RivuRepositoryProjectCreation linked = co_await bracketed(
      guard, linkAndAttach(folders, gateway,
                           RivuLocalRepositoryProjectRequest{
                               .defaultBranch = inspection.defaultBranch,
                               .idempotencyKey = key,
                               .organizationId = organizationId,
                               .projectId = projectId,
                               .projectName = "",
                               .projectRootPath = inspection.projectRootPath,
                               .repositoryName = inspection.repositoryName,
                               .repositoryStorageKey = inspection.repositoryStorageKey,
                               .ticketPrefix = "",
                               .topology = topology,
                           },
                           inspection, clock));
  if (const auto self = guard.lock()) {
    self->m_inspection = inspection;
    // Reached only when both the link and the local attachment succeeded. If just the attachment
    // fails, a retry with the same inspection result builds the same identity and repeats the link
    // request under the same key.
    self->m_linkKeys.release(identity, key);
    self->completeAction();
  }
  co_return linked;
}

// The link goes first because its reply carries the repository id that the attachment record
// needs. A failure of the attachment fails the whole task although the gateway has already
// answered the link.
QCoro::Task<RivuRepositoryProjectCreation> RepositoryConnectionController::linkAndAttach(
    std::shared_ptr<RepositoryFolderTarget> folders, std::shared_ptr<ProjectsGateway> gateway,
    RivuLocalRepositoryProjectRequest request, RivuLocalRepositoryInspection inspection,
    Clock* clock) {
  RivuRepositoryProjectCreation linked =
      co_await gateway->attachLocalRepositoryProject(std::move(request));
  co_await folders->attach(
      attachmentOf(inspection, folders->organizationId(), linked.repository.id, *clock));
  co_return linked;
}

QCoro::Task<RivuRepositoryProjectCreation> RepositoryConnectionController::reconnectLocalProject(
    std::string checkoutPath, RivuFoundationProject project, RivuRepository repository) {
  const auto guard = weakGuard(this);
  beginAction(RepositoryConnectionAction::creatingLocalProject);
  // Copied before the wait, since the result below needs it when `this` may no longer exist.
  const std::string organizationId = m_folders->organizationId();
  const RivuLocalRepositoryInspection inspection =
      co_await bracketed(guard, reconnectWith(m_folders, m_gateway, std::move(checkoutPath),
                                              project.id, repository.id, m_clock));
  if (const auto self = guard.lock()) {
    self->m_inspection = inspection;
    self->completeAction();
  }
  // The gateway update gives back no project here, so the result is put together from the
  // arguments, with the path replaced by the one just saved.
  co_return RivuRepositoryProjectCreation{
      .organizationId = organizationId,
      .repository = std::move(repository),
      .project = project.withPathInRepository(inspection.projectRootPath),
  };
}

// The project root saved is the one the inspection reports, not the "." passed in. It is saved
// before the folder is attached, so a failed attachment leaves the new path at the gateway; a
// retry goes through all three steps again.
QCoro::Task<RivuLocalRepositoryInspection> RepositoryConnectionController::reconnectWith(
    std::shared_ptr<RepositoryFolderTarget> folders, std::shared_ptr<ProjectsGateway> gateway,
    std::string checkoutPath, std::string projectId, std::string repositoryId, Clock* clock) {
  RivuLocalRepositoryInspection inspection = co_await folders->inspectCheckout(checkoutPath, ".");
  co_await gateway->updateProjectSourcePath(folders->organizationId(), projectId,
                                            inspection.projectRootPath);
  co_await folders->attach(
      attachmentOf(inspection, folders->organizationId(), repositoryId, *clock));
  co_return inspection;
}

void RepositoryConnectionController::dispose() {
  Listenable::dispose();
}

}  // namespace trevix
