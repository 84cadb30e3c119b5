/*
 * Holds the ticket list's own state between the board and the views: open confirmations, actions
 * in progress, errors, and orders shown before the board has them. A board change replaces the
 * snapshot and drops the local state it made stale. User actions write through change(), which
 * discards the cached view and notifies; view() rebuilds it on demand from snapshot and local
 * state. Actions mark themselves, await the board, and then lock a weak reference before they
 * write the outcome, since the provider may be gone by then.
 */
#include "tickets/presentation/ticket_list_provider_impl.h"

#include "base/text.h"
#include "base/value.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "tickets/actions/ticket_queue_removal_failure.h"
#include "tickets/actions/ticket_start_prediction.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace trevix {

namespace {

// The pointer leads into the snapshot and ends with it. A board change replaces m_snapshot, so
// such a pointer must not be kept across a co_await.
const RivuTicket* listTicketIn(const TicketBoardSnapshot& snapshot, const std::string& id) {
  for (const RivuTicket& ticket : snapshot.tickets) {
    if (ticket.id == id) return &ticket;
  }
  return nullptr;
}

// A stable combining hash; only the equality of two revisions matters.
void listHashInto(std::size_t& seed, std::size_t value) {
  // The shifted seed goes into the mix, so the order of the values counts, not just their set.
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void listHashText(std::size_t& seed, const std::optional<std::string>& text) {
  // An absent text still takes a step with a fixed number, so the fields after it do not move into
  // its place.
  listHashInto(seed, text ? std::hash<std::string>{}(*text) : 0x51ed27ULL);
}

bool isQueueRemovalFailure(const std::exception_ptr& error) {
  try {
    // The type behind an exception_ptr can only be told by rethrowing it. A null pointer skips the
    // throw and gives false.
    if (error) std::rethrow_exception(error);
  } catch (const TicketQueueRemovalFailure&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::exception_ptr activeTicketDeletionError() {
  return std::make_exception_ptr(
      RivuFoundationException("active-ticket-deletion", "delete-ticket",
                              "A ticket with work in progress cannot be deleted."));
}

}  // namespace

std::shared_ptr<TicketListProviderImpl> TicketListProviderImpl::create(
    std::shared_ptr<TicketBoardProviderImpl> board) {
  std::shared_ptr<TicketListProviderImpl> provider(new TicketListProviderImpl(std::move(board)));
  provider->start();
  return provider;
}

// The snapshot is read from m_board, so the class must declare m_board before m_snapshot; members
// are initialised in declaration order.
TicketListProviderImpl::TicketListProviderImpl(std::shared_ptr<TicketBoardProviderImpl> board)
    : m_board(std::move(board)),
      m_snapshot(std::make_shared<const TicketBoardSnapshot>(m_board->snapshot())) {}

TicketListProviderImpl::~TicketListProviderImpl() {
  dispose();
}

void TicketListProviderImpl::start() {
  const std::weak_ptr<TicketListProviderImpl> weak = weak_from_this();
  // Kept for view(), which is const and would get only a pointer to const from weak_from_this().
  // It is weak because the view is cached in this object, and a strong one would keep the provider
  // alive for good.
  m_self = weak;
  m_boardListener = m_board->addListener([weak] {
    if (auto self = weak.lock()) self->sourceChanged();
  });
  dropView();
}

void TicketListProviderImpl::dispose() {
  if (!m_alive) return;
  m_alive = false;
  m_board->removeListener(m_boardListener);
  Listenable::dispose();
}

void TicketListProviderImpl::change(const std::function<void()>& mutation) {
  // After dispose() nothing is written any more, so an action that ends late leaves no trace.
  if (!m_alive) return;
  mutation();
  // The old view goes before the notification, so a listener that calls view() at once gets the
  // new state. The mutation runs before change() returns, which is why callers may capture locals
  // by reference.
  dropView();
  notifyListeners();
}

void TicketListProviderImpl::dropView() {
  // Only the cache lets go; a view already handed out lives on with its holders and does not
  // change.
  m_view.reset();
}

std::shared_ptr<const TicketListView> TicketListProviderImpl::view() const {
  // Built at the first read after a change, then shared until the next one.
  if (!m_view) {
    TicketListView view = TicketListPresentation::fromProvider(*this);
    view.provider = m_self;
    m_view = std::make_shared<const TicketListView>(std::move(view));
  }
  return m_view;
}

std::shared_ptr<const WorkReconciliation> TicketListProviderImpl::reconciliation() const {
  return m_snapshot->work();
}

// ---- Readings ----

std::exception_ptr TicketListProviderImpl::ticketActionError() const {
  // An error from the list's own action hides the board's edit error until it is cleared.
  return m_actionError ? m_actionError : m_board->ticketEditApplyError();
}

std::optional<std::string> TicketListProviderImpl::ticketActionErrorLabel() const {
  if (m_actionError) return m_actionErrorLabel;
  const std::optional<RivuTicket> edited = m_board->ticketEditApplyErrorTicket();
  // The edit error gets a label only when its ticket belongs to the project on show.
  if (m_board->ticketEditApplyError() && edited && m_snapshot->projectId() == edited->projectId) {
    return m_board->ticketLabel(*edited);
  }
  return std::nullopt;
}

std::exception_ptr TicketListProviderImpl::startFailureFor(const std::string& ticketId) const {
  const auto found = m_startFailures.find(ticketId);
  return found == m_startFailures.end() ? nullptr : found->second;
}

std::string TicketListProviderImpl::deliveryFingerprint(const std::vector<RivuJob>& jobs,
                                                        const std::string& ticketId) {
  // Sorting makes the text independent of the order of the jobs. With status S, job j2 without a
  // queue time and job j1 queued at T give "j1|T|S;j2|null|S" either way round. A ticket without
  // jobs gives an empty text.
  std::vector<std::string> parts;
  for (const RivuJob& job : jobs) {
    if (job.ticketId != ticketId) continue;
    parts.push_back(job.id + "|" + job.queuedAtIso8601.value_or("null") + "|" +
                    std::string(enumName(job.status)));
  }
  std::sort(parts.begin(), parts.end());
  std::string fingerprint;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) fingerprint += ';';
    fingerprint += parts[i];
  }
  return fingerprint;
}

bool TicketListProviderImpl::sourceOfTicketChanged(const TicketBoardSnapshot& previous,
                                                   const std::string& ticketId) const {
  const RivuTicket* was = listTicketIn(previous, ticketId);
  const RivuTicket* is = listTicketIn(*m_snapshot, ticketId);
  // A ticket missing on either side counts as changed, and that test must come first because the
  // next ones dereference both pointers. Other edits, such as a new title, do not count.
  return !was || !is || was->status != is->status ||
         deliveryFingerprint(previous.jobs, ticketId) !=
             deliveryFingerprint(m_snapshot->jobs, ticketId);
}

void TicketListProviderImpl::sourceChanged() {
  if (!m_alive) return;
  const std::shared_ptr<const TicketBoardSnapshot> previous = m_snapshot;
  // Must be in place before the tests below, because sourceOfTicketChanged() compares against
  // m_snapshot. The old snapshot stays held for the other side.
  m_snapshot = std::make_shared<const TicketBoardSnapshot>(m_board->snapshot());
  const bool projectChanged = previous->projectId() != m_snapshot->projectId();
  // The question was asked about the ticket as it stood. Once its status or jobs differ, the
  // confirmation is withdrawn.
  if (m_pendingDeleteTicketId &&
      (projectChanged || sourceOfTicketChanged(*previous, *m_pendingDeleteTicketId))) {
    m_pendingDeleteTicketId.reset();
  }
  // An error without a ticket id cannot be checked against a ticket, so it goes with the next
  // board change.
  if (m_actionError && (projectChanged || !m_actionErrorTicketId ||
                        sourceOfTicketChanged(*previous, *m_actionErrorTicketId))) {
    m_actionError = nullptr;
    m_actionErrorLabel.reset();
    m_actionErrorTicketId.reset();
  }
  // Each failure is judged by its own ticket, so a move of one ticket leaves the failures of the
  // others.
  std::erase_if(m_startFailures, [&](const auto& failure) {
    return projectChanged || sourceOfTicketChanged(*previous, failure.first);
  });
  if (projectChanged) {
    // The local orders hold ids of the former project. m_busyActionIds is left alone, since
    // running actions take out their own ids.
    m_plannedOrder.reset();
    m_queuedOrder.reset();
    if (m_queueAllPlannedActionIds) m_queueAllPlannedActionIds->clear();
    m_queueAllPlannedError = nullptr;
  }
  if (m_selectedTerminalRecordIds) {
    std::erase_if(*m_selectedTerminalRecordIds, [this](const std::string& id) {
      // The marker is no record id and the search would never find it; without this exception each
      // board change would close the confirmation.
      return id != kDeleteAllCompletedMarker &&
             std::none_of(m_snapshot->reviewItems.begin(), m_snapshot->reviewItems.end(),
                          [&id](const RivuReviewItem& item) { return item.id == id; });
    });
  }
  dropView();
  notifyListeners();
}

// ---- Confirmations and bulk actions ----

void TicketListProviderImpl::requestQueueAllPlanned() {
  change([this] {
    // The marker in the set means the question is open; cancelling empties the set. Asking again
    // also clears the error of an earlier try.
    m_queueAllPlannedActionIds = std::set<std::string>{kQueueAllPlannedMarker};
    m_queueAllPlannedError = nullptr;
  });
}

void TicketListProviderImpl::cancelQueueAllPlanned() {
  // Once the action runs, its outcome decides whether the confirmation closes.
  if (m_busyActionIds.contains(kQueueAllPlannedMarker)) return;
  change([this] {
    if (m_queueAllPlannedActionIds) m_queueAllPlannedActionIds->clear();
    m_queueAllPlannedError = nullptr;
  });
}

QCoro::Task<void> TicketListProviderImpl::queueAllPlanned(std::vector<RivuTicket> planned) {
  // The list serves only to tell whether there is anything to queue; the board is not given the
  // tickets. When empty, an already finished task is returned and the confirmation stays as it is.
  if (planned.empty()) return []() -> QCoro::Task<void> { co_return; }();
  const std::shared_ptr<TicketBoardProviderImpl> board = m_board;
  return runBulkAction(
      kQueueAllPlannedMarker, [board] { return board->onQueueAll(); },
      &TicketListProviderImpl::m_queueAllPlannedActionIds,
      &TicketListProviderImpl::m_queueAllPlannedError);
}

// Confirmation and error come as pointers to members, so both bulk actions share this code and the
// outcome can be written through the object locked after the wait.
QCoro::Task<void> TicketListProviderImpl::runBulkAction(
    std::string marker, Action work,
    std::optional<std::set<std::string>> TicketListProviderImpl::*confirmation,
    std::exception_ptr TicketListProviderImpl::*failure) {
  // The marker acts as a lock: a second call returns until the first has taken it out again.
  if (m_busyActionIds.contains(marker)) co_return;
  const std::weak_ptr<TicketListProviderImpl> weak = weak_from_this();
  change([this, &marker, failure] {
    m_busyActionIds.insert(marker);
    this->*failure = nullptr;
  });
  std::exception_ptr error;
  try {
    // The work is a parameter held in the coroutine's frame, so the board it captured lives until
    // the wait ends.
    co_await work();
  } catch (...) {
    error = std::current_exception();
  }
  // From here on only self may be used, as the provider may have been destroyed during the wait.
  const auto self = weak.lock();
  if (!self) co_return;
  self->change([&self, &marker, error, confirmation, failure] {
    // On success the confirmation closes, and also on a gate refusal, which onQueueAll() ends
    // without an error.
    if (error) {
      (*self).*failure = error;  // the confirmation stays open
    } else if ((*self).*confirmation) {
      ((*self).*confirmation)->clear();
    }
    // Taken out in the same change as the outcome, so listeners never see the action ended without
    // its result.
    self->m_busyActionIds.erase(marker);
  });
}

void TicketListProviderImpl::requestDeleteAllCompleted() {
  change([this] {
    // Replaces the whole selection, so single records chosen before are dropped.
    m_selectedTerminalRecordIds = std::set<std::string>{kDeleteAllCompletedMarker};
    m_deleteAllCompletedError = nullptr;
  });
}

void TicketListProviderImpl::cancelDeleteAllCompleted() {
  change([this] {
    if (m_selectedTerminalRecordIds) m_selectedTerminalRecordIds->clear();
    m_deleteAllCompletedError = nullptr;
  });
}

QCoro::Task<void> TicketListProviderImpl::deleteAllCompleted(
    std::vector<RivuReviewItem> completed) {
  // As in queueAllPlanned(), the list only answers whether there is work; the board picks the
  // records.
  if (completed.empty()) return []() -> QCoro::Task<void> { co_return; }();
  const std::shared_ptr<TicketBoardProviderImpl> board = m_board;
  return runBulkAction(
      kDeleteAllCompletedMarker, [board] { return board->onDeleteAllCompleted(); },
      &TicketListProviderImpl::m_selectedTerminalRecordIds,
      &TicketListProviderImpl::m_deleteAllCompletedError);
}

void TicketListProviderImpl::requestDeleteTicket(const RivuTicket& ticket) {
  if (m_busyActionIds.contains(ticket.id)) return;
  // The snapshot's ticket is judged rather than the card's copy, which may be older. The copy
  // counts only if the snapshot lacks the ticket.
  const RivuTicket* known = listTicketIn(*m_snapshot, ticket.id);
  const RivuTicket& target = known ? *known : ticket;
  // Checked apart from the ticket's own state, since a single job of the ticket can forbid the
  // deletion.
  const bool jobPrevents =
      std::any_of(m_snapshot->jobs.begin(), m_snapshot->jobs.end(), [&](const RivuJob& job) {
        return job.ticketId == target.id && job.preventsTicketDeletion();
      });
  if (!target.canDelete() || jobPrevents) {
    // Nothing is sent: the backend would refuse it all the same.
    const std::string label = m_board->ticketLabel(target);
    change([this, label, id = target.id] {
      // The error takes the place of an open confirmation, even one for another ticket.
      m_pendingDeleteTicketId.reset();
      m_actionError = activeTicketDeletionError();
      m_actionErrorLabel = label;
      m_actionErrorTicketId = id;
    });
    return;
  }
  // Only opens the confirmation; the deletion is sent by deleteTicket().
  change([this, id = target.id] { m_pendingDeleteTicketId = id; });
}

void TicketListProviderImpl::cancelDeleteTicket(const RivuTicket& ticket) {
  // A confirmation for another ticket stays open, and a deletion already running is not withdrawn.
  if (m_busyActionIds.contains(ticket.id) || m_pendingDeleteTicketId != ticket.id) return;
  change([this] { m_pendingDeleteTicketId.reset(); });
}

QCoro::Task<void> TicketListProviderImpl::deleteTicket(RivuTicket ticket) {
  const std::weak_ptr<TicketListProviderImpl> weak = weak_from_this();
  const std::shared_ptr<TicketBoardProviderImpl> board = m_board;
  // False covers both a failed deletion and one that was not started, for example because the
  // ticket is busy. The confirmation stays open while the action runs.
  const bool deleted =
      co_await runTicketAction(ticket, [board, ticket] { return board->onDeleteTicket(ticket); });
  const auto self = weak.lock();
  // During the wait the board may have closed the confirmation, or the user may have opened one
  // for another ticket; the comparison leaves that one open.
  if (!self || !deleted || self->m_pendingDeleteTicketId != ticket.id) co_return;
  self->change([&self] { self->m_pendingDeleteTicketId.reset(); });
}

QCoro::Task<void> TicketListProviderImpl::deleteTerminalTicket(RivuReviewItem, RivuTicket ticket) {
  return deleteTicket(std::move(ticket));
}

// ---- Ticket actions ----

QCoro::Task<bool> TicketListProviderImpl::runTicketAction(RivuTicket ticket, Action action) {
  // A tracked action occupies the ticket until it ends, and a second tracked one is refused.
  return performTicketAction(std::move(ticket), std::move(action), true);
}

QCoro::Task<bool> TicketListProviderImpl::runTicketControl(RivuTicket ticket, Action action) {
  // Untracked, so it can run beside a tracked action on the same ticket and does not show the
  // ticket as busy.
  return performTicketAction(std::move(ticket), std::move(action), false);
}

bool TicketListProviderImpl::failureStaysRelevant(const TicketBoardSnapshot& snapshot,
                                                  const RivuTicket& ticket, RivuTicketStatus status,
                                                  const std::string& fingerprint,
                                                  const std::exception_ptr& error) {
  // An error is not shown over another project or for a ticket no longer listed, whatever its
  // kind.
  if (snapshot.projectId() != ticket.projectId) return false;
  const RivuTicket* now = listTicketIn(snapshot, ticket.id);
  if (!now) return false;
  if (now->status == status && deliveryFingerprint(snapshot.jobs, ticket.id) == fingerprint) {
    return true;  // the board did not move on
  }
  // These two kinds are kept even when the status or jobs changed meanwhile. Any other failure is
  // dropped then: if a start fails after the board already gave the ticket a new status, no error
  // shows.
  return RivuFailures::classify(error) == RivuFailure::activeTicketDeletion ||
         isQueueRemovalFailure(error);
}

QCoro::Task<bool> TicketListProviderImpl::performTicketAction(RivuTicket ticket, Action action,
                                                              bool tracked) {
  // A refused action returns false without being called, and leaves an earlier error standing.
  if (m_snapshot->providerChangeTicketIds.contains(ticket.id) ||
      (tracked && m_busyActionIds.contains(ticket.id))) {
    co_return false;
  }
  const RivuTicket* known = listTicketIn(*m_snapshot, ticket.id);
  // Status and fingerprint are taken before the action, so failureStaysRelevant() can tell whether
  // the board moved while it ran.
  const RivuTicketStatus status = known ? known->status : ticket.status;
  const std::string fingerprint = deliveryFingerprint(m_snapshot->jobs, ticket.id);
  const std::weak_ptr<TicketListProviderImpl> weak = weak_from_this();
  // A new action clears the last error, whichever ticket it belonged to.
  change([this, tracked, id = ticket.id] {
    if (tracked) m_busyActionIds.insert(id);
    m_actionError = nullptr;
    m_actionErrorLabel.reset();
    m_actionErrorTicketId.reset();
  });

  std::exception_ptr error;
  try {
    co_await action();
  } catch (...) {
    error = std::current_exception();
  }
  const auto self = weak.lock();
  // With the provider gone nothing can be shown, but the caller still learns the result.
  if (!self) co_return !error;
  // Reads the snapshot of now, not the one from before the wait. A failure judged stale is not
  // shown, yet the result is still false.
  if (error && failureStaysRelevant(*self->m_snapshot, ticket, status, fingerprint, error)) {
    const std::string label = self->m_board->ticketLabel(ticket);
    self->change([&self, &ticket, &label, error] {
      // Work in progress forbids the deletion, so its confirmation closes in the same change that
      // shows the error.
      if (RivuFailures::classify(error) == RivuFailure::activeTicketDeletion) {
        self->m_pendingDeleteTicketId.reset();
      }
      self->m_actionErrorLabel = label;
      self->m_actionErrorTicketId = ticket.id;
      self->m_actionError = error;
    });
  }
  // Runs after success and failure alike; if the id stayed, the ticket would refuse further
  // tracked actions. The error is written first, so it is there when the ticket becomes free.
  if (tracked) self->change([&self, &ticket] { self->m_busyActionIds.erase(ticket.id); });
  co_return !error;
}

QCoro::Task<void> TicketListProviderImpl::startTicket(RivuTicket ticket) {
  if (m_busyActionIds.contains(ticket.id)) co_return;
  // The failure of an earlier try disappears as soon as a new one begins.
  change([this, &ticket] { m_startFailures.erase(ticket.id); });
  const std::weak_ptr<TicketListProviderImpl> weak = weak_from_this();
  const std::shared_ptr<TicketBoardProviderImpl> board = m_board;
  // Wraps the start so that its failure is also kept per ticket, next to the single action error.
  // A refused gate does not arrive here as a failure, because onStartTicket() swallows it.
  Action start = [weak, board, ticket]() -> QCoro::Task<void> {
    std::exception_ptr error;
    try {
      co_await board->onStartTicket(ticket);
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) co_return;
    if (auto self = weak.lock()) {
      // Recorded without the relevance test of performTicketAction(); it stays until the next try
      // or until sourceChanged() finds the ticket moved.
      self->change([&self, &ticket, error] { self->m_startFailures[ticket.id] = error; });
    }
    // Without this, performTicketAction() would take the start for a success.
    std::rethrow_exception(error);
  };
  co_await runTicketAction(ticket, std::move(start));
}

// ---- Orders ----

std::vector<RivuTicket> TicketListProviderImpl::orderTickets(
    std::vector<RivuTicket> tickets, const std::optional<std::vector<std::string>>& order) {
  // Ids in the order that have no ticket are skipped, and tickets the order does not name follow
  // in their own sequence. Tickets a, b, c, d with the order c, x, a give c, a, b, d.
  if (!order) return tickets;
  std::vector<RivuTicket> ordered;
  std::vector<bool> taken(tickets.size(), false);
  for (const std::string& id : *order) {
    for (std::size_t i = 0; i < tickets.size(); ++i) {
      if (taken[i] || tickets[i].id != id) continue;
      taken[i] = true;
      ordered.push_back(tickets[i]);
      break;
    }
  }
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    if (!taken[i]) ordered.push_back(std::move(tickets[i]));
  }
  return ordered;
}

