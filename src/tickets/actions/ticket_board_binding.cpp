/*
 * Keeps the confirmed board of the bound project in step with its sources. bindProject() opens a
 * new generation, starts a synchronizer that fills the project's section windows and subscribes to
 * its jobs; both report back through callbacks that do nothing once the generation has moved on.
 * Window changes and loaded pages go through reconcileWindows() and job lists through
 * reconcileJobs(), each building on the manager's confirmed state, so predictions stay apart from
 * it. The cache can fill a board only before live data arrives, and section pages can also be read
 * one by one without touching the windows.
 */
#include "tickets/actions/ticket_board_binding.h"

#include "base/log.h"
#include "gateway/core/rivu_failures.h"
#include "tickets/board/ticket_board_errors.h"
#include "tickets/board/ticket_cache.h"

#include <string_view>
#include <unordered_set>
#include <utility>

namespace trevix {

namespace {

// Gives null when the state has no such ticket. The pointer leads into the state's own tickets, so
// use it only while that state lives.
const RivuTicket* boundTicketIn(const TicketCollectionState& state, const std::string& id) {
  for (const RivuTicket& ticket : state.tickets()) {
    if (ticket.id == id) return &ticket;
  }
  return nullptr;
}

}  // namespace

void TicketBoardBinding::hydrateCache(const Value& cache, const std::string& projectId) {
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(projectId);
  const std::shared_ptr<TicketBoardWindows> windows = m_core.windowsFor(projectId);
  // Cached data must not replace newer data: windows that already have a snapshot, a live report
  // or entries are left as they are.
  if (windows->hasSnapshot() || windows->hasReportedLive() || windows->hasEntries()) {
    return;
  }
  std::optional<TicketCollectionState> decoded;
  // A cache that cannot be decoded is logged and then treated as absent, so start-up goes on with
  // an unfilled board.
  try {
    decoded.emplace(TicketCache::decode(cache, projectId));
  } catch (...) {
    m_core.logFailure("Ticket cache failed", std::current_exception());
    return;
  }
  const auto flag = cache.find("ticketBoardHasSnapshot");
  const bool hasSnapshot = flag != cache.end() && flag->is_boolean() && flag->get<bool>();
  // The flag tells an empty board from an unknown one. With no tickets and the flag true, the
  // empty board is taken over; with no tickets and the flag missing, false or not a boolean,
  // nothing is filled in.
  if (decoded->tickets().empty() && !hasSnapshot) return;
  // The windows are seeded before the next line moves the decoded state away.
  m_core.seedWindows(*windows, *decoded, cache);
  manager->reconcile(std::move(*decoded));
}

// ---- Binding and reconciliation ----

void TicketBoardBinding::disposeSynchronizer() {
  // The pointer is kept, so synchronizer() still returns the stopped object; bindProject() is what
  // resets it.
  if (m_synchronizer) m_synchronizer->dispose();
}

void TicketBoardBinding::cancelSubscriptions() {
  // Each cancel has its own try block, so one that throws is logged and the rest are still
  // cancelled.
  for (StreamSubscription& subscription : m_subscriptions) {
    try {
      subscription.cancel();
    } catch (...) {
      m_core.logFailure("Ticket subscription cleanup failed", std::current_exception());
    }
  }
  m_subscriptions.clear();
}

QCoro::Task<void> TicketBoardBinding::bindProject(std::string projectId) {
  // Taken before anything is torn down: callbacks of the previous binding that fire during the
  // steps below already count as stale.
  const std::uint64_t generation = m_core.nextGeneration();
  if (m_synchronizer) m_synchronizer->dispose();
  m_synchronizer.reset();
  m_core.managerFor(projectId);
  cancelSubscriptions();
  // The generation is compared again because a rebind or a disposal during the teardown would have
  // replaced it. An empty id means unbinding: the old binding is gone and no new one starts.
  if (!m_core.isBindingCurrent(generation) || projectId.empty()) co_return;

  const std::shared_ptr<TicketBoardWindows> windows = m_core.windowsFor(projectId);
  windows->markProvisional();
  const std::weak_ptr<TicketBoardBinding> weak = m_core.weak(this);
  // Gives a strong pointer only while the binding is alive and its generation is the current one.
  // The callbacks hold just the weak reference, so the synchronizer owned by this object does not
  // keep its owner alive, while the returned pointer does so for the length of one callback.
  const auto current = [weak, generation]() -> std::shared_ptr<TicketBoardBinding> {
    auto self = weak.lock();
    return self && self->m_core.isBindingCurrent(generation) ? self : nullptr;
  };
  const TicketActionsDependencies& deps = m_core.deps();
  m_synchronizer =
      TicketBoardSynchronizer::create({.projection = deps.gateway,
                                       .windows = windows,
                                       .isCurrent = [current] { return current() != nullptr; },
                                       .onChanged =
                                           [current, projectId] {
                                             if (auto self = current()) {
                                               self->reconcileWindows(projectId);
                                               // The selected project's state told its
                                               // listeners already; once is enough.
                                               if (self->m_core.selectedProjectId() != projectId)
                                                 self->m_core.notifyListeners();
                                             }
                                           },
                                       .clock = deps.clock,
                                       .log = deps.log});
  // Started after it is stored, so a listener told of a change during the start already finds it
  // through synchronizer().
  m_synchronizer->start();
  m_core.notifyListeners();

  // The error callback uses the log alone and not the binding, so errors are logged even from a
  // stale subscription. A stream error leaves the jobs as they were.
  DebugLog* log = deps.log;
  m_subscriptions.push_back(deps.gateway->observeJobs(projectId).listen(
      [current, projectId](const std::vector<RivuJob>& jobs) {
        if (auto self = current()) self->reconcileJobs(projectId, jobs);
      },
      [log](std::exception_ptr error) {
        if (log) log->failure("Ticket subscription failed", error);
      }));
  co_return;
}

// Replaces the project's whole job list and takes the first job left as the active one. For
// project P, a list of A (P), B (Q), C (P) keeps A and C, and A becomes active.
void TicketBoardBinding::reconcileJobs(const std::string& projectId,
                                       const std::vector<RivuJob>& jobs) {
  std::vector<RivuJob> kept;
  for (const RivuJob& job : jobs) {
    if (job.projectId == projectId) kept.push_back(job);
  }
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(projectId);
  TicketCollectionState::Changes changes{.jobs = kept};
  // An empty list removes the active job through an explicit flag, rather than by just leaving
  // activeJob unset.
  if (kept.empty()) {
    changes.clearActiveJob = true;
  } else {
    changes.activeJob = kept.front();
  }
  std::map<std::string, RivuJob>& knownJobs = m_core.knownJobs();
  // The map is shared by all projects. Dropping this project's jobs first lets those that vanished
  // from the list go, while jobs of other projects stay.
  std::erase_if(knownJobs,
                [&projectId](const auto& known) { return known.second.projectId == projectId; });
  for (const RivuJob& job : kept) knownJobs.insert_or_assign(job.id, job);
  // Built on confirmedValue() and not value(), otherwise predictions still shown would become part
  // of the confirmed state.
  manager->reconcile(manager->confirmedValue().copyWith(std::move(changes)));
}

// Carries the windows' content into the project's confirmed state and the known tickets. The short
// path needs the same windows object, content revision and archived ids as the last pass, and a
// confirmed board that has not been replaced since, as hydrateCache() could do. The stored windows
// pointer is only compared, never followed.
void TicketBoardBinding::reconcileWindows(const std::string& projectId) {
  const std::shared_ptr<TicketBoardWindows> windows = m_core.windowsFor(projectId);
  const std::set<std::string>& archived = m_core.locallyArchivedTicketIds();
  const std::shared_ptr<TicketBoardCore::Manager> manager = m_core.managerFor(projectId);
  // Most passes change only the windows' load and sync flags (an event taken in, a read begun or
  // ended): when the entries and the confirmed board are those of the last pass, the confirmed
  // state is handed on as it is, and its copy shares the work reconciliation already made.
  if (const auto last = m_windowsPasses.find(projectId);
      last != m_windowsPasses.end() && last->second.windows == windows.get() &&
      last->second.contentRevision == windows->contentRevision() &&
      last->second.archived == archived &&
      last->second.confirmed.sharesBoardWith(manager->confirmedValue())) {
    manager->reconcile(manager->confirmedValue());
    // Runs although the board is unchanged, because predictions may have been added since the last
    // pass.
    if (m_core.selectedProjectId() == projectId) {
      const TicketCollectionState confirmed = manager->confirmedValue();
      discardObsoleteDetailPredictions(confirmed.tickets());
    }
    return;
  }
  // Tickets archived locally are left out even while the windows still list them. With A, B and C
  // in the windows and B archived, A and C are shown, and B leaves the known tickets below.
  std::vector<RivuTicket> tickets;
  for (const RivuTicket& ticket : windows->tickets()) {
    if (!archived.contains(ticket.id)) tickets.push_back(ticket);
  }
  std::vector<RivuReviewItem> records;
  for (const RivuReviewItem& record : windows->terminalRecords()) {
    if (!archived.contains(record.ticketId)) records.push_back(record);
  }
  // By id: a scan of the tickets per known ticket made a large board's every change quadratic.
  std::unordered_set<std::string_view> shownIds;
  // The views point at the id strings inside tickets, so that vector must not change before the
  // last lookup in the erase below.
  shownIds.reserve(tickets.size());
  for (const RivuTicket& ticket : tickets) shownIds.insert(ticket.id);
  std::map<std::string, RivuTicket>& knownTickets = m_core.knownTickets();
  std::erase_if(knownTickets, [&projectId, &shownIds](const auto& known) {
    return known.second.projectId == projectId && !shownIds.contains(known.first);
  });
  for (const RivuTicket& ticket : tickets) knownTickets.insert_or_assign(ticket.id, ticket);

  manager->reconcile(
      manager->confirmedValue().copyWith({.tickets = std::move(tickets),
                                          .reviewItems = std::move(records),
                                          .boardEntriesByTicketId = windows->entriesByTicketId()}));
  // Recorded after reconcile(), with the confirmed state the manager now holds; a copy taken
  // earlier would not share its board, and the next pass would miss the short path.
  m_windowsPasses.insert_or_assign(projectId,
                                   WindowsPass{.windows = windows.get(),
                                               .contentRevision = windows->contentRevision(),
                                               .archived = archived,
                                               .confirmed = manager->confirmedValue()});
  // The confirmed state holds the tickets just given; a copy of it shares them.
  if (m_core.selectedProjectId() == projectId) {
    const TicketCollectionState confirmed = manager->confirmedValue();
    discardObsoleteDetailPredictions(confirmed.tickets());
  }
}

// Works on the predictions of the selected project, which is why reconcileWindows() calls it for
// that project alone.
void TicketBoardBinding::discardObsoleteDetailPredictions(
    const std::vector<RivuTicket>& confirmed) {
  // A detail edit that the backend has since overtaken stops masking newer data.
  m_core.predictedState().discardPredictionsWhere(
      [&confirmed](const TicketCollectionState& before, const TicketCollectionState& after) {
        for (const RivuTicket& ticket : confirmed) {
          const RivuTicket* was = boundTicketIn(before, ticket.id);
          const RivuTicket* is = boundTicketIn(after, ticket.id);
          // Only a prediction that itself changes this ticket's details is weighed here; one that
          // leaves them alone, or lacks the ticket before or after, is passed over.
          if (!was || !is || !TicketBoardCore::ticketDetailsDiffer(*was, *is)) continue;
          const std::optional<Instant> confirmedAt = parseIso8601(ticket.updatedAtIso8601);
          const std::optional<Instant> predictedAt = parseIso8601(is->updatedAtIso8601);
          // An edit predicted at 10:00 goes once the confirmed ticket says 10:05, but stays when
          // both say 10:00. A time that cannot be parsed also keeps the prediction.
          if (confirmedAt && predictedAt && *predictedAt < *confirmedAt) return true;
        }
        return false;
      });
}

// ---- Paging ----

QCoro::Task<void> TicketBoardBinding::loadMoreSection(std::string projectId,
                                                      RivuTicketBoardSection section) {
  // Requests that cannot run now end without an error: for another project, during a failure or a
  // lost connection, while the section is loading or synchronizing, or when it has no more pages.
  if (m_core.isDisposed() || m_core.selectedProjectId() != projectId) co_return;
  const std::uint64_t generation = m_core.generation();
  const std::shared_ptr<TicketBoardWindows> windows = m_core.windowsFor(projectId);
  TicketBoardSectionWindow& window = windows->windowFor(section);
  if (windows->failure || windows->awaitingConnection || !window.loaded || window.synchronizing ||
      window.loading || !window.hasMore()) {
    co_return;
  }
  // The token is compared by address, so each load has its own identity; once another token or
  // none is in the window, this load no longer counts as current.
  auto token = std::make_shared<const TicketBoardLoadToken>();
  window.loadToken = token;
  window.loading = true;
  window.pageError = nullptr;
  // The generation was read before this call, so if a listener rebinds here, the load below finds
  // itself stale.
  m_core.notifyListeners();
  QCoro::Task<void> loading = loadSectionPages(std::move(projectId), section, generation, token);
  co_await std::move(loading);
}

// Loads one page, the one after the window's cursor. An attempt may read several times when events
// overtake it, and failed attempts are repeated after a delay. The guard, windows and gateway are
// held in the frame, so members are reached after a wait only through a lock.
QCoro::Task<void> TicketBoardBinding::loadSectionPages(
    std::string projectId, RivuTicketBoardSection section, std::uint64_t generation,
    std::shared_ptr<const TicketBoardLoadToken> token) {
  const WeakGuard guard = m_core.guard(this);
  const std::shared_ptr<TicketBoardWindows> windows = m_core.windowsFor(projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.gateway();
  Clock* clock = m_core.deps().clock;
  TicketBoardSectionWindow& window = windows->windowFor(section);
  const auto stillCurrent = [&] {
    auto self = guard.lock();
    return self && self->m_core.generation() == generation && window.loadToken == token;
  };

  for (int attempt = 0; attempt < kPageAttempts; ++attempt) {
    std::exception_ptr error;
    bool finished = false;
    try {
      for (int read = 1;; ++read) {
        // Both are read afresh for every read, since events applied in between may have moved the
        // cursor.
        const std::int64_t revision = windows->revision;
        const std::optional<std::string> cursor = window.cursor;
        QCoro::Task<RivuTicketBoardWindow> reading =
            gateway->loadTicketBoardSectionPage(projectId, section, cursor);
        const RivuTicketBoardWindow page = co_await std::move(reading);
        // Marked as finished with no error, so a stale load leaves without retrying or setting a
        // page error.
        if (!stillCurrent()) {
          finished = true;
          break;
        }
        // If the revision was 7 when the read began and is 8 now, the page is dropped and read
        // again, until the reads of this attempt run out.
        if (windows->revision != revision) {
          // Events were applied during the read: the page may be older than them.
          if (read >= kPageReadsPerAttempt) std::rethrow_exception(TicketBoardErrors::overtaken());
          continue;
        }
        // A page that is not the last must move the cursor on. One with no last order, or the same
        // as the cursor asked for, would be loaded again and again.
        if (!page.reachedEnd && (!page.lastBoardOrder || page.lastBoardOrder == cursor)) {
          std::rethrow_exception(TicketBoardErrors::sectionStalled());
        }
        windows->applyPage(page);
        // The lock cannot fail here: stillCurrent() has just succeeded and nothing has suspended
        // since.
        guard.lock()->reconcileWindows(projectId);
        finished = true;
        break;
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (finished || !error || !stillCurrent()) break;

    window.pageError = error;
    guard.lock()->m_core.logFailure("Ticket page read failed", error);
    const RivuFailure failure = RivuFailures::classify(error);
    const bool recoverable = failure == RivuFailure::unavailable ||
                             failure == RivuFailure::timedOut || failure == RivuFailure::conflict;
    // The last attempt does not wait, so kPageRetryDelays needs one entry fewer than there are
    // attempts: with three attempts, entries 0 and 1 are used. Leaving here keeps the page error
    // for the board to show.
    if (!recoverable || attempt + 1 >= kPageAttempts) break;
    guard.lock()->m_core.notifyListeners();
    co_await clock->sleep(kPageRetryDelays[static_cast<std::size_t>(attempt)]);
    // The state may have changed during the wait. Leaving at this point also keeps the page error,
    // which is cleared only when another attempt really follows.
    if (!stillCurrent() || windows->awaitingConnection || windows->failure) break;
    window.pageError = nullptr;
  }

  // Done even for a stale load, otherwise loading would stay true and loadMoreSection() would
  // refuse this section from then on. A newer load's token and flag are left alone.
  if (window.loadToken == token) {
    window.loadToken.reset();
    window.loading = false;
  }
  if (auto self = guard.lock()) self->m_core.notifyListeners();
}

// The reader keeps its own cursor and a weak reference to the core, so its reads change neither
// the windows nor the board, and it ends with the present generation.
TicketSectionPages TicketBoardBinding::sectionPages(const std::string& projectId,
                                                    RivuTicketBoardSection section) {
  TicketSectionPages pages;
  pages.m_core = m_core.weak(static_cast<const TicketBoardCore*>(&m_core));
  pages.m_projectId = projectId;
  pages.m_section = section;
  pages.m_generation = m_core.generation();
  return pages;
}

// Gives the next page, or nullopt once the reader has ended. An empty page gives an empty vector,
// so callers must loop until nullopt. The task uses this object after its wait, so the reader must
// outlive it.
QCoro::Task<std::optional<std::vector<RivuTicket>>> TicketSectionPages::next() {
  const auto ended = [this] {
    const auto core = m_core.lock();
    // The end is final: selecting the project again does not revive a reader that has once seen it
    // deselected.
    m_ended = m_ended || !core || core->isDisposed() || core->generation() != m_generation ||
              core->state().projectId() != m_projectId;
    return m_ended;
  };
  if (ended()) co_return std::nullopt;
  const std::shared_ptr<TicketBoardGateway> gateway = m_core.lock()->gateway();
  const std::optional<std::string> cursor = m_cursor;
  const RivuTicketBoardWindow page =
      co_await gateway->loadTicketBoardSectionPage(m_projectId, m_section, cursor);
  if (ended()) co_return std::nullopt;
  // Thrown before the cursor moves, so a further next() asks for the same page again.
  if (!page.reachedEnd && (!page.lastBoardOrder || page.lastBoardOrder == cursor)) {
    std::rethrow_exception(TicketBoardErrors::sectionStalled());
  }
  std::vector<RivuTicket> tickets;
  for (const RivuTicketBoardChange& change : page.changes) tickets.push_back(change.entry.ticket);
  // The last page is still returned; the call after it gives nullopt without a read.
  m_ended = page.reachedEnd;
  m_cursor = page.lastBoardOrder;
  co_return tickets;
}

QCoro::Task<void> TicketBoardBinding::resumeLoading() {
  if (m_core.isDisposed()) co_return;
  const WeakGuard guard = m_core.guard(this);
  const std::shared_ptr<TicketBoardWindows> windows = m_core.windowsFor(m_core.selectedProjectId());
  for (RivuTicketBoardSection section : TicketBoardWindows::kSections) {
    TicketBoardSectionWindow& window = windows->windowFor(section);
    // A section that is loading keeps its error, because its own load sets and clears it.
    if (!window.loading) window.pageError = nullptr;
  }
  if (m_synchronizer && m_synchronizer->failure()) {
    // This reference keeps the synchronizer alive through the wait, during which bindProject() may
    // reset the member.
    const std::shared_ptr<TicketBoardSynchronizer> synchronizer = m_synchronizer;
    co_await synchronizer->retry();
  }
  if (auto self = guard.lock()) self->m_core.notifyListeners();
}

}  // namespace trevix
