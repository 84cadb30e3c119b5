/*
 * Turns the catalog's waiting ticket runs into running executors, one claim at a time. schedule()
 * queues a single pass on the event loop; that pass picks a candidate, reserves its source work,
 * claims a lease, checks fresh reads and starts an executor, whose end frees the reservation and
 * asks for the next pass. The run slots carry what passes must remember about a run: its executor,
 * a retained lease, a retry time or the signal that blocks it. The claim-in-flight and
 * schedule-requested flags keep claims from overlapping without losing a request. Steps that
 * follow a wait check admission again, because it may have changed meanwhile.
 */
#include "agents/runs/foundation_run_scheduler.h"

#include "agents/runs/foundation_run_selection.h"
#include "agents/runtimes/agent_client.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/host/rivu_host_gateway.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// Puts the wake-up just after a lease lapses: an expiry at 12:00:00 gives a pass at 12:00:01.
constexpr Duration kLeaseExpiryGrace = std::chrono::seconds(1);
constexpr const char* kSourceChanged = "The claimed ticket source changed before execution.";

// The profile is read when the worker resolves its assignment, not when the run is claimed.
std::function<RivuTicketWorkProfile()> workProfileOf(const FoundationRunScheduler::Inputs& inputs) {
  if (!inputs.currentSettings) return nullptr;
  // Captures a copy of the settings function, not a reference to the inputs, so the callback does
  // not depend on the scheduler's lifetime.
  return [settings = inputs.currentSettings] { return settings().ticketWorkProfile; };
}

// These refusals are neither logged nor remembered in the slot, so the run stays a candidate for
// the next pass.
bool isQuietClaimRefusal(const std::string& code) {
  return code == "ticket_provider_unavailable" || code == "ticket_start_expired";
}

// These codes lead to a timed back-off. Any other refusal that is not quiet blocks the run until
// its dependency signal changes.
bool isTransientClaimRefusal(const std::string& code) {
  return code == "aborted" || code == "resource-exhausted" || code == "unavailable" ||
         code == "deadline-exceeded" || code == "internal";
}

// The code of a host gateway refusal, or nothing for any other error.
std::optional<std::string> hostRefusalCode(const std::exception_ptr& error) {
  // An exception_ptr reveals its type only when rethrown. The pointer must not be null, which
  // holds for the caller, as it passes on only a captured failure.
  try {
    std::rethrow_exception(error);
  } catch (const RivuHostGatewayException& refusal) {
    return refusal.code();
  } catch (...) {
  }
  return std::nullopt;
}

// An executor that stopped because the backend could not be reached, leaving the lease held:
// a session-bound lease never expires, and a timed one whose renewal was never refused stays
// blocked by its unchanged dependency signal. An integration recovery settles its own lease.
bool handsBackAfterOutage(const FoundationActiveRunState& state) {
  // A finished or released run has nothing left to hand back. Of the rest, a timed lease already
  // marked lost gives false, while a session-bound one still gives true.
  if (!state.claim.backendUnreachable || state.end.finished() || state.end.released() ||
      state.delivery.integrationRecoveryMessage) {
    return false;
  }
  return !state.end.leaseLost() || state.claim.lease.sessionBoundLease;
}

// Used after the claim to turn down a run that ended between its selection and the fresh read.
bool endedPhase(RivuRunPhase phase) {
  return phase == RivuRunPhase::completed || phase == RivuRunPhase::failed ||
         phase == RivuRunPhase::cancelled;
}

}  // namespace

// What one claim holds, for its closing steps.
struct FoundationRunScheduler::Claim {
  // The ledger reservation this claim holds. scheduleNext() releases it unless the run started;
  // after that executorEnded() does.
  std::optional<std::string> reservedOwner;
  // Set as soon as the backend grants the claim. A lease here with `started` still false must be
  // given back.
  std::optional<RivuRunLease> lease;
  // Set only after startRun() returned, and moves the duty for lease and reservation from the
  // claim to the executor's end.
  bool started = false;
};

