/*
 * Finds catalog projects by exact id and hands the agent, project and ticket providers to one
 * merged change source, so the settings sheet has a single thing to listen to.
 */
#include "shell/adapters/ticket_settings_adapter.h"

#include "shell/adapters/merged_change_source.h"

namespace trevix {

std::optional<RivuProject> catalogProjectForId(const ProjectCatalogProvider& projects,
                                               const std::string& projectId) {
  for (RivuProject& project : projects.projects()) {
    if (project.id == projectId) return std::move(project);
  }
  return std::nullopt;
}

// m_changes is built from the members because the parameters are already moved from, so its
// declaration must stay after the other three.
TicketSettingsAdapter::TicketSettingsAdapter(std::shared_ptr<AgentAvailabilityProvider> agents,
                                             std::shared_ptr<ProjectCatalogProvider> projects,
                                             std::shared_ptr<TicketActionsProvider> tickets)
    : m_agents(std::move(agents)),
      m_projects(std::move(projects)),
      m_tickets(std::move(tickets)),
      m_changes(std::make_shared<MergedChangeSource>(
          std::vector<std::shared_ptr<Listenable>>{m_agents, m_projects, m_tickets})) {}

std::optional<RivuProject> TicketSettingsAdapter::projectForId(std::string projectId) const {
  return catalogProjectForId(*m_projects, projectId);
}

}  // namespace trevix
