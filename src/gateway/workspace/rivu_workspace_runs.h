#pragma once

// The runs family of the workspace gateway: a project's jobs from its host work, one job read
// again, run control (a resume waits for the holding host to let the run go) and merge
// authorisation. Holds the runs the current account has seen, run id to run.
//
// Lifetime: held by std::shared_ptr by the workspace gateway's core for the core's lifetime.
// Its coroutines keep only a WeakGuard and the collaborators they copied, so a call that
// outlives the family finishes without touching its state. The clock must outlive it. Runs on
// the engine's event loop.

#include "base/async/stream.h"
#include "base/time.h"
#include "gateway/workspace/rivu_workspace_resolvers.h"
#include "models/rivu_job.h"
#include "models/rivu_run.h"
#include "models/rivu_run_phase.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class RivuFoundationGateway;
struct RivuTicket;

class RivuWorkspaceRuns : public std::enable_shared_from_this<RivuWorkspaceRuns> {
 public:
  // How long a resume waits for the host that holds the run to release it.
  static constexpr Duration kReleaseWait = std::chrono::seconds(120);

  // `reconcileAccount` may be empty (nothing to reconcile).
  static std::shared_ptr<RivuWorkspaceRuns> create(
      std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
      RivuProjectOrganizationResolver organizationIdForProject,
      RivuWorkspaceAccountReconciler reconcileAccount = {});

  static RivuJobStatus workspaceJobStatus(RivuRunPhase phase);
  static RivuJob workspaceJob(const RivuRun& run);

  // The jobs of the project's runs that are not terminal, in host-work order; every listed run is
  // remembered.
  Stream<std::vector<RivuJob>> observeJobs(std::string projectId);
  QCoro::Task<RivuJob> readWorkspaceJob(RivuJob job);
  QCoro::Task<void> controlWorkspaceRun(RivuRunControlAction action, RivuJob job);
  QCoro::Task<void> cancelJob(RivuJob job);
  QCoro::Task<void> removeQueuedTicket(RivuJob job);
  QCoro::Task<void> authorizeWorkspaceTicketMerge(RivuJob job, RivuTicket ticket);

  // Forgets every run; the core calls it when the signed-in account changes.
  void resetForAccount();
  std::optional<RivuRun> knownRun(const std::string& runId) const;

 private:
  RivuWorkspaceRuns(std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
                    RivuProjectOrganizationResolver organizationIdForProject,
                    RivuWorkspaceAccountReconciler reconcileAccount);

  void reconcile() const;
  void remember(const RivuRun& run);

  std::shared_ptr<RivuFoundationGateway> m_foundation;
  Clock& m_clock;
  RivuProjectOrganizationResolver m_organizationIdForProject;
  RivuWorkspaceAccountReconciler m_reconcileAccount;
  std::map<std::string, RivuRun> m_runs;
};

}  // namespace trevix
