/*
 * Applies an edit to a ticket whose job may be running: the job is paused, the new details are
 * sent, and the job is resumed and read again. startTicketEdits registers a future for the ticket
 * and posts the work; runTicketEdits then drives performTicketEdit and, on an error,
 * recoverFromFailedEdit before it completes that future. A failed edit does not throw to the
 * caller: its error and ticket are kept in members, which ticketUnderEdit reports and
 * retryTicketEdits sends again. Jobs paused for an edit are remembered by ticket id until an edit
 * of that ticket succeeds, so a retry can still resume them.
 */
#include "tickets/actions/ticket_edits.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "models/rivu_job_selection.h"
#include "tickets/actions/ticket_command_predictions.h"
#include "tickets/actions/ticket_commands.h"

namespace trevix {

namespace {

using EditState = TicketCollectionState;

// The result points into `state`, so the caller must keep that state alive and unchanged while
// using it. Null means the ticket is not there.
const RivuTicket* editedTicketIn(const EditState& state, const std::string& id) {
  for (const RivuTicket& ticket : state.tickets()) {
    if (ticket.id == id) return &ticket;
  }
  return nullptr;
}

std::optional<RivuJobStatus> editedJobStatusIn(const EditState& state, const std::string& id) {
  for (const RivuJob& job : state.jobs()) {
    if (job.id == id) return job.status;
  }
  return std::nullopt;
}

std::optional<RivuJob> runningJobOfTicket(const EditState& state, const std::string& ticketId) {
  std::vector<RivuJob> working;
  for (const RivuJob& job : state.jobs()) {
    if (job.ticketId == ticketId && job.isActivelyWorking()) working.push_back(job);
  }
  return RivuJobSelection::select(working);
}

}  // namespace

std::optional<TicketEdit> TicketEdits::ticketUnderEdit() const {
  // Reports the last failed edit, so an edit that is merely running gives nothing, and a retry
  // clears the report once it begins.
  if (!m_ticketEditApplyErrorTicket) return std::nullopt;
  return TicketEdit{.ticketId = m_ticketEditApplyErrorTicket->id,
                    .changesProvider = m_ticketEditApplyFailedProviderChange,
                    .failure = m_ticketEditApplyError};
}

QCoro::Task<void> TicketEdits::applyTicketEdits(RivuTicket ticket) {
  const Future<void> edit = startTicketEdits(std::move(ticket));
  co_await edit;
}

QCoro::Task<void> TicketEdits::retryTicketEdits() {
  if (!m_ticketEditApplyErrorTicket) co_return;
  // Passes a copy, which matters because the retry resets the stored ticket early on.
  const Future<void> edit = startTicketEdits(*m_ticketEditApplyErrorTicket);
  co_await edit;
}

Future<void> TicketEdits::startTicketEdits(RivuTicket edited) {
  if (m_core.isDisposed()) return Future<void>::ready();
  // One edit per ticket at a time: a second call gets the future of the running edit, and the
  // details it brought are not sent.
  if (std::optional<Future<void>> running = m_core.editInFlight(edited.id)) return *running;

  const EditState predicted = m_core.managerFor(edited.projectId)->value();
  const RivuTicket* current = editedTicketIn(predicted, edited.id);
  const std::optional<RivuJob> running = runningJobOfTicket(predicted, edited.id);
  const std::optional<std::string> newBackend = edited.resolvedAgentBackend();
  const std::optional<std::string> oldBackend = current   ? current->resolvedAgentBackend()
                                                : running ? running->agentBackend
                                                          : std::nullopt;
  // The running job counts too. If the ticket and the edit both say "a" but the job still runs on
  // "b", the edit is a provider change. An edit that names no backend is not compared with the
  // job.
  const bool unchanged =
      newBackend == oldBackend && (!running || !newBackend || running->agentBackend == newBackend);
  // A retry of a failed provider change is one again, even when the board already shows it.
  const bool retriesProviderChange = m_ticketEditApplyErrorTicket &&
                                     m_ticketEditApplyErrorTicket->id == edited.id &&
                                     m_ticketEditApplyFailedProviderChange;
  // Kept until the edit ends, so that recovery can tell what kind of edit failed.
  if (!unchanged || retriesProviderChange) m_providerChangingTickets.insert(edited.id);

  Completer<void> done;
  const Future<void> edit = done.future();
  // While this entry stands, pause and resume commands for the ticket wait for the edit instead of
  // acting on the job themselves.
  m_core.editsInFlight().insert_or_assign(edited.id, edit);
  // Queued, so that the caller sees the edit in flight before anything is sent.
  const std::weak_ptr<TicketEdits> weak = m_core.weak(this);
  post([weak, edited, done] {
    const auto self = weak.lock();
    if (!self) {
      // Completed even though nothing ran, since callers already waiting on the future would
      // otherwise wait forever.
      done.tryComplete();
      return;
    }
    launch(self->runTicketEdits(edited, done), [done](std::exception_ptr) { done.tryComplete(); });
  });
  return edit;
}

QCoro::Task<void> TicketEdits::runTicketEdits(RivuTicket edited, Completer<void> done) {
  const WeakGuard guard = m_core.guard(this);
  // The guard stops giving the provider once it is disposed, whereas this pointer works as long as
  // the object exists. The cleanup at the end needs the latter.
  const std::weak_ptr<TicketEdits> owner = m_core.weak(this);
  const std::string ticketId = edited.id;
  // Shared with performTicketEdit, which fills it in, so that recovery still knows the job after
  // that coroutine has thrown.
  auto job = std::make_shared<std::optional<RivuJob>>();
  std::optional<QCoro::Task<void>> editing;
  if (auto self = guard.lock()) {
    self->m_core.notifyListeners();
    editing.emplace(self->performTicketEdit(edited, job));
  }
  if (editing) {
    // C++ allows no co_await inside a handler, so the error is carried out of it and recovery runs
    // afterwards.
    std::exception_ptr error;
    try {
      co_await std::move(*editing);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      std::optional<QCoro::Task<void>> recovering;
      if (auto self = guard.lock())
        recovering.emplace(self->recoverFromFailedEdit(edited, *job, error));
      if (recovering) co_await std::move(*recovering);
    }
  }
  // The bookkeeping is cleared before the future completes, so a caller that wakes up can start
  // the next edit instead of joining this finished one.
  if (auto self = owner.lock()) {
    self->m_core.editsInFlight().erase(ticketId);
    self->m_providerChangingTickets.erase(ticketId);
    if (!self->m_core.isDisposed()) self->m_core.notifyListeners();
  }
  done.tryComplete();
}

QCoro::Task<void> TicketEdits::performTicketEdit(RivuTicket edited,
                                                 std::shared_ptr<std::optional<RivuJob>> job) {
  const WeakGuard guard = m_core.guard(this);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  const std::string ticketId = edited.id;
  const bool retry = m_ticketEditApplyErrorTicket && m_ticketEditApplyErrorTicket->id == ticketId;
  if (retry) {
    m_ticketEditApplyError = nullptr;
    m_ticketEditApplyErrorTicket.reset();
    m_ticketEditApplyFailedProviderChange = false;
  }
  *job = runningJobOfTicket(m_core.managerFor(edited.projectId)->value(), ticketId);
  if (!*job) {
    // After a failed edit the job may sit paused and so not count as running. The entry left by
    // that edit brings it back.
    if (const auto paused = m_jobsPausedForEdits.find(ticketId);
        paused != m_jobsPausedForEdits.end()) {
      *job = paused->second;
    }
  }

  // The remembered job may be out of date, so its current status is read before deciding whether
  // to pause or resume.
  if (retry && *job) {
    const RivuJob fresh = co_await gateway->readWorkspaceJob(**job);
    guard.check()->reconcileEditedJob(fresh);
    *job = fresh;
  }

  bool pausedHere = false;
  // Uses the prediction directly, not pauseJob: that would find this very edit in flight and wait
  // for it, and neither would ever finish. The same holds for the resumes below.
  if (*job && (*job)->isActivelyWorking()) {
    QCoro::Task<void> pausing = [&] {
      auto self = guard.check();
      // Recorded before the pause is sent, so that the job is remembered even if a later step
      // throws.
      self->m_jobsPausedForEdits.insert_or_assign(ticketId, **job);
      return self->m_commands.runPausePrediction(**job);
    }();
    co_await std::move(pausing);
    pausedHere = true;
  }

  std::optional<RivuTicket> accepted;
  std::exception_ptr updateError;
  try {
    QCoro::Task<RivuTicket> updating = guard.check()->updateTicketDetails(edited);
    accepted = co_await std::move(updating);
  } catch (...) {
    updateError = std::current_exception();
  }
  // The job resumes with its old values, and an error from that is swallowed so that the caller's
  // record shows why the update itself failed.
  if (updateError) {
    if (pausedHere) {
      // Best effort: the job goes on under the old details.
      try {
        QCoro::Task<void> resuming = guard.check()->m_commands.runResumePrediction(**job, {});
        co_await std::move(resuming);
      } catch (...) {
      }
    }
    std::rethrow_exception(updateError);
  }

  // `*job` still carries the status from before the pause, hence the separate flag. The status
  // test covers a job that an earlier failed edit left paused. A job found finished on a retry
  // meets neither and is left alone.
  if (*job && (pausedHere || (*job)->status == RivuJobStatus::paused)) {
    RivuJob resumed = **job;
    // The backend comes from the ticket as accepted, so after a change from "a" to "b" the resume
    // asks for "b".
    if (std::optional<std::string> backend = accepted->resolvedAgentBackend()) {
      resumed.agentBackend = std::move(backend);
    }
    QCoro::Task<void> resuming = guard.check()->m_commands.runResumePrediction(resumed, {});
    co_await std::move(resuming);
    const RivuJob fresh = co_await gateway->readWorkspaceJob(**job);
    guard.check()->reconcileEditedJob(fresh);
  }
  // Reached only when all steps succeeded. After a failure the entry stays for the retry.
  guard.check()->m_jobsPausedForEdits.erase(ticketId);
}

QCoro::Task<void> TicketEdits::recoverFromFailedEdit(RivuTicket edited, std::optional<RivuJob> job,
                                                     std::exception_ptr error) {
  const WeakGuard guard = m_core.guard(this);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  // The board shows the real state again; these reads are best effort.
  if (job) {
    try {
      const RivuJob fresh = co_await gateway->readWorkspaceJob(*job);
      if (auto self = guard.lock()) self->reconcileEditedJob(fresh);
    } catch (...) {
    }
  }
  try {
    const std::optional<RivuTicket> read =
        co_await gateway->readTicket(edited.projectId, edited.id);
    auto self = guard.lock();
    if (!self) co_return;
    // Without a ticket in the answer the board keeps what it has; the failure is recorded either
    // way.
    if (read) self->reconcileAcceptedTicket(*read);
  } catch (...) {
  }
  auto self = guard.lock();
  if (!self) co_return;
  self->m_ticketEditApplyError = error;
  // Has to be read here, because runTicketEdits drops the mark right after recovery. `edited` is
  // moved from last, as its id is still needed on this line.
  self->m_ticketEditApplyFailedProviderChange = self->m_providerChangingTickets.contains(edited.id);
  self->m_ticketEditApplyErrorTicket = std::move(edited);
}

void TicketEdits::reconcileEditedJob(const RivuJob& job) {
  if (m_core.isDisposed()) return;
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(job.projectId);
  // A status just read from the backend outranks guesses about it. A prediction that turns this
  // job from running to paused is dropped, while one that leaves its status alone survives.
  manager->discardPredictionsWhere([&job](const EditState& before, const EditState& after) {
    return editedJobStatusIn(before, job.id) != editedJobStatusIn(after, job.id);
  });
  const EditState& confirmed = manager->confirmedValue();
  EditState::Changes changes{.jobs = TicketCommandPredictions::replaceJob(confirmed.jobs(), job)};
  // The active job is a separate copy in the state and would keep the old status if only the list
  // were updated.
  if (confirmed.activeJob() && confirmed.activeJob()->id == job.id) changes.activeJob = job;
  manager->reconcile(confirmed.copyWith(std::move(changes)));
}

void TicketEdits::reconcileAcceptedTicket(const RivuTicket& ticket) {
  if (m_core.isDisposed()) return;
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(ticket.projectId);
  const EditState& confirmed = manager->confirmedValue();
  manager->reconcile(confirmed.copyWith(
      {.tickets = TicketCommandPredictions::replaceTicket(confirmed.tickets(), ticket)}));
}

QCoro::Task<RivuTicket> TicketEdits::updateTicketDetails(RivuTicket ticket) {
  RivuTicket normalised = ticket.withResolvedWorkerProfile();
  normalised.needsPreview = false;  // an edit always clears the preview need
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(normalised.projectId);
  // A newer edit replaces the older ones the backend has not confirmed yet.
  manager->discardPredictionsWhere(
      [id = normalised.id](const EditState& before, const EditState& after) {
        // Both sides must hold the ticket, so predictions that add or remove it are not touched,
        // nor are those that leave its details as they were.
        const RivuTicket* was = editedTicketIn(before, id);
        const RivuTicket* is = editedTicketIn(after, id);
        return was && is && TicketBoardCore::ticketDetailsDiffer(*was, *is);
      });
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  auto commit = [gateway, normalised] { return gateway->updateTicketDetails(normalised); };
  auto apply = [normalised](const EditState& state) {
    // Only the edited fields are laid over the ticket the state holds, so a status that changed in
    // the meantime is not set back to the one in the edit form.
    const RivuTicket* held = editedTicketIn(state, normalised.id);
    RivuTicket shown = held ? *held : normalised;
    shown.title = normalised.title;
    shown.description = normalised.description;
    shown.needsPreview = normalised.needsPreview;
    shown.workerModel = resolveWorkerModel(normalised.workerModel);
    shown.workerReasoningEffort = resolveWorkerReasoningEffort(normalised.workerReasoningEffort);
    shown.agentBackend = normalised.agentBackend;
    return state.copyWith(
        {.tickets = TicketCommandPredictions::replaceTicket(state.tickets(), shown)});
  };
  PredictionOptions<EditState, RivuTicket> options{
      .afterCommit =
          [](const EditState& state, const RivuTicket& accepted) {
            // From the commit on, the backend's ticket is shown in full instead of the
            // field-by-field guess.
            return state.copyWith(
                {.tickets = TicketCommandPredictions::replaceTicket(state.tickets(), accepted)});
          },
      .isConfirmed =
          [](const EditState& state, const RivuTicket& accepted) {
            // Compares with the ticket the backend accepted, not the one sent, so a value it
            // adjusted does not keep the prediction pending. Model, effort and backend are
            // compared resolved, which lets an unset value match the default it stands for.
            const RivuTicket* held = editedTicketIn(state, accepted.id);
            return held && held->title == accepted.title &&
                   held->description == accepted.description &&
                   held->needsPreview == accepted.needsPreview &&
                   held->resolvedWorkerModel() == accepted.resolvedWorkerModel() &&
                   held->resolvedWorkerReasoningEffort() ==
                       accepted.resolvedWorkerReasoningEffort() &&
                   held->resolvedAgentBackend() == accepted.resolvedAgentBackend();
          }};
  co_return co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
}

}  // namespace trevix
