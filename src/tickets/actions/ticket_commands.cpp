/*
 * Turns board commands into predictions on a project's manager: a command captures what it needs,
 * then hands the manager a commit that calls the gateway, an apply that changes the shown state,
 * and a test for when the backend has caught up. Queue, start, removal, deletion, pause and resume
 * first pass through a single flight keyed by ticket or job id. Pauses also leave a token in a
 * shared map, which lets a later pause, resume or removal make an older pause stop counting.
 * Resume, removal and deletion wait for a running pause before they send anything. Bulk commands
 * walk a section's pages and reuse the single-ticket commands.
 */
#include "tickets/actions/ticket_commands.h"

#include "base/async/timeout.h"
#include "base/clock.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "models/rivu_job_selection.h"
#include "tickets/actions/ticket_board_binding.h"
#include "tickets/actions/ticket_command_predictions.h"
#include "tickets/actions/ticket_queue_removal_failure.h"
#include "tickets/actions/ticket_reordering.h"
#include "tickets/actions/ticket_start_prediction.h"

#include <algorithm>
#include <set>

namespace trevix {

namespace {

using CommandState = TicketCollectionState;
using CommandOptions = PredictionOptions<TicketCollectionState, void>;

// Tells the bulk queue run whether a ticket is on the loaded board, which decides between a
// prediction and a plain send.
bool commandStateHoldsTicket(const CommandState& state, const std::string& ticketId) {
  return std::any_of(state.tickets().begin(), state.tickets().end(),
                     [&](const RivuTicket& ticket) { return ticket.id == ticketId; });
}

// The window's entries among `ids`, in the order the section shows them.
std::vector<std::string> shownOrderOf(const TicketBoardSectionWindow& window,
                                      const std::set<std::string>& ids) {
  // Sorts pointers into the window rather than copies of its entries, so the window must not
  // change until the ids are copied out below. An id the window lacks is left out, so the result
  // can be shorter than `ids`.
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

Future<void> TicketCommands::pauseInFlight(const std::string& jobId) {
  // Without this check an idle key would start the empty task below as if it were a pause, and a
  // real pause of the job could join it and send nothing.
  if (!m_pauses.isRunning(jobId)) return Future<void>::ready();
  // Joins the running pause; nothing new is started for a key in flight.
  return m_pauses.run(jobId, []() -> QCoro::Task<void> { co_return; });
}

std::shared_ptr<const TicketCommands::PauseToken> TicketCommands::pauseTokenOf(
    const std::string& jobId) const {
  // Null means that no pause is noted for the job. Stored tokens are never null, so a null token
  // passed on to settlePause matches nothing.
  const auto found = m_pauseTokens.find(jobId);
  return found == m_pauseTokens.end() ? nullptr : found->second;
}

void TicketCommands::settlePause(const std::string& jobId,
                                 const std::shared_ptr<const PauseToken>& noted) {
  // Tokens carry no data, so their address is their identity. If a resume noted token A and a
  // newer pause has since stored B, the comparison fails and B stays in force.
  const auto found = m_pauseTokens.find(jobId);
  if (found != m_pauseTokens.end() && found->second == noted) m_pauseTokens.erase(found);
}

// ---- Queue and start ----

QCoro::Task<void> TicketCommands::queueTicket(RivuTicket ticket, BeforeCommit beforeCommit) {
  // From here on the command works with the core's choice of ticket rather than the caller's copy,
  // and that choice also decides the project and the flight key.
  const RivuTicket used = m_core.ticketToUse(ticket);
  if (used.projectId != m_core.state().projectId()) {
    // Not the selected project: no prediction, but the ticket is queued all the same.
    const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
    if (beforeCommit) co_await beforeCommit();
    co_await gateway->queueTicket(used, false);
    co_return;
  }
  // The prefix keeps queueing and starting apart: for ticket "t1" the keys are "queue:t1" and
  // "start:t1", so a start does not join a running queue command and lose its immediate start.
  const Future<void> running = m_starts.run("queue:" + used.id, [this, used, beforeCommit] {
    return predictStart(used, beforeCommit, false);
  });
  co_await running;
}

QCoro::Task<void> TicketCommands::startPlannedTicket(RivuTicket ticket, BeforeCommit beforeCommit) {
  const RivuTicket used = m_core.ticketToUse(ticket);
  const Future<void> running = m_starts.run("start:" + used.id, [this, used, beforeCommit] {
    return predictStart(used, beforeCommit, true);
  });
  co_await running;
}

// Shared by queueing and starting. The parameters are taken by value because the coroutine
// outlives the lambda call that creates it, and its frame must own them.
QCoro::Task<void> TicketCommands::predictStart(RivuTicket ticket, BeforeCommit beforeCommit,
                                               bool startImmediately) {
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(ticket.projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  // Read once, so that every call of `apply` shows the same time however often the state is
  // rebuilt.
  const std::string now = m_core.deps().clock->now().toIso8601();
  auto commit = [gateway, ticket, beforeCommit, startImmediately]() -> QCoro::Task<void> {
    // The caller's preparation runs inside the commit, after the command was handed to the
    // manager. If it throws, the ticket is not sent.
    if (beforeCommit) co_await beforeCommit();
    co_await gateway->queueTicket(ticket, startImmediately);
  };
  auto apply = [ticket, now, startImmediately](const CommandState& state) {
    return TicketStartPrediction::apply(state, ticket, now, std::nullopt, startImmediately);
  };
  CommandOptions options;
  // The two commands have different ends. A start is compared with the ticket as it was when
  // asked, while plain queueing needs just the id and waits for a ticket past planned and draft
  // that has a job.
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

QCoro::Task<void> TicketCommands::queueAllPlannedTickets() {
  const WeakGuard guard = m_core.guard(this);
  const std::string projectId = m_core.state().projectId();
  const std::shared_ptr<TicketNavigation>& navigation = m_core.deps().navigation;
  // This reference to the core's navigation is used before the first suspension only. A project
  // that navigation does not know ends the run quietly.
  if (projectId.empty() || !navigation || !navigation->projectForId(projectId)) co_return;
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  TicketSectionPages pages = m_binding.sectionPages(projectId, RivuTicketBoardSection::planned);
  // Policy: one ticket after another in board order; the first failure ends the run.
  while (true) {
    const std::optional<std::vector<RivuTicket>> page = co_await pages.next();
    if (!page) co_return;
    for (const RivuTicket& ticket : *page) {
      // Taken anew for each ticket, because the awaits of the previous round may have let the
      // provider go, the selected project change or jobs appear. A changed project ends the run
      // rather than queueing into a board the user has left.
      auto self = guard.lock();
      if (!self) co_return;
      const CommandState current = self->m_core.state();
      if (current.projectId() != projectId) co_return;
      // A page may hold tickets that no longer qualify, so project and status are tested again
      // here.
      if (ticket.projectId != projectId || ticket.status != RivuTicketStatus::planned) continue;
      const auto hasJob = [&](const RivuJob& job) {
        return job.projectId == projectId && job.ticketId == ticket.id;
      };
      const std::vector<RivuJob> jobs = current.selectedProjectJobs();
      // Both sources are needed: a job may be among the core's known jobs without being in the
      // current state. Either one is enough to skip the ticket, which keeps it from being queued
      // twice.
      if (std::any_of(jobs.begin(), jobs.end(), hasJob) ||
          std::any_of(self->m_core.knownJobs().begin(), self->m_core.knownJobs().end(),
                      [&](const auto& known) { return hasJob(known.second); })) {
        continue;
      }
      // With t1 and t2 on the loaded board and t3 known from a later page only, t1 and t2 go
      // through queueTicket and show at once, while t3 is just sent.
      if (commandStateHoldsTicket(current, ticket.id)) {
        QCoro::Task<void> queueing = self->queueTicket(ticket);
        // The strong hold is dropped before waiting, so that a long queue call does not keep the
        // provider alive. The task was created while the hold still stood.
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

QCoro::Task<void> TicketCommands::removeQueuedTicket(RivuJob job, RivuTicket ticket) {
  const Future<void> running =
      m_removals.run(job.id, [this, job, ticket] { return runQueueRemoval(job, ticket); });
  co_await running;
}

QCoro::Task<void> TicketCommands::runQueueRemoval(RivuJob job, RivuTicket ticket) {
  const WeakGuard guard = m_core.guard(this);
  // Noted before the commit, so that only a pause older than this removal is settled by it. A
  // pause that starts later has another token and is kept.
  const std::shared_ptr<const PauseToken> noted = pauseTokenOf(job.id);
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(job.projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  auto commit = [guard, gateway, job, noted]() -> QCoro::Task<void> {
    try {
      // The removal must not overtake a pause still on its way. Both awaits sit in the `try`, so
      // an exception from the pause is wrapped like one from the removal, and in that case the
      // removal is not sent.
      Future<void> pause = Future<void>::ready();
      if (auto self = guard.lock()) pause = self->pauseInFlight(job.id);
      co_await pause;
      co_await gateway->removeQueuedTicket(job);
    } catch (...) {
      throw TicketQueueRemovalFailure(std::current_exception());
    }
    // A pending pause of the job is superseded by the removal.
    if (auto self = guard.lock()) self->settlePause(job.id, noted);
  };
  auto apply = [job, ticket](const CommandState& state) {
    return TicketCommandPredictions::applyQueueRemoval(state, job, ticket);
  };
  CommandOptions options{.isConfirmed = [id = ticket.id](const CommandState& state) {
    return TicketCommandPredictions::isQueueRemovalConfirmed(state, id);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
  // Reached when the prediction ended without an exception. After a failure the known job stays,
  // since it may still be queued.
  if (auto self = guard.lock()) self->m_core.knownJobs().erase(job.id);
}

QCoro::Task<void> TicketCommands::deleteTicket(RivuTicket ticket) {
  const Future<void> running =
      m_deletions.run(ticket.id, [this, ticket] { return runDeletion(ticket); });
  co_await running;
}

QCoro::Task<void> TicketCommands::runDeletion(RivuTicket ticket) {
  const WeakGuard guard = m_core.guard(this);
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(ticket.projectId);
  // The predicted value is used, not the confirmed one, so a start or pause that is shown but not
  // yet confirmed already counts in the checks below.
  const CommandState predicted = manager->value();
  const RivuTicket* held = nullptr;
  for (const RivuTicket& candidate : predicted.tickets()) {
    if (candidate.id == ticket.id) held = &candidate;
  }
  // Prefers the board's ticket over the caller's, which may be older. It is a copy, so the commit
  // does not depend on the pointer into `predicted`.
  const RivuTicket target = held ? *held : ticket;
  std::vector<std::string> jobIds;
  bool jobPrevents = false;
  for (const RivuJob& job : predicted.jobs()) {
    if (job.ticketId != target.id) continue;
    jobIds.push_back(job.id);
    jobPrevents = jobPrevents || job.preventsTicketDeletion();
  }
  // One job that prevents deletion is enough, whatever the ticket says. Throwing before the id is
  // marked as archived leaves nothing to undo.
  if (!target.canDelete() || jobPrevents) {
    throw RivuFoundationException("active-ticket-deletion", "delete-ticket",
                                  "A ticket with work in progress cannot be deleted.");
  }
  // Marked before the prediction starts. On success the mark stays; the failure path below takes
  // it back.
  m_core.locallyArchivedTicketIds().insert(target.id);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  auto commit = [guard, gateway, target, jobIds]() -> QCoro::Task<void> {
    // Waits for the pauses of the ticket's jobs one by one before the delete goes out. Jobs
    // without a running pause yield a completed future and cost nothing.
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
    if (auto self = guard.lock()) self->m_core.locallyArchivedTicketIds().erase(target.id);
    std::rethrow_exception(error);
  }
}

QCoro::Task<void> TicketCommands::deleteAllCompletedTickets() {
  const WeakGuard guard = m_core.guard(this);
  const std::string projectId = m_core.state().projectId();
  if (projectId.empty()) co_return;
  TicketSectionPages pages = m_binding.sectionPages(projectId, RivuTicketBoardSection::completed);
  // Policy: a page's deletes run together; the first failure ends the run after that page.
  while (true) {
    const std::optional<std::vector<RivuTicket>> page = co_await pages.next();
    if (!page) co_return;
    std::vector<QCoro::Task<void>> deletions;
    {
      // The block limits the strong hold to creating the deletions. QCoro tasks start running when
      // called, so the page's deletes are under way before whenAll waits for them.
      auto self = guard.lock();
      if (!self) co_return;
      for (const RivuTicket& ticket : *page) deletions.push_back(self->deleteTicket(ticket));
    }
    co_await whenAll(std::move(deletions));
  }
}

// ---- Pause, resume and cancel ----

QCoro::Task<void> TicketCommands::pauseJob(RivuJob job) {
  // An edit drives the job on its own, so a second pause sent in between could leave the job in a
  // state the edit does not expect. Waiting for the edit takes the place of this command.
  if (const std::optional<Future<void>> edit = m_core.editInFlight(job.ticketId)) {
    co_await *edit;  // the edit pauses and resumes the job itself
    co_return;
  }
  const Future<void> running =
      m_pauses.run(job.id, [this, job] { return runPausePrediction(job); });
  co_await running;
}

QCoro::Task<void> TicketCommands::runPausePrediction(RivuJob job) {
  const WeakGuard guard = m_core.guard(this);
  const auto token = std::make_shared<const PauseToken>();
  // Overwrites the token of an earlier pause of the same job, which makes that one superseded from
  // this point on.
  m_pauseTokens[job.id] = token;
  // Superseded once a later pause, or a resume or removal that succeeded, replaced the token.
  const auto superseded = [guard, jobId = job.id, token] {
    auto self = guard.lock();
    if (!self) return true;
    const auto found = self->m_pauseTokens.find(jobId);
    return found == self->m_pauseTokens.end() || found->second != token;
  };
  const RivuJob paused =
      TicketCommandPredictions::pausedJob(job, m_core.deps().clock->now().toIso8601());
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(job.projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  auto commit = [gateway, job] {
    return gateway->controlWorkspaceRun(RivuRunControlAction::pause, job);
  };
  // A superseded pause returns the state untouched and reports itself confirmed below, so it
  // neither repaints the job as paused over a newer resume nor stays pending for a state that will
  // not come.
  auto apply = [superseded, paused](const CommandState& state) {
    return superseded() ? state : TicketCommandPredictions::applyPause(state, paused);
  };
  CommandOptions options{.isConfirmed = [superseded, job](const CommandState& state) {
    return superseded() || TicketCommandPredictions::isPauseConfirmed(state, job);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
}

QCoro::Task<void> TicketCommands::resumeJob(RivuJob job, BeforeCommit beforeCommit) {
  // As with pausing, the running edit stands in for the command: no resume is sent from here and
  // `beforeCommit` is not called.
  if (const std::optional<Future<void>> edit = m_core.editInFlight(job.ticketId)) {
    co_await *edit;
    co_return;
  }
  const Future<void> running = m_resumes.run(
      job.id, [this, job, beforeCommit] { return runResumePrediction(job, beforeCommit); });
  co_await running;
}

QCoro::Task<void> TicketCommands::runResumePrediction(RivuJob job, BeforeCommit beforeCommit) {
  const WeakGuard guard = m_core.guard(this);
  const std::shared_ptr<const PauseToken> noted = pauseTokenOf(job.id);
  const RivuJob resumed = TicketCommandPredictions::resumedJob(job);
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(job.projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  auto commit = [guard, gateway, job, noted, beforeCommit]() -> QCoro::Task<void> {
    if (beforeCommit) co_await beforeCommit();
    // The pause is looked up after `beforeCommit`, so one that started during that wait is also
    // awaited. Sending the resume first could let the pause arrive last and stop the job again.
    Future<void> pause = Future<void>::ready();
    if (auto self = guard.lock()) pause = self->pauseInFlight(job.id);
    co_await pause;
    co_await gateway->controlWorkspaceRun(RivuRunControlAction::resume, job);
    // The pending pause of the job stops changing the board and drops out.
    if (auto self = guard.lock()) self->settlePause(job.id, noted);
  };
  auto apply = [resumed](const CommandState& state) {
    return TicketCommandPredictions::applyResume(state, resumed);
  };
  CommandOptions options{.isConfirmed = [job](const CommandState& state) {
    return TicketCommandPredictions::isResumeConfirmed(state, job);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
}

QCoro::Task<void> TicketCommands::resumeActiveJob() {
  // The choice is made from the selected project's jobs at the time of the call; with nothing to
  // choose, the command ends without sending anything.
  const std::optional<RivuJob> job = RivuJobSelection::select(m_core.state().selectedProjectJobs());
  if (!job) co_return;
  co_await resumeJob(*job);
}

QCoro::Task<void> TicketCommands::cancelActiveJob() {
  const WeakGuard guard = m_core.guard(this);
  const std::optional<RivuJob> job = RivuJobSelection::select(m_core.state().selectedProjectJobs());
  if (!job) co_return;
  const RivuJob cancelled = TicketCommandPredictions::cancelledJob(*job);
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(job->projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  // The job is copied into the commit, so the cancel goes to the job chosen here even if the
  // selection changes meanwhile.
  auto commit = [gateway, target = *job] { return gateway->cancelJob(target); };
  auto apply = [cancelled](const CommandState& state) {
    return TicketCommandPredictions::applyCancel(state, cancelled);
  };
  CommandOptions options{.isConfirmed = [id = job->id](const CommandState& state) {
    return TicketCommandPredictions::isCancelConfirmed(state, id);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
  // Left out when the prediction throws, so a job whose cancel failed stays known.
  if (auto self = guard.lock()) self->m_core.knownJobs().erase(job->id);
}

// ---- Merge and conversation ----

QCoro::Task<void> TicketCommands::authorizeTicketMerge(RivuJob job, RivuTicket ticket) {
  // No prediction here: the board changes when the backend's state arrives. The local pointer
  // keeps the gateway alive during the call.
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  co_await gateway->authorizeWorkspaceTicketMerge(std::move(job), std::move(ticket));
}

QCoro::Task<void> TicketCommands::selectTicketRole(RivuTicket ticket) {
  const std::shared_ptr<TicketNavigation> navigation = m_core.deps().navigation;
  if (!navigation) co_return;
  // For ticket "t1" of project "p1" this selects "ticket::p1::t1".
  co_await navigation->selectConversation("ticket::" + ticket.projectId + "::" + ticket.id);
}

// ---- Reordering ----

QCoro::Task<void> TicketCommands::reorderTickets(std::vector<std::string> requested) {
  const std::string projectId = m_core.state().projectId();
  const std::set<std::string> ids(requested.begin(), requested.end());
  // Must come before the search below, where an empty set of ids would match the first section.
  if (requested.empty()) co_return;
  const std::shared_ptr<TicketBoardWindows> windows = m_core.windowsFor(projectId);
  const TicketBoardSectionWindow* window = nullptr;
  // All ids must lie in one section. With A planned and B queued, neither window holds both and
  // the request fails.
  for (RivuTicketBoardSection section :
       {RivuTicketBoardSection::planned, RivuTicketBoardSection::queued}) {
    const TicketBoardSectionWindow& candidate = windows->windowFor(section);
    if (std::all_of(ids.begin(), ids.end(),
                    [&candidate](const std::string& id) { return candidate.contains(id); })) {
      window = &candidate;
      break;
    }
  }
  // The size test catches duplicates: A, B, A has three entries but two distinct ids.
  if (!window || ids.size() != requested.size()) throw TicketReordering::orderChanged();
  const std::vector<std::string> current = shownOrderOf(*window, ids);
  if (TicketReordering::joined(current) == TicketReordering::joined(requested)) co_return;
  // With A, B, C shown, the request C, A, B moves C alone and is accepted. C, B, A would need two
  // moves and is refused, because the gateway call below carries one ticket and its new
  // neighbours.
  const std::optional<TicketReordering::Move> move =
      TicketReordering::singleMove(current, requested);
  if (!move) throw TicketReordering::orderChanged();

  // Copied out, because the commit and the later checks run when the window pointer may no longer
  // be good.
  const RivuTicketBoardSection section = window->section;
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  auto commit = [gateway, move = *move, projectId] {
    return gateway->reorderTicket({.afterTicketId = move.afterTicketId,
                                   .beforeTicketId = move.beforeTicketId,
                                   .projectId = projectId,
                                   .ticketId = move.ticketId});
  };
  // The gateway gets the single move, while the board is rearranged by the full requested order,
  // both in the ticket list and in the section's entries.
  auto apply = [projectId, requested, section](const CommandState& state) {
    return state.copyWith(
        {.tickets = TicketReordering::reorderTicketValues(state.tickets(), projectId, requested),
         .boardEntriesByTicketId = TicketReordering::reorderedBoardEntries(
             state.boardEntriesByTicketId().value_or(TicketBoardEntries{}), requested, section)});
  };
  // The windows hold what the projection last said; the state's entries carry the prediction.
  CommandOptions options{.isConfirmed = [windows, section, requested](const CommandState&) {
    const TicketBoardSectionWindow& read = windows->windowFor(section);
    std::vector<std::string> held;
    // Tickets that have left the section no longer count. For a request of C, A, B with A gone,
    // the window has to show C before B. If none are left, two empty orders match and the
    // prediction is confirmed.
    for (const std::string& id : requested) {
      if (read.contains(id)) held.push_back(id);
    }
    return TicketReordering::joined(shownOrderOf(read, {held.begin(), held.end()})) ==
           TicketReordering::joined(held);
  }};
  co_await manager->predict(std::move(commit), std::move(apply), std::move(options));
}

}  // namespace trevix
