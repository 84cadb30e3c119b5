#pragma once

// The object graph of one signed-in account in the main engine: its feature bindings plus project
// setup, the agent session with its hosting switch, the hosts provider and preview launching,
// and, when this process may run local work, the host side (the agent host coordinator) and the
// self-update controller. Built, started and disposed in fixed orders; nothing of one account's
// graph survives into the next.
//
// Lifetime: made by create() and held by std::shared_ptr by the account provider, which disposes
// it when the account changes or the user signs out. Callbacks it hands out hold it weakly and do
// nothing once it is gone. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "shell/features/preview_launch_service.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

struct AccountImageCaches;

class AgentAvailabilityProvider;
class HostCoordinatorControl;
class AgentRuntimeContext;
class AgentSessionProvider;
class AgentVersionAccess;
class AppFeatureBindings;
class FoundationUpdateController;
class HostExecutionAccess;
class HostsProvider;
class PreviewLaunchAccess;
class PreviewLaunchService;
class ProjectExecutionAccess;
class ProjectNavigation;
class ProjectSetupProvider;
class RivuHostInstallIdentityStore;
class UpdateBridge;
class UpdateHostActions;

// How the account graph makes each part; the gateways, clock and stores are the factories'.
struct AppAccountFactories {
  struct SetupInputs {
    bool canRunLocalWorker = false;
    std::shared_ptr<ProjectExecutionAccess> execution;
    std::string organizationId;
    std::shared_ptr<ProjectNavigation> navigation;
    std::function<void(std::string organizationId)> rememberOrganization;
    std::function<void()> refreshRepositoryCapabilities;
    std::function<void(bool available)> reportWorkspaceAvailable;
  };
  struct SessionInputs {
    std::shared_ptr<AgentAvailabilityProvider> availability;
    std::shared_ptr<AgentRuntimeContext> runtime;
    // Null in a process that may not run local work.
    std::shared_ptr<HostCoordinatorControl> coordinator;
  };

  // Whether this process may run local work (it is not a preview process).
  bool canRunLocalWorker = false;
  // The signed-in account's id; throws while nobody is signed in.
  std::function<std::string()> currentAccountId;
  // The stored launch organization when the signed-in user is the stored launch account.
  std::function<std::optional<std::string>()> organizationIdForSetup;
  std::function<void(std::string organizationId)> rememberOrganization;
  std::function<void(bool available)> reportWorkspaceAvailable;
  std::function<std::shared_ptr<UpdateBridge>()> updateBridge;
  // Only with local work. Its hosting is off until the hosts provider turns it on.
  std::function<std::shared_ptr<HostCoordinatorControl>(std::string accountId,
                                                      std::shared_ptr<AgentVersionAccess> versions)>
      coordinator;
  std::function<std::shared_ptr<FoundationUpdateController>(
      std::shared_ptr<UpdateBridge> bridge, std::shared_ptr<UpdateHostActions> actions)>
      updates;
  std::function<std::shared_ptr<ProjectSetupProvider>(SetupInputs inputs)> setup;
  std::function<std::shared_ptr<AgentSessionProvider>(SessionInputs inputs)> agentSession;
  std::function<std::shared_ptr<HostsProvider>(std::shared_ptr<HostExecutionAccess> access)> hosts;
  std::shared_ptr<RivuHostInstallIdentityStore> installIdentities;
  std::function<std::shared_ptr<PreviewLaunchService>(
      std::string accountId, std::shared_ptr<PreviewLaunchAccess> access)>
      previewLaunch;
  // Null draws no icon for preview windows.
  ProjectPreviewIconRender previewIcon;
  // The account's image caches, handed to the views that show message and evidence images.
  std::shared_ptr<AccountImageCaches> imageCaches{};
  // Hands the chat the host's own live turns (the coordinator's, when there is one, and this
  // process's ticket runs'), once the graph stands.
  std::function<void(const std::shared_ptr<AppFeatureBindings>& features,
                     const std::shared_ptr<HostCoordinatorControl>& coordinator)>
      attachLocalLiveTurns{};
};

class AppAccountBindings final : public std::enable_shared_from_this<AppAccountBindings> {
 public:
  // Performs no input or output; a failure (nobody signed in) propagates.
  static std::shared_ptr<AppAccountBindings> create(std::shared_ptr<AppFeatureBindings> features,
                                                    AppAccountFactories factories);
  ~AppAccountBindings();
  AppAccountBindings(const AppAccountBindings&) = delete;
  AppAccountBindings& operator=(const AppAccountBindings&) = delete;

  // Starts the agent session, the hosts provider, project setup, the feature bindings and the
  // update controller, in that order; awaits none of them.
  void start();
  // The listener on the hosts provider.
  void synchronizeHosts();
  void dispose();
  bool isDisposed() const { return m_disposed; }

  const std::shared_ptr<AppFeatureBindings>& features() const { return m_features; }
  const std::shared_ptr<ProjectSetupProvider>& setup() const { return m_setup; }
  const std::shared_ptr<AgentSessionProvider>& agents() const { return m_agents; }
  const std::shared_ptr<HostsProvider>& hosts() const { return m_hosts; }
  const std::shared_ptr<ProjectExecutionAccess>& projectExecution() const {
    return m_projectExecution;
  }
  const std::shared_ptr<PreviewLaunchService>& previewLaunch() const { return m_previewLaunch; }
  // Null unless this process may run local work.
  const std::shared_ptr<FoundationUpdateController>& updates() const { return m_updates; }
  const std::shared_ptr<AccountImageCaches>& imageCaches() const { return m_imageCaches; }

 private:
  AppAccountBindings(std::shared_ptr<AppFeatureBindings> features, AppAccountFactories factories);
  void build();

  AppAccountFactories m_factories;
  bool m_disposed = false;
  std::optional<bool> m_lastHosting;

  std::shared_ptr<AppFeatureBindings> m_features;
  std::shared_ptr<UpdateBridge> m_bridge;
  std::shared_ptr<HostCoordinatorControl> m_coordinator;
  std::shared_ptr<FoundationUpdateController> m_updates;
  std::shared_ptr<AccountImageCaches> m_imageCaches;
  std::shared_ptr<ProjectExecutionAccess> m_projectExecution;
  std::shared_ptr<ProjectSetupProvider> m_setup;
  std::shared_ptr<AgentSessionProvider> m_agents;
  std::shared_ptr<HostsProvider> m_hosts;
  Listenable::ListenerId m_synchronizeHosts = 0;
  std::shared_ptr<PreviewLaunchService> m_previewLaunch;
};

// The account scope's holder of one account graph: it builds and starts the graph at once, keeps
// the failure of a build that threw, and disposes the graph with itself.
class AccountProvider : public Listenable {
 public:
  virtual const std::shared_ptr<AppAccountBindings>& bindings() const = 0;
  virtual std::exception_ptr failure() const = 0;
};

class AccountProviderImpl final : public AccountProvider {
 public:
  using Factory = std::function<std::shared_ptr<AppAccountBindings>()>;

  explicit AccountProviderImpl(Factory factory);
  ~AccountProviderImpl() override;

  const std::shared_ptr<AppAccountBindings>& bindings() const override { return m_bindings; }
  std::exception_ptr failure() const override { return m_failure; }
  void dispose();
  bool isDisposed() const { return m_disposed; }

 private:
  void load(const Factory& factory);

  std::shared_ptr<AppAccountBindings> m_bindings;
  std::exception_ptr m_failure;
  bool m_disposed = false;
};

}  // namespace trevix