FoundationRunScheduler::FoundationRunScheduler(Inputs inputs) : m_inputs(std::move(inputs)) {
  // Reads the gateway from m_inputs, so the inputs must be stored first. The clock is dereferenced
  // just below and must not be null.
  FoundationRunCatalog::Sources sources =
      m_inputs.catalogSources ? *m_inputs.catalogSources
                              : FoundationRunCatalog::Sources::of(m_inputs.foundationGateway);
  // The catalog is owned here and ends with the scheduler, so its callbacks may hold `this`.
  m_catalog = std::make_unique<FoundationRunCatalog>(
      std::move(sources), *m_inputs.clock, [this] { schedule(); },
      [this](std::exception_ptr error) { handleCatalogError(std::move(error)); });
}

FoundationRunScheduler::~FoundationRunScheduler() = default;

// The scheduler must already be owned by a shared_ptr here: schedule() posts through
// weak_from_this(), and with no owner the posted pass would end without clearing its request flag.
void FoundationRunScheduler::start() {
  if (m_disposed) return;
  m_catalog->start();
  schedule();
}

std::string FoundationRunScheduler::claimKey(const FoundationRunContext& context,
                                             const RivuHostLaunchIdentity& identity) {
  // Holds no time or fence, so a repeated claim of the same run in one session sends the same
  // idempotency key.
  return text::utf16Prefix("claim:" + identity.sessionId() + ":" + context.run.id, kClaimKeyLimit);
}

// The reservation and its release must use the identical string, for example "ticket:o1:p2:r7", so
// both sides build it here.
std::string FoundationRunScheduler::sourceWorkOwner(const FoundationRunContext& context) {
  return "ticket:" + context.project.organizationId + ":" + context.project.id + ":" +
         context.run.id;
}

// Null entries are skipped and the first match wins. During a claim the throw comes after the
// lease was recorded, so the closing steps still give that lease back.
std::shared_ptr<AgentClient> FoundationRunScheduler::clientForBackend(
    const std::string& backend) const {
  for (const std::shared_ptr<AgentClient>& client : m_inputs.agentClients) {
    if (client && client->backend() == backend) return client;
  }
  throw PlatformStateError("The selected coding provider is unavailable.");
}

// A catalog error is only logged; it changes no slot and does not stop later passes.
void FoundationRunScheduler::handleCatalogError(std::exception_ptr error) {
  if (m_inputs.log) {
    m_inputs.log->failure("Trevix Rivu V2 scheduler could not refresh the durable queue", error);
  }
}

void FoundationRunScheduler::schedule() {
  // Review merges, the release pass, control observation and retired controls come with their
  // own parts of the road; the claim retry timer is armed here.
  armClaimRetry();
  // Three calls in one turn of the loop post one pass: the first sets the flag and the other two
  // return here.
  if (m_disposed || m_scheduleRequested) return;
  // Set before the in-flight check, because the closing steps of a running claim read this flag to
  // learn that another pass is wanted.
  m_scheduleRequested = true;
  if (m_claimInFlight) return;  // the claim in flight runs the pass when it ends
  // Holds only a weak reference, so a queued pass does not keep the scheduler alive. The flag is
  // cleared before the pass starts; a request made during the pass is then recorded anew instead
  // of being swallowed.
  post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->m_disposed) return;
    self->m_scheduleRequested = false;
    launch(self->scheduleNext(), "claim the next run");
  });
}

std::vector<FoundationRunContext> FoundationRunScheduler::claimCandidates(Instant now) {
  std::vector<FoundationRunContext> candidates;
  for (FoundationRunContext& context : m_catalog->contexts()) {
    if (const FoundationRunSlot* held = m_runs.find(context.run.id)) {
      // The comparison is strict: a retry time of 12:00:30 hides the run at 12:00:10 and admits it
      // at exactly 12:00:30.
      if (held->claimRetryAt && *held->claimRetryAt > now) continue;
      // The block lasts only while the signal is unchanged; nothing has to clear it once the
      // signal differs.
      if (held->blockedSignal && *held->blockedSignal == runDependencySignal(context)) continue;
      if (held->executor) continue;
    }
    candidates.push_back(std::move(context));
  }
  return candidates;
}

