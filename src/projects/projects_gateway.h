#pragma once

// What the projects feature reads and changes: the workspace gateway's projects (with their drawer
// activity and Main Chat presence), the foundation gateway's organizations, repositories and
// project callables, the device's client cache and warm conversation caches, and where its code
// folders are reached (this machine's command runner, the connected host's folder operations).
// One interface, so that the providers' tests can script every stream and call.
//
// Lifetime: held by std::shared_ptr by the providers that use it; the implementation shares the
// application's gateways and caches. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "base/value.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/workspace/rivu_project_list.h"
#include "models/rivu_project.h"
#include "models/rivu_project_conversation_cache.h"
#include "models/rivu_repository.h"
#include "projects/connection/repository_folder_services.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ProjectsGateway {
 public:
  virtual ~ProjectsGateway() = default;

  // The workspace's projects.
  virtual Stream<RivuProjectList> observeProjectList() = 0;
  virtual Stream<std::optional<RivuProject>> observeProject(std::string projectId) = 0;
  virtual Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() = 0;
  virtual Stream<RivuSurfaceActivityMap> observeSurfacePresence() = 0;
  virtual QCoro::Task<RivuProject> updateProject(RivuProject project) = 0;
  virtual QCoro::Task<void> deleteProject(RivuProject project) = 0;
  virtual std::optional<RivuFoundationProject> foundationProjectFor(const RivuProject& project) = 0;
  virtual QCoro::Task<std::string> organizationIdForProject(std::string projectId) = 0;
  virtual RivuProject workspaceProject(const RivuFoundationProject& project,
                                       const std::optional<RivuRepository>& repository) = 0;
  virtual void acceptLinkedProject(RivuFoundationProject project) = 0;
  virtual void notifyLocalRepositoryAttachmentChanged(std::string organizationId,
                                                      std::string repositoryId) = 0;

  // The organizations, repositories and project callables.
  virtual Stream<std::vector<RivuOrganizationAccess>> observeAccessibleOrganizations() = 0;
  virtual Stream<std::vector<RivuRepository>> observeRepositories(std::string organizationId) = 0;
  virtual Stream<std::vector<RivuFoundationProject>> observeOrganizationProjects(
      std::string organizationId) = 0;
  virtual QCoro::Task<RivuFoundationProject> createProject(RivuProjectCreationRequest request) = 0;
  virtual QCoro::Task<RivuRepositoryProjectCreation> createLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) = 0;
  virtual QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) = 0;
  virtual QCoro::Task<void> updateProjectSettings(std::string organizationId,
                                                  RivuProject project) = 0;
  virtual QCoro::Task<void> updateProjectSourcePath(std::string organizationId,
                                                    std::string projectId,
                                                    std::string projectRootPath) = 0;
  virtual QCoro::Task<void> markProjectOpened(std::string projectId) = 0;

  // The device's caches. Without a client cache the writes do nothing.
  virtual QCoro::Task<void> mergeIntoCache(Value keys) = 0;
  virtual QCoro::Task<void> selectCachedProject(std::string projectId) = 0;
  // Empty on any failure (the store logs it).
  virtual QCoro::Task<std::map<std::string, RivuProjectConversationCache>> readWarmCaches(
      std::string accountId) = 0;
  virtual QCoro::Task<void> removeWarmCache(std::string accountId, std::string projectId) = 0;

  // This machine's command runner and the host's folder operations (no dialogs).
  virtual RepositoryFolderServices folders() const = 0;
};

}  // namespace trevix
