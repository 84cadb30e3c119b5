/*
 * Joins one opening of the settings sheet to the two shared sources and forwards what the sheet
 * asks for. Reads come from the core's state or straight from a source, while setups and writes go
 * to AgentBackendSetup and AgentSettingsWrites, which work on the core. A change in either source
 * runs the core's derivation again and reaches the sheet as a notification. The class has no
 * coroutine of its own: it hands back the families' tasks, which are given the core and not this
 * object.
 */
#include "preferences/backends/agent_preferences_provider_impl.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/async/launch.h"
#include "preferences/backends/agent_backend_setup.h"
#include "preferences/backends/agent_settings_writes.h"
#include "shell/adapters/agent_preferences_adapter.h"

#include <utility>

namespace trevix {

// The constructor is private, so make_shared cannot reach it; attach() runs once the object is
// complete and owned.
std::shared_ptr<AgentPreferencesProviderImpl> AgentPreferencesProviderImpl::create(
    AgentPreferencesSources sources) {
  std::shared_ptr<AgentPreferencesProviderImpl> provider(
      new AgentPreferencesProviderImpl(std::move(sources)));
  provider->attach();
  return provider;
}

// The callback holds a bare `this`. A running task can keep the core alive a little longer than
// this object, so dispose() has to make the core drop the callback first.
AgentPreferencesProviderImpl::AgentPreferencesProviderImpl(AgentPreferencesSources sources)
    : m_core(std::make_shared<AgentPreferencesCore>(std::move(sources),
                                                    [this] { notifyListeners(); })) {}

AgentPreferencesProviderImpl::~AgentPreferencesProviderImpl() {
  dispose();
}

void AgentPreferencesProviderImpl::attach() {
  // The state is filled before the listeners are added, so create() returns a provider that
  // already shows the sources' values.
  m_core->handleProviderChanged();
  // The listeners capture the core weakly, so the shared sources, which may outlive the sheet, do
  // not keep it alive.
  const std::weak_ptr<AgentPreferencesCore> weak = m_core;
  const auto follow = [weak] {
    if (const auto core = weak.lock()) core->handleProviderChanged();
  };
  m_agentsListener = m_core->agents().addListener(follow);
  m_adapterListener = m_core->adapter().changes().addListener(follow);
  launch(refreshBackendStatuses(), "refresh the agent backends' statuses");
}

// Reads the adapter's settings on each call, because the working copy in the state has no field
// for this choice.
std::string AgentPreferencesProviderImpl::selectedAgentBackend() const {
  return AgentBackend::normalized(
      std::string_view(m_core->adapter().settings().resolvedAgentBackend()));
}

// A backend without a status counts as not ready, so the answer is false until a status for it is
// shown.
bool AgentPreferencesProviderImpl::backendReady(std::string_view backend) const {
  const std::string normalized = AgentBackend::normalized(std::string_view(backend));
  for (const AgentBackendStatus& status : state().statuses) {
    if (status.backend == normalized) return status.installed && status.signedIn;
  }
  return false;
}

bool AgentPreferencesProviderImpl::canConfigureHost() const {
  return m_core->agents().canConfigureHost();
}

QCoro::Task<void> AgentPreferencesProviderImpl::refreshBackendStatuses() {
  return AgentBackendSetup::refreshBackendStatuses(m_core);
}

void AgentPreferencesProviderImpl::setEnabled(std::string backend, bool enabled) {
  AgentSettingsWrites::setEnabled(m_core, std::move(backend), enabled);
}

void AgentPreferencesProviderImpl::setReserve(std::optional<std::int64_t> value, bool commit) {
  AgentSettingsWrites::setReserve(m_core, value, commit);
}

QCoro::Task<void> AgentPreferencesProviderImpl::save() {
  return AgentSettingsWrites::save(m_core);
}

QCoro::Task<void> AgentPreferencesProviderImpl::setUpBackend(std::string backend, bool install) {
  return AgentBackendSetup::setUpBackend(
      m_core, AgentBackend::normalized(std::string_view(backend)), install);
}

// Passes the sign-in generation as it stands now: if another sign-in starts meanwhile, the number
// is outdated and the late result is dropped.
QCoro::Task<void> AgentPreferencesProviderImpl::finishBackendConnection(std::string backend) {
  return AgentBackendSetup::finishBackendConnection(
      m_core, AgentBackend::normalized(std::string_view(backend)), m_core->signIns().current());
}

QCoro::Task<void> AgentPreferencesProviderImpl::retrySignIn(std::string backend) {
  return AgentBackendSetup::retrySignIn(m_core,
                                        AgentBackend::normalized(std::string_view(backend)));
}

QCoro::Task<void> AgentPreferencesProviderImpl::cancelSignIn() {
  return AgentBackendSetup::cancelSignIn(m_core);
}

void AgentPreferencesProviderImpl::setTicketWorkTier(
    std::string backend, std::string tier, std::optional<RivuWorkTierAssignment> assignment) {
  AgentSettingsWrites::setTicketWorkTier(m_core, std::move(backend), std::move(tier),
                                         std::move(assignment));
}

QCoro::Task<void> AgentPreferencesProviderImpl::saveTicketWorkTier(
    std::optional<RivuWorkTierAssignment> assignment, std::string backend, std::string tier) {
  return AgentSettingsWrites::saveTicketWorkTier(m_core, std::move(assignment), std::move(backend),
                                                 std::move(tier));
}

void AgentPreferencesProviderImpl::dispose() {
  if (m_core->isDisposed()) return;
  // Marking comes before the listeners are removed, so nothing can notify through the core from
  // here on. It also makes a second call, such as the destructor's, return at once.
  m_core->markDisposed();
  m_core->agents().removeListener(m_agentsListener);
  m_core->adapter().changes().removeListener(m_adapterListener);
  Listenable::dispose();
}

}  // namespace trevix