QCoro::Task<void> FoundationRunScheduler::scheduleNext() {
  if (m_disposed) co_return;
  m_availability.releaseUnstartedLeases();  // not awaited: a pass runs beside the claim
  std::optional<RivuHostLaunchIdentity> identity =
      m_inputs.currentIdentity ? m_inputs.currentIdentity() : std::nullopt;
  // Runs before the admission checks, so runs are observed even while a claim is in flight or
  // admission is paused.
  observeRuns(identity);
  if (m_claimInFlight || admissionPaused) co_return;
  std::optional<RivuHostCapabilities> capabilities =
      m_inputs.currentCapabilities ? m_inputs.currentCapabilities() : std::nullopt;
  if (!identity || !capabilities) co_return;
  const std::optional<std::int64_t> limit = capabilities->maxConcurrentRuns;
  // Raised to at least 1 before the cast, since a negative value would turn into a huge unsigned
  // one: 0 and -3 both give 1, and 4 stays 4. With no limit the ledger gets none, while the check
  // below uses the default of 10.
  m_inputs.sourceWorkCoordinator->setCapacity(
      limit
          ? std::optional<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(*limit, 1)))
          : std::nullopt);
  // At the limit the pass simply ends; executorEnded() asks for a new one when a slot frees up.
  if (m_runs.activeCount() >= (limit ? static_cast<std::size_t>(std::max<std::int64_t>(*limit, 1))
                                     : kDefaultConcurrentRuns)) {
    co_return;
  }

  const auto self = shared_from_this();  // the closing steps below must run
  // Stays true until the closing steps have tried to return an unused lease, so no second claim
  // starts in between.
  m_claimInFlight = true;
  // Shared with the claim's coroutines, which fill it in; the closing steps read how far the claim
  // got, even after an exception.
  const auto held = std::make_shared<Claim>();
  const Claim& claim = *held;
  // Kept in a variable so that the closing steps run on success and failure alike.
  std::exception_ptr failure;
  try {
    co_await claimNext(held, *identity);
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before m_claimingContext is reset, because it reads from there which run to block or
  // delay.
  if (failure) handleClaimFailure(claim, failure);

  // Closing steps, whatever ended the claim.
  if (claim.lease && !claim.started) {
    // Reached when the claim was granted but admission closed, the provider could not be resolved
    // or the fresh reads disagreed. The lease goes into the slot first, so it stays on record
    // there while its release is awaited.
    FoundationRunSlot& held = m_runs.slot(claim.lease->runId);
    held.retainedLease = *claim.lease;
    // Marks this as a lease whose run never started, unlike one kept after an outage, which may
    // carry a failure to report.
    held.retainedAfterOutage = false;
    held.retainedFailure.reset();
    held.retainedLeaseSignature.reset();
    const Future<> releasing = m_availability.releaseUnstartedLeases();
    co_await releasing;
  }
  m_claimingContext.reset();
  // Must be cleared before schedule() below, which posts nothing while a claim is in flight.
  m_claimInFlight = false;
  if (!claim.started && claim.reservedOwner) {
    m_inputs.sourceWorkCoordinator->release(*claim.reservedOwner);
  }
  // A started run leads straight to another pass, to fill the remaining capacity. A claim that
  // started nothing leads to one only if somebody asked meanwhile, so a refused run does not make
  // the loop spin.
  if (claim.started || m_scheduleRequested) {
    // Without this reset schedule() would take the pass as already queued and return.
    m_scheduleRequested = false;
    schedule();
  }
}

