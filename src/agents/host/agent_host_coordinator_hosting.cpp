/*
 * Moves the host between taking work and client mode, and answers whether it may claim runs or
 * dispatch tickets. Switching on registers the host, or sends a heartbeat if it is registered
 * already. Switching off first pauses claiming and waits out claims, then stops running work, and
 * last reports the session ineligible and closes presence, folder worker and previews. A failure
 * on either path restores the hosting flag and is rethrown to the caller. The coordinator can
 * vanish during an await, so the longer coroutines check a weak pointer before touching its fields
 * again.
 */
#include "agents/host/agent_host_coordinator.h"

#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/host/rivu_host_presence_publisher.h"
#include "gateway/source/rivu_host_folder_worker.h"

#include <utility>

namespace trevix {

namespace {

// A replaced session is recognised by this code together with the marker text inside the message,
// so a change of wording at the sender would make it pass as an ordinary failure.
constexpr std::string_view kReplacedSessionCode = "failed-precondition";
constexpr std::string_view kReplacedSessionMarker = "session is no longer registered";

}  // namespace

QCoro::Task<void> AgentHostCoordinator::setHostingEnabled(bool enabled) {
  // Tested before disposal, so asking a closed account for the state it already has returns
  // quietly, while a real change throws.
  if (enabled == hostingIsOn()) co_return;
  if (disposed) throw AgentStateError(std::string(kAccountClosed));
  if (enabled) {
    co_await switchHostingOn();
  } else {
    co_await switchHostingOff();
  }
}

QCoro::Task<void> AgentHostCoordinator::switchHostingOn() {
  hostingEnabled = true;
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  // Kept aside because C++ allows no co_await inside a catch handler, and undoing the switch has
  // to await.
  std::exception_ptr failure;
  try {
    if (!isRegistered()) {
      registration.reset();
      Future<> attempt = start();
      co_await attempt;
      const auto self = weak.lock();
      if (!self) co_return;
      // The attempt can finish without throwing and still leave the host unregistered. The stored
      // exception is then preferred, next the host error's text, and last a general message.
      if (!self->isRegistered()) {
        if (self->registrationError) std::rethrow_exception(self->registrationError);
        throw AgentStateError(self->hostError.value_or(std::string(kCouldNotRegister)));
      }
    } else {
      // The gateway and identity are copied so that the heartbeat does not depend on the
      // coordinator's fields while it is suspended.
      std::shared_ptr<RivuHostGatewayImpl> hosts = hostGateway;
      const RivuHostLaunchIdentity launch = *identity;
      co_await hosts->heartbeatHost(launch, RivuHostHeartbeat{
                                                .sessionEligible = sessionEligible,
                                                .sessionIneligibilityReason =
                                                    sessionIneligibilityReason,
                                                .capabilities = capabilities});
      const auto self = weak.lock();
      if (!self) co_return;
      self->publishReachability(launch);
      co_await self->setQueueClaimingPaused(false);
      if (!weak.lock()) co_return;
      self->ensureStarted();
      self->armProviderUsageRefresh();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (const auto self = weak.lock()) {
    self->hostingEnabled = false;
    co_await self->setQueueClaimingPaused(true);
  }
  std::rethrow_exception(failure);
}

QCoro::Task<void> AgentHostCoordinator::switchHostingOff() {
  Clock& clock = *services.clock;
  // Fixed at entry, so the pause below uses up part of the time allowed for claims. The two later
  // waits each start a fresh kSwitchOffWait of their own.
  const Instant deadline = clock.now() + kSwitchOffWait;
  hostingEnabled = false;
  // Must precede the wait for claims: with hosting off and the queue paused canClaimRuns is false,
  // so what remains to wait for is claims already begun.
  co_await setQueueClaimingPaused(true);
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  std::exception_ptr failure;
  try {
    // Policy: each wait is bounded; the first one that runs out switches hosting back on.
    co_await waitUntilNoClaimInFlight(deadline);
    if (!weak.lock()) co_return;
    co_await withTimeout(clock, kSwitchOffWait, stopWorkForClientMode());
    if (!weak.lock()) co_return;
    co_await withTimeout(clock, kSwitchOffWait, waitForActiveRunsToSettle());
    if (const auto self = weak.lock(); !self || self->disposed) co_return;
    co_await finishClientMode();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (const auto self = weak.lock()) self->rollBackSwitchOff();
  std::rethrow_exception(failure);
}

// A registration under way counts as a claim too, so switching off does not overtake it. A
// scheduler that does not exist counts as idle.
bool AgentHostCoordinator::claimInFlight() const {
  if (registering) return true;
  if (runScheduler && (runScheduler->claimInFlight() || runScheduler->claimingContext())) {
    return true;
  }
  if (conversationScheduler && conversationScheduler->isClaimInFlight()) return true;
  return mainChatScheduler && mainChatScheduler->claiming();
}

QCoro::Task<void> AgentHostCoordinator::waitUntilNoClaimInFlight(Instant deadline) {
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  Clock& clock = *services.clock;
  while (true) {
    {
      // The strong reference ends with this block, so the polling does not keep the coordinator
      // alive while it sleeps.
      const auto self = weak.lock();
      if (!self || !self->claimInFlight()) co_return;
    }
    // Checked after the claims, so work that settles by the last poll still passes. If the wait
    // were 10 s and the poll 3 s, checks would fall at 0, 3, 6, 9 and 12 s, and the error would
    // come at 12.
    if (clock.now() >= deadline) {
      throw TimedOut(kSwitchOffWait, std::string(kStillAcceptingWork));
    }
    co_await clock.sleep(kSwitchOffPoll);
  }
}

QCoro::Task<void> AgentHostCoordinator::stopWorkForClientMode() {
  // Copied before the first suspension: the wait may give up on this work while it goes on.
  std::vector<QCoro::Task<void>> stops;
  // QCoro tasks start running when called, so the stops overlap and whenAll waits for them
  // together.
  if (runScheduler) stops.push_back(runScheduler->pauseActiveRuns());
  if (mainChatScheduler) stops.push_back(mainChatScheduler->checkpointActiveChange(false));
  if (conversationScheduler) stops.push_back(conversationScheduler->releaseActiveTurn());
  co_await whenAll(std::move(stops));
}

QCoro::Task<void> AgentHostCoordinator::finishClientMode() {
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  Clock& clock = *services.clock;
  // Lets a report already under way finish first, so that the ineligible heartbeat below is sent
  // after it.
  if (reportInFlight && reportCompleted) {
    co_await withTimeout(clock, kSwitchOffWait, reportCompleted->future());
    if (!weak.lock()) co_return;
  }
  if (identity) {
    // Only the heartbeat says ineligible; the sessionEligible field is left alone, so switching
    // hosting on again sends the session's own value.
    std::shared_ptr<RivuHostGatewayImpl> hosts = hostGateway;
    const RivuHostLaunchIdentity launch = *identity;
    co_await hosts->heartbeatHost(
        launch, RivuHostHeartbeat{.sessionEligible = false,
                                  .sessionIneligibilityReason = std::string(kClientMode),
                                  .capabilities = std::nullopt});
  }
  std::shared_ptr<AgentPreviewAdapter> previews;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    self->cancelUsageRefresh();
    previews = self->previewAdapter;
  }
  co_await stopPresence();
  if (!weak.lock()) co_return;
  co_await disposeFolderWorker();
  // Uses the copy taken earlier, as the coordinator may have gone while the folder worker was
  // being disposed.
  co_await previews->stopLivePreviews();
  if (const auto self = weak.lock()) self->notifyListeners();
}

void AgentHostCoordinator::rollBackSwitchOff() {
  // Set before claiming resumes, because canClaimRuns refuses while hosting is off. The tasks
  // below are launched, not awaited, so the caller gets its error without waiting for them.
  hostingEnabled = true;
  launch(setQueueClaimingPaused(false), "resume claiming after hosting stayed on");
  ensureStarted();
  armProviderUsageRefresh();
  launch(reportHostState(), "report this Mac's state");
}

QCoro::Task<void> AgentHostCoordinator::stopPresence() {
  if (std::shared_ptr<RivuHostPresencePublisher> presence = presencePublisher) {
    co_await presence->stop();
  }
}

QCoro::Task<void> AgentHostCoordinator::disposeFolderWorker() {
  // Emptied before the await, so a second call finds nothing to dispose and a worker created
  // meanwhile is left untouched.
  std::shared_ptr<RivuHostFolderWorker> worker = std::exchange(hostFolderWorker, nullptr);
  hostFolderWorkerSession.reset();
  if (worker) co_await worker->dispose();
}

QCoro::Task<void> AgentHostCoordinator::setHostSessionEligibility(bool eligible,
                                                                  std::string reason) {
  sessionEligible = eligible;
  // An eligible session carries no reason, even if the caller passes one. Listeners hear of the
  // change before the report has gone out.
  sessionIneligibilityReason = eligible ? std::nullopt : std::optional(std::move(reason));
  notifyListeners();
  co_await reportHostState();
}

bool AgentHostCoordinator::canClaimRuns() const {
  if (!hostingIsOn() || !identity || hostError || queueClaimingPaused || !sessionEligible) {
    return false;
  }
  // Missing capabilities, or ones that leave canExecuteRuns unset, count as not able to run.
  return capabilities && capabilities->canExecuteRuns.value_or(false);
}

bool AgentHostCoordinator::canDispatchTickets() const {
  if (!hostingIsOn() || !identity || hostError || queueClaimingPaused || !sessionEligible ||
      !capabilities) {
    return false;
  }
  // Tickets need capabilities that have been published, not canExecuteRuns. If A was published and
  // the host now has B, this stays false until B's fingerprint is recorded as published.
  return publishedCapabilityFingerprint &&
         capabilityFingerprint(*capabilities) == *publishedCapabilityFingerprint;
}

QCoro::Task<bool> AgentHostCoordinator::retireReplacedHostSession(std::exception_ptr error) {
  bool replaced = false;
  try {
    // A null error falls through and is answered with false, like a failure of any other kind.
    if (error) std::rethrow_exception(error);
  } catch (const RivuHostGatewayException& failure) {
    replaced = failure.code() == kReplacedSessionCode &&
               failure.message().find(kReplacedSessionMarker) != std::string::npos;
  } catch (...) {
  }
  if (!replaced) co_return false;
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  co_await stopPresence();
  std::shared_ptr<AgentPreviewAdapter> previews;
  {
    const auto self = weak.lock();
    // Still true: the error was recognised as a replaced session, whether or not the coordinator
    // is left to clean up.
    if (!self) co_return true;
    self->reachabilityConnectedOnce.reset();
    // Set on the field directly, as setQueueClaimingPaused would notify listeners now, with the
    // identity still in place. They are told once, after the previews and provider processes have
    // been dealt with.
    self->queueClaimingPaused = true;
    self->identity.reset();
    self->cancelUsageRefresh();
    self->hostError = std::string(kReplacedSessionText);
    previews = self->previewAdapter;
  }
  co_await previews->stopLivePreviews();
  if (!weak.lock()) co_return true;
  co_await terminateProviderProcesses(Duration::zero());
  if (const auto self = weak.lock()) self->notifyListeners();
  co_return true;
}

QCoro::Task<void> AgentHostCoordinator::setQueueClaimingPaused(bool paused) {
  if (paused == queueClaimingPaused) co_return;
  // Stored before the schedulers are woken, so that canClaimRuns already sees the new value.
  // Pausing only sets the flag; stopping active work is left to stopWorkForClientMode.
  queueClaimingPaused = paused;
  if (!paused) {
    if (runScheduler) runScheduler->resumePendingWork();
    if (conversationScheduler) conversationScheduler->resumePendingWork();
    if (mainChatScheduler) mainChatScheduler->resumePendingWork();
  }
  notifyListeners();
}

}  // namespace trevix
