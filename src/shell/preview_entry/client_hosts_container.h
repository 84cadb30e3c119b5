#pragma once

// The host state of a preview's embedded workspace, a process that never hosts work itself: the
// project execution access over the preview's agent availability, and a hosts provider of its own
// over the execution access of a client. Each change of that provider connects it and hands its
// hosts and its connection to the agent availability, as not hosting.
//
// Lifetime: held by std::shared_ptr by the embedded workspace it serves, for as long as that shows
// a workspace; it owns its hosts provider and disposes it on dispose() or destruction. Its start,
// scheduled after the current event, holds it weakly. Runs on the engine's loop.

#include "base/async/listenable.h"

#include <functional>
#include <memory>

namespace trevix {

class AgentAvailabilityProvider;
class HostExecutionAccess;
class HostsProvider;
class ProjectExecutionAccess;

class ClientHostsContainer : public std::enable_shared_from_this<ClientHostsContainer> {
 public:
  // Makes the hosts provider over the given execution access (the shell's HostsProviderImpl over
  // the foundation gateway in the app).
  using HostsFactory =
      std::function<std::shared_ptr<HostsProvider>(std::shared_ptr<HostExecutionAccess> access)>;

  static std::shared_ptr<ClientHostsContainer> create(
      std::shared_ptr<AgentAvailabilityProvider> agents, const HostsFactory& makeHosts);
  ~ClientHostsContainer();

  const std::shared_ptr<ProjectExecutionAccess>& projectExecution() const { return m_execution; }
  const std::shared_ptr<HostsProvider>& hosts() const { return m_hosts; }
  bool isDisposed() const { return m_disposed; }
  void dispose();

 private:
  explicit ClientHostsContainer(std::shared_ptr<AgentAvailabilityProvider> agents);
  void synchronize();

  std::shared_ptr<AgentAvailabilityProvider> m_agents;
  std::shared_ptr<ProjectExecutionAccess> m_execution;
  std::shared_ptr<HostsProvider> m_hosts;
  Listenable::ListenerId m_listener = 0;
  bool m_disposed = false;
};

}  // namespace trevix
