// The run scheduler's care for leases and providers no running executor looks after: claimed
// leases whose run never started and held leases of ended executors go back to the backend; a
// run whose provider lost its capacity, sign-in or allowance moves to another provider; and a
// host whose published capabilities change may now meet a precondition the backend refused
// before.

#include "agents/runs/foundation_run_availability.h"

#include "agents/runs/foundation_run_scheduler.h"

#include "agents/runs/foundation_run_selection.h"
#include "agents/runtimes/agent_client.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/async/timeout.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/host/rivu_host_gateway.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>

namespace trevix {

namespace {

// The pause between two attempts on the same lease within one pass; the longer waits between
// passes come from retainedLeaseBackOff.
constexpr Duration kRetainedAttemptPause = std::chrono::seconds(1);
// Attempts per lease and pass: three tries with at most two pauses between them.
constexpr int kRetainedAttempts = 3;
// One wait of this length covers all the runs whose hand-off failed, as they share a single timer.
constexpr Duration kProviderHandoffRetry = std::chrono::seconds(30);
// The reason sent when a lease is released without an executor and without a recorded outage;
// after an outage the text below is sent instead.
constexpr const char* kStoppedAdmission =
    "The Mac stopped admission before a provider started. Source is retained for the next "
    "eligible start.";
constexpr const char* kLostBackend =
    "The Mac lost its connection while working. Source is retained for the next eligible start.";

// After the first, second, third and every later transient failure of a retained lease.
Duration retainedLeaseBackOff(int previousFailures) {
  // The caller passes the count from before the current failure: 0 gives 15 seconds, 1 gives 30,
  // and 2 or more give 60.
  if (previousFailures <= 0) return std::chrono::seconds(15);
  if (previousFailures == 1) return std::chrono::seconds(30);
  return std::chrono::seconds(60);
}

// Sorts a failure into one worth repeating soon, or a lasting one that waits until the run
// changes. The pointer must hold an exception, since it is rethrown here to find its type.
bool transientRetainedFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimedOut&) {
    return true;
  } catch (const RivuHostGatewayException& failure) {
    const std::string& code = failure.code();
    // Only these gateway codes count as passing trouble; another code, such as a refusal, would
    // get the same answer again.
    return code == "aborted" || code == "deadline-exceeded" || code == "unavailable" ||
           code == "internal" || code == "unknown";
  } catch (...) {
  }
  // Reached for gateway errors of other types and for exceptions that are neither a timeout nor a
  // gateway error.
  return false;
}

bool endedRunPhase(RivuRunPhase phase) {
  return phase == RivuRunPhase::completed || phase == RivuRunPhase::failed ||
         phase == RivuRunPhase::cancelled;
}

bool emptyText(const std::optional<std::string>& text) {
  return !text || text->empty();
}

// A local integration was authorized and its result is not recorded yet.
bool awaitsLocalIntegrationRecord(const RivuRun& run) {
  // An empty id counts as absent, and either of the two records is enough to show that the
  // integration was recorded.
  return !emptyText(run.localIntegrationAuthorizationId) && emptyText(run.mergeRecordId) &&
         emptyText(run.defaultBranchTipRecordId);
}

// Why a provider stopped, as the hand-off reports it. Whether it has capacity, and who takes
// over, is run selection's rule alone.
const std::vector<std::string>& listedBackends(const RivuHostCapabilities& capabilities) {
  // A present list of enabled backends wins even when it is empty, and then no backend is
  // available; the healthy list is used only when the enabled one is absent.
  return capabilities.enabledAgentBackends ? *capabilities.enabledAgentBackends
                                           : capabilities.healthyAgentBackends;
}

// Both sides must agree: the workspace settings enable the backend, and this host lists it.
bool backendAvailable(const std::string& backend, const RivuHostCapabilities& capabilities,
                      const RivuWorkspaceSettings& settings) {
  const std::vector<std::string>& listed = listedBackends(capabilities);
  return settings.backendEnabled(backend) &&
         std::find(listed.begin(), listed.end(), backend) != listed.end();
}