QCoro::Task<void> FoundationRunScheduler::claimNext(std::shared_ptr<Claim> held,
                                                    RivuHostLaunchIdentity identity) {
  const auto self = shared_from_this();
  Claim& claim = *held;
  FoundationSourceWorkCoordinator& ledger = *m_inputs.sourceWorkCoordinator;
  // Asked again at each use, since the answer may change while the claim waits. A missing callback
  // counts as allowed.
  const auto dispatching = [this] {
    return !m_inputs.canDispatchTickets || m_inputs.canDispatchTickets();
  };
  // Read once, so the back-off filter, the selection and the expiry search all compare against the
  // same instant.
  const Instant now = m_inputs.clock->now();
  std::vector<FoundationRunContext> candidates = claimCandidates(now);
  // Without capabilities this host can serve no repository: nothing is eligible.
  const std::optional<RivuHostCapabilities> capabilities =
      m_inputs.currentCapabilities ? m_inputs.currentCapabilities() : std::nullopt;
  if (!capabilities) co_return;
  const RivuWorkspaceSettings settings =
      m_inputs.currentSettings ? m_inputs.currentSettings() : RivuWorkspaceSettings{};

  // A member's start request gets its slot before anything else can take it.
  if (dispatching() &&
      !reserveRequestedStart(claim, *capabilities, candidates, identity, now, settings)) {
    // The requested run's source is busy, so the pass ends instead of giving the turn to another
    // run; the release of that source wakes a new pass.
    co_return;
  }
  if (admissionPaused) co_return;
  std::set<std::string> recoveryRuns;
  if (m_inputs.orchestrator && m_inputs.workspaceStorage) {
    QCoro::Task<std::optional<std::set<std::string>>> settling =
        settlePendingLocalIntegrations(identity);
    const std::optional<std::set<std::string>> waiting = co_await std::move(settling);
    if (!waiting) co_return;
    recoveryRuns = *waiting;
    // The candidates were gathered before the wait, so their slots are looked up again here.
    std::erase_if(candidates, [this](const FoundationRunContext& candidate) {
      const FoundationRunSlot* held = m_runs.find(candidate.run.id);
      return held && held->heldBackForRecovery;
    });
  }
  if (recoveryRuns.empty()) {
    if (!dispatching()) co_return;
  } else {
    // Only the runs whose integration still needs this Mac, even while dispatch is off.
    std::erase_if(candidates, [&recoveryRuns](const FoundationRunContext& candidate) {
      return !recoveryRuns.contains(candidate.run.id);
    });
    // Records still need this Mac but none of their runs can be claimed now, so no other run is
    // taken in their place.
    if (candidates.empty()) co_return;
  }
  // Done before the selection, so the wake-up is armed even when no run can be chosen now.
  scheduleForNextLeaseExpiry(candidates, now);

  const std::optional<FoundationRunContext> selected = FoundationRunSelection::next(
      *capabilities, candidates, identity, now, recoveryRuns, settings);
  if (!selected) co_return;
  const std::string owner = sourceWorkOwner(*selected);
  // The choice may differ from the early reservation. If r1 was reserved and recovery then narrows
  // the candidates to r2, r1's owner is released and r2's reserved. The field is emptied before
  // the new attempt, so a failed one does not make the closing steps release r1 twice.
  if (claim.reservedOwner != owner) {
    if (claim.reservedOwner) ledger.release(*claim.reservedOwner);
    claim.reservedOwner.reset();
    if (!ledger.tryReserve(owner)) {
      scheduleOnSourceRelease();
      co_return;
    }
    claim.reservedOwner = owner;
  }
  // Set before the request goes out, so a refusal can be charged to this run.
  m_claimingContext = selected;
  const std::optional<std::string> chosen =
      FoundationRunSelection::backendFor(*capabilities, *selected, settings);
  // The last gate before the backend is asked. Recovery overrides a switched-off dispatch, but not
  // a paused admission.
  if (admissionPaused || (recoveryRuns.empty() && !dispatching())) co_return;

  co_await claimAndStart(held, identity, *selected, chosen, !recoveryRuns.empty());
}

