#pragma once

// The projects family of the workspace gateway: the current organization's projects as the
// screens see them (from the account's project drawer), the backend project behind a screen
// project, saving and archiving projects, and the organizations of projects: which organization
// each listed, targeted or linked project belongs to, and the account's default and primary
// organizations. Holds, for the current account, the organization, backend project and drawer
// row of every project it recorded and the project that creation or linking targeted.
//
// Lifetime: held by std::shared_ptr by the workspace gateway's core, which disposes it with
// itself. Streams and coroutines keep only a WeakGuard (which fails once the family is disposed)
// and the collaborators they copied; a project list whose family went ends. Every wait for the
// project list is bounded on the Clock, which must outlive the family; a wait for the
// organizations ends "cancelled" when the family is disposed or goes. Runs on the engine's event
// loop.

#include "base/async/cancellation.h"
#include "base/async/launch.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/workspace/rivu_project_list.h"
#include "gateway/workspace/rivu_workspace_resolvers.h"
#include "models/rivu_project.h"
#include "models/rivu_repository.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class RivuFoundationGatewayImpl;

class RivuWorkspaceProjects : public std::enable_shared_from_this<RivuWorkspaceProjects> {
 public:
  // How long a lookup waits for the project list to name a project before it gives up.
  static constexpr Duration kProjectListWait = std::chrono::seconds(30);
  static constexpr std::string_view kAccountChangedMessage =
      "The signed-in account changed while loading projects.";
  static constexpr std::string_view kBranchPrefix = "trevix/tickets/";
  static constexpr std::string_view kIconKey = "catalog:material:rivu_rounded";

  static std::shared_ptr<RivuWorkspaceProjects> create(
      std::shared_ptr<RivuFoundationGatewayImpl> foundation, Clock& clock,
      RivuWorkspaceAccountReconciler reconcileAccount);
  ~RivuWorkspaceProjects();

  // The project's source label: the repository's name and the path within it.
  static std::string sourceLabelOf(const RivuFoundationProject& project,
                                   const std::optional<RivuRepository>& repository);
  // The screen's project of a backend project; never in a failed or complete activity.
  static RivuProject workspaceProject(const RivuFoundationProject& project,
                                      const std::optional<RivuRepository>& repository = {},
                                      const std::optional<std::string>& sourceLabel = {});
  // The organization of the first non-empty list of the account's accessible organizations: its
  // personal one, else the first listed. Fails "cancelled" once `closing` is cancelled.
  static QCoro::Task<std::string> firstOrganizationId(
      std::shared_ptr<RivuFoundationGatewayImpl> foundation, CancellationToken closing = {});

  // The targeted (else the default) organization's projects, for as long as the account that
  // listened stays signed in; every listed project is recorded.
  Stream<std::vector<RivuProject>> observeProjects();
  // The same lists with whether their drawer snapshot came from the local cache.
  Stream<RivuProjectList> observeProjectList();
  Stream<std::optional<RivuProject>> observeProject(std::string projectId);
  Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer();
  Stream<RivuSurfaceActivityMap> observeSurfacePresence();
  std::optional<RivuFoundationProject> foundationProjectFor(const RivuProject& project);
  QCoro::Task<RivuProject> updateProject(RivuProject project);
  QCoro::Task<void> deleteProject(RivuProject project);

  void targetProject(RivuFoundationProject project);
  void acceptLinkedProject(RivuFoundationProject project);
  // The recorded organization, else the one the project list shows for it (waiting up to
  // kProjectListWait); fails "Project <projectId> is not available." when there is none.
  QCoro::Task<std::string> organizationIdForProject(std::string projectId);
  QCoro::Task<std::string> defaultOrganizationId();
  // As defaultOrganizationId, failing kAccountChangedMessage when the account changed meanwhile.
  QCoro::Task<std::string> primaryOrganizationId();

  // What the core reads of the current account's projects.
  std::optional<std::string> recordedOrganization(const std::string& projectId) const;
  // The targeted organization, trimmed, when it is not empty.
  std::optional<std::string> targetedOrganizationId() const;
  const std::optional<std::string>& targetedProjectId() const { return m_targetedProjectId; }
  bool isKnownProject(const std::string& projectId) const;
  // The one project recorded, when there is exactly one.
  std::optional<std::string> soleKnownProjectId() const;

  // Forgets every project and target; the core calls it when the signed-in account changes.
  void resetForAccount();
  void dispose();
  bool isDisposed() const { return m_disposed; }

 private:
  RivuWorkspaceProjects(std::shared_ptr<RivuFoundationGatewayImpl> foundation, Clock& clock,
                        RivuWorkspaceAccountReconciler reconcileAccount);

  std::string reconcile() const;
  // The project list of one account; nothing when the family went or the account changed.
  static QCoro::Task<std::optional<Stream<RivuProjectList>>> openProjectList(
      WeakGuard<RivuWorkspaceProjects> guard);
  // Records the listed rows of `organizationId` and builds their projects.
  std::vector<RivuProject> recordDrawer(const std::vector<RivuProjectDrawerRow>& rows,
                                        const std::string& organizationId);
  void recordProject(const RivuFoundationProject& project);

  std::shared_ptr<RivuFoundationGatewayImpl> m_foundation;
  Clock& m_clock;
  RivuWorkspaceAccountReconciler m_reconcileAccount;
  std::map<std::string, std::string> m_projectOrganizations;
  std::map<std::string, RivuFoundationProject> m_projects;
  std::map<std::string, RivuProjectDrawerRow> m_drawerRows;
  std::optional<std::string> m_targetedOrganizationId;
  std::optional<std::string> m_targetedProjectId;
  bool m_disposed = false;
  // Ends the waits for the organizations, which nothing else bounds.
  CancellationSource m_closing;
};

}  // namespace trevix