// No value means that the usage is unknown, which the callers keep apart from 0 percent left.
std::optional<double> remainingPercent(const std::string& backend,
                                       const RivuHostCapabilities& capabilities) {
  const auto found = capabilities.remainingUsagePercentByBackend.find(backend);
  if (found == capabilities.remainingUsagePercentByBackend.end()) return std::nullopt;
  return found->second;
}

// One sign is enough: the exhausted flag, a limited window, or exactly 0 percent left.
bool backendLimited(const std::string& backend, const RivuHostCapabilities& capabilities) {
  if (const auto usage = capabilities.agentBackendUsageByBackend.find(backend);
      usage != capabilities.agentBackendUsageByBackend.end() && usage->second.is_object()) {
    const Value& map = usage->second;
    // Only the boolean true counts. A missing key yields a null value, which compares unequal and
    // so does not limit the backend.
    if (map.value("exhausted", Value()) == Value(true)) return true;
    if (const auto windows = map.find("windows"); windows != map.end() && windows->is_array()) {
      for (const Value& window : *windows) {
        if (window.is_object() && window.value("limited", Value()) == Value(true)) return true;
      }
    }
  }
  const std::optional<double> remaining = remainingPercent(backend, capabilities);
  // Unknown usage is not treated as a limit.
  return remaining && *remaining == 0;
}

double reservePercent(const std::string& backend, const RivuWorkspaceSettings& settings) {
  return static_cast<double>(settings.agentBackendReservePercentFor(backend).value_or(0));
}

// Why the backend cannot take the run now, in the words a release records.
std::string unavailableReason(const std::string& backend, const RivuHostCapabilities& capabilities,
                              const RivuWorkspaceSettings& settings) {
  // The first matching case wins. With a reserve of 10, a backend with 10 percent left gives
  // "usage_reserve" and one with 11 gives "unavailable"; 0 percent is already reported as
  // "usage_limit", even when the reserve is 0.
  const std::optional<double> remaining = remainingPercent(backend, capabilities);
  return !backendAvailable(backend, capabilities, settings) ? "disabled"
         : backendLimited(backend, capabilities)            ? "usage_limit"
         : !remaining                                       ? "unavailable"
         : *remaining <= reservePercent(backend, settings)  ? "usage_reserve"
                                                            : "unavailable";
}

}  // namespace

// Keeps a plain reference, so the scheduler must outlive this object; the coroutines below hold
// the scheduler while they run.
FoundationRunAvailability::FoundationRunAvailability(FoundationRunScheduler& scheduler)
    : m_scheduler(scheduler) {}

FoundationRunAvailability::~FoundationRunAvailability() = default;

const FoundationRunSchedulerInputs& FoundationRunAvailability::inputs() const {
  return m_scheduler.m_inputs;
}

FoundationRunSlots& FoundationRunAvailability::runs() {
  return m_scheduler.m_runs;
}

// Stops only the timer. The retry times stay in the slots, so armRetainedLeaseRetry can set it
// again after a later pass.
void FoundationRunAvailability::cancelRetainedLeaseRetry() {
  m_retainedLeaseRetryTimer.reset();
}

// Both timer callbacks capture this object, so neither may stay armed after disposal.
void FoundationRunAvailability::dispose() {
  m_retainedLeaseRetryTimer.reset();
  m_providerHandoffRetryTimer.reset();
}

