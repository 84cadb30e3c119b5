#pragma once

// The left panel's project source: a thin layer over the account's catalog that adds each
// project's activity from the backend's project drawer and its Main Chat activity from the
// account's surface presence, the code-folder status of a project on the machine that runs its
// work, and the preparation of a creation provider in the right organization. It notifies
// whenever the catalog, the project navigation or the execution access changes.
//
// Lifetime: made by the projects scope for one catalog, held by std::shared_ptr and disposed with
// the scope; its streams end with dispose(). Its tasks keep a WeakGuard; folder reads hold only
// what they copied. Every wait for a first list is bounded (30 s) on the clock, which must
// outlive it. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "base/time.h"
#include "projects/source/project_source_provider.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace trevix {

class Clock;
class DebugLog;
class ProjectCatalogProviderImpl;
class ProjectExecutionAccess;
class ProjectsGateway;

class ProjectSourceProviderImpl final
    : public ProjectSourceProvider,
      public std::enable_shared_from_this<ProjectSourceProviderImpl> {
 public:
  // The longest wait for the first list of a stream.
  static constexpr Duration kFirstListWait = std::chrono::seconds(30);
  static constexpr std::string_view kOrganizationUnavailable =
      "Trevix Rivu could not determine which organization to use.";

  using ActiveConversation = std::function<std::optional<RivuConversation>()>;

  struct Inputs {
    std::shared_ptr<ProjectCatalogProviderImpl> catalog;
    ActiveConversation activeConversation;
    std::shared_ptr<ProjectExecutionAccess> execution;
    std::shared_ptr<ProjectsGateway> gateway;
    OpenProject openProject;
    RepositoryFolderServices folders;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
  };

  static std::shared_ptr<ProjectSourceProviderImpl> create(Inputs inputs);
  ~ProjectSourceProviderImpl() override;

  const std::vector<RivuProject>& projects() const override;
  std::string selectedProjectId() const override;
  std::optional<RivuProject> project() const override;
  QCoro::Task<void> selectProject(RivuProject project) override;
  void openProject(const RivuProject& project) override;
  void updateNavigation(OpenProject openProject) override;
  QCoro::Task<RivuProject> updateProject(RivuProject project) override;
  void startProjectDeletion(RivuProject project) override;
  bool isPendingProject(const RivuProject& project) const override;
  std::optional<ProjectOperationFailure> projectCreationFailure() const override;
  std::optional<ProjectOperationFailure> projectDeletionFailure() const override;
  void dismissProjectCreationFailure() override;
  void dismissProjectDeletionFailure() override;
  std::optional<RivuProjectActivityState> activityStateForProject(
      const RivuProject& project) override;
  RivuConversationActivity conversationActivityForProject(const std::string& projectId) override;
  std::optional<std::string> folderConnectionKey() const override;
  QCoro::Task<std::optional<ProjectFolderStatus>> loadFolder(RivuProject project) override;
  QCoro::Task<std::shared_ptr<ProjectCreationProviderImpl>> prepareCreation(
      HostFolderChooser hostFolderChooser) override;
  void dispose() override;

  const std::shared_ptr<ProjectCatalogProviderImpl>& catalog() const { return m_inputs.catalog; }
  bool loading() const;

 private:
  explicit ProjectSourceProviderImpl(Inputs inputs);
  void attach();
  void ensureSurfaceStreams();
  void notifySafely();

  Inputs m_inputs;
  Listenable::ListenerId m_catalogListener = 0;
  Listenable::ListenerId m_navigationListener = 0;
  std::optional<Listenable::ListenerId> m_executionListener;
  std::map<std::string, RivuProjectActivityState> m_drawerActivity;
  std::map<std::string, RivuConversationActivity> m_presenceActivity;
  std::optional<StreamSubscription> m_drawerSubscription;
  std::optional<StreamSubscription> m_presenceSubscription;
};

}  // namespace trevix
