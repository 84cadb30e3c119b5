// A project member's pause or cancel of a run this machine executes: accepted from the observed
// run document or a renewed lease, the provider's turn stopped, the request acknowledged, the
// work checkpointed, and the run released as paused or failed as cancelled, retried on failure.

#include "agents/runs/foundation_active_run_executor.h"

#include "agents/runs/foundation_run_live_output.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/runtimes/agent_client.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/host/rivu_host_gateway.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <set>

namespace trevix {

namespace {

// Longest wait for the provider to report the end of an interrupted turn. When it runs out, the
// checkpoint goes ahead with the source as it is.
constexpr Duration kMemberInterruptionWait = std::chrono::seconds(10);
constexpr const char* kStopAcknowledgedStep = "Stop requested; provider cancellation triggered.";
constexpr const char* kMemberPauseReason =
    "Paused by a project member. Local work is retained on this Mac.";
constexpr const char* kMemberCancelMessage =
    "Cancelled by a project member after checkpoint effort.";

// The scope revision decides first and the update time only breaks a tie: revision 5 beats 4 even
// with an older time. Equal times count as newer. In a tie, a next document without a readable
// time loses, while an unreadable previous time lets a readable one win. A missing revision counts
// as 0.
bool newerRunDocument(const RivuRun& next, const RivuRun& previous) {
  const std::int64_t nextScope = next.sourceScopeRevision.value_or(0);
  const std::int64_t previousScope = previous.sourceScopeRevision.value_or(0);
  if (nextScope != previousScope) return nextScope > previousScope;
  const std::optional<Instant> nextTime = parseIso8601(next.updatedAtIso8601);
  if (!nextTime) return false;
  const std::optional<Instant> previousTime = parseIso8601(previous.updatedAtIso8601);
  return !previousTime || !(*nextTime < *previousTime);
}

// Compared as sets, so a new order or a repeated entry is not a change; a missing list equals an
// empty one.
std::set<std::string> capabilitySet(const RivuRun& run) {
  const std::vector<std::string> listed =
      run.requiredHostCapabilities.value_or(std::vector<std::string>{});
  return {listed.begin(), listed.end()};
}

}  // namespace

// Takes an observed document through ownership, adoption and control, in that order. The control
// request is looked at even when the document was not adopted as newer, so a repeated document
// still delivers it.
void FoundationActiveRunExecutor::synchronizeControl(const RivuRun& run) {
  if (run.id != m_state.context.run.id) return;
  const RivuRunLease& lease = m_state.claim.lease;
  const std::int64_t fence = run.leaseFence.value_or(0);
  // A lower fence proves nothing about the present owner. With a session-bound lease at fence 7, a
  // document at 6 is merely stale, while one at 8, or one at 7 with another host or session, ends
  // this execution.
  if (lease.sessionBoundLease && fence >= lease.fence &&
      (run.leaseHostId != lease.hostId || run.leaseSessionId != lease.sessionId ||
       fence != lease.fence)) {
    handleLeaseLoss(std::make_exception_ptr(PlatformStateError("The execution owner changed.")));
    return;
  }
  const RivuRun& previous =
      m_state.claim.latestRun ? *m_state.claim.latestRun : m_state.context.run;
  if (newerRunDocument(run, previous) && fence == lease.fence && run.leaseHostId == lease.hostId &&
      run.leaseSessionId == lease.sessionId && !m_state.isFinished()) {
    // Taken before latestRun is overwritten, because `previous` may refer to that very object and
    // would then show the new capabilities.
    const std::set<std::string> delivered = capabilitySet(previous);
    m_state.claim.latestRun = run;
    if (capabilitySet(run) != delivered) m_state.worker.threadInstructionsCurrent = false;
  }
  // A run that is stopping, finished or under a control request gets no source refresh. For the
  // others it is requested when the document's scope revision is ahead, such as 3 against 2.
  if (!m_state.isFinishedOrStopping() && !run.controlRequest) {
    const std::int64_t requested = run.sourceScopeRevision.value_or(0);
    if (m_state.sourceScopeRevision() < requested) {
      FoundationWorkerTurns::requestSourceInstructionRefresh(shared_from_this(), requested);
    }
  }
  if (run.controlRequest && run.controlRequest != RivuRunControlAction::resume &&
      !m_state.isFinished()) {
    acceptMemberControl(*run.controlRequest, run.controlRequestedAtIso8601);
  }
}

// Records the request and stops local work at once, then starts the slower handling unless an
// attempt is running, deferred or waiting for its retry. A repeated document with the same request
// therefore starts no second attempt.
void FoundationActiveRunExecutor::acceptMemberControl(RivuRunControlAction action,
                                                      std::optional<std::string> requestedAt) {
  if (m_state.isFinished() || action == RivuRunControlAction::resume) return;
  FoundationRunControlState& control = m_control;
  // A cancel is final: a later pause does not replace it, while a cancel may replace a pause.
  if (control.controlAction == RivuRunControlAction::cancel &&
      action != RivuRunControlAction::cancel) {
    return;
  }
  // Another action or another request time drops the waiting retry and its count, so the new
  // request does not sit out the delay earned by the old one.
  if (control.controlAction != action || control.controlRequestedAtIso8601 != requestedAt) {
    control.controlRetryTimer.reset();
    control.controlRetryAttempts = 0;
  }
  control.controlAction = action;
  control.controlRequestedAtIso8601 = std::move(requestedAt);
  // The local stop comes before anything that is awaited, so it holds even when the provider or
  // the backend fails afterwards.
  m_state.requestStop();
  cancelOwnedCommands();
  m_liveOutput->disposeRuntimePublisher();  // no further live output is sent
  const bool handling = control.controlHandling && !control.controlHandling->isDone();
  // A handling in progress reads controlAction again at its decision points, so the action stored
  // above can still reach it without a second coroutine.
  if (control.controlHandlingDeferred || handling || control.controlRetryTimer) return;
  control.controlHandling = toFuture(handleMemberControlRequest());
}

QCoro::Task<void> FoundationActiveRunExecutor::settleLocalIntegrationBeforeStop() {
  // A strong reference in the coroutine frame keeps the executor alive across each suspension; the
  // other coroutines here do the same.
  const auto self = shared_from_this();
  // A squash is never cut in half: its outcome is awaited, and one the backend did not record is
  // undone, so the run does not leave main with an integration the backend lacks.
  if (m_state.delivery.authorizedLocalIntegration) {
    const Future<> integration = *m_state.delivery.authorizedLocalIntegration;
    // Only the end of the integration matters here, so its failure is swallowed and the rollback
    // below runs either way.
    try {
      co_await integration;
    } catch (...) {
    }
  }
  if (m_services.road) co_await m_services.road->rollbackUnrecordedLocalIntegration(self);
}

// One attempt at ending the run: stop the provider's turn, let a running checkpoint finish, make
// another for a cancel, settle the integration, then release or fail the run. A failure leads to a
// complete new attempt through retryMemberControl.
QCoro::Task<void> FoundationActiveRunExecutor::handleMemberControlRequest() {
  const auto self = shared_from_this();
  m_control.controlHandlingActive = true;
  // Policy: the first failing step ends this attempt; the whole handling is tried again later.
  std::exception_ptr failure;
  try {
    // The interruption is begun before the acknowledgement and awaited after it, so the two
    // overlap and the attempt does not wait for the backend to hear of the stop.
    const Future<> interruption = toFuture(interruptMemberProvider());
    launch(acknowledgeMemberControl(), "publish the Stop acknowledgement");
    co_await interruption;
    // The local copy keeps the awaited future stable even if the member is assigned anew during
    // the wait.
    const Future<> chain = m_state.lane.checkpointChain;
    co_await chain;  // a checkpoint in progress is finished first
    if (m_control.controlAction == RivuRunControlAction::cancel) {
      co_await checkpointForMemberControl();
    }
    co_await settleLocalIntegrationBeforeStop();
    // The action is read again: a cancel that came meanwhile wins over a pause.
    if (m_control.controlAction == RivuRunControlAction::cancel) {
      co_await failRun("cancelled_by_member", kMemberCancelMessage, true);
    } else {
      // On purpose a removal from the queue ends here like a pause: the run settles and keeps
      // its work, and the backend takes it out of the queue once no host holds it.
      co_await releaseLease(kMemberPauseReason, ReleaseOptions{.paused = true});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string action(m_control.controlAction ? enumName(*m_control.controlAction)
                                                     : std::string_view("control"));
    if (m_services.log) {
      m_services.log->failure(
          "Trevix Rivu could not finish the requested " + action + " for " + m_state.context.run.id,
          failure);
    }
    // The old count picks the delay, so failures one to five use the indexes 0, 1, 2, 3 and 3.
    // kRetryDelays must therefore have at least four entries.
    const int attempts = m_control.controlRetryAttempts++;
    if (!m_control.controlRetryTimer) {
      const std::size_t index = static_cast<std::size_t>(std::clamp(attempts, 0, 3));
      // The callback holds the executor weakly, so a waiting retry does not keep alive an executor
      // that everyone else has let go.
      m_control.controlRetryTimer = m_services.clock->singleShot(
          FoundationRunControlState::kRetryDelays[index], [weak = weak_from_this()] {
            if (const auto executor = weak.lock()) executor->retryMemberControl();
          });
    }
  }
  m_control.controlHandlingActive = false;
  // An unfinished run drops the handle, since this coroutine's future is not done yet and
  // acceptMemberControl would take it for a running attempt.
  if (!m_state.isFinished()) m_control.controlHandling.reset();
}

void FoundationActiveRunExecutor::retryMemberControl() {
  // Moved out first, because acceptMemberControl starts nothing while controlRetryTimer is set.
  // The local keeps the fired timer alive until this method ends.
  const std::unique_ptr<Timer> fired = std::move(m_control.controlRetryTimer);
  if (!m_control.controlAction) return;
  // The same action and time are passed on, so the attempt count is not reset and the delays keep
  // advancing.
  acceptMemberControl(*m_control.controlAction, m_control.controlRequestedAtIso8601);
}

// Lets one acknowledgement be published at a time. A caller that finds one in flight awaits it,
// then goes round again if the request has changed meanwhile, so the newest request is
// acknowledged too.
QCoro::Task<void> FoundationActiveRunExecutor::acknowledgeMemberControl() {
  const auto self = shared_from_this();
  // The key ties an acknowledgement to the fence, the action and the request time. It is computed
  // afresh at each use, because a wait can change them; without a request time, or once the run is
  // finished, there is nothing to acknowledge.
  const auto currentKey = [this]() -> std::optional<std::string> {
    if (!m_control.controlAction || !m_control.controlRequestedAtIso8601 || m_state.isFinished()) {
      return std::nullopt;
    }
    return std::to_string(m_state.claim.lease.fence) + ":" +
           std::string(enumName(*m_control.controlAction)) + ":" +
           *m_control.controlRequestedAtIso8601;
  };
  while (true) {
    const std::optional<std::string> key = currentKey();
    if (!key || key == m_control.acknowledgedControlKey) co_return;
    if (!m_control.acknowledgementInFlight) {
      const Future<> publishing = toFuture(publishMemberControlAcknowledgement(
          *m_control.controlAction, *key, m_control.controlRequestedAtIso8601));
      // Both fields are set before the wait below, so that a second caller joins this publication
      // instead of starting its own.
      m_control.acknowledgementInFlight = publishing;
      m_control.acknowledgementKeyInFlight = key;
      std::exception_ptr failure;
      try {
        co_await publishing;
      } catch (...) {
        failure = std::current_exception();
      }
      // Cleared only if the entry is still this publication, and before a failure is passed on, so
      // that a failed one does not block the next.
      if (m_control.acknowledgementInFlight == publishing) {
        m_control.acknowledgementInFlight.reset();
        m_control.acknowledgementKeyInFlight.reset();
      }
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    const std::optional<std::string> earlierKey = m_control.acknowledgementKeyInFlight;
    const Future<> earlier = *m_control.acknowledgementInFlight;
    co_await earlier;
    // If the published request is still the current one, nothing is left to do here; otherwise the
    // loop takes up the new one.
    if (earlierKey == currentKey()) co_return;
  }
}

// Sends the acknowledgement as part of a lease renewal. A failed renewal is logged, not thrown,
// and leaves the key unrecorded, so a later attempt can send it again.
QCoro::Task<void> FoundationActiveRunExecutor::publishMemberControlAcknowledgement(
    RivuRunControlAction action, std::string key, std::optional<std::string> requestedAt) {
  if (m_state.isFinished()) co_return;
  const auto self = shared_from_this();
  try {
    if (!m_services.hostGateway) throw PlatformStateError("The host gateway is unavailable.");
    QCoro::Task<RivuRunLease> renewing = m_services.hostGateway->renewRunLease(
        m_identity, m_state.claim.lease,
        RivuRunRenewal{.phase = m_state.claim.phase,
                       .currentStep = kStopAcknowledgedStep,
                       .acknowledgedControlRequest = action,
                       .acknowledgedControlRequestedAtIso8601 = requestedAt});
    RivuRunLease renewed = co_await std::move(renewing);
    // Recorded even if the request has changed since, because this key was acknowledged. The
    // renewed lease is adopted only for an unfinished run with the same request.
    m_control.acknowledgedControlKey = key;
    if (!m_state.isFinished() && m_control.controlAction == action &&
        m_control.controlRequestedAtIso8601 == requestedAt) {
      acceptRenewedLease(std::move(renewed));
    }
  } catch (...) {
    // Not lease loss: the local stop stands whatever the backend heard.
    if (m_services.log) {
      m_services.log->failure("Trevix Rivu could not publish the Stop acknowledgement for " +
                                  m_state.context.run.id + "; the local execution remains stopped",
                              std::current_exception());
    }
  }
}

// The future is kept after success, so later calls await the finished interruption instead of
// sending another. A failed one is forgotten, which lets the next attempt send it again.
QCoro::Task<void> FoundationActiveRunExecutor::interruptMemberProvider() {
  // Only a turn that started and has not produced its result yet is interrupted.
  if (!m_state.worker.threadId || !m_services.client || !m_state.worker.turnActive ||
      m_state.worker.lastTurnResult) {
    co_return;
  }
  const auto self = shared_from_this();
  if (m_control.providerInterruption) {
    const Future<> earlier = *m_control.providerInterruption;
    co_await earlier;
    co_return;
  }
  const Future<> interruption =
      toFuture(m_services.client->interruptTurn(*m_state.worker.threadId));
  m_control.providerInterruption = interruption;
  std::exception_ptr failure;
  try {
    co_await interruption;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (m_control.providerInterruption == interruption) m_control.providerInterruption.reset();
    std::rethrow_exception(failure);
  }
}

// Either side creates the signal on demand, so a command that asks for it after the cancel gets a
// future that is already complete. A repeated cancel changes nothing.
void FoundationActiveRunExecutor::cancelOwnedCommands() {
  if (!m_control.commandCancellationSignal) m_control.commandCancellationSignal.emplace();
  m_control.commandCancellationSignal->tryComplete();
}

Future<> FoundationActiveRunExecutor::commandCancellation() {
  if (!m_control.commandCancellationSignal) m_control.commandCancellationSignal.emplace();
  return m_control.commandCancellationSignal->future();
}

// Returns at once when there is no thread or client, or when the turn already has its result;
// throws TimedOut when the limit passes first.
QCoro::Task<void> FoundationActiveRunExecutor::awaitTurnEnd(Duration limit) {
  if (!m_state.worker.threadId || !m_services.client || m_state.worker.lastTurnResult) co_return;
  const auto self = shared_from_this();
  const std::string threadId = *m_state.worker.threadId;
  // The turn event, the process exit and the timer race for this completer: the first one settles
  // it and the later ones have no effect.
  auto ended = std::make_shared<Completer<>>();
  StreamSubscription subscription =
      m_services.client->events().listen([ended, threadId](const AgentEvent& event) {
        // A process that has exited can finish no turn, so its exit counts without a look at the
        // thread.
        if (event.method == "process/exited") ended->tryComplete();
        if (event.method == "turn/completed" && event.params.is_object() &&
            event.params.value("threadId", std::string()) == threadId) {
          ended->tryComplete();
        }
      });
  const std::unique_ptr<Timer> timer = m_services.clock->singleShot(
      limit, [ended, limit] { ended->tryCompleteError(std::make_exception_ptr(TimedOut(limit))); });
  std::exception_ptr failure;
  try {
    const Future<> end = ended->future();
    co_await end;
  } catch (...) {
    failure = std::current_exception();
  }
  subscription.cancel();
  if (failure) std::rethrow_exception(failure);
}

// Best effort: a failed interruption, a timeout or a failed checkpoint is logged and not thrown,
// so the caller can go on to end the run.
QCoro::Task<void> FoundationActiveRunExecutor::checkpointForMemberControl(
    std::optional<std::string> nextAction, std::optional<std::string> summary) {
  const auto self = shared_from_this();
  const std::string runId = m_state.context.run.id;
  // The turn is stopped first, so that the provider does not go on changing the source during the
  // checkpoint. After handleMemberControlRequest, this joins the interruption already sent and
  // adds the wait for the turn's end.
  if (m_state.worker.threadId && m_state.worker.turnActive && !m_state.worker.lastTurnResult) {
    try {
      co_await interruptMemberProvider();
      co_await awaitTurnEnd(kMemberInterruptionWait);
    } catch (...) {
      if (m_services.log) {
        m_services.log->failure("Trevix Rivu did not receive a clean provider interruption for " +
                                    runId + "; checkpointing the available source",
                                std::current_exception());
      }
    }
  }
  if (!m_state.lane.preparedRun) co_return;
  // The provider's own trimmed result comes first, then the caller's summary, then a fixed
  // sentence, so an all-blank result does not become the checkpoint's text.
  std::string text =
      m_state.worker.lastTurnResult ? text::trim(m_state.worker.lastTurnResult->text) : "";
  if (text.empty()) text = summary.value_or("A project member requested that this run stop.");
  const std::string next =
      nextAction.value_or(m_control.controlAction == RivuRunControlAction::cancel
                              ? "The run was cancelled after this checkpoint."
                              : "Resume this ticket from the checkpoint when requested.");
  try {
    co_await m_services.road->checkpoint(self, next, text);
  } catch (...) {
    if (m_services.log) {
      m_services.log->failure("Trevix Rivu made a best-effort checkpoint for " + runId,
                              std::current_exception());
    }
  }
}

}  // namespace trevix
