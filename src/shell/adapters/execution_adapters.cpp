/*
 * Answers whether work runs on this machine and which host is connected, from the agent session or
 * the availability provider. The session-based project adapter reads the session anew on each call
 * and treats a missing one as not hosting, with no host and no folders to configure. The client
 * adapter gives fixed answers and refuses what would need hosting.
 */
#include "shell/adapters/execution_adapters.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/error.h"
#include "platform/host/rivu_host_identity_service.h"
#include "shell/adapters/merged_change_source.h"
#include "shell/features/agent_session_provider.h"

namespace trevix {

// Before the session exists and after its account went, nothing runs here and nothing changes.
Listenable& ProjectExecutionAdapter::changes() const {
  const auto session = m_session();
  return session ? *session->availability() : m_unchanging;
}

bool ProjectExecutionAdapter::runsLocally() const {
  const auto session = m_session();
  return session && session->isHosting();
}

std::optional<std::string> ProjectExecutionAdapter::connectedHostId() const {
  const auto session = m_session();
  return session ? session->availability()->connectedHostId() : std::nullopt;
}

bool ProjectExecutionAdapter::canConfigureFolders() const {
  const auto session = m_session();
  // While this machine hosts, folders can be configured without asking further; otherwise the
  // availability provider decides.
  return session && (session->isHosting() || session->availability()->canConfigureHost());
}

Listenable& RemoteProjectExecutionAdapter::changes() const {
  return *m_agents;
}

std::optional<std::string> RemoteProjectExecutionAdapter::connectedHostId() const {
  return m_agents->connectedHostId();
}

bool RemoteProjectExecutionAdapter::canConfigureFolders() const {
  return m_agents->canConfigureHost();
}

// With no sources to merge, changes() still has a valid object to return.
ClientExecutionAdapter::ClientExecutionAdapter()
    : m_changes(std::make_shared<MergedChangeSource>(std::vector<std::shared_ptr<Listenable>>{})) {}

ClientExecutionAdapter::~ClientExecutionAdapter() = default;

Listenable& ClientExecutionAdapter::changes() const {
  return *m_changes;
}

QCoro::Task<std::string> ClientExecutionAdapter::resolveInstallId() {
  throw Error("unsupported", "This workspace has no host identity.");
  // Never reached, but it makes this a coroutine, so the error surfaces when the task is awaited
  // and not at the call.
  co_return std::string();
}

QCoro::Task<void> ClientExecutionAdapter::setEnabled(bool enabled) {
  // Switching off what is already off succeeds, so callers need not check first.
  if (enabled) throw Error("unsupported", "This workspace is a client.");
  co_return;
}

bool HostExecutionAdapter::supported() const {
  return m_session->coordinator() != nullptr;
}

bool HostExecutionAdapter::running() const {
  return m_session->isHosting();
}

QCoro::Task<std::string> HostExecutionAdapter::resolveInstallId() {
  // Keeps the store alive while the service reads from it, even if the adapter goes during the
  // wait.
  const std::shared_ptr<RivuHostInstallIdentityStore> store = m_installIdentities;
  const RivuHostIdentityService service(*store);
  co_return co_await service.resolveInstallId();
}

QCoro::Task<void> HostExecutionAdapter::setEnabled(bool enabled) {
  return m_session->setHostingEnabled(enabled);
}

}  // namespace trevix
