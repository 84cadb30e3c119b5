/*
 * Turns this machine into a registered host and keeps what depends on that registration running.
 * An attempt enrols the installation, creates a launch identity, gathers settings, version and
 * capabilities, registers them with the backend, and then updates the host state and starts the
 * dependent services. A flag and a shared future keep attempts from overlapping, and a failure
 * ends as stored state instead of leaving the attempt as an exception. Account settings are
 * observed from then on, with a timed retry after a stream error. The attempt's coroutines call
 * stopped() after their awaits before touching the coordinator again.
 */
#include "agents/host/agent_host_registration.h"

#include "agents/host/agent_host_cleanups.h"
#include "agents/host/agent_host_coordinator.h"
#include "agents/host/agent_host_reports.h"
#include "agents/host/agent_host_self_update.h"
#include "agents/host/agent_host_switch.h"
#include "agents/host/foundation_lane_cleanup_drains.h"
#include "agents/host/host_capabilities.h"
#include "agents/runtimes/agent_exceptions.h"
#include "backend/api/backend.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/source/rivu_host_folder_worker.h"
#include "platform/host/rivu_host_identity_service.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <utility>

namespace trevix {

namespace {

// The first settings of a registration come from the backend's cache or server: a stream that
// never answers fails the attempt instead of holding `registering` for good.
constexpr Duration kFirstSettingsWait = std::chrono::seconds(30);

}  // namespace

// Static because the registration object may already be destroyed along with the coordinator when
// a coroutine resumes. On disposal it clears the flag itself, since the caller returns at once and
// skips the reset at the end of registerHost.
bool AgentHostRegistration::stopped(const std::weak_ptr<AgentHostCoordinator>& weak) {
  const auto self = weak.lock();
  if (!self) return true;
  if (self->isDisposed()) {
    self->registration().m_registering = false;
    return true;
  }
  return false;
}

AgentHostRegistration::AgentHostRegistration(AgentHostCoordinator& host) : m_host(host) {}

AgentHostRegistration::~AgentHostRegistration() = default;

// Concurrent callers share one future and so wait for the same attempt. A finished future is
// handed out again, even after a failure, until forgetAttempt or ensureStarted drops it. With
// hosting off or the host disposed, the future is ready although nothing was registered.
Future<> AgentHostRegistration::start() {
  if (!m_host.hostingIsOn() || m_host.isDisposed()) return Future<>::ready();
  m_host.hostingSwitch().installHostLifecycleHandler();
  m_host.reports().ensureProviderUsageObserved();
  if (!m_registration) m_registration = toFuture(registerHost());
  return *m_registration;
}

void AgentHostRegistration::ensureStarted() {
  if (!m_host.hostingIsOn() || m_host.isDisposed()) return;
  m_host.reports().ensureProviderUsageObserved();
  // A registered host needs no new attempt, just its previews and folder worker brought up for the
  // current session.
  if (m_host.isRegistered()) {
    synchronizeLivePreviews();
    ensureHostFolders();
    return;
  }
  if (m_registering) return;
  // The earlier attempt is over but its future is still stored; without this reset start() would
  // return that one and register nothing.
  m_registration.reset();
  start();
}

QCoro::Task<void> AgentHostRegistration::registerHost() {
  if (m_registering) co_return;
  m_registering = true;
  m_registrationError = nullptr;
  m_registrationErrorTrace.reset();
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  std::exception_ptr failure;
  try {
    // Copies in this frame keep the gateway and the identity store alive across the awaits, also
    // when the coordinator goes away. The identity service below is built on the store by
    // reference.
    std::shared_ptr<RivuHostGatewayImpl> hosts = m_host.context().hostGateway;
    std::shared_ptr<RivuHostInstallIdentityStore> installStore =
        m_host.context().services.installIdentityStore;
    co_await hosts->enrollCurrentInstallation();
    if (stopped(weak)) co_return;
    const RivuHostIdentityService identities(*installStore);
    RivuHostLaunchIdentity launch = co_await identities.startLaunch();
    if (stopped(weak)) co_return;
    QCoro::Task<void> registering = registerLaunch(std::move(launch));
    co_await std::move(registering);
  } catch (...) {
    failure = std::current_exception();
  }
  // Comes before the failure is recorded, because recording it touches the state, the log and this
  // object's members, which may be gone by now.
  if (stopped(weak)) co_return;
  const auto self = weak.lock();
  if (failure) {
    AgentHostState& state = self->state();
    state.hostError = agentErrorText(failure);
    self->context().services.log->couldNot("register this Mac host", failure);
    m_registrationError = failure;
    m_registrationErrorTrace = state.hostError;
    self->notifyListeners();
  }
  // Reached after success and failure alike, so a failed attempt does not block the next one.
  m_registering = false;
}

QCoro::Task<void> AgentHostRegistration::registerLaunch(RivuHostLaunchIdentity launch) {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  std::shared_ptr<RivuHostGatewayImpl> hosts = m_host.context().hostGateway;
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_host.context().foundationGateway;
  Clock& clock = *m_host.context().services.clock;
  RivuWorkspaceSettings settings =
      co_await foundation->observeAccountWorkspaceSettings().firstWhere(
          [](const RivuWorkspaceSettings&) { return true; }, clock, kFirstSettingsWait);
  if (stopped(weak)) co_return;
  // Must precede the capability step: resolveCapabilities reads the settings from the host state,
  // not from a parameter.
  weak.lock()->state().workspaceSettings = settings;
  // The task goes into a local first so that the temporary from lock() is released at the end of
  // this statement. Inside the co_await expression it would live through the suspension and hold
  // the coordinator alive. The capability step below follows the same pattern.
  QCoro::Task<std::optional<AgentInstalledVersion>> resolvingVersion =
      weak.lock()->registration().resolveUpdateSnapshot();
  std::optional<AgentInstalledVersion> version = co_await std::move(resolvingVersion);
  if (stopped(weak)) co_return;
  QCoro::Task<RivuHostCapabilities> resolving =
      weak.lock()->registration().resolveCapabilities(launch.hostId());
  RivuHostCapabilities resolved = co_await std::move(resolving);
  if (stopped(weak)) co_return;
  // Capabilities are copied, never assigned: their usage maps keep constant keys.
  RivuHostRegistrationDetails details{.capabilities = resolved};
  {
    const auto self = weak.lock();
    const AgentHostState& state = self->state();
    // Cleared before the request and set again in registered(), so a failed registration leaves no
    // fingerprint that claims a published record.
    self->state().publishedCapabilityFingerprint.reset();
    if (version) {
      details.appBuildNumber = version->buildNumber;
      details.appVersion = version->version;
    }
    details.displayName = self->context().services.hostName();
    details.osVersion = self->context().services.osVersion();
    // Eligibility is read here, after the waits above, so a change made during them is included in
    // the registration.
    details.sessionEligible = state.eligibilitySent();
    details.sessionIneligibilityReason = state.ineligibilityReasonSent();
    // An unknown version and an empty channel both become "stable"; a channel such as "beta" is
    // passed on as it is.
    details.updateChannel = version && !version->channel.empty() ? version->channel : "stable";
  }
  // An exception here travels to registerHost, so registered() runs just for a launch the backend
  // accepted.
  co_await hosts->registerHost(launch, std::move(details));
  if (stopped(weak)) co_return;
  weak.lock()->registration().registered(launch, std::move(resolved));
}

// Runs without suspending, in an order that matters: the identity is stored first because the
// preview and folder steps return early without it, and listeners are told last, when the state is
// complete.
void AgentHostRegistration::registered(const RivuHostLaunchIdentity& launch,
                                       RivuHostCapabilities resolved) {
  AgentHostState& state = m_host.state();
  const AgentHostContext& context = m_host.context();
  state.identity = launch;
  // Reset and emplace build a new record in place, because the maps' constant keys rule out
  // assigning over the old one.
  state.capabilities.reset();
  state.capabilities.emplace(resolved);
  state.publishedCapabilityFingerprint = host_capabilities::fingerprint(resolved);
  m_host.reports().armProviderUsageRefresh();
  state.hostError.reset();
  // Lifts the pause that retireReplacedHostSession sets, so a new registration can claim work
  // again.
  state.queueClaimingPaused = false;
  m_host.cleanups().publishReachability(launch);
  observeAccountSettings();
  m_host.schedulers().start(std::make_shared<RivuProjectConversationGatewayImpl>(
      context.services.backend, context.services.conversationRegistries));
  // Runs to its end at once: the readiness file is written before anything below starts.
  trevix::launch(m_host.selfUpdate().publishHostDeliveryReadiness(launch),
                 "publish host update readiness");
  synchronizeLivePreviews();
  ensureHostFolders();
  m_host.cleanups().laneCleanups()->recoverAfterRegistration();
  m_host.notifyListeners();
}

void AgentHostRegistration::ensureHostFolders() {
  const AgentHostState& state = m_host.state();
  if (!state.hostingIsOn() || !state.identity || state.disposed) return;
  // A worker is bound to the identity it was built with. If it serves session s1 and the host
  // registers again as s2, it is replaced; within the same session it is kept and just started
  // again.
  if (!m_hostFolderWorker || m_hostFolderWorker->isDisposed() ||
      m_hostFolderWorkerSession != state.identity->sessionId()) {
    if (m_hostFolderWorker) launch(m_hostFolderWorker->dispose(), "dispose the host folder worker");
    const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
    const AgentHostContext& context = m_host.context();
    const Backend::Services& backend = context.services.backend->services();
    m_hostFolderWorker = std::make_shared<RivuHostFolderWorker>(
        context.hostAccountId, *state.identity,
        [weak](std::string organizationId, std::string repositoryId) -> QCoro::Task<void> {
          // The lambda returns the task without awaiting it, so it is no coroutine itself and its
          // strong reference ends on return. With the coordinator gone, the worker still gets a
          // task it can await.
          const auto self = weak.lock();
          if (!self) return endedTask();
          return self->registration().repositoryFolderAttached(std::move(organizationId),
                                                               std::move(repositoryId));
        },
        RivuHostFolderWorker::Services{.documents = backend.documents,
                                       .functions = backend.functions,
                                       .runner = context.services.runner},
        *context.services.clock);
    m_hostFolderWorkerSession = state.identity->sessionId();
  }
  m_hostFolderWorker->start();
}

QCoro::Task<void> AgentHostRegistration::disposeFolderWorker() {
  // The member is emptied before the wait: a second call finds nothing to dispose, and
  // ensureHostFolders builds a new worker instead of reusing this one. The local pointer keeps the
  // old worker alive until its disposal ends.
  std::shared_ptr<RivuHostFolderWorker> worker = std::exchange(m_hostFolderWorker, nullptr);
  m_hostFolderWorkerSession.reset();
  if (worker) co_await worker->dispose();
}

QCoro::Task<void> AgentHostRegistration::repositoryFolderAttached(std::string organizationId,
                                                                  std::string repositoryId) {
  // The callback is told before the capability refresh, so it does not depend on that refresh
  // finishing or succeeding.
  if (m_onRepositoryAttachmentChanged) {
    m_onRepositoryAttachmentChanged(organizationId, repositoryId);
  }
  co_await m_host.reports().refreshRepositoryCapabilities();
}

void AgentHostRegistration::observeAccountSettings() {
  // Dropping a pending retry first keeps it from firing later against the new subscription. The
  // delivered flag then has three states: unset while waiting, true after a value, false after an
  // error.
  m_settingsRetryTimer.reset();
  m_settingsSubscription.reset();
  m_settingsDelivered.reset();
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  m_settingsSubscription =
      m_host.context().foundationGateway->observeAccountWorkspaceSettings().listen(
          [weak](const RivuWorkspaceSettings& settings) {
            if (const auto self = weak.lock()) self->registration().acceptSettings(settings);
          },
          [weak](std::exception_ptr error) {
            if (const auto self = weak.lock()) self->registration().handleSettingsError(error);
          });
}

void AgentHostRegistration::stopObservingSettings() {
  m_settingsRetryTimer.reset();
  m_settingsSubscription.reset();
}

void AgentHostRegistration::acceptSettings(const RivuWorkspaceSettings& settings) {
  AgentHostState& state = m_host.state();
  if (state.disposed) return;
  m_settingsDelivered = true;
  const std::optional<RivuWorkspaceSettings> previous =
      std::exchange(state.workspaceSettings, settings);
  m_host.reports().synchronizeRunUsageAvailability();
  // Just these fields affect the backend capabilities, so other changes update the stored settings
  // without a refresh. A reserve going from 10 to 20 refreshes. A first delivery that repeats what
  // registerLaunch stored does not, unless the capabilities still lack an enabled list.
  const bool unchanged =
      state.capabilities && state.capabilities->enabledAgentBackends && previous &&
      previous->codexBackendEnabled == settings.codexBackendEnabled &&
      previous->claudeBackendEnabled == settings.claudeBackendEnabled &&
      previous->agentBackendReservePercent == settings.agentBackendReservePercent &&
      previous->managerChatMayUseUsageReserve == settings.managerChatMayUseUsageReserve;
  if (!unchanged) {
    launch(m_host.reports().refreshAccountBackendCapabilities(),
           "refresh the account backend capabilities");
  }
}

void AgentHostRegistration::handleSettingsError(std::exception_ptr error) {
  if (m_host.isDisposed()) return;
  // Dropped after this delivery: the subscription may be the one calling.
  auto dropped = std::exchange(m_settingsSubscription, std::nullopt);
  m_settingsDelivered = false;
  const AgentHostServices& services = m_host.context().services;
  services.log->couldNot("observe account backend settings", error);
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  // The retry goes through synchronizeAccountWorkspaceSettings, which checks disposal again and
  // does nothing if a value has arrived in the meantime.
  m_settingsRetryTimer = services.clock->singleShot(kSettingsRetryDelay, [weak] {
    if (const auto self = weak.lock()) self->registration().synchronizeAccountWorkspaceSettings();
  });
  if (dropped) {
    // Shared ownership moves the subscription out of this frame and into the launched callable,
    // which cancels it there.
    auto held = std::make_shared<StreamSubscription>(std::move(*dropped));
    launch(
        [held]() -> QCoro::Task<void> {
          held->cancel();
          co_return;
        },
        "drop the account settings subscription");
  }
}

void AgentHostRegistration::synchronizeAccountWorkspaceSettings() {
  if (m_host.isDisposed()) return;
  // After a delivery the flag is true and the running observation is left alone. After an error
  // the flag is false and the subscription empty, so both checks pass and a new observation
  // starts.
  if (m_settingsDelivered == true) return;
  if (m_settingsDelivered == false && m_settingsSubscription) return;
  observeAccountSettings();
}

// A missing adapter and a failed read both give no value, so registration goes on without a build
// number or version instead of failing.
QCoro::Task<std::optional<AgentInstalledVersion>> AgentHostRegistration::resolveUpdateSnapshot() {
  std::shared_ptr<AgentVersionAccess> versions = m_host.context().versionAdapter;
  if (!versions) co_return std::nullopt;
  try {
    co_return co_await versions->read();
  } catch (...) {
    co_return std::nullopt;
  }
}

void AgentHostRegistration::synchronizeLivePreviews() {
  const AgentHostState& state = m_host.state();
  // The identity is the adapter's input, so nothing starts before a registration stored one or
  // after a replaced session lost it.
  if (!state.hostingIsOn() || state.disposed || !state.identity) return;
  m_host.context().previewAdapter->startLivePreviews(*state.identity);
}

}  // namespace trevix
