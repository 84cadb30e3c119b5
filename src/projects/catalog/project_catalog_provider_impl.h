#pragma once

// The account's project catalog: the projects of the workspace gateway's organization in the
// account's sort order, with the user's own changes (an update, a creation, a deletion, a
// dismissed failure) shown at once as predictions until the backend confirms them. It starts warm
// from the client cache and the warm conversation caches, follows the observed project list and
// the selected project, makes the first selection, and writes its part of the client cache after
// every change. A creation shows a provisional project ("predicted-project-…") until the
// operation returns and selects the created project once the list shows it; a deletion hides the
// project, waits for its updates in flight, and keeps it hidden until the list drops it. Each
// flow leaves at most one failure record for the project list's notices.
//
// Lifetime: made by the account's feature bindings and held by std::shared_ptr; disposed with
// the account. Its coroutines keep a WeakGuard and end quietly once it is disposed; its stream
// subscriptions end with dispose(). Creation and deletion operations in flight hold only what
// they copied and finish for their callers after it is gone. The clock and the log must outlive
// it. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "gateway/workspace/rivu_project_list.h"
#include "predicted_value/predicted_value_manager.h"
#include "projects/catalog/project_catalog_state.h"
#include "projects/catalog/project_creation_result.h"
#include "projects/catalog/project_operation_keys.h"
#include "shell/features/project_catalog_provider.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class ProjectNavigation;
class ProjectsGateway;

