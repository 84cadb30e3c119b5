/*
 * Builds, starts, connects and ends the objects that serve one account. AppAccountBindings makes
 * them through the given factories, in an order set by what each needs from the others, and passes
 * host changes on to the agent availability through synchronizeHosts(). AccountProviderImpl runs
 * the factory for such bindings, starts them, and keeps either the bindings or the exception
 * before it notifies its listeners. Disposal goes the same way down, from the provider to the
 * bindings to their parts.
 */
#include "shell/bindings/app_account_bindings.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/async/launch.h"
#include "shell/adapters/agent_runtime_adapter.h"
#include "shell/adapters/agent_update_actions.h"
#include "shell/adapters/agent_version_adapter.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/adapters/preview_launch_adapter.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/agent_session_provider.h"
#include "shell/features/preview_launch_service.h"
#include "shell/features/project_setup_provider.h"
#include "shell/hosts/hosts_provider.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/updates/foundation_update_controller.h"
#include "shell/updates/update_bridge.h"

namespace trevix {

std::shared_ptr<AppAccountBindings> AppAccountBindings::create(
    std::shared_ptr<AppFeatureBindings> features, AppAccountFactories factories) {
  std::shared_ptr<AppAccountBindings> bindings(
      new AppAccountBindings(std::move(features), std::move(factories)));
  // Separate from the constructor because weak_from_this() yields an empty pointer until a
  // shared_ptr owns the object.
  bindings->build();
  return bindings;
}

AppAccountBindings::AppAccountBindings(std::shared_ptr<AppFeatureBindings> features,
                                       AppAccountFactories factories)
    : m_factories(std::move(factories)), m_features(std::move(features)) {}

AppAccountBindings::~AppAccountBindings() = default;

void AppAccountBindings::build() {
  // The callbacks below are handed to objects that this one holds; a strong pointer in them would
  // form a cycle.
  const std::weak_ptr<AppAccountBindings> weak = weak_from_this();
  m_imageCaches = m_factories.imageCaches;
  m_bridge = m_factories.updateBridge();
  // Without a local worker no update controller is made, which is why start() and dispose() test
  // m_updates.
  if (m_factories.canRunLocalWorker) {
    const std::string accountId = m_factories.currentAccountId();
    m_coordinator =
        m_factories.coordinator(accountId, std::make_shared<AgentVersionAdapter>(m_bridge));
    m_updates = m_factories.updates(m_bridge, std::make_shared<AgentUpdateActions>(m_coordinator));
  }
  // Setup needs this adapter before the agent session exists, and the session in turn needs setup.
  // Looking m_agents up at call time breaks that circle; until it is assigned the adapter gets
  // null.
  m_projectExecution =
      std::make_shared<ProjectExecutionAdapter>([weak]() -> std::shared_ptr<AgentSessionProvider> {
        const auto self = weak.lock();
        return self ? self->m_agents : nullptr;
      });
  m_setup = m_factories.setup({
      .canRunLocalWorker = m_factories.canRunLocalWorker,
      .execution = m_projectExecution,
      .organizationId = m_factories.organizationIdForSetup().value_or(std::string()),
      .navigation = m_features->projectNavigation(),
      .rememberOrganization = m_factories.rememberOrganization,
      .refreshRepositoryCapabilities =
          [weak] {
            const auto self = weak.lock();
            // m_agents is still null while the setup factory runs, so an early call is dropped.
            if (!self || !self->m_agents) return;
            launch(self->m_agents->refreshRepositoryCapabilities(),
                   "refresh the repository capabilities");
          },
      .reportWorkspaceAvailable = m_factories.reportWorkspaceAvailable,
  });
  m_agents = m_factories.agentSession({
      .availability = m_features->agents(),
      .runtime = std::make_shared<AgentRuntimeAdapter>(AgentRuntimeAdapter::Sources{
          .tickets = m_features->tickets(),
          .chat = m_features->chat(),
          .preferences = m_features->preferences(),
          .setup = m_setup,
          .features = m_features->changeSource(),
      }),
      .coordinator = m_coordinator,
  });
  m_hosts = m_factories.hosts(
      std::make_shared<HostExecutionAdapter>(m_agents, m_factories.installIdentities));
  // The returned handle is kept because dispose() needs it to remove the listener.
  m_synchronizeHosts = m_hosts->addListener([weak] {
    if (const auto self = weak.lock()) self->synchronizeHosts();
  });
  const std::string accountId = m_factories.currentAccountId();
  m_previewLaunch = m_factories.previewLaunch(
      accountId, std::make_shared<PreviewLaunchAdapter>(PreviewLaunchAdapter::Sources{
                     .coordinator = m_coordinator,
                     .hosting =
                         [weak] {
                           const auto self = weak.lock();
                           return self && self->m_agents && self->m_agents->isHosting();
                         },
                     .navigation = m_features->navigation(),
                     .gateway = m_features->gateway(),
                     .icon = m_factories.previewIcon,
                 }));
  if (m_factories.attachLocalLiveTurns) m_factories.attachLocalLiveTurns(m_features, m_coordinator);
}

// Needs a finished build(), as the members are used without null checks, apart from the optional
// updates.
void AppAccountBindings::start() {
  if (m_disposed) return;
  m_agents->start();
  m_hosts->start();
  m_setup->start();
  m_features->start();
  if (m_updates) m_updates->start();
}

void AppAccountBindings::synchronizeHosts() {
  if (m_disposed) return;
  (void)m_hosts->connect();  // not awaited: the connection notifies when it changes
  const bool hosting = m_agents->isHosting();
  // Attachments are refreshed only when the hosting state differs from the last one seen, not at
  // each notification from the hosts.
  if (m_lastHosting != hosting) {
    m_lastHosting = hosting;
    m_setup->refreshAttachments();
  }
  const std::shared_ptr<AgentAvailabilityProvider> availability = m_features->agents();
  availability->reconcileAvailableHosts(m_hosts->availableHosts());
  std::optional<RivuHostIdentity> connected = m_hosts->connectedHost();
  // The connected host's id wins, and the selected one stands in when there is no connection. It
  // is read here because connected is moved from in the call below.
  std::optional<std::string> hostId =
      connected ? std::optional(connected->id) : m_hosts->selectedHostId();
  availability->reconcileHostConnection(std::move(connected), std::move(hostId), hosting);
}

void AppAccountBindings::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  // Removed before the hosts are disposed, so that their end does not call back into
  // synchronizeHosts().
  m_hosts->removeListener(m_synchronizeHosts);
  m_hosts->dispose();
  // Only launched, not awaited: the disposals below go ahead without waiting for the previews to
  // close.
  launch(m_previewLaunch->close(), "close the project previews");
  if (m_updates) m_updates->dispose();
  m_agents->dispose();
  m_setup->dispose();
  m_features->dispose();
}

AccountProviderImpl::AccountProviderImpl(Factory factory) {
  load(factory);
}

AccountProviderImpl::~AccountProviderImpl() {
  dispose();
}

// Runs within the constructor. An exception from the factory or from start() is kept in m_failure
// instead of leaving the constructor.
void AccountProviderImpl::load(const Factory& factory) {
  try {
    std::shared_ptr<AppAccountBindings> bindings = factory();
    // The provider may have been disposed while the factory ran. Its dispose() did not know these
    // bindings, so they are ended here.
    if (m_disposed) {
      bindings->dispose();
      return;
    }
    // Stored before start(), so that bindings whose start throws are still disposed with the
    // provider.
    m_bindings = std::move(bindings);
    m_bindings->start();
  } catch (...) {
    if (m_disposed) return;
    m_failure = std::current_exception();
  }
  if (!m_disposed) notifyListeners();
}

void AccountProviderImpl::dispose() {
  if (m_disposed) return;
  // Set before the bindings are disposed, so a call that comes back here during that returns at
  // once. The destructor may therefore repeat an earlier dispose().
  m_disposed = true;
  if (m_bindings) m_bindings->dispose();
  Listenable::dispose();
}

}  // namespace trevix