// Returns true both when the reservation succeeded and when no requested run is eligible; only a
// busy source gives false and stops the pass.
bool FoundationRunScheduler::reserveRequestedStart(
    Claim& claim, const RivuHostCapabilities& capabilities,
    const std::vector<FoundationRunContext>& candidates, const RivuHostLaunchIdentity& identity,
    Instant now, const RivuWorkspaceSettings& settings) {
  std::vector<FoundationRunContext> requested;
  for (const FoundationRunContext& candidate : candidates) {
    if (candidate.run.startRequestedAtIso8601 &&
        candidate.run.phase == RivuRunPhase::waitingForHost) {
      requested.push_back(candidate);
    }
  }
  const auto early =
      FoundationRunSelection::next(capabilities, requested, identity, now, {}, settings);
  if (!early) return true;
  const std::string owner = sourceWorkOwner(*early);
  if (!m_inputs.sourceWorkCoordinator->tryReserve(owner)) {
    scheduleOnSourceRelease();
    return false;
  }
  claim.reservedOwner = owner;
  return true;
}

QCoro::Task<void> FoundationRunScheduler::claimAndStart(std::shared_ptr<Claim> held,
                                                        RivuHostLaunchIdentity identity,
                                                        FoundationRunContext selected,
                                                        std::optional<std::string> chosen,
                                                        bool recovering) {
  const auto self = shared_from_this();
  Claim& claim = *held;
  RivuRunClaim request{.organizationId = selected.run.organizationId,
                       .runId = selected.run.id,
                       .idempotencyKey = claimKey(selected, identity),
                       .agentBackend = chosen};
  QCoro::Task<RivuRunLease> claiming = m_inputs.hostGateway->claimRun(identity, std::move(request));
  RivuRunLease lease = co_await std::move(claiming);
  // Recorded before any further check, so each return or throw below leaves the closing steps a
  // lease to give back.
  claim.lease = lease;

  // The provider named in the lease wins over the local choice, which only fills in when the lease
  // names none.
  const std::optional<std::string> provider = lease.agentBackend ? lease.agentBackend : chosen;
  if (!provider) throw PlatformStateError("The claimed run did not identify its provider.");
  std::shared_ptr<AgentClient> client = clientForBackend(*provider);
  // Checked after each wait. Recovery skips the host's claim permission, but a disposed scheduler
  // or paused admission stops it too.
  const auto claimStillAllowed = [this, recovering] {
    return !m_disposed && !admissionPaused &&
           (recovering || !m_inputs.canClaimRuns || m_inputs.canClaimRuns());
  };
  if (!claimStillAllowed()) co_return;

  // QCoro tasks start when created, so the two reads overlap instead of running one after the
  // other.
  QCoro::Task<std::optional<RivuRun>> readingRun =
      m_inputs.foundationGateway->readRun(selected.run.organizationId, selected.run.id);
  QCoro::Task<std::optional<RivuFoundationTicket>> readingTicket =
      m_inputs.foundationGateway->readTicket(selected.run.organizationId, selected.run.projectId,
                                             selected.run.ticketId);
  const std::optional<RivuRun> run = co_await std::move(readingRun);
  const std::optional<RivuFoundationTicket> ticket = co_await std::move(readingTicket);
  if (!claimStillAllowed()) co_return;
  // The run must still be the ticket's current one and carry exactly this claim's fence, host and
  // session. A lease with fence 5 against a run at fence 6 means a newer claim took over; a run
  // without a fence counts as 0.
  if (!run || !ticket || ticket->currentRunId != run->id ||
      run->leaseFence.value_or(0) != lease.fence || run->leaseHostId != identity.hostId() ||
      run->leaseSessionId != identity.sessionId() || endedPhase(run->phase)) {
    throw PlatformStateError(kSourceChanged);
  }
  // The project and repository come from the selection, while the ticket and run are the documents
  // just read.
  startRun(selected,
           FoundationRunContext{.project = selected.project,
                                .repository = selected.repository,
                                .ticket = *ticket,
                                .run = *run},
           identity, lease, std::move(client));
  claim.started = true;
}