// Starts a pass over the retained leases, or joins the running one, so two passes never settle the
// same lease at once. The future given to the caller that starts a pass completes only after the
// bookkeeping that follows the pass.
Future<> FoundationRunAvailability::releaseUnstartedLeases() {
  if (std::none_of(runs().begin(), runs().end(), [](const auto& entry) {
        return entry.second.retainedLease || entry.second.retainedExecutor;
      })) {
    return Future<>::ready();
  }
  // The running pass has already copied its list of leases and may miss a new one. The flag asks
  // for one more pass afterwards, however many calls arrive meanwhile.
  if (m_leaseReleasePass) {
    m_leaseReleaseRequested = true;
    return *m_leaseReleasePass;
  }
  const Future<> pass = toFuture(performUnstartedLeaseReleases());
  m_leaseReleasePass = pass;
  Completer<> after;
  // The callback holds the scheduler weakly, so a pass that ends late does not extend its life;
  // the caller's future is completed even when the scheduler is gone.
  pass.whenDone([weak = m_scheduler.weak_from_this(), pass, after] {
    if (const auto self = weak.lock()) {
      FoundationRunAvailability& availability = self->availability();
      // Clears the pass only if it is still this one, so that a newer pass is not forgotten.
      if (availability.m_leaseReleasePass == pass) availability.m_leaseReleasePass.reset();
      if (availability.m_leaseReleaseRequested) {
        availability.m_leaseReleaseRequested = false;
        // Posted rather than called, so the next pass starts from the event loop and not inside
        // the completion of this one.
        post([weak] {
          if (const auto again = weak.lock()) again->availability().releaseUnstartedLeases();
        });
      }
      // Retry times are written during the pass, so the timer is chosen after it.
      availability.armRetainedLeaseRetry();
    }
    after.tryComplete();
  });
  return after.future();
}

// Settles the retained leases one by one for the identity read at the start. Without an identity
// nothing is dropped, and the leases wait for a later pass.
QCoro::Task<void> FoundationRunAvailability::performUnstartedLeaseReleases() {
  // This object belongs to the scheduler, so holding the scheduler keeps it valid across the
  // awaits.
  const auto self = m_scheduler.shared_from_this();
  const std::optional<RivuHostLaunchIdentity> identity =
      inputs().currentIdentity ? inputs().currentIdentity() : std::nullopt;
  // The leases are copied first, because the slots can change while a settlement is awaited and
  // iterating over them then would not be valid.
  std::vector<std::pair<std::string, RivuRunLease>> collected;
  for (const auto& [runId, held] : runs()) {
    if (held.retainedLease) collected.emplace_back(runId, *held.retainedLease);
  }
  for (const auto& [runId, held] : runs()) {
    if (held.retainedExecutor)
      collected.emplace_back(runId, held.retainedExecutor->state().claim.lease);
  }
  if (!identity || collected.empty()) co_return;
  // Policy: one lease after the other; each lease's failure is its own.
  for (auto& [runId, lease] : collected) {
    // An active run's lease belongs to its executor, and a lease of another session or host cannot
    // be settled under this identity. Both are forgotten here without a call to the backend.
    if (runs().isActive(runId) || lease.sessionId != identity->sessionId() ||
        lease.hostId != identity->hostId()) {
      forgetRetainedLease(runId);
      continue;
    }
    const std::string signature = retainedLeaseSignature(runId, lease);
    FoundationRunSlot& held = runs().slot(runId);
    // An unchanged signature means this lease was tried before in the same situation. It is tried
    // again only when its retry time has come; without a retry time, after a lasting failure, it
    // waits until the signature changes.
    if (held.retainedLeaseSignature == signature) {
      if (!held.retainedLeaseRetryAt || *held.retainedLeaseRetryAt > inputs().clock->now()) {
        continue;
      }
    }
    // Both fields are set before the await, so a lasting failure leaves a signature without a
    // retry time, which is the state that the check above skips.
    held.retainedLeaseRetryAt.reset();
    held.retainedLeaseSignature = signature;
    co_await settleRetainedLease(*identity, runId, lease);
    if (m_scheduler.m_disposed) co_return;
  }
}

