#pragma once

// The agent session of one account over the agent host coordinator: it switches hosting on and
// off for the hosts provider, hands the workspace gateway's local conversation hooks to the
// coordinator (a message sent on this Mac while it hosts the selected project becomes a local
// work signal at once), and keeps the coordinator in step with the selected project whenever the
// runtime context changes.
//
// Lifetime: made by create() and held by std::shared_ptr by the account bindings, which dispose
// it with the account; disposal disposes the liveness controller, the work policy controller and
// the coordinator. The hooks and listeners it installs
// hold it weakly and do nothing once it is disposed or gone. Runs on the engine's event loop; the
// gateways, the runtime context and the availability provider are the account's and outlive it.

#include "shell/features/agent_session_provider.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AgentHostCoordinator;
class AgentRuntimeContext;
class Clock;
class DebugLog;
class FoundationHostLivenessController;
class FoundationWorkPolicyController;
class HostCoordinatorControl;
class RivuFoundationGatewayImpl;
class RivuGateway;
struct RivuProjectConversationMessage;

class AgentSessionProviderImpl final
    : public AgentSessionProvider,
      public std::enable_shared_from_this<AgentSessionProviderImpl> {
 public:
  struct Inputs {
    std::shared_ptr<AgentAvailabilityProvider> availability;
    std::shared_ptr<AgentRuntimeContext> runtime;
    std::shared_ptr<RivuGateway> workspaceGateway;
    // Null in a process that may not run local work.
    std::shared_ptr<AgentHostCoordinator> host;
    // The account's documents: the hosts the liveness controller watches and the organizations'
    // work policies. Without it neither is made.
    std::shared_ptr<RivuFoundationGatewayImpl> foundation;
    Clock* clock = nullptr;
    std::shared_ptr<DebugLog> log;
  };

  static std::shared_ptr<AgentSessionProviderImpl> create(Inputs inputs);

  void start() override;
  bool isHosting() const override { return m_hostingEnabled; }
  std::shared_ptr<HostCoordinatorControl> coordinator() const override { return m_control; }
  std::shared_ptr<AgentAvailabilityProvider> availability() const override {
    return m_availability;
  }
  // The selected project's organization's work policy; null while no project is selected.
  std::shared_ptr<WorkPolicyController> workPolicy() const override;
  // Fails with the coordinator's error, leaving the hosting flag as it was.
  QCoro::Task<void> setHostingEnabled(bool enabled) override;
  QCoro::Task<void> refreshRepositoryCapabilities() override;
  void synchronize();
  void dispose() override;

  // The workspace gateway's hooks, as installed by start().
  void dispatchLocally(RivuProjectConversationMessage message);
  QCoro::Task<bool> cancelLocalTurn(std::string conversationId);
  void conversationCleared(std::string conversationId);
  std::optional<std::string> requestedProvider(const std::string& projectId) const;

 private:
  explicit AgentSessionProviderImpl(Inputs inputs);
  bool acceptsLocalWork() const;
  void installHostHooks();
  void startLiveness();
  void synchronizeWorkPolicy();

  std::shared_ptr<AgentAvailabilityProvider> m_availability;
  std::shared_ptr<AgentRuntimeContext> m_runtime;
  std::shared_ptr<RivuGateway> m_workspaceGateway;
  std::shared_ptr<AgentHostCoordinator> m_host;
  std::shared_ptr<HostCoordinatorControl> m_control;
  std::shared_ptr<RivuFoundationGatewayImpl> m_foundation;
  Clock* m_clock;
  std::shared_ptr<DebugLog> m_log;
  std::shared_ptr<FoundationHostLivenessController> m_liveness;
  std::optional<std::string> m_workPolicyOrganizationId;
  std::shared_ptr<FoundationWorkPolicyController> m_workPolicy;
  std::optional<ListenerId> m_runtimeListener;
  bool m_started = false;
  bool m_disposed = false;
  bool m_hostingEnabled = false;
};

}  // namespace trevix