void FoundationRunScheduler::handleClaimFailure(const Claim& claim, std::exception_ptr error) {
  const std::optional<std::string> refusal = hostRefusalCode(error);
  if (refusal && isQuietClaimRefusal(*refusal)) return;
  if (m_inputs.log) {
    m_inputs.log->failure("Trevix Rivu V2 scheduler could not claim the next run", error);
  }
  // The failure came before a run was chosen, so there is no slot to mark.
  if (!m_claimingContext) return;
  FoundationRunSlot& held = m_runs.slot(m_claimingContext->run.id);
  if (refusal && isTransientClaimRefusal(*refusal)) {
    // Both fields must agree: a leftover block would keep the run out even after the retry time
    // passed. A refusal at 12:00:00 makes it a candidate again at 12:00:30.
    held.blockedSignal.reset();
    held.claimRetryAt = m_inputs.clock->now() + kClaimBackOff;
    armClaimRetry();
    return;
  }
  // Not worth a timed retry: the run waits until something its signal covers changes.
  held.blockedSignal = runDependencySignal(*m_claimingContext);
  // No lease means claimRun() itself refused, not a later read. Only such runs get another chance
  // when new capabilities are published.
  if (!claim.lease && refusal == "failed-precondition") held.preconditionRefused = true;
}

std::function<QCoro::Task<void>(std::string, std::string)>
FoundationRunScheduler::hostUpdateHandlerFor(std::string runId) const {
  if (!m_inputs.hostUpdateHandler) return nullptr;
  // The run id is copied for each call rather than moved, so the handler can be used more than
  // once.
  return [handler = m_inputs.hostUpdateHandler, runId = std::move(runId)](
             std::string jobPath, std::string revision) -> QCoro::Task<void> {
    co_await handler(std::move(jobPath), runId, std::move(revision));
  };
}

void FoundationRunScheduler::startRun(const FoundationRunContext& selected,
                                      FoundationRunContext context, RivuHostLaunchIdentity identity,
                                      RivuRunLease lease, std::shared_ptr<AgentClient> client) {
  const std::string runId = context.run.id;
  auto executor = std::make_shared<FoundationActiveRunExecutor>(
      FoundationActiveRunExecutor::Services{
          .hostGateway = m_inputs.hostGateway,
          .foundationGateway = m_inputs.foundationGateway,
          .client = std::move(client),
          .road = m_inputs.road,
          .log = m_inputs.log,
          .clock = m_inputs.clock,
          .conversationGateway = m_inputs.conversationGateway,
          .repositoryAttachments = m_inputs.repositoryAttachments,
          .runner = m_inputs.runner,
          .usage = m_inputs.usage,
          .ticketWorkProfile = workProfileOf(m_inputs),
          .attachmentStore = m_inputs.attachmentStore,
          .imagePolicy = m_inputs.imagePolicy,
          .providerExhaustionRecovery =
              [weak = weak_from_this()](
                  std::shared_ptr<FoundationActiveRunExecutor> run) -> QCoro::Task<void> {
            // The weak reference keeps the executor from prolonging the scheduler's life; once the
            // scheduler is gone the hook ends at once.
            const auto self = weak.lock();
            if (!self) return endedTask();
            return self->availability().recoverProviderExhaustion(std::move(run));
          },
          .providerAuthenticationRecovery =
              [weak = weak_from_this()](std::shared_ptr<FoundationActiveRunExecutor> run)
              -> QCoro::Task<std::optional<bool>> {
            // The task is kept outside the inner block, so the strong reference is dropped before
            // the wait and a long recovery does not hold the scheduler. Nothing comes back when
            // the scheduler is already gone.
            std::optional<QCoro::Task<std::optional<bool>>> recovering;
            if (const auto self = weak.lock()) {
              recovering.emplace(self->availability().recoverProviderAuthentication(run));
            }
            if (!recovering) co_return std::nullopt;
            co_return co_await std::move(*recovering);
          },
          .preview = m_inputs.preview,
          .hostUpdateHandler = hostUpdateHandlerFor(runId),
          .localLiveTurns = m_inputs.localLiveTurns},
      std::move(identity), std::move(context), std::move(lease));
  // Stored before start(), so the run counts towards the limit and is no candidate from its first
  // step on.
  m_runs.slot(runId).executor = executor;
  // Must be in the executor's state before it starts, so that the run begins with the count of
  // retries already made.
  executor->state().delivery.integrationRetryAttempt = integrationRetryAttempt(selected);
  observeActiveRunControl(executor);
  const Future<> execution = executor->start();
  // The callback holds the executor weakly, so the future does not keep its own executor alive.
  // The locked pointer then holds it through executorEnded(), even after the slot lets go.
  execution.whenDone([weak = weak_from_this(), selected, weakExecutor = std::weak_ptr(executor)] {
    const auto self = weak.lock();
    const auto ended = weakExecutor.lock();
    if (self && ended) self->executorEnded(selected, ended);
  });
}