// Tries one lease up to three times and keeps its failure to itself, so the pass goes on with the
// next lease. A failure leaves the lease in its slot, with a retry time if it was transient.
QCoro::Task<void> FoundationRunAvailability::settleRetainedLease(RivuHostLaunchIdentity identity,
                                                                 std::string runId,
                                                                 RivuRunLease lease) {
  const auto self = m_scheduler.shared_from_this();
  for (int attempt = 1; attempt <= kRetainedAttempts; ++attempt) {
    std::exception_ptr failure;
    try {
      co_await settleRetainedLeaseOnce(identity, runId, lease);
      co_return;
    } catch (...) {
      // Kept for use after the handler, since C++ does not allow co_await inside a catch block.
      failure = std::current_exception();
    }
    const bool transient = transientRetainedFailure(failure);
    // A lasting failure, or the third transient one, skips the pause and goes on to the logging
    // and the retry time.
    if (transient && attempt < kRetainedAttempts) {
      // Disposal ends the pause at once: the claim that awaits this pass must not outlive it.
      const auto paused = std::make_shared<Completer<>>();
      // The timer and the disposal complete the same completer, and whichever comes first ends the
      // pause. The timer is held in this scope, so it is dropped as soon as the wait is over.
      const std::unique_ptr<Timer> pause =
          inputs().clock->singleShot(kRetainedAttemptPause, [paused] { paused->tryComplete(); });
      m_scheduler.m_disposal.future().whenDone([paused] { paused->tryComplete(); });
      const Future<> resumed = paused->future();
      co_await resumed;
      if (m_scheduler.m_disposed) co_return;
      continue;
    }
    // A lasting failure keeps the lease here until its run changes (or this launch ends): it is
    // logged once per lease, with the run, so it can be found.
    if (inputs().log &&
        (transient || runs().slot(runId).loggedLeaseFailures.insert(lease.fence).second)) {
      // A transient failure is logged after each pass that used up its attempts, a lasting one
      // only when its fence is new to the slot's set.
      inputs().log->failure("Trevix Rivu retained stopped lease cleanup for " + runId, failure);
    }
    if (transient) {
      FoundationRunSlot& held = runs().slot(runId);
      // The count covers failed passes, not single attempts: the first failed pass waits 15
      // seconds, the second 30, later ones 60. Forgetting the lease sets the count back to 0.
      held.retainedLeaseRetryAt =
          inputs().clock->now() + retainedLeaseBackOff(held.retainedLeaseFailures);
      ++held.retainedLeaseFailures;
    }
    co_return;
  }
}