std::vector<RivuJob> TicketListProviderImpl::orderQueuedJobs(
    std::vector<RivuJob> jobs, const std::optional<std::vector<std::string>>& order) {
  // Without an order the jobs come back untouched, several for one ticket included.
  if (!order) return jobs;
  // One job per ticket: a later job takes the earlier one's place.
  std::vector<RivuJob> unique;
  // Maps a ticket to its index in unique. Jobs j1 for t1, j2 for t2 and j3 for t1 leave j3, j2;
  // the order t2 then gives j2, j3.
  std::map<std::string, std::size_t> placeOfTicket;
  for (RivuJob& job : jobs) {
    const auto [place, added] = placeOfTicket.emplace(job.ticketId, unique.size());
    if (added) {
      unique.push_back(std::move(job));
    } else {
      unique[place->second] = std::move(job);
    }
  }
  std::vector<RivuJob> ordered;
  std::vector<bool> taken(unique.size(), false);
  for (const std::string& ticketId : *order) {
    const auto place = placeOfTicket.find(ticketId);
    // The taken test keeps an id that is repeated in the order from adding its job twice.
    if (place == placeOfTicket.end() || taken[place->second]) continue;
    taken[place->second] = true;
    ordered.push_back(unique[place->second]);
  }
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (!taken[i]) ordered.push_back(std::move(unique[i]));
  }
  return ordered;
}

