/*
 * Decides what happens to a Mac update by combining the native updater's state, the release policy
 * and the user's choice. Native snapshots enter through handleNativeSnapshot() and policies
 * through applyPolicy(); both store the result in m_current and then reconcile, which may check,
 * download, discard or start a required install. choose() serves standard updates only. The shared
 * state is m_current, changed through emit(), plus m_reconciling and m_draining, which each admit
 * one sequence at a time. Coroutines hold a weak guard and test it after an await before touching
 * members.
 */
#include "shell/updates/update_coordinator.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"
#include "shell/updates/update_bridge.h"
#include "shell/updates/update_host_actions.h"

#include <algorithm>

namespace trevix {

namespace {

std::string updateErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "Unknown error.";
  }
}

// Problems keep the order in which they occurred, separated by a space; an empty list gives an
// empty string.
std::string joinedProblems(const std::vector<std::string>& problems) {
  std::string joined;
  for (const std::string& problem : problems) {
    if (!joined.empty()) joined += ' ';
    joined += problem;
  }
  return joined;
}

// A version or a build number alone is enough, and a blank string counts as missing.
bool hasSelectedRelease(const UpdateSnapshot& native) {
  const auto filled = [](const std::optional<std::string>& value) {
    return value && !text::trim(*value).empty();
  };
  return filled(native.updateVersion) || filled(native.updateBuildNumber);
}

bool isInstallable(UpdatePhase phase) {
  return phase == UpdatePhase::readyToInstall || phase == UpdatePhase::downloaded;
}

bool isForced(UpdateRequirement requirement) {
  return requirement == UpdateRequirement::required ||
         requirement == UpdateRequirement::incompatible;
}

// One drain step: its failure becomes a problem and the sequence goes on.
QCoro::Task<std::optional<std::string>> runBestEffortStep(std::string label,
                                                          QCoro::Task<void> step) {
  try {
    co_await std::move(step);
  } catch (...) {
    co_return label + ": " + updateErrorText(std::current_exception());
  }
  co_return std::nullopt;
}

}  // namespace

// Ownership must be shared from the start, since initialize() relies on weak_from_this().
std::shared_ptr<UpdateCoordinator> UpdateCoordinator::create(
    std::shared_ptr<UpdateBridge> bridge, std::shared_ptr<UpdateHostActions> actions,
    Clock& clock) {
  return std::shared_ptr<UpdateCoordinator>(
      new UpdateCoordinator(std::move(bridge), std::move(actions), clock));
}

UpdateCoordinator::UpdateCoordinator(std::shared_ptr<UpdateBridge> bridge,
                                     std::shared_ptr<UpdateHostActions> actions, Clock& clock)
    : m_bridge(std::move(bridge)), m_actions(std::move(actions)), m_clock(clock) {}

UpdateCoordinator::~UpdateCoordinator() = default;

Stream<UpdateCoordinatorSnapshot> UpdateCoordinator::observe() const {
  return m_snapshots.stream();
}

void UpdateCoordinator::emit(UpdateCoordinatorSnapshot snapshot) {
  // dispose() closes m_snapshots, so nothing may be added afterwards; m_current then keeps its
  // last value.
  if (m_disposed) return;
  // Stored before it is published, so a listener that reads the current snapshot sees the one it
  // is being told about.
  m_current = std::move(snapshot);
  m_snapshots.add(m_current);
}

// The rest of the snapshot is kept, but the failure is always replaced: passing nullopt clears the
// one shown before.
void UpdateCoordinator::emitPhase(UpdateCoordinationPhase phase,
                                  std::optional<std::string> failure) {
  UpdateCoordinatorSnapshot next = m_current;
  next.coordinationPhase = phase;
  next.failure = std::move(failure);
  emit(std::move(next));
}

// The two fields belong together: the identity stops further checks for a policy, and the text
// keeps the reason on show.
void UpdateCoordinator::clearRejectedPolicy() {
  m_rejectedPolicyIdentity.reset();
  m_rejectionFailure.reset();
}

