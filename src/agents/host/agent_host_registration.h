#pragma once

// The coordinator's registration and capabilities: enrols and registers this machine as a host
// of the account (one attempt at a time), observes the account's workspace settings, keeps the
// host folder worker of the current session, starts the live previews, and resolves the
// capability record a registration or report publishes.
//
// Lifetime: owned by the host coordinator; its coroutines hold the coordinator weakly and end
// quietly once it is gone (registration also once it is disposed). Runs on the engine's event
// loop.

#include "agents/runtimes/agent_backend.h"
#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_repository.h"
#include "models/rivu_workspace_settings.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class AgentClient;
class AgentHostCoordinator;
class RivuHostFolderWorker;
class RivuHostLaunchIdentity;
class Timer;

namespace host_capabilities {
struct HostUsageSnapshot;
}  // namespace host_capabilities

class AgentHostRegistration {
 public:
  static constexpr std::string_view kCouldNotRegister = "This Mac could not register.";
  static constexpr Duration kSettingsRetryDelay = std::chrono::seconds(5);

  explicit AgentHostRegistration(AgentHostCoordinator& host);
  ~AgentHostRegistration();
  AgentHostRegistration(const AgentHostRegistration&) = delete;
  AgentHostRegistration& operator=(const AgentHostRegistration&) = delete;

  Future<> start();
  void ensureStarted();
  // A new attempt the next start() makes, after a registration that failed.
  void forgetAttempt() { m_registration.reset(); }
  bool isRegistering() const { return m_registering; }
  // The failure of the last attempt, or null.
  std::exception_ptr registrationError() const { return m_registrationError; }

  void ensureHostFolders();
  QCoro::Task<void> disposeFolderWorker();
  const std::shared_ptr<RivuHostFolderWorker>& folderWorker() const { return m_hostFolderWorker; }
  QCoro::Task<void> repositoryFolderAttached(std::string organizationId, std::string repositoryId);
  void setRepositoryAttachmentChanged(
      std::function<void(std::string organizationId, std::string repositoryId)> callback) {
    m_onRepositoryAttachmentChanged = std::move(callback);
  }

  void observeAccountSettings();
  void synchronizeAccountWorkspaceSettings();
  // Ends the settings subscription and its retry at disposal.
  void stopObservingSettings();
  QCoro::Task<std::optional<AgentInstalledVersion>> resolveUpdateSnapshot();
  void synchronizeLivePreviews();

  // Capabilities
  QCoro::Task<RivuHostCapabilities> resolveCapabilities(std::string hostId);
  RivuHostCapabilities capabilitiesWithCurrentUsage(const RivuHostCapabilities& capabilities) const;
  int sourceWorkerCapacity() const;
  QCoro::Task<std::vector<RivuRepository>> accessibleRemoteRepositories();
  QCoro::Task<AgentBackendStatus> probeAgentBackend(std::shared_ptr<AgentClient> client);

 private:
  // Whether an attempt ends here: the coordinator is gone, or disposed (the attempt is over).
  static bool stopped(const std::weak_ptr<AgentHostCoordinator>& weak);
  QCoro::Task<void> registerHost();
  // Registers the launch with its capabilities; the steps before it read the settings, the
  // installed version and the capabilities.
  QCoro::Task<void> registerLaunch(RivuHostLaunchIdentity launch);
  // The steps after the backend registered the launch (schedulers, folders, recovery).
  void registered(const RivuHostLaunchIdentity& launch, RivuHostCapabilities resolved);
  void acceptSettings(const RivuWorkspaceSettings& settings);
  void handleSettingsError(std::exception_ptr error);
  host_capabilities::HostUsageSnapshot currentUsageSnapshot() const;

  AgentHostCoordinator& m_host;
  std::optional<Future<>> m_registration;
  bool m_registering = false;
  std::exception_ptr m_registrationError;
  std::optional<std::string> m_registrationErrorTrace;
  std::shared_ptr<RivuHostFolderWorker> m_hostFolderWorker;
  std::optional<std::string> m_hostFolderWorkerSession;  // the session it serves
  std::function<void(std::string organizationId, std::string repositoryId)>
      m_onRepositoryAttachmentChanged;
  std::optional<StreamSubscription> m_settingsSubscription;
  std::optional<bool> m_settingsDelivered;
  std::unique_ptr<Timer> m_settingsRetryTimer;
};

}  // namespace trevix
