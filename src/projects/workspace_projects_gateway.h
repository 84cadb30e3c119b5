#pragma once

// The projects feature's gateway over the application's workspace and foundation gateways, its
// client cache and its warm conversation caches.
//
// Lifetime: held by the account's projects providers; it shares the gateways and caches with the
// rest of the engine and owns nothing else. Runs on the engine's event loop.

#include "projects/projects_gateway.h"

#include <memory>

namespace trevix {

class RivuClientCache;
class RivuFoundationGatewayImpl;
class RivuGateway;
class RivuProjectConversationCacheStore;

class WorkspaceProjectsGateway final : public ProjectsGateway {
 public:
  struct Parts {
    std::shared_ptr<RivuGateway> workspace;
    // Without it projects are listed but none is created or linked (a preview's workspace).
    std::shared_ptr<RivuFoundationGatewayImpl> foundation;
    // Without a client cache or warm caches nothing is read or written there.
    std::shared_ptr<RivuClientCache> cache;
    std::shared_ptr<RivuProjectConversationCacheStore> warmCaches;
    RepositoryFolderServices folders{};
  };

  explicit WorkspaceProjectsGateway(Parts parts);

  Stream<RivuProjectList> observeProjectList() override;
  Stream<std::optional<RivuProject>> observeProject(std::string projectId) override;
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() override;
  Stream<RivuSurfaceActivityMap> observeSurfacePresence() override;
  QCoro::Task<RivuProject> updateProject(RivuProject project) override;
  QCoro::Task<void> deleteProject(RivuProject project) override;
  std::optional<RivuFoundationProject> foundationProjectFor(const RivuProject& project) override;
  QCoro::Task<std::string> organizationIdForProject(std::string projectId) override;
  RivuProject workspaceProject(const RivuFoundationProject& project,
                               const std::optional<RivuRepository>& repository) override;
  void acceptLinkedProject(RivuFoundationProject project) override;
  void notifyLocalRepositoryAttachmentChanged(std::string organizationId,
                                              std::string repositoryId) override;

  Stream<std::vector<RivuOrganizationAccess>> observeAccessibleOrganizations() override;
  Stream<std::vector<RivuRepository>> observeRepositories(std::string organizationId) override;
  Stream<std::vector<RivuFoundationProject>> observeOrganizationProjects(
      std::string organizationId) override;
  QCoro::Task<RivuFoundationProject> createProject(RivuProjectCreationRequest request) override;
  QCoro::Task<RivuRepositoryProjectCreation> createLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) override;
  QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) override;
  QCoro::Task<void> updateProjectSettings(std::string organizationId, RivuProject project) override;
  QCoro::Task<void> updateProjectSourcePath(std::string organizationId, std::string projectId,
                                            std::string projectRootPath) override;
  QCoro::Task<void> markProjectOpened(std::string projectId) override;

  QCoro::Task<void> mergeIntoCache(Value keys) override;
  QCoro::Task<void> selectCachedProject(std::string projectId) override;
  QCoro::Task<std::map<std::string, RivuProjectConversationCache>> readWarmCaches(
      std::string accountId) override;
  QCoro::Task<void> removeWarmCache(std::string accountId, std::string projectId) override;
  RepositoryFolderServices folders() const override { return m_folders; }

 private:
  std::shared_ptr<RivuGateway> m_workspace;
  std::shared_ptr<RivuFoundationGatewayImpl> m_foundation;
  std::shared_ptr<RivuClientCache> m_cache;
  std::shared_ptr<RivuProjectConversationCacheStore> m_warmCaches;
  RepositoryFolderServices m_folders;
};

}  // namespace trevix
