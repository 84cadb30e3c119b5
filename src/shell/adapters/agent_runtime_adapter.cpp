/*
 * Answers each question about the workspace by asking the provider that holds it at the time of
 * the call, with nothing cached, and merges two change sources into one.
 */
#include "shell/adapters/agent_runtime_adapter.h"

#include "shell/adapters/merged_change_source.h"
#include "shell/features/chat_provider.h"
#include "shell/features/project_setup_provider.h"
#include "shell/features/ticket_actions_provider.h"
#include "shell/preferences/preferences_provider.h"

namespace trevix {

// The merged source is built from m_sources, not from the moved-from parameter, which relies on
// m_sources being declared before m_changes. Tickets, chat and preferences are not merged in
// directly, so their changes are heard only through features or setup.
AgentRuntimeAdapter::AgentRuntimeAdapter(Sources sources)
    : m_sources(std::move(sources)),
      m_changes(std::make_shared<MergedChangeSource>(
          std::vector<std::shared_ptr<Listenable>>{m_sources.features, m_sources.setup})) {}

std::optional<RivuProject> AgentRuntimeAdapter::project() const {
  return m_sources.setup->project();
}

std::optional<std::string> AgentRuntimeAdapter::organizationId() const {
  return m_sources.setup->organizationId();
}

std::vector<RivuTicket> AgentRuntimeAdapter::tickets() const {
  return m_sources.tickets->tickets();
}

std::vector<RivuJob> AgentRuntimeAdapter::jobs() const {
  return m_sources.tickets->selectedProjectJobs();
}

std::vector<RivuMessage> AgentRuntimeAdapter::messages() const {
  return m_sources.chat->messages();
}

std::optional<RivuConversation> AgentRuntimeAdapter::conversation() const {
  return m_sources.chat->selectedConversation();
}

std::string AgentRuntimeAdapter::backend() const {
  return m_sources.preferences->settings().resolvedAgentBackend();
}

}  // namespace trevix