// Decides from the catalog's run, the slot and the member's request how this lease ends:
// forgotten, held back, failed, released, or settled by its executor. A normal return means that
// it was settled or deliberately held back; an exception leaves the slot as it is for
// settleRetainedLease to judge.
QCoro::Task<void> FoundationRunAvailability::settleRetainedLeaseOnce(
    RivuHostLaunchIdentity identity, std::string runId, RivuRunLease lease) {
  const auto self = m_scheduler.shared_from_this();
  const RivuRun* run = m_scheduler.catalogRun(runId);
  // A higher fence means that a newer lease has replaced this one: with 5 in the catalog and 4 in
  // the lease, nothing is sent. A run without a fence counts as 0.
  if (run && (run->leaseFence.value_or(0) > lease.fence || endedRunPhase(run->phase))) {
    forgetRetainedLease(runId);  // superseded or ended
    co_return;
  }
  // A shared copy, so the executor stays alive during the awaits below and after the slot lets go
  // of it.
  std::shared_ptr<FoundationActiveRunExecutor> executor;
  if (const FoundationRunSlot* held = runs().find(runId)) executor = held->retainedExecutor;
  // Already released: a release puts the run back in the queue ("queued", or "waitingForHost"
  // while it waits for a Mac) or pauses it.
  if (run && run->leaseFence.value_or(0) == lease.fence && !run->leaseHostId &&
      (run->phase == RivuRunPhase::queued || run->phase == RivuRunPhase::waitingForHost ||
       run->phase == RivuRunPhase::paused)) {
    forgetRetainedLease(runId);
    co_return;
  }
  // Held back until the authorized local integration is recorded.
  if (!executor && run && run->controlRequest && awaitsLocalIntegrationRecord(*run)) co_return;
  // Copied out of the catalog's run, as the value decides which branch is taken below.
  const std::optional<RivuRunControlAction> control = run ? run->controlRequest : std::nullopt;
  const FoundationRunSlot* held = runs().find(runId);
  // A recorded failure counts only when no executor is retained, because an executor settles the
  // run itself.
  const std::optional<RivuRunFailure> unreported =
      held && !executor ? held->retainedFailure : std::nullopt;
  const bool afterOutage = held && held->retainedAfterOutage;
  // Cancellation is checked first, so a cancelled run is reported as cancelled even when an
  // earlier failure is still unreported.
  if (!executor && control == RivuRunControlAction::cancel) {
    QCoro::Task<RivuRunTerminalResult> failing = inputs().hostGateway->failRun(
        identity, lease,
        RivuRunFailure{.cancelled = true,
                       .failureCode = "cancelled_before_execution",
                       .failureMessage = "Cancelled before a provider started."});
    co_await std::move(failing);
  } else if (unreported) {
    // The run had failed on this Mac; its report could not reach the backend then.
    QCoro::Task<RivuRunTerminalResult> failing =
        inputs().hostGateway->failRun(identity, lease, *unreported);
    co_await std::move(failing);
  } else if (!executor) {
    // A pause request is passed on with the release, and local work is marked as retained in each
    // case.
    QCoro::Task<RivuRunRelease> releasing = inputs().hostGateway->releaseRunLease(
        identity, lease,
        RivuRunLeaseRelease{.pauseRequested = control == RivuRunControlAction::pause,
                            .reason = afterOutage ? kLostBackend : kStoppedAdmission,
                            .retainsLocalWork = true});
    co_await std::move(releasing);
  } else {
    // The executor must take over the member's request before it settles, and its handling is
    // awaited so that the two do not run side by side.
    if (control == RivuRunControlAction::pause || control == RivuRunControlAction::cancel) {
      executor->acceptMemberControl(*control, run->controlRequestedAtIso8601);
      if (const std::optional<Future<>> handling = executor->control().controlHandling) {
        co_await *handling;
      }
    }
    // The integration recovery whose settlement failed before: release or fail it now.
    QCoro::Task<void> settling = executor->settleIntegrationRecovery();
    co_await std::move(settling);
    // Settling may return without ending the run. Throwing then keeps the executor and its lease
    // in the slot, which forgetting them below would lose.
    const FoundationActiveRunState& state = executor->state();
    if (!state.isFinished()) {
      throw PlatformStateError("The retained integration lease is not settled.");
    }
  }
  // Reached only when the backend call or the executor's settlement went through without an
  // exception.
  forgetRetainedLease(runId);
}

// Joins the lease and the run's fields that could change the outcome of settling it. A lease of
// session "s" with fence 4, whose run has the same fence and nothing else set, gives
// "s/4/4/-/-/-/-/-". The merge and branch tip records are included so that a lease held back for
// its integration is looked at again once either is recorded.
std::string FoundationRunAvailability::retainedLeaseSignature(const std::string& runId,
                                                              const RivuRunLease& lease) const {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? *value : std::string("-");
  };
  std::string signature = lease.sessionId + "/" + std::to_string(lease.fence);
  const RivuRun* found = m_scheduler.catalogRun(runId);
  // A run missing from the catalog gets six dashes, one for each field below, so the signature
  // changes when the run appears.
  if (!found) return signature + "/-/-/-/-/-/-";
  const RivuRun& run = *found;
  const std::optional<std::string> control =
      run.controlRequest ? std::optional<std::string>(std::string(enumName(*run.controlRequest)))
                         : std::nullopt;
  const std::optional<std::string> fence =
      run.leaseFence ? std::optional<std::string>(std::to_string(*run.leaseFence)) : std::nullopt;
  for (const std::optional<std::string>& part :
       {fence, control, run.controlRequestedAtIso8601, run.localIntegrationAuthorizationId,
        run.mergeRecordId, run.defaultBranchTipRecordId}) {
    signature += "/" + text(part);
  }
  return signature;
}

