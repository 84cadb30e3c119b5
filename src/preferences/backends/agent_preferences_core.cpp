/*
 * Holds the agent preferences state and reports its changes to the owner. updateView applies a
 * change and then calls notify once, so fields that belong together are changed in one call.
 * handleProviderChanged uses it to derive the state again from the settings adapter and the
 * availability provider. After markDisposed both do nothing.
 */
#include "preferences/backends/agent_preferences_core.h"

#include "agents/availability/agent_availability_provider.h"
#include "shell/adapters/agent_preferences_adapter.h"

#include <set>
#include <utility>

namespace trevix {

AgentPreferencesCore::AgentPreferencesCore(AgentPreferencesSources sources,
                                           std::function<void()> notify)
    : m_sources(std::move(sources)), m_notify(std::move(notify)) {}

void AgentPreferencesCore::markDisposed() {
  m_disposed = true;
  m_notify = nullptr;
  m_signIns.next();
}

void AgentPreferencesCore::updateView(const std::function<void(AgentPreferencesState&)>& change) {
  if (m_disposed) return;
  change(m_state);
  if (m_notify) m_notify();
}

void AgentPreferencesCore::handleProviderChanged() {
  if (m_disposed) return;
  const RivuWorkspaceSettings settings = m_sources.adapter->settings();
  const std::set<std::string> installing = m_sources.agents->installingAgentBackends();
  std::vector<AgentBackendStatus> statuses =
      m_sources.agents->agentBackendStatuses().value_or(std::vector<AgentBackendStatus>{});
  updateView([&](AgentPreferencesState& state) {
    // Read before the next statement overwrites it; it tells below whether an install has just
    // ended.
    const std::optional<std::string> wasInstalling = state.installingBackend;
    // The set is sorted, so of several running installs the first by name is shown.
    state.installingBackend =
        installing.empty() ? std::nullopt : std::optional<std::string>(*installing.begin());
    // While an install runs its backend is the busy one, wherever it was started; when it ends
    // the mark goes only if it still names that backend.
    if (state.installingBackend) {
      state.busyBackend = state.installingBackend;
    } else if (wasInstalling && state.busyBackend == wasInstalling) {
      state.busyBackend.reset();
    }
    state.statuses = std::move(statuses);
    std::map<std::string, AgentBackendInstallFailure> failures = state.installFailures;
    for (const AgentBackendStatus& status : state.statuses) {
      // The running install's old failure is left out, so the notice that setUpBackend erased at
      // the start does not come back while the install is tried again.
      if (status.installFailure && status.backend != state.installingBackend) {
        failures[status.backend] = *status.installFailure;
      }
    }
    for (const AgentBackendStatus& status : state.statuses) {
      // Runs after the merge above, so an installed backend loses its failure even when its status
      // still carries one.
      if (status.installed) failures.erase(status.backend);
    }
    state.installFailures = std::move(failures);
    // An unset choice counts as on.
    state.codexEnabled = settings.codexBackendEnabled.value_or(true);
    state.claudeEnabled = settings.claudeBackendEnabled.value_or(true);
    state.managerChatMayUseUsageReserve = settings.managerChatMayUseUsageReserve.value_or(true);
    state.reservePercent = settings.agentBackendReservePercent;
    state.ticketWorkProfile = settings.ticketWorkProfile;
  });
}

}  // namespace trevix
