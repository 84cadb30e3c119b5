/*
 * Routes the projects feature's calls to the workspace gateway, the foundation gateway, the client
 * cache or the warm conversation caches. The methods are plain functions that hand back the
 * callee's stream or task, so their null checks run at the call itself and not when the task is
 * awaited. A missing foundation is an error, thrown by foundationOf(), whereas a missing cache
 * turns the call into a finished task with nothing done.
 */
#include "projects/workspace_projects_gateway.h"

#include "base/error.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_project_conversation_cache_store.h"

#include <utility>

namespace trevix {

namespace {

// A separate coroutine, because a function that returns another object's task with a plain
// `return` cannot also use `co_return`. It gives such callers a finished task for their null
// branch.
QCoro::Task<void> projectsGatewayNothing() {
  co_return;
}

// The counterpart for reads: without a store the caller gets an empty map, the same shape as a
// store that holds nothing.
QCoro::Task<std::map<std::string, RivuProjectConversationCache>> projectsGatewayNoWarmCaches() {
  co_return std::map<std::string, RivuProjectConversationCache>{};
}

// A workspace without the foundation gateway (a preview's) lists projects but creates none.
RivuFoundationGatewayImpl& foundationOf(
    const std::shared_ptr<RivuFoundationGatewayImpl>& foundation) {
  // Since the callers are not coroutines, this throws straight out of the gateway method, before
  // any task or stream exists. A caller has to guard the call itself, not just the `co_await`.
  if (!foundation) {
    throw Error("unavailable", "This workspace cannot create or link projects.");
  }
  // The reference takes no ownership; the gateway's `m_foundation` keeps the object alive during
  // the call.
  return *foundation;
}

}  // namespace

// `workspace` must be set, as the forwarding methods dereference it unchecked. `foundation`,
// `cache` and `warmCaches` may each be null, and their absence is handled on every use.
WorkspaceProjectsGateway::WorkspaceProjectsGateway(Parts parts)
    : m_workspace(std::move(parts.workspace)),
      m_foundation(std::move(parts.foundation)),
      m_cache(std::move(parts.cache)),
      m_warmCaches(std::move(parts.warmCaches)),
      m_folders(std::move(parts.folders)) {}

Stream<RivuProjectList> WorkspaceProjectsGateway::observeProjectList() {
  return m_workspace->observeProjectList();
}

Stream<std::optional<RivuProject>> WorkspaceProjectsGateway::observeProject(std::string projectId) {
  return m_workspace->observeProject(std::move(projectId));
}

Stream<std::vector<RivuProjectDrawerRow>> WorkspaceProjectsGateway::observeProjectDrawer() {
  return m_workspace->observeProjectDrawer();
}

Stream<RivuSurfaceActivityMap> WorkspaceProjectsGateway::observeSurfacePresence() {
  return m_workspace->observeSurfacePresence();
}

QCoro::Task<RivuProject> WorkspaceProjectsGateway::updateProject(RivuProject project) {
  return m_workspace->updateProject(std::move(project));
}

QCoro::Task<void> WorkspaceProjectsGateway::deleteProject(RivuProject project) {
  return m_workspace->deleteProject(std::move(project));
}

// Answered by the workspace gateway despite its name, so this lookup also works when no foundation
// gateway was supplied.
std::optional<RivuFoundationProject> WorkspaceProjectsGateway::foundationProjectFor(
    const RivuProject& project) {
  return m_workspace->foundationProjectFor(project);
}

QCoro::Task<std::string> WorkspaceProjectsGateway::organizationIdForProject(std::string projectId) {
  return m_workspace->organizationIdForProject(std::move(projectId));
}

RivuProject WorkspaceProjectsGateway::workspaceProject(
    const RivuFoundationProject& project, const std::optional<RivuRepository>& repository) {
  return m_workspace->workspaceProject(project, repository);
}

// Returns no task, so a caller has nothing to await here; the project is moved on to the workspace
// gateway.
void WorkspaceProjectsGateway::acceptLinkedProject(RivuFoundationProject project) {
  m_workspace->acceptLinkedProject(std::move(project));
}

void WorkspaceProjectsGateway::notifyLocalRepositoryAttachmentChanged(std::string organizationId,
                                                                      std::string repositoryId) {
  m_workspace->notifyLocalRepositoryAttachmentChanged(std::move(organizationId),
                                                      std::move(repositoryId));
}

// From here through markProjectOpened() each call needs the foundation gateway and throws the
// "unavailable" error without it.
Stream<std::vector<RivuOrganizationAccess>>
WorkspaceProjectsGateway::observeAccessibleOrganizations() {
  return foundationOf(m_foundation).observeAccessibleOrganizations();
}

Stream<std::vector<RivuRepository>> WorkspaceProjectsGateway::observeRepositories(
    std::string organizationId) {
  return foundationOf(m_foundation).observeRepositories(std::move(organizationId));
}

// Forwards to the foundation's observeProjects(); the longer name here sets it apart from
// observeProjectList(), which reads from the workspace.
Stream<std::vector<RivuFoundationProject>> WorkspaceProjectsGateway::observeOrganizationProjects(
    std::string organizationId) {
  return foundationOf(m_foundation).observeProjects(std::move(organizationId));
}

QCoro::Task<RivuFoundationProject> WorkspaceProjectsGateway::createProject(
    RivuProjectCreationRequest request) {
  return foundationOf(m_foundation).createProject(std::move(request));
}

QCoro::Task<RivuRepositoryProjectCreation> WorkspaceProjectsGateway::createLocalRepositoryProject(
    RivuLocalRepositoryProjectRequest request) {
  return foundationOf(m_foundation).createLocalRepositoryProject(std::move(request));
}

QCoro::Task<RivuRepositoryProjectCreation> WorkspaceProjectsGateway::attachLocalRepositoryProject(
    RivuLocalRepositoryProjectRequest request) {
  return foundationOf(m_foundation).attachLocalRepositoryProject(std::move(request));
}

// Goes to the foundation under an explicit organization id, unlike updateProject(), which hands
// the project to the workspace gateway and works without a foundation.
QCoro::Task<void> WorkspaceProjectsGateway::updateProjectSettings(std::string organizationId,
                                                                  RivuProject project) {
  return foundationOf(m_foundation)
      .updateProjectSettings(std::move(organizationId), std::move(project));
}

QCoro::Task<void> WorkspaceProjectsGateway::updateProjectSourcePath(std::string organizationId,
                                                                    std::string projectId,
                                                                    std::string projectRootPath) {
  return foundationOf(m_foundation)
      .updateProjectSourcePath(std::move(organizationId), std::move(projectId),
                               std::move(projectRootPath));
}

QCoro::Task<void> WorkspaceProjectsGateway::markProjectOpened(std::string projectId) {
  return foundationOf(m_foundation).markProjectOpened(std::move(projectId));
}

QCoro::Task<void> WorkspaceProjectsGateway::mergeIntoCache(Value keys) {
  // With no client cache the keys are dropped and the caller still gets a task to await, so
  // callers need not know whether a cache exists.
  if (!m_cache) return projectsGatewayNothing();
  return m_cache->merge(std::move(keys));
}

QCoro::Task<void> WorkspaceProjectsGateway::selectCachedProject(std::string projectId) {
  if (!m_cache) return projectsGatewayNothing();
  return m_cache->selectProject(std::move(projectId));
}

QCoro::Task<std::map<std::string, RivuProjectConversationCache>>
WorkspaceProjectsGateway::readWarmCaches(std::string accountId) {
  // An empty map can therefore mean either that no store was supplied or that the store returned
  // no entries.
  if (!m_warmCaches) return projectsGatewayNoWarmCaches();
  return m_warmCaches->readAll(std::move(accountId));
}

QCoro::Task<void> WorkspaceProjectsGateway::removeWarmCache(std::string accountId,
                                                            std::string projectId) {
  // Removing from an absent store counts as done, not as a failure.
  if (!m_warmCaches) return projectsGatewayNothing();
  return m_warmCaches->remove(std::move(accountId), std::move(projectId));
}

}  // namespace trevix
