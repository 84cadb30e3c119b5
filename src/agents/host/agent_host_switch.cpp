/*
 * Switches hosting on and off for one coordinator and winds its work down when the program quits.
 * setHostingEnabled() picks a direction; both paths change state().hostingEnabled first, do the
 * slow steps, and put the flag back and rethrow if a step fails. Switching off runs in a fixed
 * order: pause claiming, wait out claims, stop work, let it settle, then withdraw the host.
 * Quitting shares the settle and provider-shutdown helpers but runs once, behind a stored future.
 * The coroutines work on the coordinator's schedulers, registration and reports, so they recheck a
 * weak pointer to it after waits that it may not outlive.
 */
#include "agents/host/agent_host_switch.h"

#include "agents/host/agent_host_cleanups.h"
#include "agents/host/agent_host_coordinator.h"
#include "agents/host/agent_host_registration.h"
#include "agents/host/agent_host_reports.h"
#include "agents/host/agent_host_self_update.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "gateway/host/rivu_host_gateway_impl.h"

#include <optional>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// Every active conversation turn's single execution, waited for together.
QCoro::Task<void> waitForActiveTurnToSettle(
    std::shared_ptr<FoundationConversationScheduler> conversations) {
  std::vector<Future<>> executions;
  // The turn's start() returns its stored run when there is one, so this joins the execution under
  // way instead of beginning a second. Collecting the futures before the first await also means
  // that later changes to the running turns don't disturb the loop.
  for (const auto& turn : conversations->runningTurns()) executions.push_back(turn->start());
  for (const Future<>& execution : executions) {
    try {
      co_await execution;
    } catch (...) {
      // A turn that failed has settled all the same.
    }
  }
}

}  // namespace

AgentHostSwitch::AgentHostSwitch(AgentHostCoordinator& host) : m_host(host) {}

AgentHostSwitch::~AgentHostSwitch() = default;

QCoro::Task<void> AgentHostSwitch::setHostingEnabled(bool enabled) {
  // Compared before the disposal check, so asking a closed account for the state it already has
  // returns quietly instead of throwing.
  if (enabled == m_host.hostingIsOn()) co_return;
  if (m_host.isDisposed()) throw AgentStateError(std::string(kAccountClosed));
  if (enabled) {
    co_await switchHostingOn();
  } else {
    co_await switchHostingOff();
  }
}

