#pragma once

// What a ticket's settings sheet needs: the ticket and its edits, its project, the backends it
// may not use and the work profile. The shell's adapter forwards to the tickets, projects and
// agent availability providers; it owns nothing and is never disposed. Runs on the engine's
// event loop.

#include "agents/availability/agent_availability_provider.h"
#include "base/async/listenable.h"
#include "models/rivu_project.h"
#include "models/rivu_ticket.h"
#include "models/rivu_ticket_work_profile.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/features/ticket_actions_provider.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class TicketSettingsAccess {
 public:
  virtual ~TicketSettingsAccess() = default;
  virtual std::optional<RivuTicket> ticketById(std::string ticketId) const = 0;
  virtual bool isApplyingTicketEdits(std::string ticketId) const = 0;
  virtual QCoro::Task<void> applyTicketEdits(RivuTicket ticket) = 0;
  virtual std::optional<RivuProject> projectForId(std::string projectId) const = 0;
  virtual std::vector<std::string> unavailableAgentBackends() = 0;
  virtual RivuTicketWorkProfile ticketWorkProfile() const = 0;
  virtual Listenable& changes() const = 0;
};

class TicketSettingsAdapter final : public TicketSettingsAccess {
 public:
  TicketSettingsAdapter(std::shared_ptr<AgentAvailabilityProvider> agents,
                        std::shared_ptr<ProjectCatalogProvider> projects,
                        std::shared_ptr<TicketActionsProvider> tickets);

  std::optional<RivuTicket> ticketById(std::string ticketId) const override {
    return m_tickets->ticketById(std::move(ticketId));
  }
  bool isApplyingTicketEdits(std::string ticketId) const override {
    return m_tickets->isApplyingTicketEdits(std::move(ticketId));
  }
  QCoro::Task<void> applyTicketEdits(RivuTicket ticket) override {
    return m_tickets->applyTicketEdits(std::move(ticket));
  }
  std::optional<RivuProject> projectForId(std::string projectId) const override;
  std::vector<std::string> unavailableAgentBackends() override {
    return m_agents->unavailableAgentBackends();
  }
  RivuTicketWorkProfile ticketWorkProfile() const override {
    return m_agents->settings().ticketWorkProfile;
  }
  Listenable& changes() const override { return *m_changes; }

 private:
  std::shared_ptr<AgentAvailabilityProvider> m_agents;
  std::shared_ptr<ProjectCatalogProvider> m_projects;
  std::shared_ptr<TicketActionsProvider> m_tickets;
  std::shared_ptr<Listenable> m_changes;
};

// The first project of the catalog with this id, else absent.
std::optional<RivuProject> catalogProjectForId(const ProjectCatalogProvider& projects,
                                               const std::string& projectId);

}  // namespace trevix
