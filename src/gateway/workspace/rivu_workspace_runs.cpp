/*
 * Turns a project's runs into workspace jobs and sends the control and merge requests made on
 * those jobs. Runs first arrive through observeJobs, which stores each one by run id in a single
 * map and hands out the mapped jobs. The later calls take a job but use its id to find the run in
 * that map, so a run has to be listed before it can be read again, controlled or merged. They
 * reconcile the account before the lookup, because a change of account empties the map.
 */
#include "gateway/workspace/rivu_workspace_runs.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_ticket.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

// Released at a parsed time, and not resumed at or after it.
bool releasedAndNotResumedSince(const RivuRun& run) {
  // A missing time and one that does not parse both end as nullopt, so both count as not released.
  const std::optional<Instant> released =
      run.releasedAtIso8601 ? parseIso8601(*run.releasedAtIso8601) : std::nullopt;
  if (!released) return false;
  const std::optional<Instant> resumed =
      run.resumedAtIso8601 ? parseIso8601(*run.resumedAtIso8601) : std::nullopt;
  // Only a resume strictly later than the release cancels it: released 10:00 and resumed 10:00
  // gives true, resumed 10:01 gives false. A resume time that does not parse counts as no resume.
  return !resumed || !(*released < *resumed);
}

// A lease host id that is absent, empty or only blanks counts as no host. A paused run that still
// names a host has not been let go yet.
bool isPausedWithoutHost(const RivuRun& run) {
  return run.phase == RivuRunPhase::paused && text::trim(run.leaseHostId.value_or("")).empty();
}

// A run that no host holds any more: nothing stands in the way of a resume.
bool isLetGo(const RivuRun& run) {
  // Terminal runs count as well, so a wait for release also ends when the run finishes instead of
  // pausing.
  return isTerminalRunPhase(run.phase) || isPausedWithoutHost(run);
}

}  // namespace

// The constructor is private, which rules out std::make_shared here. The object must be owned by a
// shared_ptr because its methods take weak guards on it.
std::shared_ptr<RivuWorkspaceRuns> RivuWorkspaceRuns::create(
    std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
    RivuProjectOrganizationResolver organizationIdForProject,
    RivuWorkspaceAccountReconciler reconcileAccount) {
  return std::shared_ptr<RivuWorkspaceRuns>(
      new RivuWorkspaceRuns(std::move(foundation), clock, std::move(organizationIdForProject),
                            std::move(reconcileAccount)));
}

RivuWorkspaceRuns::RivuWorkspaceRuns(std::shared_ptr<RivuFoundationGateway> foundation,
                                     Clock& clock,
                                     RivuProjectOrganizationResolver organizationIdForProject,
                                     RivuWorkspaceAccountReconciler reconcileAccount)
    : m_foundation(std::move(foundation)),
      m_clock(clock),
      m_organizationIdForProject(std::move(organizationIdForProject)),
      m_reconcileAccount(std::move(reconcileAccount)) {}

// Several phases fold into one status: claimed, planning, working and checkpointing read as
// working, integrating and publishing as merging. The switch has no default, so a compiler that
// warns about unhandled enumerators can point out a newly added phase.
RivuJobStatus RivuWorkspaceRuns::workspaceJobStatus(RivuRunPhase phase) {
  switch (phase) {
    case RivuRunPhase::waitingForHost:
    case RivuRunPhase::queued:
      return RivuJobStatus::queued;
    case RivuRunPhase::claimed:
    case RivuRunPhase::planning:
    case RivuRunPhase::working:
    case RivuRunPhase::checkpointing:
      return RivuJobStatus::working;
    case RivuRunPhase::reviewing:
      return RivuJobStatus::reviewing;
    case RivuRunPhase::changesRequested:
      return RivuJobStatus::changesRequested;
    case RivuRunPhase::validating:
      return RivuJobStatus::validating;
    case RivuRunPhase::previewing:
      return RivuJobStatus::previewing;
    case RivuRunPhase::awaitingMergeAuthorization:
      return RivuJobStatus::approved;
    case RivuRunPhase::integrating:
    case RivuRunPhase::publishing:
      return RivuJobStatus::merging;
    case RivuRunPhase::paused:
      return RivuJobStatus::paused;
    case RivuRunPhase::completed:
      return RivuJobStatus::complete;
    case RivuRunPhase::failed:
      return RivuJobStatus::failed;
    case RivuRunPhase::cancelled:
      return RivuJobStatus::cancelled;
  }
  // Reached for a value that no case names. Without it the function would run off its end, which
  // is undefined behaviour.
  return RivuJobStatus::queued;
}