class ProjectCatalogProviderImpl final
    : public ProjectCatalogProvider,
      public std::enable_shared_from_this<ProjectCatalogProviderImpl> {
 public:
  static constexpr std::string_view kProvisionalPrefix = "predicted-project-";
  // How long a created project may take to appear in the observed list before the catalog gives
  // up selecting it.
  static constexpr Duration kCreatedProjectWait = std::chrono::seconds(30);

  using CreationOperation = std::function<QCoro::Task<ProjectCreationResult>()>;

  struct Inputs {
    // Owner of the warm conversation caches; "" in a preview instance.
    std::string accountId;
    bool cacheEnabled = true;
    std::shared_ptr<ProjectsGateway> gateway;
    RivuProjectSortOrder sortOrder = RivuProjectSortOrder::name;
    std::shared_ptr<ProjectNavigation> navigation;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
  };

  static std::shared_ptr<ProjectCatalogProviderImpl> create(Inputs inputs);
  ~ProjectCatalogProviderImpl() override;

  // The projects with every prediction applied, and the confirmed ones alone.
  const ProjectCatalogState& state() const { return m_state; }
  const ProjectCatalogState& confirmedState() const;
  // No project list has been observed yet and the list has not failed.
  bool loading() const { return m_loading; }
  Value exportCache() const;
  const std::shared_ptr<ProjectsGateway>& gateway() const { return m_gateway; }
  const std::shared_ptr<ProjectNavigation>& navigation() const { return m_navigation; }
  Clock& clock() const { return *m_clock; }
  DebugLog* log() const { return m_log; }
  static bool isPendingProject(const RivuProject& project);

  // ProjectCatalogProvider.
  void start() override;
  QCoro::Task<void> bindProject(std::string projectId) override;
  // Seeds the confirmed list from the client cache's projects.
  void warmFromCache(const Value& cache) override;
  void updateProjectSortOrder(RivuProjectSortOrder order) override;
  std::vector<RivuProject> projects() const override { return m_state.projects; }
  std::optional<RivuProject> currentProject() const override { return m_state.project(); }
  // Raises the project's recent activity to the send time (a confirmed change, not a prediction).
  void noteProjectMessageSent(std::string projectId, std::string sentAtIso8601) override;
  QCoro::Task<void> dismissProjectFailure(RivuProject project) override;
  void dispose() override;

  // The optimistic save of a project; refused for a blank id ("A project identity is required
  // before saving."), a project under deletion ("This project is being deleted.") and a pending
  // or unknown one ("An available project is required before saving.").
  QCoro::Task<RivuProject> updateProject(RivuProject project);
  // Shows a failed project idle on this device until the backend stops reporting it failed; the
  // selected project when no id is given.
  QCoro::Task<void> dismissProjectFailureOf(std::optional<std::string> projectId);

  // Creation and deletion.
  // Shows `provisional` at once and runs `operation`; throws "A provisional project identity is
  // required." for a project that is not provisional.
  void startProjectCreation(CreationOperation operation, RivuProject provisional);
  std::string reserveProjectCreationIdempotencyKey(std::string_view organizationId,
                                                   std::string_view name,
                                                   std::string_view projectRootPath,
                                                   std::string_view repositoryStorageKey,
                                                   std::string_view ticketPrefix);
  void releaseProjectCreationIdempotencyKey(const std::string& key, std::string_view organizationId,
                                            std::string_view name, std::string_view projectRootPath,
                                            std::string_view repositoryStorageKey,
                                            std::string_view ticketPrefix);
  // From now on the provisional row hides the backend's row of the same project.
  void bindProjectCreationCanonicalId(std::string backendId, std::string provisionalId);
  // Completes when every deletion started so far has settled.
  Future<void> waitForPendingProjectDeletions() const;
  void startProjectDeletion(RivuProject project);
  const std::optional<ProjectCreationFailure>& projectCreationFailure() const {
    return m_creationFailure;
  }
  const std::optional<ProjectDeletionFailure>& projectDeletionFailure() const {
    return m_deletionFailure;
  }
  void dismissProjectCreationFailure();
  void dismissProjectDeletionFailure();
  // "predicted-project-" and the time in microseconds, unique within the catalog.
  std::string newProvisionalProjectId();
  bool isDeleting(const std::string& projectId) const {
    return m_activeDeletionIds.contains(projectId);
  }

 private:
  explicit ProjectCatalogProviderImpl(Inputs inputs);

  using Manager = PredictedValueManager<ProjectCatalogState>;

  void managerChanged();
  void notifySafely();
  void persistCache();
  void reconcileConfirmed(std::vector<RivuProject> projects);
  std::vector<RivuProject> sorted(std::vector<RivuProject> projects) const;
  // The project a selection falls back to: the selected one when listed, else the first that is
  // not provisional.
  std::optional<std::string> selectionCandidate() const;

  static QCoro::Task<void> initialize(std::weak_ptr<ProjectCatalogProviderImpl> weak);
  void listenToProjects();
  void reconcileProjects(const RivuProjectList& list);
  QCoro::Task<void> pruneWarmCaches(std::vector<RivuProject> listed);

  void trackProjectUpdate(const std::string& projectId, const Future<RivuProject>& update);
  ProjectCatalogState withProjectReplaced(const ProjectCatalogState& state,
                                          const RivuProject& project) const;

  // Creation and deletion internals.
  std::string canonicalIdOf(const std::string& provisionalId) const;
  ProjectCatalogState creationState(const ProjectCatalogState& state, const RivuProject& shown,
                                    const std::string& provisionalId) const;
  static QCoro::Task<void> completeProjectCreation(std::weak_ptr<ProjectCatalogProviderImpl> weak,
                                                   Future<ProjectCreationResult> creation,
                                                   RivuProject provisional,
                                                   std::int64_t userSelections,
                                                   std::shared_ptr<bool> settled);
  static QCoro::Task<void> selectCreatedProject(std::weak_ptr<ProjectCatalogProviderImpl> weak,
                                                ProjectCreationResult result,
                                                std::int64_t userSelections,
                                                std::shared_ptr<bool> settled);
  static QCoro::Task<void> completeProjectDeletion(std::weak_ptr<ProjectCatalogProviderImpl> weak,
                                                   Future<void> deletion, RivuProject project,
                                                   bool wasSelected, std::int64_t revision,
                                                   std::optional<std::string> fallbackId);
  void trackProjectDeletion(const Future<void>& deletion);
  void clearConfirmedProjectDeletionTombstones(const std::vector<RivuProject>& projects);
  void setCreationFailure(std::optional<ProjectCreationFailure> failure);

  std::string m_accountId;
  bool m_cacheEnabled;
  std::shared_ptr<ProjectsGateway> m_gateway;
  std::shared_ptr<ProjectNavigation> m_navigation;
  RivuProjectSortOrder m_sortOrder;
  Clock* m_clock;
  DebugLog* m_log;

  Manager m_manager;
  Manager::Listener m_managerListener;
  ProjectCatalogState m_state;
  bool m_started = false;
  bool m_loading = true;
  bool m_hasObservedProjects = false;
  bool m_seededFromCache = false;
  bool m_selectionInitialized = false;
  std::int64_t m_bindGeneration = 0;
  std::optional<StreamSubscription> m_selectedSubscription;
  std::optional<StreamSubscription> m_listSubscription;
  std::map<std::string, Future<void>> m_updateBarriers;

  std::optional<ProjectCreationFailure> m_creationFailure;
  std::optional<ProjectDeletionFailure> m_deletionFailure;
  ProjectOperationKeys m_creationKeys;
  std::map<std::string, std::string> m_canonicalIds;
  std::set<std::string> m_activeDeletionIds;
  std::set<std::string> m_deletionTombstones;
  std::optional<Future<void>> m_pendingDeletions;
  std::optional<std::int64_t> m_lastProvisionalMicros;
};

}  // namespace trevix
