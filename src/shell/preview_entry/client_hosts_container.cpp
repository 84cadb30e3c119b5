/*
 * Relays the state of a hosts provider to the preview's agent availability. create() wires the
 * listener first and starts the provider after the current event; from then on its notifications
 * drive synchronize(), until dispose() removes the listener.
 */
#include "shell/preview_entry/client_hosts_container.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/hosts/hosts_provider.h"

namespace trevix {

// Members are initialised in declaration order, so m_agents must stay declared ahead of
// m_execution, which reads it; the parameter has already been moved from by then.
ClientHostsContainer::ClientHostsContainer(std::shared_ptr<AgentAvailabilityProvider> agents)
    : m_agents(std::move(agents)),
      m_execution(std::make_shared<RemoteProjectExecutionAdapter>(m_agents)) {}

std::shared_ptr<ClientHostsContainer> ClientHostsContainer::create(
    std::shared_ptr<AgentAvailabilityProvider> agents, const HostsFactory& makeHosts) {
  std::shared_ptr<ClientHostsContainer> container(new ClientHostsContainer(std::move(agents)));
  container->m_hosts = makeHosts(std::make_shared<ClientExecutionAdapter>());
  container->m_listener = container->m_hosts->addListener([weak = std::weak_ptr(container)] {
    if (const auto self = weak.lock()) self->synchronize();
  });
  launch(
      [guard = weakGuard(container.get())]() -> QCoro::Task<void> {
        co_await afterCurrentEvent();
        // The container may be gone by the time the event has passed; the start is then skipped.
        if (const auto self = guard.lock()) self->m_hosts->start();
      },
      std::string("start the preview's hosts"));
  return container;
}

ClientHostsContainer::~ClientHostsContainer() {
  dispose();
}

void ClientHostsContainer::synchronize() {
  if (m_disposed) return;
  (void)m_hosts->connect();  // not awaited: the connection notifies when it changes
  m_agents->reconcileAvailableHosts(m_hosts->availableHosts());
  // This process hosts nothing.
  m_agents->reconcileHostConnection(m_hosts->connectedHost(), m_hosts->selectedHostId(), false);
}

void ClientHostsContainer::dispose() {
  // The destructor calls this again after an explicit dispose(), and the flag turns that second
  // call into a no-op.
  if (m_disposed) return;
  m_disposed = true;
  m_hosts->removeListener(m_listener);
  m_hosts->dispose();
}

}  // namespace trevix