// Replaces the timer with one for the earliest retry time in the slots; the pass it starts skips
// leases that are not due yet.
void FoundationRunAvailability::armRetainedLeaseRetry() {
  m_retainedLeaseRetryTimer.reset();
  // Without an identity a pass could settle nothing, so no timer is set.
  if (m_scheduler.m_disposed || !inputs().currentIdentity || !inputs().currentIdentity()) return;
  std::optional<Instant> earliest;
  for (const auto& [runId, held] : runs()) {
    if (const std::optional<Instant>& at = held.retainedLeaseRetryAt;
        at && (!earliest || *at < *earliest)) {
      earliest = at;
    }
  }
  if (!earliest) return;
  // Owned by the scheduler: the timer never outlives it.
  m_retainedLeaseRetryTimer = inputs().clock->singleShot(*earliest - inputs().clock->now(), [this] {
    // Moving the timer out empties the member, so a pass can set a new one there while the fired
    // timer lives until this callback ends.
    const std::unique_ptr<Timer> fired = std::move(m_retainedLeaseRetryTimer);
    releaseUnstartedLeases();
  });
}

// Clears what was retained for the lease but keeps the slot, with its set of logged fences and its
// provider hand-off. A missing slot is left missing.
void FoundationRunAvailability::forgetRetainedLease(const std::string& runId) {
  FoundationRunSlot* held = runs().find(runId);
  if (!held) return;
  held->retainedLease.reset();
  held->retainedAfterOutage = false;
  held->retainedFailure.reset();
  held->retainedExecutor.reset();
  held->retainedLeaseSignature.reset();
  held->retainedLeaseRetryAt.reset();
  held->retainedLeaseFailures = 0;
}

// Stops a run whose provider can no longer serve it and releases it with a proposed successor. The
// reason is stored before the release starts and removed only on success, which is how a failed
// hand-off is recognised and repeated.
QCoro::Task<void> FoundationRunAvailability::releaseUnavailableProvider(
    std::shared_ptr<FoundationActiveRunExecutor> executor,
    std::optional<std::string> reasonOverride) {
  const auto self = m_scheduler.shared_from_this();
  const std::string runId = executor->state().context.run.id;
  // One hand-off per run: a second caller waits for the running one instead of releasing the lease
  // twice.
  if (const FoundationRunSlot* held = runs().find(runId); held && held->providerHandoff) {
    const Future<> joined = *held->providerHandoff;
    co_await joined;
    co_return;
  }
  const std::optional<RivuHostCapabilities> capabilities =
      inputs().currentCapabilities ? inputs().currentCapabilities() : std::nullopt;
  // A member's control takes precedence, and a finished run has nothing left to hand on.
  if (m_scheduler.m_disposed || !capabilities || executor->control().controlAction ||
      executor->state().isFinished()) {
    co_return;
  }
  const RivuWorkspaceSettings settings =
      inputs().currentSettings ? inputs().currentSettings() : RivuWorkspaceSettings{};
  const std::string backend = executor->services().client->backend();
  std::string reason;
  // The caller's reason comes first, then the one kept from a failed hand-off, and only then one
  // worked out from the current capabilities. A retry thus reports why the run was stopped, even
  // if usage has changed since.
  if (reasonOverride) {
    reason = *reasonOverride;
  } else if (const FoundationRunSlot* held = runs().find(runId);
             held && held->providerUnavailableReason) {
    reason = *held->providerUnavailableReason;
  } else {
    reason = unavailableReason(backend, *capabilities, settings);
  }
  runs().slot(runId).providerUnavailableReason = reason;
  // The current backend is passed along to the selection. No successor is a valid result: the
  // message then speaks of a later resume.
  const std::optional<std::string> successor = FoundationRunSelection::backendFor(
      *capabilities, executor->state().context, settings, backend);
  const std::string message = backend +
                              " stopped because ticket capacity is unavailable. The source is "
                              "retained for " +
                              successor.value_or("a later resume") + ".";
  // The callback below holds the executor but reaches the scheduler weakly, and it throws if the
  // scheduler is gone when capacity is to be confirmed.
  const std::weak_ptr<FoundationRunScheduler> weak = m_scheduler.weak_from_this();
  const Future<> handoff = toFuture(executor->releaseForProviderChange(
      message,
      FoundationProviderChange{
          .nextAgentBackend = successor,
          .providerUnavailableReason = reason,
          // The confirmation holds the scheduler while it runs.
          .successorAfterCapacityReport = [weak,
                                           executor]() -> QCoro::Task<std::optional<std::string>> {
            const auto scheduler = weak.lock();
            if (!scheduler) {
              throw PlatformStateError(
                  "The host disconnected before provider capacity was confirmed.");
            }
            return scheduler->availability().successorAfterCapacityReport(executor);
          }}));
  // Stored before the await, so that calls arriving meanwhile find it and join.
  runs().slot(runId).providerHandoff = handoff;
  std::exception_ptr failure;
  try {
    co_await handoff;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    runs().slot(runId).providerUnavailableReason.reset();
  } else {
    retryProviderHandoffLater(runId, failure);
  }
  // The slot is looked up again, as it may have changed during the await, and only this hand-off
  // is cleared. Until then synchronizeUsageAvailability skips the run.
  if (FoundationRunSlot* held = runs().find(runId); held && held->providerHandoff == handoff) {
    held->providerHandoff.reset();
  }
  // Runs after success and failure alike, so the scheduler looks again at what can start.
  m_scheduler.schedule();
  const FoundationActiveRunState& state = executor->state();
  // The hand-off can end before the run does. Waiting for its end lets callers read a settled
  // state afterwards.
  if (state.stopRequested() && !state.isFinished()) {
    const Future<> settled = state.end.settled();
    co_await settled;
  }
}