void FoundationRunScheduler::executorEnded(const FoundationRunContext& selected,
                                           std::shared_ptr<FoundationActiveRunExecutor> executor) {
  const std::string& runId = selected.run.id;
  const FoundationActiveRunState& state = executor->state();
  stopObservingActiveRunControl(executor);
  // Clears the slot only if it still names this executor, so a successor's entry is left alone.
  if (FoundationRunSlot* held = m_runs.find(runId); held && held->executor == executor) {
    held->executor.reset();
  }
  if (handsBackAfterOutage(state)) {
    // The backend could not be reached when the run stopped, so it still holds the lease for
    // this launch: the release pass gives it back (or reports the run's failure) once the
    // backend answers, and the run is claimed again after the usual back-off.
    FoundationRunSlot& held = m_runs.slot(runId);
    held.retainedLease = state.claim.lease;
    held.retainedAfterOutage = true;
    held.retainedFailure = state.claim.unreportedFailure;
    held.retainedLeaseSignature.reset();
    // A remaining block would hide the run from claimCandidates() even after the back-off.
    held.blockedSignal.reset();
    held.claimRetryAt = m_inputs.clock->now() + kClaimBackOff;
    armClaimRetry();
  } else if (!state.delivery.integrationRecoveryMessage || state.isFinished()) {
    // A pending retry counts only while the run is unfinished and its lease was not lost;
    // otherwise the retry record is cleared below.
    if (state.delivery.integrationRetryPending && !state.end.finished() && !state.end.leaseLost()) {
      scheduleIntegrationRetry(selected, *executor);
    } else if (state.end.finished() || state.end.leaseLost() || state.stopRequested()) {
      FoundationRunSlot& held = m_runs.slot(runId);
      held.integrationRetryAttempts = 0;
      held.integrationRetrySignal.reset();
      held.claimRetryAt.reset();
    } else {
      // The run stopped without finishing, so it waits for a changed signal instead of being
      // claimed again at once. The signal uses the context chosen at claim time, not the run's
      // latest document.
      m_runs.slot(runId).blockedSignal = runDependencySignal(selected);
    }
  } else {
    // An integration recovery was recorded and the lease is still held: the release pass
    // settles it.
    FoundationRunSlot& held = m_runs.slot(runId);
    // Keeps the executor, whose state holds the recovery message and the lease, after the slot
    // dropped it as running.
    held.retainedExecutor = executor;
    held.retainedLeaseSignature.reset();
    if (state.delivery.integrationRetryPending) {
      scheduleIntegrationRetry(selected, *executor);
    } else {
      m_runs.slot(runId).blockedSignal = runDependencySignal(selected);
    }
  }
  // Ends the reservation made during the claim, which scheduleNext() left in place because the run
  // started.
  m_inputs.sourceWorkCoordinator->release(sourceWorkOwner(selected));
  if (m_inputs.scheduleMainChatChanges) m_inputs.scheduleMainChatChanges();
  // Only a timed lease has an expiry worth waiting for; the run may become claimable again after
  // it.
  if (state.end.leaseLost() && !state.claim.lease.sessionBoundLease)
    armLeaseExpiry(state.claim.lease.expiresAt);
  schedule();
}

