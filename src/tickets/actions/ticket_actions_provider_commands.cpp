// The ticket commands of TicketActionsProviderImpl and the predictions of plan proposals: each
// shows its result at once on its project's manager and keeps it until the backend confirms it.

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "models/rivu_job_selection.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/actions/ticket_command_predictions.h"
#include "tickets/actions/ticket_proposal_prediction.h"
#include "tickets/actions/ticket_queue_removal_failure.h"
#include "tickets/actions/ticket_reordering.h"
#include "tickets/actions/ticket_start_prediction.h"

#include <algorithm>
#include <set>

namespace trevix {

namespace {

using CommandState = TicketCollectionState;
using CommandOptions = PredictionOptions<TicketCollectionState, void>;

bool commandStateHoldsTicket(const CommandState& state, const std::string& ticketId) {
  return std::any_of(state.tickets().begin(), state.tickets().end(),
                     [&](const RivuTicket& ticket) { return ticket.id == ticketId; });
}

// An action resolved to something other than accepted may carry no failure of its own; it is then
// reported as a conflict.
std::exception_ptr proposalFailureError(const RivuProposalAction& action) {
  const RivuFailure failure = action.failure.value_or(RivuFailure::conflict);
  return std::make_exception_ptr(RivuFoundationException(
      std::string(enumName(failure)), "act-on-proposal", "The plan proposal was not applied."));
}

// Takes the future by value, so the copy lives in the coroutine's own frame and the task does not
// depend on the lambda that created it.
QCoro::Task<void> awaitProposalOutcome(Future<void> outcome) {
  co_await outcome;
}

// The window's entries among `ids`, in the order the section shows them.
std::vector<std::string> shownOrderOf(const TicketBoardSectionWindow& window,
                                      const std::set<std::string>& ids) {
  // The pointers refer into the window's entries; they stay valid because nothing here suspends or
  // changes the window before the ids are copied out.
  std::vector<const RivuTicketBoardEntry*> held;
  for (const RivuTicketBoardEntry& entry : window.entries) {
    if (ids.contains(entry.ticket.id)) held.push_back(&entry);
  }
  std::sort(held.begin(), held.end(),
            [](const auto* a, const auto* b) { return TicketBoardSectionWindow::compare(*a, *b); });
  std::vector<std::string> order;
  for (const RivuTicketBoardEntry* entry : held) order.push_back(entry->ticket.id);
  return order;
}

}  // namespace

// The caller's ticket may be older than the one the provider knows, so the known one wins; the
// caller's is used only when the id is not found.
RivuTicket TicketActionsProviderImpl::ticketToUse(const RivuTicket& ticket) const {
  return ticketById(ticket.id).value_or(ticket);
}

// The future is returned by value, so a caller can go on awaiting it after the map entry is gone.
std::optional<Future<void>> TicketActionsProviderImpl::editInFlight(
    const std::string& ticketId) const {
  const auto found = m_editsInFlight.find(ticketId);
  if (found == m_editsInFlight.end()) return std::nullopt;
  return found->second;
}

// With no pause running the result is already complete, which lets callers await it without asking
// first.
Future<void> TicketActionsProviderImpl::pauseInFlight(const std::string& jobId) {
  if (!m_pauses.isRunning(jobId)) return Future<void>::ready();
  // Joins the running pause; nothing new is started for a key in flight.
  return m_pauses.run(jobId, []() -> QCoro::Task<void> { co_return; });
}

// ---- Queue and start ----

QCoro::Task<void> TicketActionsProviderImpl::queueTicket(RivuTicket ticket,
                                                         BeforeCommit beforeCommit) {
  const RivuTicket used = ticketToUse(ticket);
  if (used.projectId != state().projectId()) {
    // Not the selected project: no prediction, but the ticket is queued all the same.
    const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
    // Runs before the gateway call, so when it throws nothing is queued.
    if (beforeCommit) co_await beforeCommit();
    co_await gateway->queueTicket(used, false);
    co_return;
  }
  // The prefix keeps queueing and starting apart in the shared m_starts: ticket t1 has the keys
  // "queue:t1" and "start:t1", so a start is not taken for a queueing already under way.
  const Future<void> running = m_starts.run("queue:" + used.id, [this, used, beforeCommit] {
    return predictStart(used, beforeCommit, false);
  });
  co_await running;
}

QCoro::Task<void> TicketActionsProviderImpl::addPlannedTicketToQueue(RivuTicket ticket,
                                                                     BeforeCommit beforeCommit) {
  return queueTicket(std::move(ticket), std::move(beforeCommit));
}

// Has no check of the selected project, unlike queueTicket: the prediction goes to the manager of
// the ticket's own project, whichever project is selected.
QCoro::Task<void> TicketActionsProviderImpl::startPlannedTicket(RivuTicket ticket,
                                                                BeforeCommit beforeCommit) {
  const RivuTicket used = ticketToUse(ticket);
  const Future<void> running = m_starts.run("start:" + used.id, [this, used, beforeCommit] {
    return predictStart(used, beforeCommit, true);
  });
  co_await running;
}

// Shares the "start:" key with startPlannedTicket, so both count as the same command for one
// ticket.
QCoro::Task<void> TicketActionsProviderImpl::startQueuedJobNow(RivuTicket ticket,
                                                               BeforeCommit beforeCommit) {
  return startPlannedTicket(std::move(ticket), std::move(beforeCommit));
}

// Shared by queueing and starting; startImmediately picks both what the gateway is asked and what
// counts as confirmation. The lambdas capture values and the gateway but not the provider, so they
// can run after it is gone.
QCoro::Task<void> TicketActionsProviderImpl::predictStart(RivuTicket ticket,
                                                          BeforeCommit beforeCommit,
                                                          bool startImmediately) {
  const std::shared_ptr<Manager> manager = managerFor(ticket.projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  // Read once, outside apply, so the predicted ticket carries the same time however often the
  // prediction is applied.
  const std::string now = m_deps.clock->now().toIso8601();
  auto commit = [gateway, ticket, beforeCommit, startImmediately]() -> QCoro::Task<void> {
    // Being part of the commit, a failure here fails the command before the gateway is asked.
    if (beforeCommit) co_await beforeCommit();
    co_await gateway->queueTicket(ticket, startImmediately);
  };
  auto apply = [ticket, now, startImmediately](const CommandState& state) {
    return TicketStartPrediction::apply(state, ticket, now, std::nullopt, startImmediately);
  };
  CommandOptions options;
  // The two commands need different evidence: an immediate start is checked against the whole
  // ticket, while plain queueing only needs the state to show that ticket id as queued.
  if (startImmediately) {
    options.isConfirmed = [ticket](const CommandState& state) {
      return TicketStartPrediction::isConfirmed(ticket, state);
    };
  } else {
    options.isConfirmed = [id = ticket.id](const CommandState& state) {
      return TicketCommandPredictions::isQueueConfirmed(state, id);
    };
  }
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
}

QCoro::Task<void> TicketActionsProviderImpl::queueAllPlannedTickets() {
  const WeakGuard guard = weakGuard(this);
  const std::string projectId = state().projectId();
  // An empty selection, missing navigation or a project that navigation does not know ends the
  // command quietly, before any page is read.
  if (projectId.empty() || !m_deps.navigation || !m_deps.navigation->projectForId(projectId)) {
    co_return;
  }
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  TicketSectionPages pages = sectionPages(projectId, RivuTicketBoardSection::planned);
  // Policy: one ticket after another in board order; the first failure ends the run.
  while (true) {
    const std::optional<std::vector<RivuTicket>> page = co_await pages.next();
    if (!page) co_return;
    for (const RivuTicket& ticket : *page) {
      auto self = guard.lock();
      if (!self) co_return;
      // Read again for each ticket, because every await before it may have let the state change.
      // Selecting another project in the meantime ends the run.
      const CommandState current = state();
      if (current.projectId() != projectId) co_return;
      // The page may be older than the board, so its tickets are checked again; one that does not
      // fit is skipped and the run goes on.
      if (ticket.projectId != projectId || ticket.status != RivuTicketStatus::planned) continue;
      const auto hasJob = [&](const RivuJob& job) {
        return job.projectId == projectId && job.ticketId == ticket.id;
      };
      // Jobs are looked for both in the state and in m_knownJobs, since either may know one the
      // other lacks. A hit in either skips the ticket, so that it is not queued a second time.
      const std::vector<RivuJob> jobs = current.selectedProjectJobs();
      if (std::any_of(jobs.begin(), jobs.end(), hasJob) ||
          std::any_of(m_knownJobs.begin(), m_knownJobs.end(),
                      [&](const auto& known) { return hasJob(known.second); })) {
        continue;
      }
      // A ticket the state holds goes through queueTicket and gets a prediction. One known only
      // from the page goes straight to the gateway.
      if (commandStateHoldsTicket(current, ticket.id)) {
        // A QCoro task starts when it is created, so queueTicket runs to its first suspension
        // while self still holds the provider. Releasing self before the await keeps this long run
        // from prolonging the provider's life.
        QCoro::Task<void> queueing = queueTicket(ticket);
        self.reset();
        co_await std::move(queueing);
      } else {
        self.reset();
        co_await gateway->queueTicket(ticket, false);
      }
    }
  }
}

// ---- Removal and deletion ----

QCoro::Task<void> TicketActionsProviderImpl::removeQueuedTicket(RivuJob job, RivuTicket ticket) {
  const Future<void> running =
      m_removals.run(job.id, [this, job, ticket] { return runQueueRemoval(job, ticket); });
  co_await running;
}

QCoro::Task<void> TicketActionsProviderImpl::runQueueRemoval(RivuJob job, RivuTicket ticket) {
  const WeakGuard guard = weakGuard(this);
  // Remembers which pause, if any, was pending when the removal began; the commit compares against
  // it before dropping a token.
  const std::shared_ptr<const PauseToken> noted =
      m_pauseTokens.contains(job.id) ? m_pauseTokens.at(job.id) : nullptr;
  const std::shared_ptr<Manager> manager = managerFor(job.projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  auto commit = [guard, gateway, job, noted]() -> QCoro::Task<void> {
    try {
      Future<void> pause = Future<void>::ready();
      // A running pause is waited out first, so that its request and the removal do not overlap.
      // The provider is locked only for the lookup, not during the wait.
      if (auto self = guard.lock()) pause = self->pauseInFlight(job.id);
      co_await pause;
      co_await gateway->removeQueuedTicket(job);
    } catch (...) {
      // Failures of the wait, as well as of the removal itself, reach the caller as this one type,
      // with the original error inside.
      throw TicketQueueRemovalFailure(std::current_exception());
    }
    // A pending pause of the job is superseded by the removal.
    auto self = guard.lock();
    // Only the token noted at the start is dropped. If the removal noted token A and a later pause
    // has since stored B, the comparison fails and B stays in force.
    if (self && self->m_pauseTokens.contains(job.id) && self->m_pauseTokens.at(job.id) == noted) {
      self->m_pauseTokens.erase(job.id);
    }
  };
  auto apply = [job, ticket](const CommandState& state) {
    return TicketCommandPredictions::applyQueueRemoval(state, job, ticket);
  };
  CommandOptions options{.isConfirmed = [id = ticket.id](const CommandState& state) {
    return TicketCommandPredictions::isQueueRemovalConfirmed(state, id);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
  // Reached only when the prediction ended without an error; after a failed removal the job stays
  // known.
  if (auto self = guard.lock()) self->m_knownJobs.erase(job.id);
}

QCoro::Task<void> TicketActionsProviderImpl::deleteTicket(RivuTicket ticket) {
  const Future<void> running =
      m_deletions.run(ticket.id, [this, ticket] { return runDeletion(ticket); });
  co_await running;
}

QCoro::Task<void> TicketActionsProviderImpl::runDeletion(RivuTicket ticket) {
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<Manager> manager = managerFor(ticket.projectId);
  // The checks below run on the manager's value, which includes predictions not yet confirmed, so
  // a job that was just predicted counts as well.
  const CommandState predicted = manager->value();
  const RivuTicket* held = nullptr;
  for (const RivuTicket& candidate : predicted.tickets()) {
    if (candidate.id == ticket.id) held = &candidate;
  }
  // The manager's version of the ticket is preferred to the caller's, and copied so that the
  // commit owns what it sends.
  const RivuTicket target = held ? *held : ticket;
  std::vector<std::string> jobIds;
  bool jobPrevents = false;
  // Collects the ids of all the ticket's jobs, for the commit to wait on their pauses, and notes
  // whether one of them forbids the deletion. A single such job is enough, even if those after it
  // do not.
  for (const RivuJob& job : predicted.jobs()) {
    if (job.ticketId != target.id) continue;
    jobIds.push_back(job.id);
    jobPrevents = jobPrevents || job.preventsTicketDeletion();
  }
  // Thrown before the ticket is marked or a prediction is made, so a refusal leaves nothing to
  // undo.
  if (!target.canDelete() || jobPrevents) {
    throw RivuFoundationException("active-ticket-deletion", "delete-ticket",
                                  "A ticket with work in progress cannot be deleted.");
  }
  // Marked before the prediction starts and unmarked only if it fails; after a successful deletion
  // the id stays in the set.
  m_locallyArchivedTicketIds.insert(target.id);
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  auto commit = [guard, gateway, target, jobIds]() -> QCoro::Task<void> {
    // Waits for the pauses one after another, so the ticket is deleted only once none of those
    // found running is still under way.
    for (const std::string& jobId : jobIds) {
      Future<void> pause = Future<void>::ready();
      if (auto self = guard.lock()) pause = self->pauseInFlight(jobId);
      co_await pause;
    }
    co_await gateway->deleteTicket(target);
  };
  auto apply = [id = target.id](const CommandState& state) {
    return TicketCommandPredictions::applyDeletion(state, id);
  };
  CommandOptions options{.isConfirmed = [id = target.id](const CommandState& state) {
    return TicketCommandPredictions::isDeletionConfirmed(state, id);
  }};
  std::exception_ptr error;
  try {
    co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // The ticket shows again.
    if (auto self = guard.lock()) self->m_locallyArchivedTicketIds.erase(target.id);
    std::rethrow_exception(error);
  }
}

QCoro::Task<void> TicketActionsProviderImpl::deleteAllCompletedTickets() {
  const WeakGuard guard = weakGuard(this);
  const std::string projectId = state().projectId();
  if (projectId.empty()) co_return;
  TicketSectionPages pages = sectionPages(projectId, RivuTicketBoardSection::completed);
  // Policy: a page's deletes run together; the first failure ends the run after that page.
  while (true) {
    const std::optional<std::vector<RivuTicket>> page = co_await pages.next();
    if (!page) co_return;
    std::vector<QCoro::Task<void>> deletions;
    {
      // The provider is held only while the deletions are created. The block ends before the wait,
      // so waiting for the page does not keep it alive.
      auto self = guard.lock();
      if (!self) co_return;
      // Each deletion starts as it is created, so the whole page is under way before the first is
      // awaited. A ticket refused by runDeletion's check shows up as an error of its own task.
      for (const RivuTicket& ticket : *page) deletions.push_back(deleteTicket(ticket));
    }
    co_await whenAll(std::move(deletions));
  }
}

// ---- Pause, resume and cancel ----

QCoro::Task<void> TicketActionsProviderImpl::pauseJob(RivuJob job) {
  if (const std::optional<Future<void>> edit = editInFlight(job.ticketId)) {
    co_await *edit;  // the edit pauses and resumes the job itself
    co_return;
  }
  // Registers the pause under the job's id, the key by which pauseInFlight lets a resume, removal
  // or deletion wait for it.
  const Future<void> running =
      m_pauses.run(job.id, [this, job] { return runPausePrediction(job); });
  co_await running;
}

QCoro::Task<void> TicketActionsProviderImpl::runPausePrediction(RivuJob job) {
  const WeakGuard guard = weakGuard(this);
  // The token's address is its identity. Each pause allocates a new one, so two pauses of the same
  // job can be told apart.
  const auto token = std::make_shared<const PauseToken>();
  m_pauseTokens[job.id] = token;
  // Superseded once a later pause, or a resume or removal that succeeded, replaced the token.
  const auto superseded = [guard, jobId = job.id, token] {
    auto self = guard.lock();
    // A provider that is gone counts as superseded, so a leftover prediction stops changing the
    // board.
    if (!self) return true;
    const auto found = self->m_pauseTokens.find(jobId);
    return found == self->m_pauseTokens.end() || found->second != token;
  };
  const RivuJob paused = TicketCommandPredictions::pausedJob(job, m_deps.clock->now().toIso8601());
  const std::shared_ptr<Manager> manager = managerFor(job.projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  // The gateway gets the job as it was passed in; the paused copy, with its time, serves only the
  // prediction.
  auto commit = [gateway, job] {
    return gateway->controlWorkspaceRun(RivuRunControlAction::pause, job);
  };
  auto apply = [superseded, paused](const CommandState& state) {
    return superseded() ? state : TicketCommandPredictions::applyPause(state, paused);
  };
  // A superseded pause changes nothing and also reports itself confirmed. Otherwise, after a
  // successful resume, it would go on waiting for a paused job that may not come.
  CommandOptions options{.isConfirmed = [superseded, job](const CommandState& state) {
    return superseded() || TicketCommandPredictions::isPauseConfirmed(state, job);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
}

QCoro::Task<void> TicketActionsProviderImpl::resumeJob(RivuJob job, BeforeCommit beforeCommit) {
  // During an edit the resume only waits for that edit to end: no resume is sent from here and
  // beforeCommit does not run.
  if (const std::optional<Future<void>> edit = editInFlight(job.ticketId)) {
    co_await *edit;
    co_return;
  }
  const Future<void> running = m_resumes.run(
      job.id, [this, job, beforeCommit] { return runResumePrediction(job, beforeCommit); });
  co_await running;
}

QCoro::Task<void> TicketActionsProviderImpl::runResumePrediction(RivuJob job,
                                                                 BeforeCommit beforeCommit) {
  const WeakGuard guard = weakGuard(this);
  // Noted before the first wait, so a pause asked for while the resume is under way is not
  // mistaken for the one being resumed.
  const std::shared_ptr<const PauseToken> noted =
      m_pauseTokens.contains(job.id) ? m_pauseTokens.at(job.id) : nullptr;
  const RivuJob resumed = TicketCommandPredictions::resumedJob(job);
  const std::shared_ptr<Manager> manager = managerFor(job.projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  auto commit = [guard, gateway, job, noted, beforeCommit]() -> QCoro::Task<void> {
    // The order matters: beforeCommit may still stop the resume by throwing, and the running pause
    // must end before the resume is sent, or it could take effect afterwards and leave the job
    // paused.
    if (beforeCommit) co_await beforeCommit();
    Future<void> pause = Future<void>::ready();
    if (auto self = guard.lock()) pause = self->pauseInFlight(job.id);
    co_await pause;
    co_await gateway->controlWorkspaceRun(RivuRunControlAction::resume, job);
    // The pending pause of the job stops changing the board and drops out.
    auto self = guard.lock();
    // If no pause was pending, noted is null and matches no stored token, so a pause that began in
    // the meantime is kept.
    if (self && self->m_pauseTokens.contains(job.id) && self->m_pauseTokens.at(job.id) == noted) {
      self->m_pauseTokens.erase(job.id);
    }
  };
  auto apply = [resumed](const CommandState& state) {
    return TicketCommandPredictions::applyResume(state, resumed);
  };
  CommandOptions options{.isConfirmed = [job](const CommandState& state) {
    return TicketCommandPredictions::isResumeConfirmed(state, job);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
}

QCoro::Task<void> TicketActionsProviderImpl::resumeActiveJob() {
  const std::optional<RivuJob> job = RivuJobSelection::select(state().selectedProjectJobs());
  // With no job selected the command completes without an error and without asking the gateway.
  if (!job) co_return;
  co_await resumeJob(*job);
}

QCoro::Task<void> TicketActionsProviderImpl::cancelActiveJob() {
  const WeakGuard guard = weakGuard(this);
  const std::optional<RivuJob> job = RivuJobSelection::select(state().selectedProjectJobs());
  if (!job) co_return;
  const RivuJob cancelled = TicketCommandPredictions::cancelledJob(*job);
  const std::shared_ptr<Manager> manager = managerFor(job->projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  // Sends the job as selected, while the board shows the cancelled copy. Choosing the job once,
  // before any wait, keeps both on the same job even if the selection changes.
  auto commit = [gateway, target = *job] { return gateway->cancelJob(target); };
  auto apply = [cancelled](const CommandState& state) {
    return TicketCommandPredictions::applyCancel(state, cancelled);
  };
  CommandOptions options{.isConfirmed = [id = job->id](const CommandState& state) {
    return TicketCommandPredictions::isCancelConfirmed(state, id);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
  // The job is forgotten only after a cancel that did not fail, as in runQueueRemoval.
  if (auto self = guard.lock()) self->m_knownJobs.erase(job->id);
}

// ---- Merge and conversation ----

QCoro::Task<void> TicketActionsProviderImpl::authorizeTicketMerge(RivuJob job, RivuTicket ticket) {
  // Makes no prediction: the gateway is awaited directly, so the board is not changed from here
  // and a failure goes straight to the caller.
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  co_await gateway->authorizeWorkspaceTicketMerge(std::move(job), std::move(ticket));
}

QCoro::Task<void> TicketActionsProviderImpl::selectTicketRole(RivuTicket ticket) {
  const std::shared_ptr<TicketNavigation> navigation = m_deps.navigation;
  if (!navigation) co_return;
  // The conversation id is built from both ids: ticket t1 of project p1 gives "ticket::p1::t1".
  // Without navigation nothing is selected.
  co_await navigation->selectConversation("ticket::" + ticket.projectId + "::" + ticket.id);
}

// ---- Reordering ----

QCoro::Task<void> TicketActionsProviderImpl::reorderTickets(std::vector<std::string> requested) {
  const std::string projectId = state().projectId();
  // The set drops duplicates, which the size comparison below then reveals: a, b, a gives two ids
  // for three requested, and the request is refused.
  const std::set<std::string> ids(requested.begin(), requested.end());
  if (requested.empty()) co_return;
  const std::shared_ptr<TicketBoardWindows> windows = windowsFor(projectId);
  const TicketBoardSectionWindow* window = nullptr;
  // All the tickets must lie in one section, either planned or queued. A request that mixes the
  // two finds no window and is refused as a changed order.
  for (RivuTicketBoardSection section :
       {RivuTicketBoardSection::planned, RivuTicketBoardSection::queued}) {
    const TicketBoardSectionWindow& candidate = windows->windowFor(section);
    if (std::all_of(ids.begin(), ids.end(),
                    [&candidate](const std::string& id) { return candidate.contains(id); })) {
      window = &candidate;
      break;
    }
  }
  if (!window || ids.size() != requested.size()) throw TicketReordering::orderChanged();
  // Reduces the shown order to the requested tickets, so a request may name just a part of the
  // section and still be compared like with like.
  const std::vector<std::string> current = shownOrderOf(*window, ids);
  // The board already shows this order, so neither a prediction nor a gateway call is made.
  if (TicketReordering::joined(current) == TicketReordering::joined(requested)) co_return;
  // The gateway moves one ticket between two neighbours, so the request must come down to a single
  // move. Going from a, b, c to c, a, b, for instance, takes only moving c.
  const std::optional<TicketReordering::Move> move =
      TicketReordering::singleMove(current, requested);
  if (!move) throw TicketReordering::orderChanged();

  // Copied out because window points into the windows object; the lambdas capture the section and
  // look its window up afresh instead of keeping the pointer.
  const RivuTicketBoardSection section = window->section;
  const std::shared_ptr<Manager> manager = managerFor(projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  auto commit = [gateway, move = *move, projectId] {
    return gateway->reorderTicket({.afterTicketId = move.afterTicketId,
                                   .beforeTicketId = move.beforeTicketId,
                                   .projectId = projectId,
                                   .ticketId = move.ticketId});
  };
  // Reorders the ticket list and the board entries together so that they agree; a state without
  // entries is treated as having none.
  auto apply = [projectId, requested, section](const CommandState& state) {
    return state.copyWith(
        {.tickets = TicketReordering::reorderTicketValues(state.tickets(), projectId, requested),
         .boardEntriesByTicketId = TicketReordering::reorderedBoardEntries(
             state.boardEntriesByTicketId().value_or(TicketBoardEntries{}), requested, section)});
  };
  // The windows hold what the projection last said; the state's entries carry the prediction.
  CommandOptions options{.isConfirmed = [windows, section, requested](const CommandState&) {
    // Only tickets still in the section are compared, so one that has left does not block
    // confirmation. If c, a, b was requested and b is gone, a window showing c, a confirms it.
    // With none left, both sides are empty and it is confirmed too.
    const TicketBoardSectionWindow& read = windows->windowFor(section);
    std::vector<std::string> held;
    for (const std::string& id : requested) {
      if (read.contains(id)) held.push_back(id);
    }
    return TicketReordering::joined(shownOrderOf(read, {held.begin(), held.end()})) ==
           TicketReordering::joined(held);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
}

// ---- Plan proposals ----

void TicketActionsProviderImpl::synchronizeProposalPredictions() {
  // Can run repeatedly over the same actions: m_proposalCompleters keeps one completer per request
  // id, and a prediction is started only for an id without one. Nothing happens once the provider
  // is disposed, or while the outbox is absent or not current.
  if (m_disposed || !m_outbox || !m_outbox->isCurrent()) return;
  for (const RivuProposalAction& action : m_outbox->actions()) {
    if (!action.approvalMode) continue;
    auto completer = m_proposalCompleters.find(action.requestId);
    // An action the chat has already seen confirmed is being forgotten by the outbox.
    if (completer == m_proposalCompleters.end() && m_outbox->isAcknowledged(action)) continue;
    // A resolution other than accepted counts as a failure even when the action names none.
    const bool failed =
        action.failure ||
        (action.resolvedStatus && *action.resolvedStatus != RivuPlanProposalStatus::accepted);
    if (failed) {
      // Completing with an error ends the commit that awaits this outcome, and so fails the
      // prediction. An action that has failed before a prediction was made for it is passed over,
      // so nothing appears on the board just to vanish.
      if (completer != m_proposalCompleters.end()) {
        completer->second.tryCompleteError(proposalFailureError(action));
        m_proposalCompleters.erase(completer);
      }
      continue;
    }
    // The prediction's commit sends nothing itself; it only waits for the completer, which a later
    // pass over the outbox settles.
    if (completer == m_proposalCompleters.end()) {
      completer = m_proposalCompleters.emplace(action.requestId, Completer<void>()).first;
      // The future is taken out by value, so the commit needs no access to the map, whose entry
      // may be erased while it waits.
      const Future<void> outcome = completer->second.future();
      auto apply = [action](const CommandState& state) {
        // A proposal whose ticket does not decode shows nothing rather than break the board.
        try {
          return TicketProposalPrediction::apply(action, state);
        } catch (...) {
          return state;
        }
      };
      CommandOptions options{.isConfirmed = [action](const CommandState& state) {
        return TicketProposalPrediction::isConfirmed(action, state);
      }};
      QCoro::Task<void> predicted =
          managerFor(action.projectId)
              ->predict([outcome] { return awaitProposalOutcome(outcome); }, std::move(apply),
                        std::move(options));
      launch(std::move(predicted), [](std::exception_ptr) {});  // its failure is the action's
    }
    // Only accepted can reach this point, as other resolutions were handled as failures. An action
    // already accepted when first seen is predicted and completed in the same pass. The completer
    // stays in the map, which keeps later passes from predicting it again.
    if (action.resolvedStatus) completer->second.tryComplete();
  }
}

}  // namespace trevix