// Maps without touching the family's state, so the stream callbacks can still use it after the
// family is gone. A requested pause shows before the host acts on it: phase working with a pause
// request gives status paused.
RivuJob RivuWorkspaceRuns::workspaceJob(const RivuRun& run) {
  const bool pauseRequested = run.controlRequest == RivuRunControlAction::pause;
  Value checkpoints = Value::array();
  for (const RivuRunCheckpoint& checkpoint : run.checkpoints) {
    checkpoints.push_back(checkpoint.toMap());
  }
  std::string currentStep;
  // Waiting for a host wins over a step the run still carries. Otherwise a recorded, non-empty
  // step is used, and failing that the name of the phase.
  if (run.phase == RivuRunPhase::waitingForHost) {
    currentStep = "waitingForHost";
  } else if (run.currentStep && !run.currentStep->empty()) {
    currentStep = *run.currentStep;
  } else {
    currentStep = std::string(enumName(run.phase));
  }
  std::optional<std::string> pausedAt;
  // While a pause is requested, the time of the request is used, even if the phase is already
  // paused, because this test comes first.
  if (pauseRequested) {
    pausedAt = run.controlRequestedAtIso8601;
  } else if (run.phase == RivuRunPhase::paused) {
    pausedAt = run.pausedAtIso8601;
  }
  // A pause request left on a completed run does not hide its end: the status stays complete. The
  // execution id joins run id and lease fence, so run "r1" with fence 3 gives "r1:3" and a new
  // fence gives a new id. The pause reason becomes the recovery reason only while no later resume
  // is recorded.
  return RivuJob{
      .id = run.id,
      .projectId = run.projectId,
      .ticketId = run.ticketId,
      .status = pauseRequested && !isTerminalRunPhase(run.phase) ? RivuJobStatus::paused
                                                                 : workspaceJobStatus(run.phase),
      .currentStep = std::move(currentStep),
      .startedAtIso8601 = run.executionStartedAtIso8601(),
      .updatedAtIso8601 = run.updatedAtIso8601,
      .prUrl = run.draftPullRequestUrl,
      .blocker = run.failureMessage,
      .pausedAtIso8601 = std::move(pausedAt),
      .pausedDurationMillis = run.resolvedPausedDurationMillis(),
      .executionIdleStartedAtIso8601 = run.resolvedExecutionIdleStartedAtIso8601(),
      .executionId = run.leaseFence ? std::optional(run.id + ":" + std::to_string(*run.leaseFence))
                                    : std::nullopt,
      .recoveryReason = releasedAndNotResumedSince(run) ? run.pauseReason : std::nullopt,
      .candidateValidationId = run.candidateValidationId,
      .queuedAtIso8601 = run.queuedAtIso8601,
      .leaseOwner = run.leaseHostId,
      .leaseExpiresAtIso8601 = run.leaseExpiresAtIso8601,
      .checkpoints = std::make_shared<const Value>(std::move(checkpoints)),
      .agentBackend = run.agentBackend,
      .candidateReadyId = run.candidateReadyId,
      .startRequestedAtIso8601 = run.startRequestedAtIso8601,
      .startDeadlineAtIso8601 = run.startDeadlineAtIso8601,
  };
}

// Called for its side effect, so the returned account is dropped. It has to come before the
// lookup, or a run of the previous account could still be found.
void RivuWorkspaceRuns::reconcile() const {
  if (m_reconcileAccount) m_reconcileAccount();
}

void RivuWorkspaceRuns::remember(const RivuRun& run) {
  // Replaces an earlier copy whole; a plain insert would keep the stale run.
  m_runs.insert_or_assign(run.id, run);
}

void RivuWorkspaceRuns::resetForAccount() {
  m_runs.clear();
}

// Returns a copy, so a caller can hold it across a co_await while the map changes or is cleared.
std::optional<RivuRun> RivuWorkspaceRuns::knownRun(const std::string& runId) const {
  const auto found = m_runs.find(runId);
  if (found == m_runs.end()) return std::nullopt;
  return found->second;
}

