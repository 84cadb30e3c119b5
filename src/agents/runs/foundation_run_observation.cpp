// The run scheduler's bookkeeping around runs it does not claim right now: the signal whose
// change may unblock a run, the bounded integration retries, reviews merged outside the system,
// member controls left for runs no executor of this launch holds, and the live observation of
// each active run's document, which carries a member's control to its executor.

#include "agents/runs/foundation_run_scheduler.h"

#include "agents/runs/foundation_run_selection.h"
#include "agents/runtimes/agent_client.h"
#include "base/async/launch.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

namespace trevix {

namespace {

// Checked against the executor's own attempt number, which starts at 0, so attempts 0, 1 and 2
// each earn a retry and attempt 3 does not.
constexpr int kIntegrationRetryLimit = 3;

// The waits run 2 s, 10 s, then 30 s. A recovery that continues past the limit keeps waiting 30 s
// each time.
Duration integrationRetryDelay(int attempt) {
  if (attempt <= 0) return std::chrono::seconds(2);
  if (attempt == 1) return std::chrono::seconds(10);
  return std::chrono::seconds(30);
}

// Absent text still takes up a position, so values in the signal array never shift into each
// other's place.
Value nullable(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

bool endedObservedRun(const RivuRun& run) {
  return run.phase == RivuRunPhase::completed || run.phase == RivuRunPhase::failed ||
         run.phase == RivuRunPhase::cancelled;
}

}  // namespace

// A repeat of the accepted fingerprint returns before it touches a slot or schedules. A new one
// drops the blocks it may have made outdated, then schedules.
void FoundationRunScheduler::acceptPublishedCapabilities(const std::string& fingerprint) {
  if (m_acceptedCapabilityFingerprint == fingerprint) return;
  // Blocks from before any capabilities were published were judged against none.
  const bool firstPublished = !m_acceptedCapabilityFingerprint;
  // After the first publication only runs refused on a precondition lose their block. With one run
  // refused that way and another blocked for some other reason, a second fingerprint frees just
  // the former.
  for (auto& [runId, held] : m_runs) {
    if (firstPublished || held.preconditionRefused) held.blockedSignal.reset();
    held.preconditionRefused = false;
  }
  m_acceptedCapabilityFingerprint = fingerprint;
  schedule();
}

// Compares each run's own id and does not rely on the map key, so the cost grows with the catalog.
// The result is borrowed, null when nothing matches, and must not be kept across a change of the
// catalog.
const RivuRun* FoundationRunScheduler::catalogRun(const std::string& runId) const {
  for (const auto& [key, run] : m_catalog->runs()) {
    if (run.id == runId) return &run;
  }
  return nullptr;
}

// Serialises the facts a waiting run may depend on into one string, which callers compare for
// equality. Adding, removing or reordering an element changes the signals of all runs and so
// restarts their retry counts.
std::string FoundationRunScheduler::runDependencySignal(const FoundationRunContext& context) const {
  const RivuRun& run = context.run;
  Value signal =
      Value::array({nullable(context.repository.localManagedDefaultBranchRevision),
                    nullable(context.project.defaultBranchRevision), nullable(run.queuedAtIso8601),
                    nullable(run.controlRequestedAtIso8601), nullable(run.resumedAtIso8601),
                    nullable(run.startRequestedAtIso8601), nullable(run.mergeAuthorizationId),
                    nullable(run.localIntegrationAuthorizationId), nullable(run.mergeRecordId),
                    nullable(run.defaultBranchTipRecordId),
                    run.sourceScopeRevision ? Value(*run.sourceScopeRevision) : Value()});
  // The backend is appended only once capabilities are known. The array then grows from 11 to 12
  // elements, so their arrival alone changes the signal, even when no backend fits.
  if (const std::optional<RivuHostCapabilities> capabilities =
          m_inputs.currentCapabilities ? m_inputs.currentCapabilities() : std::nullopt) {
    const RivuWorkspaceSettings settings =
        m_inputs.currentSettings ? m_inputs.currentSettings() : RivuWorkspaceSettings{};
    signal.push_back(
        nullable(FoundationRunSelection::backendFor(*capabilities, context, settings)));
  }
  return signal.dump();
}

// Reading the count can also reset it, because attempts belong to the signal they were made under.
// After two attempts under one signal, a moved default branch gives another signal and the answer
// is 0.
int FoundationRunScheduler::integrationRetryAttempt(const FoundationRunContext& context) {
  const std::string signal = runDependencySignal(context);
  FoundationRunSlot& held = m_runs.slot(context.run.id);
  if (held.integrationRetrySignal != signal) {
    held.integrationRetrySignal = signal;
    held.integrationRetryAttempts = 0;
    // The pending wait was measured for the old signal, so it goes together with the old count.
    held.claimRetryAt.reset();
  }
  return held.integrationRetryAttempts;
}

// Takes the attempt from the executor's delivery state, not from the slot. Attempt 0 stores 1 and
// waits 2 s, attempt 1 stores 2 and waits 10 s, attempt 2 stores 3 and waits 30 s.
void FoundationRunScheduler::scheduleIntegrationRetry(const FoundationRunContext& context,
                                                      const FoundationActiveRunExecutor& executor) {
  const int attempt = executor.state().delivery.integrationRetryAttempt;
  // Giving up leaves the slot as it was, including any block. Recovery of the attached main is
  // exempt from the limit.
  if (attempt >= kIntegrationRetryLimit && !executor.state().delivery.attachedMainRecovery) return;
  std::string signal = runDependencySignal(context);
  FoundationRunSlot& held = m_runs.slot(context.run.id);
  // Stored with the count, so that integrationRetryAttempt keeps the count as long as the signal
  // stays the same.
  held.integrationRetrySignal = std::move(signal);
  // The clamp matters for attached main recovery, where attempt 3 stores 3 again instead of
  // growing without end.
  held.integrationRetryAttempts = std::min(attempt + 1, kIntegrationRetryLimit);
  held.claimRetryAt = m_inputs.clock->now() + integrationRetryDelay(attempt);
  // A block left in the slot would stand beside the new retry time. The timer is armed last, when
  // the slot is complete.
  held.blockedSignal.reset();
  armClaimRetry();
}

// Uses find, not slot, so that asking about an unknown run does not create an entry for it.
std::optional<Instant> FoundationRunScheduler::claimRetryAt(const std::string& runId) const {
  const FoundationRunSlot* held = m_runs.find(runId);
  return held ? held->claimRetryAt : std::nullopt;
}

// Review reconciliation is launched and not awaited, so the remaining steps do not wait for the
// gateway's answers.
void FoundationRunScheduler::observeRuns(const std::optional<RivuHostLaunchIdentity>& identity) {
  launch(reconcileReviewMerges(), "reconcile ticket reviews");
  recoverRetiredControls(identity);
  // A snapshot is walked because observeActiveRunControl asks m_runs for slots while the loop
  // runs.
  for (const auto& executor : m_runs.activeSnapshot()) observeActiveRunControl(executor);
  // A subscription must not outlive its executor's hold on the slot. These are cancelled before
  // the slots are pruned.
  for (auto& [runId, held] : m_runs) {
    if (held.control && !held.executor) {
      held.control->subscription.cancel();
      held.control.reset();
    }
  }
  m_runs.prune();
}

// One pass runs at a time; a call made during a pass returns at once and is not queued.
QCoro::Task<void> FoundationRunScheduler::reconcileReviewMerges() {
  if (m_disposed || m_reviewReconciliationRunning) co_return;
  // Held in the coroutine frame, this keeps the scheduler alive across each co_await below.
  const auto self = shared_from_this();
  m_reviewReconciliationRunning = true;
  // Policy: one review after the other; a failure is logged and the next follows.
  for (const FoundationRunContext& context : m_catalog->contexts()) {
    const RivuRun& run = context.run;
    if (run.phase != RivuRunPhase::awaitingMergeAuthorization ||
        context.repository.sourceControlProvider != "github") {
      continue;
    }
    // Names the exact situation asked about, such as "r1/c1/abc". A new candidate or a moved
    // default branch makes a new key, and the review is asked about again.
    const std::string key = run.id + "/" + run.candidateReadyId.value_or("") + "/" +
                            context.project.defaultBranchRevision.value_or("");
    // The key is recorded before the call, so a failed call is not repeated until the key changes
    // or refreshReviewStatus clears the set.
    if (!m_runs.slot(run.id).reconciledReviewKeys.insert(key).second) continue;
    try {
      QCoro::Task<bool> reconciling =
          m_inputs.foundationGateway->reconcileExternallyMergedTicketReview(
              RivuExternalMergeReconciliation{.organizationId = run.organizationId,
                                              .projectId = run.projectId,
                                              .runId = run.id,
                                              .ticketId = run.ticketId});
      if (co_await std::move(reconciling)) schedule();
    } catch (...) {
      if (m_inputs.log) {
        m_inputs.log->failure("Trevix Rivu could not reconcile ticket review " + run.id,
                              std::current_exception());
      }
    }
    // Disposal can happen during the await. Breaking instead of returning lets the running flag be
    // cleared below.
    if (m_disposed) break;
  }
  m_reviewReconciliationRunning = false;
}

// Forgetting the keys makes reviews that were already asked about eligible again, though nothing
// in their runs has changed.
void FoundationRunScheduler::refreshReviewStatus() {
  for (auto& [runId, held] : m_runs) held.reconciledReviewKeys.clear();
  launch(reconcileReviewMerges(), "reconcile ticket reviews");
}

void FoundationRunScheduler::recoverRetiredControls(
    const std::optional<RivuHostLaunchIdentity>& identity) {
  if (m_disposed || !identity) return;
  for (const auto& [key, run] : m_catalog->runs()) {
    // Active runs are left out because their control arrives through the live observation. A local
    // integration that is authorised but has neither a merge record nor a tip record is also left
    // alone.
    if (!run.controlRequest || run.controlRequest == RivuRunControlAction::resume ||
        m_runs.isActive(run.id) || endedObservedRun(run) ||
        (run.localIntegrationAuthorizationId && !run.mergeRecordId &&
         !run.defaultBranchTipRecordId)) {
      continue;
    }
    // No holder, or an earlier launch of this Mac.
    if (run.leaseHostId &&
        (run.leaseHostId != identity->hostId() || run.leaseSessionId == identity->sessionId())) {
      continue;
    }
    const std::string action(enumName(*run.controlRequest));
    const std::string requestedAt = run.controlRequestedAtIso8601.value_or("");
    // A later request differs in time or action, and a new holder in session, so each gets its own
    // attempt.
    const std::string signature =
        run.leaseSessionId.value_or("") + "/" + requestedAt + "/" + action;
    std::optional<std::string>& settled = m_runs.slot(run.id).settledRetiredControl;
    if (settled == signature) continue;
    settled = signature;  // stored first: a failed call is not repeated until the control moves
    // The idempotency key is built from the run, this session, the action and the request time, so
    // the same request within one launch yields the same key.
    QCoro::Task<RivuTicketRunControlTransition> settling =
        m_inputs.foundationGateway->controlTicketRun(
            RivuTicketRunControl{.action = *run.controlRequest,
                                 .idempotencyKey = RivuIdempotencyKeys::recoverControl(
                                     run.id, identity->sessionId(), action, requestedAt),
                                 .organizationId = run.organizationId,
                                 .projectId = run.projectId,
                                 .runId = run.id,
                                 .ticketId = run.ticketId});
    // The task, log and run id are captured by value, since the call may end after this loop has
    // moved on. A failure is logged and stays with its own run.
    launch(
        [settling = std::move(settling), log = m_inputs.log,
         runId = run.id]() mutable -> QCoro::Task<void> {
          try {
            co_await std::move(settling);
          } catch (...) {
            if (log) {
              log->failure("Trevix Rivu could not settle retired ticket control " + runId,
                           std::current_exception());
            }
          }
        },
        "settle a retired ticket control");
  }
}

// Keeps one subscription per slot. Repeated calls for the same executor change nothing; a
// different executor replaces the earlier subscription.
void FoundationRunScheduler::observeActiveRunControl(
    const std::shared_ptr<FoundationActiveRunExecutor>& executor) {
  if (m_disposed) return;
  const RivuRun& run = executor->state().context.run;
  if (std::optional<FoundationRunSlot::Control>& held = m_runs.slot(run.id).control) {
    if (held->executor.lock() == executor) return;
    held->subscription.cancel();
    held.reset();
  }
  // The scheduler's slot owns the subscription and with it the callbacks. Strong pointers in them
  // would keep the scheduler and the executor alive through that same subscription.
  const std::weak_ptr<FoundationRunScheduler> weak = weak_from_this();
  const std::weak_ptr<FoundationActiveRunExecutor> observed = executor;
  StreamSubscription subscription =
      m_inputs.foundationGateway->observeRun(run.organizationId, run.id)
          .listen(
              [weak, observed](const std::optional<RivuRun>& document) {
                const auto self = weak.lock();
                const auto executor = observed.lock();
                if (!self || !executor || self->m_disposed || !document) return;
                const RivuRun& claimed = executor->state().context.run;
                // A document can arrive after the slot has passed to another executor or been
                // pruned, and must not steer the old one.
                if (const FoundationRunSlot* active = self->m_runs.find(claimed.id);
                    !active || active->executor != executor) {
                  return;
                }
                // The document must describe the same organization, project and ticket as the
                // claim; a mismatch is dropped silently.
                if (document->organizationId != claimed.organizationId ||
                    document->projectId != claimed.projectId ||
                    document->ticketId != claimed.ticketId) {
                  return;
                }
                // The executor's own end, seen back: nothing to act on.
                if (endedObservedRun(*document) && !document->controlRequest &&
                    document->leaseFence.value_or(0) == executor->state().claim.lease.fence) {
                  // A missing fence counts as 0. An ended document with another fence, or with a
                  // control request, still reaches the executor.
                  return;
                }
                executor->synchronizeControl(*document);
              },
              [weak](std::exception_ptr error) {
                if (const auto self = weak.lock()) self->handleCatalogError(std::move(error));
              });
  m_runs.slot(run.id).control = FoundationRunSlot::Control{executor, std::move(subscription)};
}

// The check on the executor keeps a late stop from an earlier executor from cancelling its
// successor's subscription.
void FoundationRunScheduler::stopObservingActiveRunControl(
    const std::shared_ptr<FoundationActiveRunExecutor>& executor) {
  FoundationRunSlot* held = m_runs.find(executor->state().context.run.id);
  if (!held || !held->control || held->control->executor.lock() != executor) return;
  held->control->subscription.cancel();
  held->control.reset();
}

}  // namespace trevix
