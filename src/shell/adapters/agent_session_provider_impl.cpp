/*
 * Connects the workspace gateway, the runtime context and the agent host coordinator for one
 * account. After start(), gateway hooks pass local messages and cancellations to the coordinator,
 * while each runtime change runs synchronize(), which brings the work policy and then the
 * coordinator up to date. The hosting flag gates the local work hooks and the coordinator part of
 * synchronize(), but the work policy follows the organization whether hosting is on or off.
 * Disposal is final: the hooks, synchronize() and a later start() then do nothing.
 */
#include "shell/adapters/agent_session_provider_impl.h"

#include "agents/availability/agent_availability_provider.h"
#include "agents/host/agent_host_coordinator.h"
#include "agents/host/conversation/foundation_conversation_work_queue.h"
#include "agents/host/foundation_host_liveness_controller.h"
#include "agents/usage/usage_provider.h"
#include "base/async/launch.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/workspace/rivu_gateway.h"
#include "shell/adapters/agent_runtime_adapter.h"
#include "shell/adapters/foundation_work_policy_controller.h"
#include "shell/adapters/host_coordinator_control_adapter.h"

#include <utility>

namespace trevix {

// The constructor is private, so std::make_shared cannot reach it. Weak pointers to the object
// work only once a shared_ptr owns it, which is why the hooks are installed in start() and not
// during construction.
std::shared_ptr<AgentSessionProviderImpl> AgentSessionProviderImpl::create(Inputs inputs) {
  return std::shared_ptr<AgentSessionProviderImpl>(new AgentSessionProviderImpl(std::move(inputs)));
}

AgentSessionProviderImpl::AgentSessionProviderImpl(Inputs inputs)
    : m_availability(std::move(inputs.availability)),
      m_runtime(std::move(inputs.runtime)),
      m_workspaceGateway(std::move(inputs.workspaceGateway)),
      m_host(std::move(inputs.host)),
      m_foundation(std::move(inputs.foundation)),
      m_clock(inputs.clock),
      m_log(std::move(inputs.log)) {
  if (m_host) m_control = std::make_shared<HostCoordinatorControlAdapter>(m_host);
  // The controller gets the clock by reference, so both the documents and a clock are required,
  // and the clock has to outlive this object.
  if (m_foundation && m_clock) {
    m_liveness = FoundationHostLivenessController::create(m_foundation, *m_clock, m_log);
  }
}

std::shared_ptr<WorkPolicyController> AgentSessionProviderImpl::workPolicy() const {
  return m_workPolicy;
}

void AgentSessionProviderImpl::start() {
  if (m_disposed || m_started) return;
  m_started = true;
  startLiveness();
  // The hooks capture this weak pointer because a strong one would let a stored hook or listener
  // keep the provider alive through objects it owns itself.
  const std::weak_ptr<AgentSessionProviderImpl> weak = weak_from_this();
  RivuLocalConversationHooks hooks;
  hooks.localDispatch = [weak](RivuProjectConversationMessage message) {
    if (const auto self = weak.lock()) self->dispatchLocally(std::move(message));
  };
  hooks.cancelLocalTurn = [weak](std::string conversationId) -> QCoro::Task<bool> {
    // Started while the provider is held, awaited without it: the cancel holds the host.
    std::optional<QCoro::Task<bool>> cancelling;
    if (const auto self = weak.lock())
      cancelling.emplace(self->cancelLocalTurn(std::move(conversationId)));
    if (!cancelling) co_return false;
    co_return co_await std::move(*cancelling);
  };
  hooks.conversationCleared = [weak](std::string conversationId) {
    if (const auto self = weak.lock()) self->conversationCleared(std::move(conversationId));
  };
  hooks.requestedProvider = [weak](std::string projectId) -> std::optional<std::string> {
    const auto self = weak.lock();
    return self ? self->requestedProvider(projectId) : std::nullopt;
  };
  m_workspaceGateway->connectLocalConversationIngress(std::move(hooks));
  m_runtimeListener = m_runtime->changes().addListener([weak] {
    if (const auto self = weak.lock()) self->synchronize();
  });
  // The listener hears only later changes, so the present state is applied once here.
  synchronize();
}

void AgentSessionProviderImpl::startLiveness() {
  if (!m_liveness) return;
  // Without a coordinator there is no host of this machine to spare and nothing to recover.
  const std::weak_ptr<AgentHostCoordinator> host = m_host;
  // Looked up on each call, not captured now, since the launch identity may still be absent when
  // liveness starts.
  m_liveness->setOwnHostId([host]() -> std::optional<std::string> {
    const auto coordinator = host.lock();
    if (!coordinator || !coordinator->launchIdentity()) return std::nullopt;
    return coordinator->launchIdentity()->hostId();
  });
  m_liveness->start();
}

bool AgentSessionProviderImpl::acceptsLocalWork() const {
  return !m_disposed && m_hostingEnabled && m_host;
}

void AgentSessionProviderImpl::dispatchLocally(RivuProjectConversationMessage message) {
  if (!acceptsLocalWork()) return;
  const std::optional<RivuProject> project = m_runtime->project();
  // Trimmed before the check, so a provider of " codex " is dispatched as "codex" and one of only
  // spaces counts as none. It is a separate string, so moving the message below leaves it intact.
  std::string requested = text::trim(message.provider.value_or(""));
  // Without a provider the message reaches a host through the ingress only.
  if (!project || message.projectId != project->id || requested.empty()) return;
  m_host->dispatchLocalConversation(FoundationLocalConversationDispatch{
      .message = std::move(message), .requestedProvider = std::move(requested)});
}

QCoro::Task<bool> AgentSessionProviderImpl::cancelLocalTurn(std::string conversationId) {
  if (!acceptsLocalWork()) co_return false;
  // This copy keeps the coordinator alive while the coroutine is suspended, even if the provider
  // goes away in the meantime.
  const std::shared_ptr<AgentHostCoordinator> host = m_host;
  co_return co_await host->cancelLocalConversationTurn(std::move(conversationId));
}

void AgentSessionProviderImpl::conversationCleared(std::string conversationId) {
  if (!acceptsLocalWork()) return;
  m_host->handleConversationCleared(std::move(conversationId));
}

std::optional<std::string> AgentSessionProviderImpl::requestedProvider(
    const std::string& projectId) const {
  if (!acceptsLocalWork()) return std::nullopt;
  const std::optional<RivuProject> project = m_runtime->project();
  // Answers only for the selected project, because the backend setting is read without naming a
  // project.
  if (!project || project->id != projectId) return std::nullopt;
  return m_runtime->backend();
}

QCoro::Task<void> AgentSessionProviderImpl::setHostingEnabled(bool enabled) {
  if (!m_host || m_disposed) co_return;
  const std::weak_ptr<AgentSessionProviderImpl> weak = weak_from_this();
  const std::shared_ptr<AgentHostCoordinator> host = m_host;
  co_await host->setHostingEnabled(enabled);
  // The provider may have been destroyed during the await, so the lock is tested before any member
  // is read, and it then holds the object for the rest of the coroutine.
  const auto self = weak.lock();
  if (!self || m_disposed) co_return;
  // Set only after the coordinator has finished, so an exception leaves the old value and local
  // work is still judged by it during the switch. It has to precede synchronize(), which skips the
  // coordinator while the flag is false. Switching off hands the availability provider an empty
  // client list.
  m_hostingEnabled = enabled;
  m_availability->connectFoundationAgentClients(
      enabled ? host->clients() : std::vector<std::shared_ptr<AgentClient>>{});
  synchronize();
  notifyListeners();
}

QCoro::Task<void> AgentSessionProviderImpl::refreshRepositoryCapabilities() {
  if (m_disposed || !m_hostingEnabled || !m_host) co_return;
  // The refresh is launched, not awaited, so the returned task does not report its result.
  launch(m_host->refreshRepositoryCapabilities(), "refresh the repository capabilities");
}

void AgentSessionProviderImpl::installHostHooks() {
  const std::weak_ptr<AgentSessionProviderImpl> weak = weak_from_this();
  m_host->setRepositoryAttachmentChanged(
      [weak](std::string organizationId, std::string repositoryId) {
        if (const auto self = weak.lock()) {
          self->m_workspaceGateway->notifyLocalRepositoryAttachmentChanged(
              std::move(organizationId), std::move(repositoryId));
        }
      });
  const std::shared_ptr<UsageProvider> usage = m_availability->usageProvider();
  if (!usage) return;
  // Builds the context from the state at the time of each call. The organization is added only
  // when the asked project is the selected one and has a foundation project, and the host id only
  // once a launch identity exists. If the provider or coordinator is gone, the object stays empty.
  usage->setHostContextResolver([weak](std::string projectId) -> Value {
    Value context = Value::object();
    const auto self = weak.lock();
    if (!self || !self->m_host) return context;
    if (const std::optional<RivuProject> project = self->m_runtime->project();
        project && project->id == projectId) {
      if (const auto foundation = self->m_workspaceGateway->foundationProjectFor(*project)) {
        context["organizationId"] = foundation->organizationId;
      }
    }
    if (const auto& identity = self->m_host->launchIdentity()) {
      context["hostId"] = identity->hostId();
    }
    context["hostAccountId"] = self->m_host->accountId();
    return context;
  });
}

void AgentSessionProviderImpl::synchronize() {
  if (m_disposed) return;
  if (m_liveness) {
    const std::weak_ptr<AgentHostCoordinator> host = m_host;
    m_liveness->setAfterReconcile([host] {
      if (const auto coordinator = host.lock()) coordinator->recoverPendingWork();
    });
  }
  // Done before the hosting check, because the policy is needed without a coordinator too.
  synchronizeWorkPolicy();
  if (!m_host || !m_hostingEnabled) return;
  installHostHooks();
  // Started before the calls below, which hand the coordinator its ingress, settings and target.
  // Without a selected project the first two still happen, and only the targeting is left out.
  m_host->ensureStarted();
  m_host->synchronizeConversationIngress();
  m_host->synchronizeAccountWorkspaceSettings();
  const std::optional<RivuProject> project = m_runtime->project();
  if (!project) return;
  if (const auto foundation = m_workspaceGateway->foundationProjectFor(*project)) {
    m_host->targetConversationContext(foundation->organizationId, foundation->id);
  }
}

void AgentSessionProviderImpl::synchronizeWorkPolicy() {
  if (!m_foundation || !m_clock) return;
  // Setup's organization, not the selected project's: the policy is the bound organization's
  // also while no project is selected.
  std::optional<std::string> organizationId = m_runtime->organizationId();
  // A blank id counts as no organization, so no controller is made for it.
  if (organizationId && text::trim(*organizationId).empty()) organizationId.reset();
  // An unchanged organization keeps its controller, so frequent runtime changes neither recreate
  // it nor notify listeners.
  if (organizationId == m_workPolicyOrganizationId) return;
  if (m_workPolicy) m_workPolicy->dispose();
  m_workPolicy.reset();
  // Recorded before listeners are notified, so a synchronize() they trigger finds the ids equal
  // and returns instead of building the controller again.
  m_workPolicyOrganizationId = organizationId;
  if (organizationId) {
    m_workPolicy = FoundationWorkPolicyController::create(m_foundation, *organizationId, *m_clock);
  }
  notifyListeners();
}

void AgentSessionProviderImpl::dispose() {
  if (m_disposed) return;
  // Set first, so a callback arriving during the teardown finds the provider disposed. The runtime
  // listener goes next, before the objects that synchronize() would use, and the base class is
  // disposed last.
  m_disposed = true;
  if (m_runtimeListener) m_runtime->changes().removeListener(*m_runtimeListener);
  m_runtimeListener.reset();
  if (m_liveness) m_liveness->dispose();
  if (m_workPolicy) m_workPolicy->dispose();
  if (m_host) m_host->dispose();
  Listenable::dispose();
}

}  // namespace trevix