// Failures are caught into a variable and handled after the try block, because C++ allows no
// co_await inside a catch handler and undoing the switch needs one.
QCoro::Task<void> AgentHostSwitch::switchHostingOn() {
  m_host.state().hostingEnabled = true;
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  std::exception_ptr failure;
  try {
    if (!m_host.isRegistered()) {
      m_host.registration().forgetAttempt();
      Future<> attempt = m_host.registration().start();
      co_await attempt;
      const auto self = weak.lock();
      if (!self) co_return;
      // A finished attempt is not proof of success, so registration is tested again. The stored
      // exception is preferred as the error, then the host's error text, then the fixed message.
      if (!self->isRegistered()) {
        if (const std::exception_ptr error = self->registration().registrationError()) {
          std::rethrow_exception(error);
        }
        throw AgentStateError(self->state().hostError.value_or(
            std::string(AgentHostRegistration::kCouldNotRegister)));
      }
    } else {
      // Reached for a host that is already registered, whose identity must therefore be set. The
      // gateway pointer and the identity are copied so that the heartbeat doesn't depend on the
      // coordinator's state while it is suspended.
      const AgentHostState& state = m_host.state();
      std::shared_ptr<RivuHostGatewayImpl> hosts = m_host.context().hostGateway;
      const RivuHostLaunchIdentity launch = *state.identity;
      co_await hosts->heartbeatHost(
          launch, RivuHostHeartbeat{.sessionEligible = state.sessionEligible,
                                    .sessionIneligibilityReason = state.sessionIneligibilityReason,
                                    .capabilities = state.capabilities});
      // The task is created while the coordinator is locked but awaited after the lock is dropped,
      // so a suspended switch doesn't keep the coordinator alive. An empty optional means that it
      // was already gone.
      std::optional<QCoro::Task<void>> resuming;
      if (const auto self = weak.lock()) {
        self->cleanups().publishReachability(launch);
        resuming.emplace(self->hostingSwitch().setQueueClaimingPaused(false));
      }
      if (!resuming) co_return;
      co_await std::move(*resuming);
      const auto self = weak.lock();
      if (!self) co_return;
      self->ensureStarted();
      self->reports().armProviderUsageRefresh();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  std::optional<QCoro::Task<void>> pausing;
  // Undoes both flags: hosting goes back to off and claiming to paused. If claiming had not been
  // resumed yet, setQueueClaimingPaused(true) finds nothing to change. The original failure is
  // rethrown even when the coordinator is gone.
  if (const auto self = weak.lock()) {
    self->state().hostingEnabled = false;
    pausing.emplace(self->hostingSwitch().setQueueClaimingPaused(true));
  }
  if (pausing) co_await std::move(*pausing);
  std::rethrow_exception(failure);
}

QCoro::Task<void> AgentHostSwitch::switchHostingOff() {
  Clock& clock = *m_host.context().services.clock;
  // Taken before claiming is paused, and used for the claim wait alone. The later bounded waits
  // each start a fresh kSwitchOffWait, so with 30 seconds for claims, stopping, settling and the
  // completion report, the bounded waits can add up to about 120 seconds.
  const Instant deadline = clock.now() + kSwitchOffWait;
  m_host.state().hostingEnabled = false;
  // Claiming must be paused before the polling below, or a newly claimed item could keep the wait
  // going until its deadline.
  co_await setQueueClaimingPaused(true);
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  std::exception_ptr failure;
  try {
    // Policy: each wait is bounded; the first one that runs out switches hosting back on.
    co_await waitUntilNoClaimInFlight(deadline);
    if (!weak.lock()) co_return;
    co_await withTimeout(clock, kSwitchOffWait, stopWorkForClientMode());
    if (!weak.lock()) co_return;
    co_await withTimeout(clock, kSwitchOffWait, waitForActiveRunsToSettle());
    // Disposal ends the switch here as well, before the host reports itself as being in client
    // mode.
    if (const auto self = weak.lock(); !self || self->isDisposed()) co_return;
    co_await finishClientMode();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Reached for other errors too, not just timeouts: a heartbeat that throws in finishClientMode()
  // also turns hosting back on.
  if (const auto self = weak.lock()) self->hostingSwitch().rollBackSwitchOff();
  std::rethrow_exception(failure);
}

// A registration in progress counts as a claim, and a scheduler that doesn't exist counts as idle.
// Switching off can't move on to stopping work until this returns false.
bool AgentHostSwitch::claimInFlight() const {
  if (m_host.registration().isRegistering()) return true;
  const auto& runs = m_host.runs();
  if (runs && (runs->claimInFlight() || runs->claimingContext())) return true;
  const auto& conversations = m_host.conversations();
  if (conversations && conversations->isClaimInFlight()) return true;
  return m_host.mainChat() && m_host.mainChat()->claiming();
}

QCoro::Task<void> AgentHostSwitch::waitUntilNoClaimInFlight(Instant deadline) {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  Clock& clock = *m_host.context().services.clock;
  while (true) {
    {
      // The inner braces drop the strong reference before the sleep. The claim test comes before
      // the deadline test, so a claim ending at 29.95 seconds is seen as finished by a poll at 30
      // seconds, and the wait succeeds instead of timing out.
      const auto self = weak.lock();
      if (!self || !self->hostingSwitch().claimInFlight()) co_return;
    }
    if (clock.now() >= deadline) {
      throw TimedOut(kSwitchOffWait, std::string(kStillAcceptingWork));
    }
    co_await clock.sleep(kSwitchOffPoll);
  }
}

QCoro::Task<void> AgentHostSwitch::stopWorkForClientMode() {
  // Copied before the first suspension: the wait may give up on this work while it goes on.
  std::vector<QCoro::Task<void>> stops;
  // QCoro tasks begin running when they are called, so the stops overlap and the caller's single
  // timeout covers them together.
  if (m_host.runs()) stops.push_back(m_host.runs()->pauseActiveRuns());
  if (m_host.mainChat()) stops.push_back(m_host.mainChat()->checkpointActiveChange(false));
  if (m_host.conversations()) stops.push_back(m_host.conversations()->releaseActiveTurn());
  co_await whenAll(std::move(stops));
}

QCoro::Task<void> AgentHostSwitch::finishClientMode() {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  Clock& clock = *m_host.context().services.clock;
  // A completion report already on its way is given time to finish before the heartbeat below
  // declares the session ineligible.
  if (const std::optional<Future<>> report = m_host.reports().reportInFlightCompletion()) {
    co_await withTimeout(clock, kSwitchOffWait, *report);
    if (!weak.lock()) co_return;
  }
  // Without an identity there is no host to report on, so the heartbeat is skipped and the local
  // shutdown still goes ahead.
  if (const std::optional<RivuHostLaunchIdentity>& identity = m_host.state().identity) {
    std::shared_ptr<RivuHostGatewayImpl> hosts = m_host.context().hostGateway;
    const RivuHostLaunchIdentity launch = *identity;
    co_await hosts->heartbeatHost(
        launch,
        RivuHostHeartbeat{.sessionEligible = false,
                          .sessionIneligibilityReason = std::string(AgentHostState::kClientMode),
                          .capabilities = std::nullopt});
  }
  // Fetched now because it is used after two more suspensions, when the coordinator may no longer
  // be there to ask.
  std::shared_ptr<AgentPreviewAdapter> previews;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    self->reports().cancelUsageRefresh();
    previews = self->context().previewAdapter;
  }
  co_await m_host.cleanups().stopPresence();
  if (!weak.lock()) co_return;
  co_await m_host.registration().disposeFolderWorker();
  co_await previews->stopLivePreviews();
  // Listeners are told last, once presence, the folder worker and the live previews have been
  // stopped.
  if (const auto self = weak.lock()) self->notifyListeners();
}

// Not a coroutine: the resume and the state report are launched in the background, so
// switchHostingOff() can rethrow its failure without waiting for them. The flag is restored first
// so that the work started below finds hosting on.
void AgentHostSwitch::rollBackSwitchOff() {
  m_host.state().hostingEnabled = true;
  launch(setQueueClaimingPaused(false), "resume claiming after hosting stayed on");
  m_host.ensureStarted();
  m_host.reports().armProviderUsageRefresh();
  launch(m_host.reportHostState(), "report this Mac's state");
}

QCoro::Task<void> AgentHostSwitch::setQueueClaimingPaused(bool paused) {
  AgentHostState& state = m_host.state();
  // A repeated request neither wakes the schedulers nor notifies listeners again. Nothing in this
  // method suspends, so the flag, the resumes and the notification happen in one step on the event
  // loop.
  if (paused == state.queueClaimingPaused) co_return;
  state.queueClaimingPaused = paused;
  if (!paused) {
    if (m_host.runs()) m_host.runs()->resumePendingWork();
    if (m_host.conversations()) m_host.conversations()->resumePendingWork();
    if (m_host.mainChat()) m_host.mainChat()->resumePendingWork();
  }
  m_host.notifyListeners();
}

void AgentHostSwitch::installHostLifecycleHandler() {
  const std::shared_ptr<ChannelHub>& channels = m_host.context().services.channels;
  // The stored hub doubles as the installed marker, so a second call leaves the first handler in
  // place.
  if (m_lifecycleChannel || !channels || m_host.isDisposed()) return;
  m_lifecycleChannel = channels;
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  m_lifecycleChannel->setMethodHandler(
      std::string(kLifecycleChannel), [weak](std::string method, Value) -> QCoro::Task<Value> {
        if (method != kPrepareForTermination) {
          // The code of a not-implemented answer, with the sentence the caller shows.
          throw ChannelError("not_implemented", std::string(kUnknownLifecycleOperation));
        }
        std::optional<Future<>> preparation;
        // The strong reference lasts just long enough to fetch the future. With the coordinator
        // gone there is nothing to prepare, and the answer is true at once.
        if (const auto self = weak.lock()) preparation = self->prepareForTermination();
        if (preparation) co_await *preparation;
        co_return Value(true);
      });
}

void AgentHostSwitch::uninstallHostLifecycleHandler() {
  if (!m_lifecycleChannel) return;
  // Goes to the hub kept at installation, so the handler is removed from where it was set.
  // Clearing the pointer then allows a new installation.
  m_lifecycleChannel->setMethodHandler(std::string(kLifecycleChannel), nullptr);
  m_lifecycleChannel.reset();
}

Future<> AgentHostSwitch::prepareForTermination() {
  // Repeated quit requests share one preparation; a request made after it has finished gets the
  // same completed future.
  if (!m_terminationPreparation) m_terminationPreparation = toFuture(prepareForTerminationOnce());
  return *m_terminationPreparation;
}

QCoro::Task<void> AgentHostSwitch::prepareForTerminationOnce() {
  // Set directly instead of through setQueueClaimingPaused(), so listeners are not notified while
  // quitting.
  m_host.state().queueClaimingPaused = true;
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  std::shared_ptr<DebugLog> log = m_host.context().services.log;
  // While a run is being delivered, checkpointing and releasing are skipped and the shutdown goes
  // straight to the provider processes.
  if (!m_host.deliveringRunId()) {
    // Policy: continue past a failed checkpoint or release; the answer only gates the exit.
    try {
      co_await checkpointActiveRuns();
    } catch (...) {
      log->couldNot("checkpoint all source work while closing", std::current_exception());
    }
    std::optional<QCoro::Task<void>> releasing;
    if (const auto self = weak.lock()) {
      releasing.emplace(self->hostingSwitch().releaseRecoverableRunLeases());
    }
    if (!releasing) co_return;
    try {
      co_await std::move(*releasing);
    } catch (...) {
      log->couldNot("release all source work while closing", std::current_exception());
    }
  }
  std::optional<QCoro::Task<void>> terminating;
  if (const auto self = weak.lock()) {
    // A zero grace skips the settling wait, so the clients are disposed of straight away.
    terminating.emplace(self->hostingSwitch().terminateProviderProcesses(Duration::zero()));
  }
  if (terminating) co_await std::move(*terminating);
}

QCoro::Task<void> AgentHostSwitch::checkpointActiveRuns() {
  // The schedulers are copied before the first await, so the coordinator isn't touched afterwards.
  // They run one after another, and an exception ends the sequence; the quit path logs it and
  // still goes on to the release pass.
  std::shared_ptr<FoundationRunScheduler> runs = m_host.runs();
  std::shared_ptr<FoundationMainChatChangeScheduler> mainChat = m_host.mainChat();
  std::shared_ptr<FoundationConversationScheduler> conversations = m_host.conversations();
  if (runs) co_await runs->checkpointActiveRuns();
  if (mainChat) co_await mainChat->checkpointActiveChange(true);
  if (conversations) co_await conversations->releaseActiveTurn();
}

QCoro::Task<void> AgentHostSwitch::releaseRecoverableRunLeases() {
  std::shared_ptr<FoundationRunScheduler> runs = m_host.runs();
  std::shared_ptr<FoundationMainChatChangeScheduler> mainChat = m_host.mainChat();
  std::shared_ptr<FoundationConversationScheduler> conversations = m_host.conversations();
  if (runs) co_await runs->releaseRecoverableRunLeases();
  if (mainChat) co_await mainChat->releaseRecoverableChange();
  // Conversations get the same call here as in checkpointActiveRuns(), while runs and the main
  // chat have separate checkpoint and release steps.
  if (conversations) co_await conversations->releaseActiveTurn();
}

// The waits overlap, so the total is that of the slowest one. There is no limit in here; both
// callers wrap it in withTimeout().
QCoro::Task<void> AgentHostSwitch::waitForActiveRunsToSettle() {
  std::vector<QCoro::Task<void>> waits;
  if (m_host.runs()) waits.push_back(m_host.runs()->waitForActiveRunsToSettle());
  if (m_host.conversations()) waits.push_back(waitForActiveTurnToSettle(m_host.conversations()));
  if (m_host.mainChat()) waits.push_back(m_host.mainChat()->waitForActiveChangeToSettle());
  co_await whenAll(std::move(waits));
}

QCoro::Task<void> AgentHostSwitch::terminateProviderProcesses(Duration grace) {
  // Copied before the grace wait, so the set of clients to dispose of is fixed at the call.
  std::vector<std::shared_ptr<AgentClient>> clients = m_host.clients();
  if (grace > Duration::zero()) {
    Clock& clock = *m_host.context().services.clock;
    try {
      co_await withTimeout(clock, grace, waitForActiveRunsToSettle());
    } catch (const TimedOut&) {
      // The grace is over: the processes end whether the work settled or not.
    }
  }
  std::vector<QCoro::Task<void>> disposals;
  for (const auto& client : clients) disposals.push_back(client->dispose());
  co_await whenAll(std::move(disposals));
}

}  // namespace trevix
