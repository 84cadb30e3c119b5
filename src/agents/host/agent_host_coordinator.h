#pragma once

// The host side of one signed-in account on this machine: it enrols and registers the machine as
// a host of the account, keeps the host's state published, owns the two agent clients and the
// host-wide source-work reservations, creates the run, conversation and Main Chat schedulers once
// at the first successful registration, turns hosting on and off, answers the program's quit
// hook and tears everything down at sign-out. A front over one class per family: registration
// and capabilities, the hosting switch and quitting, the self-update hand-off, state reports and
// usage, conversation ingress and the session, cleanups and liveness; they share the read-only
// context, the host's state and the schedulers.
//
// Lifetime: created by create() and held by std::shared_ptr by the account's session; dispose()
// ends it (its services are then torn down in order, not awaited by the caller). Every coroutine
// of it and its families holds it weakly and returns quietly once it is gone or disposed; the
// schedulers' callbacks hold it weakly too. Runs on the engine's event loop. The gateways and
// adapters belong to the account bindings; the clock, log and process services given at creation
// must outlive it.

#include "agents/host/agent_host_adapters.h"
#include "agents/host/agent_host_cleanups.h"
#include "agents/host/agent_host_context.h"
#include "agents/host/agent_host_ingress.h"
#include "agents/host/agent_host_registration.h"
#include "agents/host/agent_host_reports.h"
#include "agents/host/agent_host_schedulers.h"
#include "agents/host/agent_host_self_update.h"
#include "agents/host/agent_host_services.h"
#include "agents/host/agent_host_state.h"
#include "agents/host/agent_host_switch.h"
#include "base/async/future.h"
#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "models/rivu_host_capabilities.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class AgentClient;
class FoundationConversationContextCache;
class FoundationConversationScheduler;
struct FoundationLocalConversationDispatch;
class FoundationMainChatChangeScheduler;
class FoundationRunScheduler;
class FoundationSourceWorkCoordinator;
class RivuFoundationGatewayImpl;
class RivuHostFolderWorker;
class RivuHostGatewayImpl;
class RivuHostedPreviewGateway;
class RivuPreviewSurfaceGateway;