QCoro::Task<void> TicketListProviderImpl::reorderTickets(std::size_t from, std::size_t to) {
  // The empty list makes reorderSection() return at once, so the caller gets a finished task and
  // the board is not asked.
  if (from == to || !m_snapshot->project) return reorderSection({}, from, to, false);
  std::vector<std::string> ids;
  // Starts from the order on show, local moves included, so from and to count the rows the user
  // sees.
  for (const RivuTicket& ticket : orderTickets(reconciliation()->plannedTickets, m_plannedOrder)) {
    ids.push_back(ticket.id);
  }
  return reorderSection(std::move(ids), from, to, false);
}

QCoro::Task<void> TicketListProviderImpl::reorderQueuedTickets(std::size_t from, std::size_t to) {
  if (from == to || !m_snapshot->project) return reorderSection({}, from, to, true);
  std::vector<std::string> ids;
  // The queue shows jobs, but the board reorders tickets, so each job is named by its ticket id.
  for (const RivuJob& job : orderQueuedJobs(reconciliation()->queuedJobs, m_queuedOrder)) {
    ids.push_back(job.ticketId);
  }
  return reorderSection(std::move(ids), from, to, true);
}

QCoro::Task<void> TicketListProviderImpl::reorderSection(std::vector<std::string> ids,
                                                         std::size_t from, std::size_t to,
                                                         bool queued) {
  // Both indexes must lie within the list; this also covers the empty list.
  if (from == to || from >= ids.size() || to >= ids.size()) co_return;
  const std::string moved = ids[from];
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(from));
  // The target counts in the list without the moved id. From 0 to 2 in a, b, c, d leaves b, c, d
  // and then gives b, c, a, d. The last index is the end of the shortened list, still a valid
  // place to insert.
  ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(to), moved);
  // The local order shows until the board's own order has the move.
  const auto localOrder = [queued](TicketListProviderImpl & self) -> auto& {
    return queued ? self.m_queuedOrder : self.m_plannedOrder;
  };
  change([this, &ids, &localOrder] { localOrder(*this) = ids; });

  const std::weak_ptr<TicketListProviderImpl> weak = weak_from_this();
  const std::shared_ptr<TicketBoardProviderImpl> board = m_board;
  std::exception_ptr error;
  try {
    co_await board->onReorderTickets(ids);
  } catch (...) {
    error = std::current_exception();
  }
  // Dropped after a failure too, so the list falls back to the board's own order.
  if (auto self = weak.lock()) self->change([&self, &localOrder] { localOrder(*self).reset(); });
  // Reorder failures go to the caller and are not kept as the list's action error.
  if (error) std::rethrow_exception(error);
}