void FoundationRunAvailability::retryProviderHandoffLater(const std::string& runId,
                                                          const std::exception_ptr& failure) {
  // The reason stays, so the retry hands the run on for the same reason.
  if (inputs().log) {
    inputs().log->failure("Trevix Rivu will retry the stopped provider handoff for " + runId,
                          failure);
  }
  // A timer that is already set is kept: its callback goes through all the active runs, so it
  // covers this one too.
  if (!m_providerHandoffRetryTimer && !m_scheduler.m_disposed) {
    m_providerHandoffRetryTimer = inputs().clock->singleShot(kProviderHandoffRetry, [this] {
      const std::unique_ptr<Timer> fired = std::move(m_providerHandoffRetryTimer);
      synchronizeUsageAvailability();
    });
  }
}

// Checks the active runs against the current capabilities and settings, and starts a hand-off for
// each one whose provider has no capacity or whose earlier hand-off failed.
void FoundationRunAvailability::synchronizeUsageAvailability() {
  const std::optional<RivuHostCapabilities> capabilities =
      inputs().currentCapabilities ? inputs().currentCapabilities() : std::nullopt;
  if (m_scheduler.m_disposed || !capabilities) return;
  const RivuWorkspaceSettings settings =
      inputs().currentSettings ? inputs().currentSettings() : RivuWorkspaceSettings{};
  // A copy: a hand-off that ends at once changes the active executors.
  const auto active = runs().activeExecutors();
  for (const auto& [runId, executor] : active) {
    const FoundationRunSlot* held = runs().find(runId);
    // Runs that are already being handed on, or that a member has taken control of, are left
    // alone.
    if ((held && held->providerHandoff) || executor->control().controlAction) continue;
    // A kept reason means that the last hand-off failed. It is repeated even if the provider has
    // capacity again.
    const bool retry = held && held->providerUnavailableReason;
    if (retry || !FoundationRunSelection::backendHasCapacity(executor->services().client->backend(),
                                                             *capabilities, settings)) {
      // Launched without waiting, so a slow release of one run does not delay the others.
      launch(releaseUnavailableProvider(executor), "hand a run to another provider");
    }
  }
  m_scheduler.schedule();
}