// Nothing is fetched until someone listens. An error from the host-work stream is passed on and
// the stream continues, while a failure to resolve the organization or to open that stream ends
// it.
Stream<std::vector<RivuJob>> RivuWorkspaceRuns::observeJobs(std::string projectId) {
  // The host-work stream opens only once the organization is known; a listener that leaves
  // before then never opens it. The hooks hold the state until the stream ends or its listener
  // leaves; it is let go after the event that ended it, never inside its own delivery.
  struct Jobs {
    StreamController<std::vector<RivuJob>> controller{StreamKind::SingleListener};
    StreamSubscription work;
    bool ended = false;

    void end(const std::shared_ptr<Jobs>& self) {
      if (ended) return;
      // Set before cancel and close, so a call that comes back into end returns at once.
      ended = true;
      work.cancel();
      controller.close();
      controller.setOnListen({});
      controller.setOnCancel({});
      // Clearing the listen hook dropped the reference that kept this state alive, so the empty
      // posted closure holds one a little longer.
      post([keep = self] {});
    }
  };
  auto jobs = std::make_shared<Jobs>();
  const std::weak_ptr<Jobs> weakJobs = jobs;
  const WeakGuard<RivuWorkspaceRuns> guard = weakGuard(this);
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  RivuProjectOrganizationResolver resolve = m_organizationIdForProject;

  auto follow = [weakJobs, guard, foundation, resolve, projectId]() -> QCoro::Task<void> {
    std::string organizationId;
    std::exception_ptr failure;
    try {
      QCoro::Task<std::string> resolving = resolve(projectId);
      organizationId = co_await std::move(resolving);
    } catch (...) {
      failure = std::current_exception();
    }
    // The listener may have left during the wait. Then no stream is opened and a resolver failure
    // is dropped.
    auto state = weakJobs.lock();
    if (!state || state->ended) co_return;
    auto onWork = [weakJobs, guard](const std::vector<RivuFoundationHostWork>& work) {
      auto live = weakJobs.lock();
      if (!live || live->ended) return;
      auto self = guard.lock();
      std::vector<RivuJob> listed;
      for (const RivuFoundationHostWork& item : work) {
        // Stored before the phase filter, so a terminal run is missing from the list but stays
        // known to the control and merge calls.
        if (self) self->remember(item.run);
        if (!isTerminalRunPhase(item.run.phase)) listed.push_back(workspaceJob(item.run));
      }
      live->controller.add(std::move(listed));
    };
    auto onError = [weakJobs](std::exception_ptr error) {
      auto live = weakJobs.lock();
      if (live && !live->ended) live->controller.addError(std::move(error));
    };
    auto onDone = [weakJobs] {
      if (auto live = weakJobs.lock()) live->end(live);
    };
    if (!failure) {
      try {
        state->work = foundation->observeHostWork(organizationId, projectId)
                          .listen(std::move(onWork), std::move(onError), std::move(onDone));
        co_return;
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Failures of resolving and of opening both arrive here. The error has to go out before end
    // closes the controller.
    state->controller.addError(failure);
    state->end(state);
  };
  // The one strong capture of the state. It forms a cycle through the controller that keeps the
  // state alive after this method returns, and end breaks it by clearing the hook.
  jobs->controller.setOnListen([jobs, follow] { launch(follow, "follow the project's jobs"); });
  jobs->controller.setOnCancel([weakJobs] {
    if (auto live = weakJobs.lock()) live->end(live);
  });
  return jobs->controller.stream();
}

// Uses only the id of the given job; the organization comes from the remembered run, so an unknown
// run fails before a request is sent.
QCoro::Task<RivuJob> RivuWorkspaceRuns::readWorkspaceJob(RivuJob job) {
  reconcile();
  const std::optional<RivuRun> known = knownRun(job.id);
  if (!known) throw PlatformStateError("Ticket execution is unavailable.");
  const WeakGuard<RivuWorkspaceRuns> guard = weakGuard(this);
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  QCoro::Task<std::optional<RivuRun>> reading =
      foundation->readRun(known->organizationId, known->id);
  const std::optional<RivuRun> fresh = co_await std::move(reading);
  if (!fresh) throw PlatformStateError("Ticket execution is unavailable.");
  if (auto self = guard.lock()) self->remember(*fresh);
  co_return workspaceJob(*fresh);
}

// Builds the request from the remembered run, not from the job. The transition that comes back is
// dropped, so the map does not change with it.
QCoro::Task<void> RivuWorkspaceRuns::controlWorkspaceRun(RivuRunControlAction action, RivuJob job) {
  reconcile();
  std::optional<RivuRun> run = knownRun(job.id);
  if (!run) throw PlatformStateError("Run " + job.id + " is not available.");
  const WeakGuard<RivuWorkspaceRuns> guard = weakGuard(this);
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  // Taken before the first suspension, because the family may be gone after it while the clock is
  // not.
  Clock& clock = m_clock;

  // A job reads paused as soon as a pause is requested, so its host may still be working. Removing
  // such a job therefore waits like a resume, while removing a queued one goes out at once.
  const bool mustWaitForRelease =
      action == RivuRunControlAction::resume ||
      (action == RivuRunControlAction::removeFromQueue && job.status == RivuJobStatus::paused);
  if (mustWaitForRelease && !isLetGo(*run)) {
    // Sent only after the holding host let the run go, so the backend never resumes a run that
    // a host still executes.
    std::function<bool(const std::optional<RivuRun>&)> released =
        [](const std::optional<RivuRun>& value) { return !value || isLetGo(*value); };
    // A run that has vanished also satisfies the test, so the wait ends early and the check below
    // turns it into an error.
    Stream<std::optional<RivuRun>> document = foundation->observeRun(run->organizationId, run->id);
    QCoro::Task<std::optional<RivuRun>> waiting =
        document.firstWhere(std::move(released), clock, kReleaseWait);
    const std::optional<RivuRun> settled = co_await std::move(waiting);
    if (!settled) throw PlatformStateError("This ticket execution is no longer available.");
    run = settled;
    if (auto self = guard.lock()) self->remember(*run);
  }

  // The clock is read after the wait, so the key carries the time of sending and not the time of
  // the call.
  RivuTicketRunControl control{
      .action = action,
      .idempotencyKey = RivuIdempotencyKeys::controlRun(enumName(action), run->id, clock.now()),
      .organizationId = run->organizationId,
      .projectId = run->projectId,
      .runId = run->id,
      .ticketId = run->ticketId};
  QCoro::Task<RivuTicketRunControlTransition> sending =
      foundation->controlTicketRun(std::move(control));
  co_await std::move(sending);
}

// Cancel is not among the waiting actions, so it goes out even while a host holds the run.
QCoro::Task<void> RivuWorkspaceRuns::cancelJob(RivuJob job) {
  return controlWorkspaceRun(RivuRunControlAction::cancel, std::move(job));
}

QCoro::Task<void> RivuWorkspaceRuns::removeQueuedTicket(RivuJob job) {
  return controlWorkspaceRun(RivuRunControlAction::removeFromQueue, std::move(job));
}

// Checks the ticket against the remembered run, so a ticket paired with another ticket's job is
// refused before anything is sent. The run is not read again: the candidate sent is the one last
// remembered.
QCoro::Task<void> RivuWorkspaceRuns::authorizeWorkspaceTicketMerge(RivuJob job, RivuTicket ticket) {
  reconcile();
  const std::optional<RivuRun> run = knownRun(job.id);
  if (!run || run->ticketId != ticket.id) {
    throw PlatformStateError("The ticket review is no longer available.");
  }
  // Blanks alone count as no candidate, and the trimmed form is sent: " c7 " goes out as "c7".
  const std::string candidate = text::trim(run->candidateReadyId.value_or(""));
  if (candidate.empty()) {
    throw PlatformStateError("The ticket has no verified candidate to merge.");
  }
  RivuTicketMergeRequest request{
      .candidateReadyId = candidate,
      .idempotencyKey = RivuIdempotencyKeys::reviewMerge(run->id, m_clock.now()),
      .organizationId = run->organizationId,
      .projectId = run->projectId,
      .runId = run->id,
      .ticketId = run->ticketId};
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  QCoro::Task<RivuTicketMergeAuthorization> authorizing =
      foundation->authorizeTicketMerge(std::move(request));
  co_await std::move(authorizing);
}

}  // namespace trevix