// ---- For the cards ----

std::size_t TicketListProviderImpl::plannedTicketsPresentationRevision(
    const std::vector<RivuTicket>& tickets) {
  // Each card is hashed by itself and then mixed in sequence, so a changed field and a changed
  // order both alter the result. Only the fields below count: a further field shown on the card
  // must be added here, or its change leaves the revision equal.
  std::size_t revision = tickets.size();
  for (const RivuTicket& ticket : tickets) {
    std::size_t card = 0;
    listHashText(card, ticket.id);
    listHashText(card, ticket.title);
    listHashText(card, ticket.description);
    listHashInto(card, static_cast<std::size_t>(ticket.status));
    listHashInto(card, static_cast<std::size_t>(ticket.position));
    listHashInto(card, ticket.needsPreview ? 1 : 2);
    listHashText(card, ticket.resolvedWorkerModel());
    listHashText(card, ticket.resolvedWorkerReasoningEffort());
    listHashText(card, ticket.agentBackend);
    listHashText(card, ticket.updatedAtIso8601);
    listHashInto(revision, card);
  }
  return revision;
}

std::size_t TicketListProviderImpl::queuedJobsPresentationRevision(
    const std::vector<RivuJob>& jobs, const std::vector<RivuTicket>& tickets) {
  std::size_t revision = jobs.size();
  // The first ticket of an id, as ticketFor finds it, without a scan per job.
  std::unordered_map<std::string_view, const RivuTicket*> ticketsById;
  ticketsById.reserve(tickets.size());
  for (const RivuTicket& ticket : tickets) ticketsById.try_emplace(ticket.id, &ticket);
  for (const RivuJob& job : jobs) {
    std::size_t card = 0;
    listHashText(card, job.id);
    listHashInto(card, static_cast<std::size_t>(job.status));
    listHashText(card, job.queuedAtIso8601);
    listHashText(card, job.updatedAtIso8601);
    const auto found = ticketsById.find(job.ticketId);
    const RivuTicket* ticket = found == ticketsById.end() ? nullptr : found->second;
    // Fixed numbers stand in for a missing ticket, so the revision also changes when the ticket of
    // a queued job turns up later.
    listHashInto(card, ticket ? static_cast<std::size_t>(ticket->position) : 0x7a11ULL);
    listHashText(card, ticket ? std::optional<std::string>(ticket->title) : std::nullopt);
    listHashInto(card, ticket ? static_cast<std::size_t>(ticket->status) : 0x7a12ULL);
    listHashInto(revision, card);
  }
  return revision;
}

