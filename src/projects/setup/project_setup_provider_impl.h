#pragma once

// The host side's view of the account's projects: it binds the account to one organization,
// follows that organization's projects and repositories in the backend's own read model, resolves
// the project that host-side work and previews act on and points the workspace gateway at it,
// tells sign-in whether the account has a workspace or must go through setup, and reads the
// selected repository's attachment on this machine when this machine runs the work.
//
// Lifetime: made by the account bindings (for every signed-in account, also where this process
// runs no local work: then nothing is read), held by std::shared_ptr and disposed with the
// account. Stream callbacks and attachment reads keep a WeakGuard; results of an organization
// bound before, or of a read a refresh superseded, are dropped. The attachment-change hook it
// installs on the workspace gateway holds it weakly and does nothing once it is gone. Runs on the
// engine's event loop.
//
// The shell's account features call refreshAttachments() whenever the application returns to the
// foreground, and the account bindings when hosting changes.

#include "base/async/stream.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_local_repository_attachment.h"
#include "shell/features/project_setup_provider.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ProjectExecutionAccess;
class ProjectNavigation;
class RivuFoundationGateway;
class RivuGateway;
class RivuRepositoryAttachmentsImpl;

class ProjectSetupProviderImpl final
    : public ProjectSetupProvider,
      public std::enable_shared_from_this<ProjectSetupProviderImpl> {
 public:
  struct Inputs {
    std::shared_ptr<RivuFoundationGateway> foundation;
    std::shared_ptr<RivuGateway> workspace;
    std::shared_ptr<ProjectNavigation> navigation;
    bool canRunLocalWorker = false;
    std::shared_ptr<ProjectExecutionAccess> execution;
    // The organization remembered for the account, or "".
    std::string rememberedOrganizationId;
    // When not empty, the only organization that may be bound, the only project selected.
    std::string pinnedOrganizationId;
    std::string pinnedProjectId;
    std::function<void(std::string organizationId)> rememberOrganization;
    // True: the account has a workspace; false: it needs setup.
    std::function<void(bool available)> confirmWorkspace;
    std::function<void()> refreshRepositoryCapabilities;
    std::function<std::string()> currentAccountId;
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments;
  };

  static std::shared_ptr<ProjectSetupProviderImpl> create(Inputs inputs);
  ~ProjectSetupProviderImpl() override;

  // ProjectSetupProvider.
  void start() override;
  void refreshAttachments() override;
  std::optional<RivuProject> project() const override;
  std::optional<RivuRepository> repository() const override;
  std::optional<std::string> organizationId() const override { return m_organizationId; }
  bool workspaceDataUnavailable() const override {
    return m_organizationsFailed || m_repositoriesFailed || m_projectsFailed;
  }
  void dispose() override;

  // Among the non-archived projects: the pinned one, else the selected one, else the first.
  std::optional<RivuFoundationProject> foundationProject() const;
  bool canAttachRepository() const;
  // The selected repository's attachment on this machine, once read.
  std::optional<RivuLocalRepositoryAttachment> attachment() const;
  const std::vector<RivuFoundationProject>& projects() const { return m_projects; }

 private:
  explicit ProjectSetupProviderImpl(Inputs inputs);
  void notifySafely();
  void bindOrganization(const std::string& organizationId);
  void organizationsChanged(const std::vector<RivuOrganizationAccess>& organizations);
  void projectsChanged(std::vector<RivuFoundationProject> projects);
  void confirmWorkspace(bool available);
  void attachmentChanged(const std::string& organizationId, const std::string& repositoryId);
  void selectionChanged();
  void readAttachment(const std::string& key, std::string organizationId,
                      std::string repositoryId);

  Inputs m_inputs;
  bool m_started = false;
  std::optional<std::uint64_t> m_navigationListener;
  std::optional<StreamSubscription> m_organizationSubscription;
  std::optional<StreamSubscription> m_repositorySubscription;
  std::optional<StreamSubscription> m_projectSubscription;
  std::vector<RivuFoundationProject> m_projects;
  std::vector<RivuRepository> m_repositories;
  bool m_organizationsFailed = false;
  bool m_repositoriesFailed = false;
  bool m_projectsFailed = false;
  std::optional<bool> m_lastConfirmation;
  std::int64_t m_organizationGeneration = 0;
  std::optional<std::string> m_organizationId;
  // Finished reads (null: the read failed) and the reads in flight, by "<organization>/<repo>".
  std::map<std::string, std::optional<RivuLocalRepositoryAttachment>> m_attachmentRecords;
  std::map<std::string, std::uint64_t> m_attachmentReads;
  std::uint64_t m_nextRead = 0;
};

}  // namespace trevix