// Chooses the successor anew from capabilities that are confirmed as published, instead of relying
// on the choice made before the release. It throws when they cannot be confirmed, and the hand-off
// is then retried later if the executor passes the failure on.
QCoro::Task<std::optional<std::string>> FoundationRunAvailability::successorAfterCapacityReport(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  const auto self = m_scheduler.shared_from_this();
  // Capabilities can change while they are being published, so up to three rounds are made before
  // giving up.
  for (int round = 0; round < 3; ++round) {
    if (inputs().ensureProviderCapacityPublished) {
      QCoro::Task<void> publishing = inputs().ensureProviderCapacityPublished();
      co_await std::move(publishing);
    }
    // Read after the publishing has ended, so the check below applies to the same values that the
    // selection uses.
    const std::optional<RivuHostCapabilities> capabilities =
        inputs().currentCapabilities ? inputs().currentCapabilities() : std::nullopt;
    if (m_scheduler.m_disposed || !capabilities) {
      throw PlatformStateError("The host disconnected before provider capacity was confirmed.");
    }
    // Without a check to ask, the current capabilities are accepted as they are.
    if (!inputs().providerCapacityIsPublished ||
        inputs().providerCapacityIsPublished(*capabilities)) {
      const RivuWorkspaceSettings settings =
          inputs().currentSettings ? inputs().currentSettings() : RivuWorkspaceSettings{};
      co_return FoundationRunSelection::backendFor(*capabilities, executor->state().context,
                                                   settings,
                                                   executor->services().client->backend());
    }
  }
  throw PlatformStateError("Provider capacity changed before the handoff could be confirmed.");
}

// The exhaustion is recorded before the hand-off, which reads the capabilities only afterwards.
// The fixed reason takes precedence over one kept from an earlier attempt.
QCoro::Task<void> FoundationRunAvailability::recoverProviderExhaustion(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  if (inputs().recordProviderExhaustion) {
    inputs().recordProviderExhaustion(executor->services().client->backend());
  }
  co_await releaseUnavailableProvider(executor, "usage_limit");
}

// Refreshes the provider's state and hands the run on only if its backend is no longer healthy.
// False means that nothing was handed on or that the run goes on; true means that it is stopping,
// was released, lost its lease or finished.
QCoro::Task<std::optional<bool>> FoundationRunAvailability::recoverProviderAuthentication(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  if (m_scheduler.m_disposed) co_return false;
  const auto self = m_scheduler.shared_from_this();
  if (inputs().refreshAccountBackendCapabilities) {
    try {
      QCoro::Task<void> refreshing = inputs().refreshAccountBackendCapabilities();
      co_await std::move(refreshing);
    } catch (...) {
      if (inputs().log) {
        inputs().log->failure("Trevix Rivu could not confirm provider sign-in for " +
                                  executor->state().context.run.id,
                              std::current_exception());
      }
      // When the refresh fails, the sign-in state is unknown, and the run is not moved on a guess.
      co_return false;
    }
  }
  const std::optional<RivuHostCapabilities> capabilities =
      inputs().currentCapabilities ? inputs().currentCapabilities() : std::nullopt;
  if (!capabilities) co_return false;
  const std::vector<std::string>& healthy = capabilities->healthyAgentBackends;
  // A backend still listed as healthy has not lost its sign-in, so the failure must be handled in
  // another way.
  if (std::find(healthy.begin(), healthy.end(), executor->services().client->backend()) !=
      healthy.end()) {
    co_return false;
  }
  co_await releaseUnavailableProvider(executor, "unavailable");
  const FoundationActiveRunState& state = executor->state();
  // Read after the hand-off, because releaseUnavailableProvider may return without releasing the
  // run, for instance when a member's control is pending.
  co_return state.stopRequested() || state.end.released() || state.end.leaseLost() ||
      state.end.finished();
}

}  // namespace trevix