std::optional<RivuTicket> TicketListProviderImpl::ticketFor(const std::vector<RivuTicket>& tickets,
                                                            const std::string& id) {
  for (const RivuTicket& ticket : tickets) {
    if (ticket.id == id) return ticket;
  }
  return std::nullopt;
}

std::optional<Instant> TicketListProviderImpl::activeUsageStartedAtFor(const RivuJob& job) const {
  const std::optional<std::string> started = job.runStartedAtIso8601();
  if (!started) return std::nullopt;
  // The raw start time is not returned; the board bounds it against its clock first.
  return m_board->boundedActiveStartedAt(*started);
}

bool TicketListProviderImpl::deliveryIdentityIsProvisional(
    const RivuJob& job, const std::optional<RivuTicket>& ticket) {
  // One sign is enough, since the job's id, its ticket id, the ticket and the stored status are
  // tested separately.
  return job.id.starts_with("job-predicted-") || job.ticketId.starts_with("predicted-") ||
         (ticket && ticket->id.starts_with("predicted-")) ||
         job.rawStoredStatus == TicketStartPrediction::kPredictedJobStatus;
}

std::optional<RivuUsageSummary> TicketListProviderImpl::ticketUsageSummary(
    const std::string& ticketId, const std::optional<std::string>& jobId,
    const std::optional<RivuUsageSummary>& terminalSummary) const {
  // An id of blanks counts as none; then the terminal summary is returned as it came.
  const std::string id = text::trim(jobId.value_or(std::string()));
  std::optional<RivuUsageSummary> chosen = terminalSummary;
  if (id.empty()) return chosen;
  // The board entry's summary wins only if it belongs to this very run; one of another run is
  // ignored.
  if (const auto entry = m_snapshot->boardEntriesByTicketId.find(ticketId);
      entry != m_snapshot->boardEntriesByTicketId.end() && entry->second.currentRunId == id &&
      entry->second.usageSummary) {
    chosen = entry->second.usageSummary;
  }
  for (const RivuJob& job : m_snapshot->jobs) {
    if (job.id != id || job.ticketId != ticketId) continue;
    const std::optional<std::int64_t> inactive = job.inactiveExecutionDurationMillis();
    // The job was found but has no such duration, so the summary chosen so far stands.
    if (!inactive) break;
    // The trip through the map replaces one field and carries the others over. Without a chosen
    // summary an empty one is the base, so a duration of 90000 still yields a summary with that
    // working time.
    Value map = chosen.value_or(RivuUsageSummary{}).toMap();
    map["workingDurationMillis"] = *inactive;
    return RivuUsageSummary::fromMap(map);
  }
  return chosen;
}