void FoundationRunScheduler::scheduleForNextLeaseExpiry(
    const std::vector<FoundationRunContext>& contexts, Instant now) {
  std::optional<Instant> earliest;
  for (const FoundationRunContext& context : contexts) {
    // Skips leases that never expire, phases that cannot be claimed and runs without an expiry. Of
    // expiries at 12:05, 12:02 and 11:59, seen at 12:00, the one at 12:02 is armed.
    if (context.run.sessionBoundLease == true ||
        !FoundationRunSelection::claimablePhase(context.run.phase) ||
        !context.run.leaseExpiresAtIso8601)
      continue;
    const std::optional<Instant> expiry = parseIso8601(*context.run.leaseExpiresAtIso8601);
    if (!expiry || !(*expiry > now)) continue;
    if (!earliest || *expiry < *earliest) earliest = expiry;
  }
  if (earliest) armLeaseExpiry(*earliest);
}

void FoundationRunScheduler::armLeaseExpiry(Instant expiresAt) {
  if (m_disposed) return;
  const Instant due = expiresAt + kLeaseExpiryGrace;
  // Keeps a timer that fires no later than the new request. One due at 12:02:01 survives a request
  // for 12:05:00 and is replaced by one for 12:01:00.
  if (m_leaseExpiryTimer && m_leaseExpiryDueAt && !(*m_leaseExpiryDueAt > due)) return;
  m_leaseExpiryDueAt = due;
  m_leaseExpiryTimer = m_inputs.clock->singleShot(due - m_inputs.clock->now(), [this] {
    // Owned by the scheduler: the timer never outlives it.
    std::unique_ptr<Timer> fired = std::move(m_leaseExpiryTimer);
    m_leaseExpiryDueAt.reset();
    schedule();
  });
}

void FoundationRunScheduler::scheduleOnSourceRelease() {
  if (m_disposed) return;
  // The ledger is shared and may outlive the scheduler, so its callback holds only a weak
  // reference.
  m_inputs.sourceWorkCoordinator->retryOnRelease("ticket runs", [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->schedule();
  });
}

void FoundationRunScheduler::armClaimRetry() {
  if (m_disposed) return;
  const Instant now = m_inputs.clock->now();
  std::optional<Instant> earliest;
  for (const auto& [runId, held] : m_runs) {
    // Times already reached are ignored, as those runs pass the candidate filter without a
    // wake-up.
    if (const std::optional<Instant>& at = held.claimRetryAt;
        at && *at > now && (!earliest || *at < *earliest)) {
      earliest = at;
    }
  }
  if (!earliest) return;
  // Unlike the lease timer, this one is replaced whenever the earliest time changes, even to a
  // later one.
  if (m_claimRetryTimer && m_claimRetryDueAt == earliest) return;
  m_claimRetryDueAt = earliest;
  m_claimRetryTimer = m_inputs.clock->singleShot(*earliest - now, [this] {
    // Moving the timer out empties the member, so armClaimRetry() inside schedule() can set the
    // next one while this one lives until the callback ends.
    std::unique_ptr<Timer> fired = std::move(m_claimRetryTimer);
    m_claimRetryDueAt.reset();
    schedule();
  });
}

}  // namespace trevix