class AgentHostCoordinator final : public Listenable,
                                   public std::enable_shared_from_this<AgentHostCoordinator> {
 public:
  static constexpr std::string_view kLifecycleChannel = AgentHostSwitch::kLifecycleChannel;
  static constexpr std::string_view kPrepareForTermination =
      AgentHostSwitch::kPrepareForTermination;
  static constexpr Duration kSwitchOffPoll = AgentHostSwitch::kSwitchOffPoll;
  static constexpr std::string_view kNoDeliveryOwner = AgentHostSelfUpdate::kNoDeliveryOwner;
  static constexpr std::string_view kChatStillAccepting = AgentHostSelfUpdate::kChatStillAccepting;
  static constexpr Duration kDeliveryPoll = AgentHostSelfUpdate::kDeliveryPoll;
  static constexpr Duration kConversationClaimDeadline =
      AgentHostSelfUpdate::kConversationClaimDeadline;

  using Services = AgentHostServices;

  // Hosting starts unset (on); the account bindings switch it off at once.
  static std::shared_ptr<AgentHostCoordinator> create(
      std::string hostAccountId, std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway,
      std::shared_ptr<RivuHostGatewayImpl> hostGateway,
      std::shared_ptr<RivuHostedPreviewGateway> hostedPreviewGateway,
      std::shared_ptr<RivuPreviewSurfaceGateway> previewSurfaceGateway,
      std::shared_ptr<AgentPreviewAdapter> previewAdapter,
      std::shared_ptr<AgentVersionAccess> versionAdapter, Services services);
  ~AgentHostCoordinator() override;
  AgentHostCoordinator(const AgentHostCoordinator&) = delete;
  AgentHostCoordinator& operator=(const AgentHostCoordinator&) = delete;

  // Registration and services
  Future<> start() { return m_registration.start(); }
  void ensureStarted() { m_registration.ensureStarted(); }
  void synchronizeAccountWorkspaceSettings() {
    m_registration.synchronizeAccountWorkspaceSettings();
  }
  void setRepositoryAttachmentChanged(
      std::function<void(std::string organizationId, std::string repositoryId)> callback) {
    m_registration.setRepositoryAttachmentChanged(std::move(callback));
  }
  const std::shared_ptr<RivuHostFolderWorker>& folderWorker() const {
    return m_registration.folderWorker();
  }
  void dispose();
  bool isDisposed() const { return m_state.disposed; }

  // Termination and drain
  Future<> prepareForTermination() { return m_switch.prepareForTermination(); }
  QCoro::Task<void> checkpointActiveRuns() { return m_switch.checkpointActiveRuns(); }
  QCoro::Task<void> releaseRecoverableRunLeases() { return m_switch.releaseRecoverableRunLeases(); }
  QCoro::Task<void> waitForActiveRunsToSettle() { return m_switch.waitForActiveRunsToSettle(); }
  QCoro::Task<void> terminateProviderProcesses(Duration grace) {
    return m_switch.terminateProviderProcesses(grace);
  }

  // Hosting switch and eligibility
  QCoro::Task<void> setHostingEnabled(bool enabled) { return m_switch.setHostingEnabled(enabled); }
  QCoro::Task<void> setHostSessionEligibility(bool eligible, std::string reason) {
    return m_ingress.setHostSessionEligibility(eligible, std::move(reason));
  }
  bool canClaimRuns() const { return m_state.canClaimRuns(); }
  bool canDispatchTickets() const { return m_state.canDispatchTickets(); }
  QCoro::Task<bool> retireReplacedHostSession(std::exception_ptr error) {
    return m_ingress.retireReplacedHostSession(std::move(error));
  }
  // Claiming of queued work; resuming asks every scheduler to resume its pending work.
  QCoro::Task<void> setQueueClaimingPaused(bool paused) {
    return m_switch.setQueueClaimingPaused(paused);
  }

  // Derived state.
  bool hostingIsOn() const { return m_state.hostingIsOn(); }
  bool isRegistered() const { return m_state.isRegistered(); }
  bool eligibilitySent() const { return m_state.eligibilitySent(); }
  std::optional<std::string> ineligibilityReasonSent() const {
    return m_state.ineligibilityReasonSent();
  }

  // Host state reports
  QCoro::Task<void> reportHostState() { return m_reports.reportHostState(); }
  QCoro::Task<void> refreshRepositoryCapabilities() {
    return m_reports.refreshRepositoryCapabilities();
  }
  bool reportIsAbandoned() const { return m_reports.reportIsAbandoned(); }
  void recoverPendingWork() { m_cleanups.recoverPendingWork(); }

  // Conversation ingress and local dispatch
  void synchronizeConversationIngress() { m_ingress.synchronizeConversationIngress(); }
  void dispatchLocalConversation(FoundationLocalConversationDispatch dispatch);
  QCoro::Task<bool> cancelLocalConversationTurn(std::string conversationId) {
    return m_ingress.cancelLocalConversationTurn(std::move(conversationId));
  }
  void handleConversationCleared(std::string conversationId) {
    m_ingress.handleConversationCleared(std::move(conversationId));
  }
  // Also re-installs the Main Chat scheduler's gate for conversation work.
  Stream<std::optional<RivuProjectConversationLiveTurn>> localConversationLiveTurns() {
    return m_ingress.localConversationLiveTurns();
  }
  // This Mac's ticket runs' live states, as they are published.
  Stream<RivuProjectConversationLiveTurn> localTicketLiveTurns() const {
    return m_schedulers.localTicketLiveTurns();
  }
  void targetConversationContext(std::string organizationId, std::string projectId) {
    m_ingress.targetConversationContext(std::move(organizationId), std::move(projectId));
  }

  // Self-update hand-off
  Future<> performHostDelivery(std::string jobPath, std::string runId, std::string revision) {
    return m_selfUpdate.performHostDelivery(std::move(jobPath), std::move(runId),
                                            std::move(revision));
  }
  QCoro::Task<void> coordinateHostDelivery(std::string jobPath, std::string runId,
                                           std::string revision) {
    return m_selfUpdate.coordinateHostDelivery(std::move(jobPath), std::move(runId),
                                               std::move(revision));
  }
  void setSelfUpdateLaunch(std::optional<std::string> runId) {
    m_selfUpdate.setSelfUpdateLaunch(std::move(runId));
  }
  // The run whose update the supervisor is launching, or none.
  const std::optional<std::string>& deliveringRunId() const {
    return m_selfUpdate.deliveringRunId();
  }

  // Read by screens, the session provider and tests.
  const std::string& accountId() const { return m_context.hostAccountId; }
  const std::vector<std::shared_ptr<AgentClient>>& clients() const {
    return m_context.agentClients;
  }
  const std::optional<RivuHostLaunchIdentity>& launchIdentity() const { return m_state.identity; }
  const std::optional<std::string>& currentHostError() const { return m_state.hostError; }
  bool isQueueClaimingPaused() const { return m_state.queueClaimingPaused; }
  const std::shared_ptr<FoundationSourceWorkCoordinator>& sourceWork() const {
    return m_context.sourceWorkCoordinator;
  }
  const std::shared_ptr<FoundationRunScheduler>& runs() const { return m_schedulers.runs(); }
  const std::shared_ptr<FoundationConversationScheduler>& conversations() const {
    return m_schedulers.conversations();
  }
  const std::shared_ptr<FoundationMainChatChangeScheduler>& mainChat() const {
    return m_schedulers.mainChat();
  }
  const std::shared_ptr<FoundationConversationContextCache>& conversationContext() const {
    return m_schedulers.conversationContext();
  }

  // The families and what they share.
  const AgentHostContext& context() const { return m_context; }
  AgentHostState& state() { return m_state; }
  const AgentHostState& state() const { return m_state; }
  AgentHostSchedulers& schedulers() { return m_schedulers; }
  AgentHostRegistration& registration() { return m_registration; }
  AgentHostSwitch& hostingSwitch() { return m_switch; }
  AgentHostSelfUpdate& selfUpdate() { return m_selfUpdate; }
  AgentHostReports& reports() { return m_reports; }
  AgentHostIngress& ingress() { return m_ingress; }
  AgentHostCleanups& cleanups() { return m_cleanups; }

 private:
  explicit AgentHostCoordinator(AgentHostContext context);

  QCoro::Task<void> disposeHostServices();

  // Declared in the order they are made; torn down the other way round.
  AgentHostContext m_context;
  AgentHostState m_state;
  AgentHostReports m_reports;
  AgentHostSchedulers m_schedulers;
  AgentHostRegistration m_registration;
  AgentHostCleanups m_cleanups;
  AgentHostSelfUpdate m_selfUpdate;
  AgentHostSwitch m_switch;
  AgentHostIngress m_ingress;
};

}  // namespace trevix
