// The workspace gateway's runs, settings and host presence: each family lives in its own class;
// the core makes them, hands them its organization lookups and resets them with the account.

#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "gateway/workspace/rivu_workspace_host_presence.h"
#include "gateway/workspace/rivu_workspace_runs.h"
#include "gateway/workspace/rivu_workspace_settings.h"

#include <utility>

namespace trevix {

// The gateway must already be owned by a shared_ptr when this runs. Otherwise weak_from_this gives
// an empty pointer, reconcile silently does nothing and the primary organization resolver throws
// on each call. It must also run before any forwarding method below, since those use the family
// pointers unchecked.
void RivuFoundationWorkspaceGateway::createRunsSettingsAndHostPresence() {
  const std::weak_ptr<RivuFoundationWorkspaceGateway> weak = weak_from_this();
  // The runs family is owned by the gateway and keeps this callback, so a strong capture would tie
  // the two into a cycle that never frees.
  auto reconcile = [weak] {
    if (auto self = weak.lock()) self->reconcileWorkspaceAccount();
  };
  m_runs = RivuWorkspaceRuns::create(m_foundation, m_clock, projectOrganizationResolver(),
                                     std::move(reconcile));
  m_settings =
      RivuWorkspaceSettingsFamily::create(m_foundation, m_clock, primaryOrganizationResolver());
  // Host presence gets only the foundation and the clock: no organization lookup, and no account
  // reset is registered for it here.
  m_hostPresence = std::make_shared<RivuWorkspaceHostPresence>(m_foundation, m_clock);
  // The resets live in the gateway, which owns the families for its whole life.
  addAccountStateReset([this] { m_runs->resetForAccount(); });
  addAccountStateReset([this] { m_settings->resetForAccount(); });
}

// Gives the settings family a way to ask for the primary organization without owning the gateway.
RivuPrimaryOrganizationResolver RivuFoundationWorkspaceGateway::primaryOrganizationResolver() {
  return [weak = weak_from_this()]() -> QCoro::Task<std::string> {
    std::shared_ptr<RivuFoundationWorkspaceGateway> self = weak.lock();
    if (!self || self->isDisposed()) {
      // This lambda has no co_await or co_return, so it is a plain function: the error leaves the
      // call itself, before any task exists.
      throw Error("cancelled", "The workspace gateway was closed.");
    }
    return self->primaryOrganizationId();
  };
}

Stream<std::vector<RivuJob>> RivuFoundationWorkspaceGateway::observeJobs(std::string projectId) {
  return m_runs->observeJobs(std::move(projectId));
}

// Returns the family's task as it is instead of awaiting it, so this method adds no coroutine
// frame and touches no member once the call has returned.
QCoro::Task<RivuJob> RivuFoundationWorkspaceGateway::readWorkspaceJob(RivuJob job) {
  return m_runs->readWorkspaceJob(std::move(job));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::controlWorkspaceRun(RivuRunControlAction action,
                                                                      RivuJob job) {
  return m_runs->controlWorkspaceRun(action, std::move(job));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::cancelJob(RivuJob job) {
  return m_runs->cancelJob(std::move(job));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::removeQueuedTicket(RivuJob job) {
  return m_runs->removeQueuedTicket(std::move(job));
}

QCoro::Task<void> RivuFoundationWorkspaceGateway::authorizeWorkspaceTicketMerge(RivuJob job,
                                                                                RivuTicket ticket) {
  return m_runs->authorizeWorkspaceTicketMerge(std::move(job), std::move(ticket));
}

// Settings take no project id: their family was given the primary organization resolver, whereas
// runs got the one that works by project.
Stream<RivuWorkspaceSettings> RivuFoundationWorkspaceGateway::observeWorkspaceSettings() {
  return m_settings->observeWorkspaceSettings();
}

QCoro::Task<RivuWorkspaceSettings> RivuFoundationWorkspaceGateway::updateWorkspaceSettings(
    RivuWorkspaceSettingsUpdate update) {
  return m_settings->updateWorkspaceSettings(std::move(update));
}

QCoro::Task<RivuWorkspaceSettings> RivuFoundationWorkspaceGateway::updateTicketWorkTier(
    std::optional<RivuWorkTierAssignment> assignment, std::string backend, std::string tier) {
  return m_settings->updateTicketWorkTier(std::move(assignment), std::move(backend),
                                          std::move(tier));
}

Stream<std::vector<RivuModelOption>> RivuFoundationWorkspaceGateway::observeModelCatalog() {
  return m_settings->observeModelCatalog();
}

Stream<std::optional<RivuHostPresence>> RivuFoundationWorkspaceGateway::observeHostPresence() {
  return m_hostPresence->observeHostPresence();
}

}  // namespace trevix