// ---- Loading ----

QCoro::Task<void> TicketListProviderImpl::loadMoreSection(RivuTicketBoardSection section) {
  const std::shared_ptr<TicketBoardProviderImpl> board = m_board;
  co_await board->onLoadMoreSection(section);
}

QCoro::Task<void> TicketListProviderImpl::resumeLoading() {
  // Loading goes on only while the board's project is the one on show. The board's projectId()
  // answers this without building a snapshot.
  if (!m_alive || m_board->projectId() != m_snapshot->projectId()) co_return;
  const std::shared_ptr<TicketBoardProviderImpl> board = m_board;
  co_await board->resumeLoading();
}

// ---- Presentation ----

TicketListView TicketListPresentation::fromProvider(const TicketListProviderImpl& provider) {
  // Held in a local so that the reference below stays valid while the view is built.
  const std::shared_ptr<const WorkReconciliation> reconciled = provider.reconciliation();
  const WorkReconciliation& work = *reconciled;
  TicketListView view;
  view.snapshot = provider.m_snapshot;
  view.plannedOrder = provider.m_plannedOrder;
  view.queuedOrder = provider.m_queuedOrder;
  view.pendingDeleteTicketId = provider.m_pendingDeleteTicketId;
  view.busyActionIds = provider.m_busyActionIds;
  view.selectedTerminalRecordIds = provider.m_selectedTerminalRecordIds;
  view.queueAllPlannedActionIds = provider.m_queueAllPlannedActionIds;
  view.queueAllPlannedError = provider.m_queueAllPlannedError;
  view.deleteAllCompletedError = provider.m_deleteAllCompletedError;
  view.ticketActionError = provider.ticketActionError();
  view.ticketActionErrorLabel = provider.ticketActionErrorLabel();
  const std::optional<RivuTicket> edited = provider.m_board->ticketEditApplyErrorTicket();
  // An edit error of another project's ticket stays out of this view field.
  if (edited && provider.m_snapshot->projectId() == edited->projectId) {
    view.ticketEditApplyError = provider.m_board->ticketEditApplyError();
  }
  view.ticketEditApplyFailedProviderChange =
      provider.m_board->ticketEditApplyFailedProviderChange();
  // The order is applied before the revision is taken, because the revision depends on the
  // sequence.
  view.plannedTickets =
      TicketListProviderImpl::orderTickets(work.plannedTickets, provider.m_plannedOrder);
  view.plannedTicketsRevision =
      TicketListProviderImpl::plannedTicketsPresentationRevision(view.plannedTickets);
  view.queuedJobs =
      TicketListProviderImpl::orderQueuedJobs(work.queuedJobs, provider.m_queuedOrder);
  // All tickets of the snapshot are passed, as the queued cards' revision takes in their tickets'
  // title, status and position.
  view.queuedJobsRevision = TicketListProviderImpl::queuedJobsPresentationRevision(
      view.queuedJobs, provider.m_snapshot->tickets);
  return view;
}

}  // namespace trevix