QCoro::Task<void> UpdateCoordinator::initialize() {
  const auto guard = weakGuard(this);
  std::shared_ptr<UpdateBridge> bridge;
  {
    auto self = guard.lock();
    if (!self) co_return;
    bridge = m_bridge;
    // Ends an earlier subscription, so that a repeated initialize() does not handle each event
    // twice.
    m_native.cancel();
    const std::weak_ptr<UpdateCoordinator> weak = weak_from_this();
    // Listening starts before configure() is called, so events sent while it is pending are not
    // missed.
    m_native = bridge->observe().listen(
        [weak](const UpdateSnapshot& native) {
          if (const auto owner = weak.lock()) owner->handleNativeSnapshot(native);
        },
        [weak](std::exception_ptr error) {
          if (const auto owner = weak.lock()) owner->handleNativeError(std::move(error));
        });
  }
  std::exception_ptr failure;
  std::optional<UpdateSnapshot> configured;
  try {
    configured = co_await bridge->configure();
  } catch (...) {
    // The error is only kept here; it is reported after the guard has shown that the coordinator
    // still exists.
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  if (failure) {
    emitPhase(UpdateCoordinationPhase::failed, updateErrorText(failure));
  } else {
    // The reply takes the same path as an event, so configuring also starts the first
    // reconciliation.
    handleNativeSnapshot(std::move(*configured));
  }
}

void UpdateCoordinator::handleNativeError(std::exception_ptr error) {
  if (m_disposed) return;
  emitPhase(UpdateCoordinationPhase::failed, updateErrorText(error));
}

// Single entry for native state, from events as well as command replies. It keeps the policy and
// requirement, replaces the native part and launches a reconciliation.
void UpdateCoordinator::handleNativeSnapshot(UpdateSnapshot native) {
  if (m_disposed) return;
  const bool matches = m_current.policy &&
                       !UpdatePolicyEvaluator::selectedReleaseMismatch(native, *m_current.policy);
  UpdateCoordinatorSnapshot next = m_current;
  // Only an idle coordinator moves to readyToInstall. An event that arrives while, say, active
  // runs are awaited must not overwrite the phase of that sequence.
  if (isInstallable(native.phase) && matches &&
      m_current.coordinationPhase == UpdateCoordinationPhase::idle) {
    next.coordinationPhase = UpdateCoordinationPhase::readyToInstall;
  }
  // The native failure comes first. Otherwise the rejection text is put back, so the reason for
  // discarding a release survives the snapshot that the discard returns.
  next.failure = native.failure ? native.failure : m_rejectionFailure;
  next.native = std::move(native);
  emit(std::move(next));
  launch(reconcilePolicyUpdate(), "reconcile the Mac update with its release policy");
}

// Joins the policy's fields into one comparable key. The control character between them keeps
// neighbours apart: "1.2" with "3" differs from "1." with "23". An absent optional equals an empty
// one, and because the update time is included, a policy saved again with a new time counts as a
// different one.
std::optional<std::string> UpdateCoordinator::policyIdentity(
    const std::optional<RivuAppReleasePolicy>& policy) {
  if (!policy) return std::nullopt;
  const std::string separator(1, '\x1f');
  const auto orEmpty = [](const std::optional<std::string>& value) {
    return value.value_or(std::string());
  };
  return policy->id + separator + policy->platform + separator + policy->distribution + separator +
         policy->channel + separator + policy->latestVersion + separator +
         orEmpty(policy->latestBuildNumber) + separator + orEmpty(policy->updateFeedUrl) +
         separator + orEmpty(policy->minimumSupportedVersion) + separator +
         orEmpty(policy->minimumSupportedBuildNumber) + separator + orEmpty(policy->requirement) +
         separator + orEmpty(policy->mandatoryAtIso8601) + separator + policy->updatedAtIso8601;
}

QCoro::Task<void> UpdateCoordinator::applyPolicy(std::optional<RivuAppReleasePolicy> policy) {
  if (m_disposed) co_return;
  const auto guard = weakGuard(this);
  // Compared before m_current.policy is replaced. The same policy delivered again keeps its
  // rejection, while a changed one gets a fresh attempt.
  if (policyIdentity(m_current.policy) != policyIdentity(policy)) clearRejectedPolicy();
  const std::shared_ptr<UpdateHostActions> actions = m_actions;
  std::exception_ptr failure;
  try {
    if (!policy) {
      clearRejectedPolicy();
      UpdateCoordinatorSnapshot next = m_current;
      next.requirement = UpdateRequirement::none;
      next.coordinationPhase = UpdateCoordinationPhase::idle;
      next.hostSessionEligible = true;
      next.policy.reset();
      next.failure.reset();
      // Published before the host is told, so the new state stands even if the host call fails.
      emit(std::move(next));
      co_await actions->setHostSessionEligibility(true,
                                                  "No Mac release policy is currently active.");
    } else if (!m_current.native.bridgeAvailable) {
      // Without the bridge this build's version is unknown, not old: the host keeps its
      // eligibility, no requirement is concluded, and the bridge's failure stays shown.
      UpdateCoordinatorSnapshot next = m_current;
      next.policy = std::move(policy);
      next.requirement = UpdateRequirement::none;
      emit(std::move(next));
    } else {
      // The requirement is evaluated when a policy arrives, from the native state and the time of
      // that moment; handleNativeSnapshot() carries it over unchanged.
      const UpdateRequirement requirement =
          UpdatePolicyEvaluator::evaluate(m_current.native, m_clock.now(), *policy);
      const bool eligible = requirement != UpdateRequirement::incompatible;
      UpdateCoordinatorSnapshot next = m_current;
      next.policy = std::move(policy);
      next.requirement = requirement;
      next.hostSessionEligible = eligible;
      next.failure.reset();
      emit(std::move(next));
      co_await actions->setHostSessionEligibility(
          eligible, eligible ? "This host satisfies the minimum supported Mac version."
                             : "This Mac build is below the minimum supported version.");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  // A failed host call is shown but leaves the phase alone, and the reconciliation below still
  // runs.
  if (failure) {
    UpdateCoordinatorSnapshot next = m_current;
    next.failure = updateErrorText(failure);
    emit(std::move(next));
  }
  // A QCoro task runs at once up to its first suspension, so it sets up its own guard while `self`
  // still holds the coordinator. Releasing `self` before the await keeps this coroutine from
  // prolonging the coordinator's life.
  QCoro::Task<void> reconciling = reconcilePolicyUpdate();
  self.reset();  // the reconcile guards itself
  co_await std::move(reconciling);
}

// Tells whether the native side has found or holds anything to drop. The flags and the selected
// release are asked first, then the phase; installing and relaunching fall under the default, so
// they count only through those earlier tests.
bool UpdateCoordinator::nativeNeedsDiscard(const UpdateSnapshot& native) {
  if (!native.bridgeAvailable) return false;
  if (native.available || native.sessionInProgress || hasSelectedRelease(native)) return true;
  switch (native.phase) {
    case UpdatePhase::checking:
    case UpdatePhase::updateAvailable:
    case UpdatePhase::downloading:
    case UpdatePhase::downloaded:
    case UpdatePhase::extracting:
    case UpdatePhase::readyToInstall:
    case UpdatePhase::deferred:
      return true;
    default:
      return false;
  }
}

QCoro::Task<void> UpdateCoordinator::reconcilePolicyUpdate() {
  // One pass at a time: a call made during a pass is dropped, not queued. That includes the calls
  // launched by handleNativeSnapshot() from inside reconcileSteps().
  if (m_disposed || m_reconciling) co_return;
  m_reconciling = true;
  const auto guard = weakGuard(this);
  std::exception_ptr failure;
  try {
    co_await reconcileSteps();
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  // Reached after success and failure alike, because the error was caught above; a flag left set
  // would block every later pass.
  m_reconciling = false;
  if (failure) emitPhase(UpdateCoordinationPhase::failed, updateErrorText(failure));
}

// Chooses the one bridge command that brings the native updater closer to the policy, and feeds
// its reply to handleNativeSnapshot(). Errors it does not catch go to reconcilePolicyUpdate(),
// which shows them as a failed phase.
QCoro::Task<void> UpdateCoordinator::reconcileSteps() {
  const auto guard = weakGuard(this);
  const std::shared_ptr<UpdateBridge> bridge = m_bridge;
  // A copy, because m_current may be replaced during an await; `native` refers into this copy and
  // stays valid.
  const UpdateCoordinatorSnapshot current = m_current;
  const UpdateSnapshot& native = current.native;

  // Nothing authorizes an update here, so whatever the native side has selected or fetched is
  // discarded.
  if (!current.policy || current.requirement == UpdateRequirement::none) {
    if (!nativeNeedsDiscard(native)) co_return;
    UpdateSnapshot discarded = co_await bridge->discard();
    if (auto self = guard.lock()) handleNativeSnapshot(std::move(discarded));
    co_return;
  }
  if (!native.bridgeAvailable) co_return;

  if (hasSelectedRelease(native)) {
    const std::optional<std::string> mismatch =
        UpdatePolicyEvaluator::selectedReleaseMismatch(native, *current.policy);
    if (!mismatch) {
      clearRejectedPolicy();
      if (isInstallable(native.phase)) {
        if (isForced(current.requirement)) {
          // Launched, not awaited, so this pass can end while the drain runs. A repeated launch
          // returns early because of m_draining.
          launch(performRequiredInstall(), "install the required Mac update");
        }
        co_return;
      }
      // A deferred standard update stays deferred. A forced one goes on to the download below.
      if (current.requirement == UpdateRequirement::standard &&
          native.phase == UpdatePhase::deferred) {
        co_return;
      }
      // These phases are either in progress or failed. Asking for a download after a failure would
      // repeat it with every failed snapshot.
      switch (native.phase) {
        case UpdatePhase::checking:
        case UpdatePhase::downloading:
        case UpdatePhase::extracting:
        case UpdatePhase::installing:
        case UpdatePhase::relaunching:
        case UpdatePhase::failed:
          co_return;
        default:
          break;
      }
      UpdateSnapshot downloading = co_await bridge->download();
      if (auto self = guard.lock()) handleNativeSnapshot(std::move(downloading));
      co_return;
    }

    // Recorded before the await, so that snapshots arriving during the discard already carry the
    // reason and no new check starts for this policy.
    m_rejectedPolicyIdentity = policyIdentity(current.policy);
    m_rejectionFailure = *mismatch;
    std::exception_ptr discardFailure;
    std::optional<UpdateSnapshot> discarded;
    try {
      discarded = co_await bridge->discard();
    } catch (...) {
      discardFailure = std::current_exception();
    }
    auto self = guard.lock();
    if (!self) co_return;
    if (discardFailure) {
      // Both reasons are shown: the mismatch first, then why the release could not be discarded.
      m_rejectionFailure = *mismatch + " Discard update: " + updateErrorText(discardFailure);
    } else {
      handleNativeSnapshot(std::move(*discarded));
    }
    // Comes after the discard's snapshot has been handled, so that the phase ends as failed with
    // the rejection text.
    emitPhase(UpdateCoordinationPhase::failed, m_rejectionFailure);
    co_return;
  }

  // Without this test a rejected release would be found by the next check, discarded again, and so
  // on for as long as the policy stays the same.
  const bool rejected =
      m_rejectedPolicyIdentity && *m_rejectedPolicyIdentity == policyIdentity(current.policy);
  const bool busy = native.phase == UpdatePhase::checking || native.phase == UpdatePhase::failed ||
                    native.phase == UpdatePhase::unavailable || native.sessionInProgress;
  if (rejected || busy) co_return;
  UpdateSnapshot checking = co_await bridge->check();
  if (auto self = guard.lock()) handleNativeSnapshot(std::move(checking));
}

// Returns nullopt when the current release may be installed, otherwise the sentence to show. The
// policy is tested first, since the later tests dereference it. The drain sequences ask before
// they start and again just before installing.
std::optional<std::string> UpdateCoordinator::selectedReleaseBindingFailure() const {
  if (!m_current.policy) return "No active Mac release policy authorizes this update.";
  if (m_current.requirement == UpdateRequirement::none) {
    return "The active Mac release policy does not require this update.";
  }
  if (auto mismatch =
          UpdatePolicyEvaluator::selectedReleaseMismatch(m_current.native, *m_current.policy)) {
    return mismatch;
  }
  if (isInstallable(m_current.native.phase)) return std::nullopt;
  return "The policy-matching Sparkle update is not ready to install.";
}

QCoro::Task<void> UpdateCoordinator::performRequiredInstall() {
  if (m_draining || !isForced(m_current.requirement)) co_return;
  if (auto failure = selectedReleaseBindingFailure()) {
    emitPhase(UpdateCoordinationPhase::failed, std::move(failure));
    co_return;
  }
  co_await performForcedDrainAndInstall(kRequiredInstallGrace);
}

// Drains the host within the grace period and then installs. Failed steps do not stop it; their
// texts are collected and shown with the installing or failed phase. Only a release that is no
// longer authorized prevents the install.
QCoro::Task<void> UpdateCoordinator::performForcedDrainAndInstall(Duration grace) {
  if (m_draining) co_return;
  if (auto failure = selectedReleaseBindingFailure()) {
    emitPhase(UpdateCoordinationPhase::failed, std::move(failure));
    co_return;
  }
  const auto guard = weakGuard(this);
  const std::shared_ptr<UpdateHostActions> actions = m_actions;
  const std::shared_ptr<UpdateBridge> bridge = m_bridge;
  Clock& clock = m_clock;
  // Set before the first await, so a second request arriving during the drain returns at once.
  m_draining = true;
  std::vector<std::string> problems;  // policy: every step runs; failures are collected
  const Instant deadline = clock.now() + grace;
  // The timed steps share one deadline. With a grace of 10 seconds, a checkpoint that takes 7
  // leaves 3 for the leases; past the deadline the result is zero, never negative.
  const auto remaining = [&clock, deadline] {
    return std::max(Duration::zero(), deadline - clock.now());
  };

  struct DrainStep {
    UpdateCoordinationPhase phase;
    const char* label;
    // Started when its turn comes, so that it gets the grace left at that moment.
    std::function<QCoro::Task<void>()> start;
  };
  // The order matters: claiming is paused before the active runs are checkpointed, and provider
  // processes are stopped only after the checkpoint and lease steps. The lambdas capture the host
  // actions by shared pointer and not the coordinator, which may go during a step.
  const std::vector<DrainStep> steps = {
      {UpdateCoordinationPhase::pausingClaims, "Pause queue claiming",
       [actions] { return actions->setQueueClaimingPaused(true); }},
      {UpdateCoordinationPhase::checkpointing, "Checkpoint active runs",
       [actions, &clock, remaining] {
         return withTimeout<void>(clock, remaining(), actions->checkpointActiveRuns());
       }},
      {UpdateCoordinationPhase::releasingLeases, "Release recoverable leases",
       [actions, &clock, remaining] {
         return withTimeout<void>(clock, remaining(), actions->releaseRecoverableRunLeases());
       }},
      {UpdateCoordinationPhase::stoppingProviders, "Stop provider processes",
       [actions, remaining] { return actions->terminateProviderProcesses(remaining()); }},
  };
  for (const DrainStep& step : steps) {
    emitPhase(step.phase);
    if (auto problem = co_await runBestEffortStep(step.label, step.start())) {
      problems.push_back(std::move(*problem));
    }
    if (!guard.lock()) co_return;
  }

  // The policy or the native release may have changed during the steps, so the permission tested
  // at the start is tested again.
  if (auto changed = selectedReleaseBindingFailure()) {
    problems.push_back("Install authorization changed: " + *changed);
    emitPhase(UpdateCoordinationPhase::failed, joinedProblems(problems));
    m_draining = false;
    co_return;
  }
  emitPhase(UpdateCoordinationPhase::installing,
            problems.empty() ? std::nullopt : std::optional(joinedProblems(problems)));
  std::exception_ptr installFailure;
  std::optional<UpdateSnapshot> installed;
  try {
    installed = co_await bridge->install();
  } catch (...) {
    installFailure = std::current_exception();
  }
  if (!guard.lock()) co_return;
  if (installFailure) {
    problems.push_back("Install update: " + updateErrorText(installFailure));
    emitPhase(UpdateCoordinationPhase::failed, joinedProblems(problems));
  } else {
    handleNativeSnapshot(std::move(*installed));
  }
  // Cleared after the reply is handled: the reconciliation it launches may ask for a required
  // install, which must still find the drain in progress.
  m_draining = false;
}

// Unlike the forced drain, this sequence has no deadline for the runs and stops at its first
// failure, after which it tries to resume claiming. A deferral can end it during the wait.
QCoro::Task<void> UpdateCoordinator::performWaitForRunsAndInstall() {
  if (m_draining) co_return;
  if (auto failure = selectedReleaseBindingFailure()) {
    emitPhase(UpdateCoordinationPhase::failed, std::move(failure));
    co_return;
  }
  const auto guard = weakGuard(this);
  const std::shared_ptr<UpdateHostActions> actions = m_actions;
  const std::shared_ptr<UpdateBridge> bridge = m_bridge;
  m_draining = true;
  CancellationSource waitEnd;
  std::exception_ptr failure;
  try {
    emitPhase(UpdateCoordinationPhase::pausingClaims);
    co_await actions->setQueueClaimingPaused(true);
    // Throws OwnerDisposed once the coordinator is gone; the handler below then returns without
    // touching a member.
    guard.check();
    emitPhase(UpdateCoordinationPhase::waitingForActiveRuns);
    // Gives performDefer() and dispose() a handle to end the wait, while the local source is used
    // to see whether they did.
    m_drainWait = waitEnd;
    try {
      co_await race(actions->waitForActiveRunsToSettle(), waitEnd.token());
    } catch (const Cancelled&) {
      // A cancellation that did not come from this source is a failure of the wait itself and goes
      // to the outer handler.
      if (!waitEnd.isCancelled()) throw;
    }
    guard.check();
    m_drainWait.reset();
    // Asked after the race, whichever side won: if the runs settle just as the user defers, the
    // deferral counts.
    if (waitEnd.isCancelled()) {
      // The user deferred while runs were active: the deferral resumed claiming.
      m_draining = false;
      co_return;
    }
    emitPhase(UpdateCoordinationPhase::releasingLeases);
    co_await actions->releaseRecoverableRunLeases();
    guard.check();
    if (auto changed = selectedReleaseBindingFailure()) {
      throw Error("invalid_state", "Install authorization changed: " + *changed);
    }
    emitPhase(UpdateCoordinationPhase::installing);
    UpdateSnapshot installed = co_await bridge->install();
    guard.check();
    handleNativeSnapshot(std::move(installed));
  } catch (const OwnerDisposed&) {
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled outside the catch block because C++ does not allow co_await inside a handler.
  if (failure) {
    // Best effort: the failure shown is the sequence's own.
    (void)co_await runBestEffortStep("Resume queue claiming",
                                     actions->setQueueClaimingPaused(false));
    if (!guard.lock()) co_return;
    m_drainWait.reset();
    emitPhase(UpdateCoordinationPhase::failed, updateErrorText(failure));
  }
  m_draining = false;
}

// Awaits a command that the caller has already started, and enters `phase` only if it succeeds.
QCoro::Task<void> UpdateCoordinator::answerThenEnter(QCoro::Task<UpdateSnapshot> call,
                                                     UpdateCoordinationPhase phase) {
  const auto guard = weakGuard(this);
  std::exception_ptr failure;
  std::optional<UpdateSnapshot> answered;
  try {
    answered = co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!guard.lock()) co_return;
  if (failure) {
    emitPhase(UpdateCoordinationPhase::failed, updateErrorText(failure));
    co_return;
  }
  handleNativeSnapshot(std::move(*answered));
  // Follows the reply's snapshot, which could otherwise move an idle coordinator to readyToInstall
  // over the chosen phase.
  emitPhase(phase);
}

QCoro::Task<void> UpdateCoordinator::performInstallOnQuit() {
  if (auto failure = selectedReleaseBindingFailure()) {
    emitPhase(UpdateCoordinationPhase::failed, std::move(failure));
    co_return;
  }
  co_await answerThenEnter(m_bridge->installOnQuit(), UpdateCoordinationPhase::installOnQuit);
}

QCoro::Task<void> UpdateCoordinator::performDefer() {
  const auto guard = weakGuard(this);
  const std::shared_ptr<UpdateBridge> bridge = m_bridge;
  if (m_drainWait) {
    // Deferring ends a wait for active runs: the host takes work again until the next decision.
    const std::shared_ptr<UpdateHostActions> actions = m_actions;
    // The member is emptied before cancel() runs, so code resumed by the cancellation, or a second
    // deferral, no longer finds a wait to end.
    std::exchange(m_drainWait, std::nullopt)->cancel();
    std::exception_ptr failure;
    try {
      co_await actions->setQueueClaimingPaused(false);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!guard.lock()) co_return;
    // If claiming cannot be resumed, the native updater is not told to defer and the failure is
    // shown.
    if (failure) {
      emitPhase(UpdateCoordinationPhase::failed, updateErrorText(failure));
      co_return;
    }
  }
  co_await answerThenEnter(bridge->defer(), UpdateCoordinationPhase::deferred);
}

// Throws when no standard decision is open, or when an install is chosen for a release that may
// not be installed. Failures later in the sequence appear as a failed phase in the snapshot.
QCoro::Task<void> UpdateCoordinator::choose(UpdateDecision decision) {
  if (m_current.requirement != UpdateRequirement::standard) {
    throw Error("invalid_state", "A standard update decision is not currently available.");
  }
  // Deferring needs no installable release, so it skips the binding test.
  if (decision != UpdateDecision::defer) {
    if (auto failure = selectedReleaseBindingFailure()) {
      emitPhase(UpdateCoordinationPhase::failed, failure);
      throw Error("invalid_state", *failure);
    }
  }
  switch (decision) {
    case UpdateDecision::restartNow:
      co_await performForcedDrainAndInstall(kRestartNowGrace);
      break;
    case UpdateDecision::waitForActiveRuns:
      co_await performWaitForRunsAndInstall();
      break;
    case UpdateDecision::installOnQuit:
      co_await performInstallOnQuit();
      break;
    case UpdateDecision::defer:
      co_await performDefer();
      break;
  }
}

QCoro::Task<void> UpdateCoordinator::dispose() {
  if (m_disposed) co_return;
  // Set first, so emit() and the native handlers ignore whatever the steps below still trigger.
  m_disposed = true;
  m_native.cancel();
  m_snapshots.close();
  // Ends a pending wait, so its coroutine does not stay suspended until the active runs settle.
  if (m_drainWait) std::exchange(m_drainWait, std::nullopt)->cancel();
}

}  // namespace trevix
