/*
 * Keeps a project's board windows in step with its event log. Each server batch goes to accept(),
 * which queues the ids of changed tickets or, when it cannot continue from the last sequence, asks
 * for a reconcile of the loaded ranges; drain() works through both, one drain at a time. Results
 * of reads are checked against windows.revision, which accept() raises for new events, so outdated
 * ones are not kept as final. fail() records an error and may set a timer; retry() clears the
 * error and resumes, with a new subscription if the stream broke.
 */
#include "tickets/board/ticket_board_synchronizer.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "gateway/core/rivu_failures.h"
#include "tickets/board/ticket_board_errors.h"

#include <algorithm>
#include <set>
#include <utility>

namespace trevix {

// start() and scheduleRetry() call weak_from_this(), which gives an empty pointer unless a
// shared_ptr owns the object; their callbacks would then do nothing.
std::shared_ptr<TicketBoardSynchronizer> TicketBoardSynchronizer::create(
    Dependencies dependencies) {
  return std::shared_ptr<TicketBoardSynchronizer>(
      new TicketBoardSynchronizer(std::move(dependencies)));
}

TicketBoardSynchronizer::TicketBoardSynchronizer(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

TicketBoardSynchronizer::~TicketBoardSynchronizer() {
  dispose();
}

// Without an isCurrent callback the synchronizer counts as current until it is disposed.
// Coroutines ask this again after each wait, since the answer can change meanwhile.
bool TicketBoardSynchronizer::current() const {
  return !m_disposed && (!m_deps.isCurrent || m_deps.isCurrent());
}

// Safe to repeat, as the destructor calls it too. The flag is set first, so a coroutine still
// waiting on a read finds current() false when it resumes and applies nothing.
void TicketBoardSynchronizer::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  cancelRetryTimer();
  m_subscription.cancel();
}

void TicketBoardSynchronizer::changed() {
  if (m_deps.onChanged) m_deps.onChanged();
}

// Each call takes a new generation number, which the callbacks compare with the latest one. They
// hold only a weak pointer, because the synchronizer owns the subscription and a strong one would
// keep it alive through its own member.
void TicketBoardSynchronizer::start() {
  const std::int64_t generation = ++m_streamGeneration;
  const std::weak_ptr<TicketBoardSynchronizer> weak = weak_from_this();
  // Callbacks of a replaced subscription, or of a synchronizer no longer current, do nothing.
  const auto active = [weak, generation]() -> std::shared_ptr<TicketBoardSynchronizer> {
    auto self = weak.lock();
    if (!self || !self->current() || self->m_streamGeneration != generation) return nullptr;
    return self;
  };
  m_subscription = m_deps.projection->observeTicketBoardEvents(m_deps.windows->projectId())
                       .listen(
                           [active](const RivuTicketBoardEvents& batch) {
                             if (auto self = active()) self->accept(batch);
                           },
                           [active](std::exception_ptr error) {
                             if (auto self = active()) {
                               // Set before fail(), because scheduleRetry() reads it: with an
                               // intact stream and no connection it would set no timer and wait
                               // for a batch that a broken stream cannot deliver.
                               self->m_streamBroken = true;
                               self->fail(std::move(error));
                             }
                           },
                           [active] {
                             auto self = active();
                             // A stream that reports an error and then ends is counted as one
                             // failure, not two.
                             if (!self || self->m_streamBroken) return;
                             self->m_streamBroken = true;
                             self->fail(TicketBoardErrors::streamEnded());
                           });
}

// Events must come in ascending sequence, since the first fresh one is tested for a gap. With 7 as
// the last sequence, a batch of 6 to 9 leaves 8 and 9 as fresh, and 8 follows 7, so both are
// applied. A batch of 10 to 12 starts at 10 instead of 8, so a reconcile is needed.
void TicketBoardSynchronizer::accept(const RivuTicketBoardEvents& batch) {
  TicketBoardWindows& windows = *m_deps.windows;
  windows.awaitingConnection = batch.fromCache;
  if (batch.fromCache) {
    // Nothing from the local cache is applied: the server's next batch resumes the work.
    cancelRetryTimer();
    suspendPages();
    changed();
    return;
  }
  for (RivuTicketBoardSection section : TicketBoardWindows::kSections) {
    TicketBoardSectionWindow& window = windows.windowFor(section);
    if (!window.loading) window.pageError = nullptr;
  }
  // A server batch shows that the connection works, so a failed synchronization is retried now
  // instead of when its timer fires, even for errors that scheduleRetry() would not retry.
  if (m_failure) m_retryPending = true;

  const std::int64_t sequence = batch.sequence();
  // The log delivers its batch again whole with every change, so one that brings no higher
  // sequence raises no revision and applies no event.
  if (!m_lastSequence || *m_lastSequence < sequence) {
    std::vector<const RivuTicketBoardEvent*> fresh;
    for (const RivuTicketBoardEvent& event : batch.events) {
      if (!m_lastSequence || event.sequence > *m_lastSequence) fresh.push_back(&event);
    }
    // The first batch has no earlier sequence to continue from, so the windows cannot be brought
    // up to date by events alone.
    if (!m_lastSequence) {
      m_needsReconcile = true;
    } else if (!fresh.empty() && fresh.front()->sequence != *m_lastSequence + 1) {
      m_needsReconcile = true;  // a gap: events were missed
    }
    m_lastSequence = sequence;
    // Raised before any event is applied, so that reads already under way find a different
    // revision when they return and are not taken as current.
    ++windows.revision;
    // With a reconcile due, single events are skipped: it reads the loaded ranges and the held
    // tickets anew and clears the pending list.
    if (!m_needsReconcile) {
      for (const RivuTicketBoardEvent* event : fresh) applyEvent(*event);
    }
  }
  changed();

  if (m_retryPending) {
    launch(retry(false), "retry the ticket board synchronization");
  } else if (!m_failure) {
    // If a drain is already running this one returns at once, and the running loop picks up the
    // new pending ids or the reconcile flag on its next pass.
    launch(drain(), "synchronize the ticket board");
  }
}

void TicketBoardSynchronizer::applyEvent(const RivuTicketBoardEvent& event) {
  TicketBoardWindows& windows = *m_deps.windows;
  // A removal needs no read, so it is applied here, and the id leaves the pending list to spare a
  // read of a card that is gone.
  if (event.removed) {
    windows.remove(event.ticketId, event.sequence);
    dropPending(event.ticketId);
    return;
  }
  // A change beyond the loaded part of its section is read when paging gets there.
  if (windows.entryFor(event.ticketId) || isInsideLoadedRange(event.boardOrder)) {
    addPending(event.ticketId);
  }
}

// Tells whether the loaded part of a section covers this order. An exhausted section covers all
// its orders; otherwise the cursor is the last one covered, so with a cursor of "c" the order "b"
// is inside and "d" is not. An order of no known section, or of a section not yet loaded, is
// outside.
bool TicketBoardSynchronizer::isInsideLoadedRange(const std::string& boardOrder) const {
  const std::optional<RivuTicketBoardSection> section =
      RivuSurfaceProjectionValues::sectionForOrder(boardOrder);
  if (!section) return false;
  const TicketBoardSectionWindow& window = m_deps.windows->windowFor(*section);
  if (!window.loaded) return false;
  // Board orders are ASCII keys: byte order is their order.
  return window.exhausted || (window.cursor && boardOrder <= *window.cursor);
}

// Keeps each id once and in order of arrival; several changes to one ticket before the next read
// cost a single read.
void TicketBoardSynchronizer::addPending(const std::string& ticketId) {
  if (std::find(m_pending.begin(), m_pending.end(), ticketId) == m_pending.end()) {
    m_pending.push_back(ticketId);
  }
}

void TicketBoardSynchronizer::dropPending(const std::string& ticketId) {
  std::erase(m_pending, ticketId);
}

// Runs drainSteps() and settles its outcome. It does not start while another drain runs, a failure
// stands or the server connection is awaited; accept() and retry() call it again when that
// changes.
QCoro::Task<void> TicketBoardSynchronizer::drain() {
  if (!current() || m_draining || m_failure || m_deps.windows->awaitingConnection) co_return;
  const WeakGuard guard = weakGuard(this);
  m_draining = true;
  std::exception_ptr error;
  try {
    QCoro::Task<void> steps = drainSteps();
    co_await std::move(steps);
  } catch (...) {
    error = std::current_exception();
  }
  auto self = guard.lock();
  if (!self) co_return;
  // Must be cleared before the retry below is launched, because retry() only postpones itself
  // while a drain is marked as running.
  m_draining = false;
  if (!current()) co_return;
  bool stale = false;
  try {
    // Rethrown to learn its type: OwnerDisposed means the steps were ended on purpose and must not
    // be reported as a failure.
    if (error) std::rethrow_exception(error);
  } catch (const OwnerDisposed&) {
    stale = true;
  } catch (...) {
  }
  if (error && !stale) fail(error);
  setSynchronizing(false);
  changed();
  // A retry that was asked for during this drain was only noted, and starts here.
  if (m_retryPending) launch(retry(false), "retry the ticket board synchronization");
}

QCoro::Task<void> TicketBoardSynchronizer::drainSteps() {
  const WeakGuard guard = weakGuard(this);
  // Ends the steps quietly once the synchronizer is gone or no longer current.
  const auto resumed = [&guard]() {
    auto self = guard.check();
    if (!self->current()) throw OwnerDisposed();
    return self;
  };
  if (m_needsReconcile) {
    QCoro::Task<void> reconciling = reconcileRanges();
    co_await std::move(reconciling);
    resumed();
  }
  // Counts overtaken reads in a row; a read that is applied sets it back to zero, so a busy board
  // fails only when no read gets through.
  int overtaken = 0;
  while (current() && !m_failure && (!m_pending.empty() || m_needsReconcile)) {
    if (m_needsReconcile) {
      QCoro::Task<void> reconciling = reconcileRanges();
      co_await std::move(reconciling);
      resumed();
      continue;
    }
    // Reads from the front of the list in chunks within the projection's limit: 45 pending ids
    // take reads of 20, 20 and 5. The ids are copied because m_pending can change during the wait.
    const std::size_t count = std::min(m_pending.size(), TicketBoardProjection::kReadChunk);
    const std::vector<std::string> batch(m_pending.begin(),
                                         m_pending.begin() + static_cast<std::ptrdiff_t>(count));
    const std::int64_t revision = m_deps.windows->revision;
    QCoro::Task<std::vector<RivuTicketBoardEntry>> reading =
        m_deps.projection->readTicketBoardEntries(m_deps.windows->projectId(), batch);
    const std::vector<RivuTicketBoardEntry> cards = co_await std::move(reading);
    resumed();
    if (m_failure) break;
    if (m_deps.windows->revision != revision) {
      // The read may be older than events applied meanwhile.
      if (++overtaken >= kMaximumOvertakenReads)
        std::rethrow_exception(TicketBoardErrors::overtaken());
      // The ids are still pending, so the next pass reads them again, unless an event has removed
      // them or a reconcile comes first.
      continue;
    }
    overtaken = 0;
    applyRefetched(batch, cards);
    changed();
  }
  // Reached also when there was nothing to read. Only here does a success restore the full series
  // of retry delays.
  if (current() && !m_failure) {
    m_retryAttempts = 0;
    m_deps.windows->failure = nullptr;
  }
}

// Goes through the requested ids rather than the returned cards, since a deleted ticket shows only
// by its absence. A card that is not held and now lies beyond the loaded range is left for paging,
// judged by the order just read and not by the event's.
void TicketBoardSynchronizer::applyRefetched(const std::vector<std::string>& batch,
                                             const std::vector<RivuTicketBoardEntry>& cards) {
  TicketBoardWindows& windows = *m_deps.windows;
  for (const std::string& ticketId : batch) {
    const auto card = std::find_if(cards.begin(), cards.end(), [&ticketId](const auto& entry) {
      return entry.ticket.id == ticketId;
    });
    if (card == cards.end()) {
      windows.remove(ticketId);  // the card no longer exists
    } else if (windows.entryFor(ticketId) || isInsideLoadedRange(card->boardOrder)) {
      windows.retain(*card);
    }
    dropPending(ticketId);
  }
}

namespace {

// What a range reconcile starts from: the tickets any window holds, and each section's cursor
// and page budget (the pages it had loaded, at least one).
struct RangeReconcileStart {
  std::vector<std::string> held;
  std::array<std::optional<std::string>, 6> previousCursors;
  std::array<int, 6> budgets{};
};

// Must run before the first page is applied, which can change the windows. A budget is the entry
// count divided by the page size, rounded up: 45 entries give (45 + 19) / 20 = 3 pages, and a
// loaded but empty section gives 0, raised to 1.
RangeReconcileStart rangeReconcileStartOf(TicketBoardWindows& windows) {
  static_assert(TicketBoardWindows::kSections.size() == 6);
  RangeReconcileStart start;
  for (std::size_t i = 0; i < TicketBoardWindows::kSections.size(); ++i) {
    TicketBoardSectionWindow& window = windows.windowFor(TicketBoardWindows::kSections[i]);
    for (const RivuTicketBoardEntry& entry : window.entries) {
      if (std::find(start.held.begin(), start.held.end(), entry.ticket.id) == start.held.end()) {
        start.held.push_back(entry.ticket.id);
      }
    }
    start.previousCursors[i] = window.cursor;
    const auto pageSize = static_cast<std::size_t>(TicketBoardProjection::kPageSize);
    start.budgets[i] =
        window.loaded
            ? std::max(1, static_cast<int>((window.entries.size() + pageSize - 1) / pageSize))
            : 1;
  }
  return start;
}

}  // namespace

// Reloads all sections side by side, then the held tickets their pages left out, and applies the
// whole only if the revision stayed the same throughout. The reconcile flag is cleared only on
// that success, so after an early return or an error the next drain reconciles again.
QCoro::Task<void> TicketBoardSynchronizer::reconcileRanges() {
  const WeakGuard guard = weakGuard(this);
  TicketBoardWindows& windows = *m_deps.windows;
  const RangeReconcileStart start = rangeReconcileStartOf(windows);
  setSynchronizing(true);
  suspendPages();
  changed();

  // Policy: an attempt overtaken by events, or one a section could not record, starts over.
  for (int attempt = 0; attempt < kReconcileAttempts; ++attempt) {
    const std::int64_t revision = windows.revision;
    std::vector<QCoro::Task<SectionLoad>> loads;
    for (std::size_t i = 0; i < TicketBoardWindows::kSections.size(); ++i) {
      const RivuTicketBoardSection section = TicketBoardWindows::kSections[i];
      loads.push_back(loadSection(section, start.previousCursors[i], start.budgets[i],
                                  !windows.windowFor(section).loaded, revision));
    }
    QCoro::Task<std::vector<SectionLoad>> loading = whenAll(std::move(loads));
    const std::vector<SectionLoad> sections = co_await std::move(loading);
    {
      // The check comes before any use of `windows` or a member, as the synchronizer may have been
      // destroyed during the wait.
      auto self = guard.check();
      if (!current() || m_failure) co_return;
    }
    if (windows.revision != revision) continue;
    if (std::any_of(sections.begin(), sections.end(),
                    [](const SectionLoad& load) { return !load.recorded; })) {
      continue;
    }
    QCoro::Task<std::optional<std::vector<RivuTicketBoardEntry>>> reading =
        readHeldCards(heldOutsideRanges(start.held, sections), revision);
    const std::optional<std::vector<RivuTicketBoardEntry>> found = co_await std::move(reading);
    {
      auto self = guard.check();
      if (!found) co_return;
    }
    // Events may also have arrived while the held cards were read, so the revision is compared a
    // second time.
    if (windows.revision != revision) continue;
    applyReconciledRanges(sections, *found);
    co_return;
  }
  std::rethrow_exception(TicketBoardErrors::overtaken());
}

// Returns no value when the work must stop, because of a failure or because the synchronizer is no
// longer current. If only the revision changed, it stops early with a partial list, which the
// caller discards after its own comparison. With nothing missing it returns an empty list without
// a read.
QCoro::Task<std::optional<std::vector<RivuTicketBoardEntry>>>
TicketBoardSynchronizer::readHeldCards(std::vector<std::string> missing, std::int64_t revision) {
  const WeakGuard guard = weakGuard(this);
  TicketBoardWindows& windows = *m_deps.windows;
  std::vector<RivuTicketBoardEntry> found;
  for (std::size_t start = 0; start < missing.size() && windows.revision == revision;
       start += TicketBoardProjection::kReadChunk) {
    const std::size_t end = std::min(missing.size(), start + TicketBoardProjection::kReadChunk);
    std::vector<std::string> chunk(missing.begin() + static_cast<std::ptrdiff_t>(start),
                                   missing.begin() + static_cast<std::ptrdiff_t>(end));
    QCoro::Task<std::vector<RivuTicketBoardEntry>> reading =
        m_deps.projection->readTicketBoardEntries(windows.projectId(), std::move(chunk));
    std::vector<RivuTicketBoardEntry> cards = co_await std::move(reading);
    auto self = guard.check();
    if (!current() || m_failure) co_return std::nullopt;
    for (RivuTicketBoardEntry& card : cards) found.push_back(std::move(card));
  }
  co_return found;
}

// The held tickets that no reloaded page mentions.
std::vector<std::string> TicketBoardSynchronizer::heldOutsideRanges(
    const std::vector<std::string>& held, const std::vector<SectionLoad>& sections) {
  // Ids are gathered across all sections, so a ticket that moved from one section to another
  // counts as found.
  std::set<std::string> loadedIds;
  for (const SectionLoad& load : sections) {
    for (const RivuTicketBoardWindow& page : load.pages) {
      for (const RivuTicketBoardChange& change : page.changes) loadedIds.insert(change.ticketId);
    }
  }
  std::vector<std::string> missing;
  for (const std::string& id : held) {
    if (!loadedIds.contains(id)) missing.push_back(id);
  }
  return missing;
}

void TicketBoardSynchronizer::applyReconciledRanges(
    const std::vector<SectionLoad>& sections, const std::vector<RivuTicketBoardEntry>& found) {
  TicketBoardWindows& windows = *m_deps.windows;
  std::vector<std::pair<RivuTicketBoardSection, std::vector<RivuTicketBoardWindow>>> ranges;
  for (const SectionLoad& load : sections) ranges.emplace_back(load.section, load.pages);
  windows.replaceRanges(ranges);
  // Held tickets stay visible in their new sections even outside the loaded ranges.
  for (const RivuTicketBoardEntry& card : found) windows.retain(card);
  // The pending ids can go: the caller has just confirmed that no event arrived since the reads
  // began, so the reloaded data covers them.
  m_pending.clear();
  m_needsReconcile = false;
  for (RivuTicketBoardSection section : TicketBoardWindows::kSections) {
    TicketBoardSectionWindow& window = windows.windowFor(section);
    window.synchronizing = false;
    window.pageError = nullptr;
  }
  changed();
}

// Reads one section from its start until it has covered what was loaded before: at the section's
// end, at the old cursor or when the page budget is used up. With a budget of 3 it reads at most
// three pages, fewer if an earlier one reaches the old cursor. Without an old cursor one page is
// enough.
QCoro::Task<TicketBoardSynchronizer::SectionLoad> TicketBoardSynchronizer::loadSection(
    RivuTicketBoardSection section, std::optional<std::string> previousCursor, int budget,
    bool applyAtOnce, std::int64_t revision) {
  const WeakGuard guard = weakGuard(this);
  SectionLoad load{.section = section, .recorded = false, .pages = {}};
  std::optional<std::string> after;
  while (true) {
    // Local copies keep the projection alive during the read, even if the synchronizer is
    // destroyed meanwhile.
    std::shared_ptr<TicketBoardProjection> projection;
    std::string projectId;
    {
      auto self = guard.check();
      projection = m_deps.projection;
      projectId = m_deps.windows->projectId();
    }
    QCoro::Task<RivuTicketBoardWindow> reading =
        projection->loadTicketBoardSectionPage(projectId, section, after);
    RivuTicketBoardWindow page = co_await std::move(reading);
    auto self = guard.check();
    if (!current() || m_failure) co_return load;  // not recorded
    if (m_deps.windows->revision != revision) {
      // Marking it recorded is harmless, because the caller compares the revision before it looks
      // at this flag.
      load.recorded = true;  // the attempt will be repeated
      co_return load;
    }
    if (applyAtOnce) {
      // An empty board fills while the reconcile runs.
      m_deps.windows->applyPage(page);
      changed();
    }
    const std::optional<std::string> last = page.lastBoardOrder;
    const bool reachedEnd = page.reachedEnd;
    load.pages.push_back(std::move(page));
    if (reachedEnd || !previousCursor || static_cast<int>(load.pages.size()) >= budget ||
        (last && *last >= *previousCursor)) {
      break;
    }
    // Without a new cursor the next request would fetch the same page again, so the loop stops
    // with an error.
    if (!last || last == after) std::rethrow_exception(TicketBoardErrors::sectionStalled());
    after = last;
  }
  load.recorded = true;
  co_return load;
}

// Both copies of the error are needed: m_failure halts the drain and its reads, while the one in
// the windows goes with the board's state. It must be set before scheduleRetry(), which classifies
// it, and changed() comes last so that listeners find the final state.
void TicketBoardSynchronizer::fail(std::exception_ptr error) {
  if (m_deps.log) {
    m_deps.log->failure("Ticket board synchronization failed", error, "ticket-board");
  }
  m_failure = error;
  m_deps.windows->failure = error;
  suspendPages();
  setSynchronizing(false);
  scheduleRetry();
  changed();
}

void TicketBoardSynchronizer::scheduleRetry() {
  if (!current()) return;
  // While waiting for the connection the stream itself delivers the next server batch.
  if (m_deps.windows->awaitingConnection && !m_streamBroken) return;
  if (!canRecover(m_failure) || isRetryScheduled() ||
      m_retryAttempts >= static_cast<int>(kRetryDelays.size())) {
    return;
  }
  // The attempt count picks the delay, so the first failure uses the first entry. Once the table
  // is used up no further timer is set until a drain succeeds or retry() is called with a reset.
  const Duration delay = kRetryDelays[static_cast<std::size_t>(m_retryAttempts)];
  ++m_retryAttempts;
  const std::weak_ptr<TicketBoardSynchronizer> weak = weak_from_this();
  m_retryTimer = m_deps.clock->singleShot(delay, [weak] {
    if (auto self = weak.lock())
      launch(self->retry(false), "retry the ticket board synchronization");
  });
}

// Failures of other kinds get no timer; a new server batch or a direct call of retry() can still
// resume the work.
bool TicketBoardSynchronizer::canRecover(const std::exception_ptr& error) {
  const RivuFailure failure = RivuFailures::classify(error);
  return failure == RivuFailure::unavailable || failure == RivuFailure::timedOut ||
         failure == RivuFailure::conflict;
}

// Clears the failure first, since drain() refuses to run while one stands. During a drain it only
// leaves a note for the drain's end; a requested reset of the attempts has been made by then and
// is not lost.
QCoro::Task<void> TicketBoardSynchronizer::retry(bool resetAttempts) {
  if (!current()) co_return;
  if (resetAttempts) m_retryAttempts = 0;
  if (m_draining) {
    m_retryPending = true;
    co_return;
  }
  m_retryPending = false;
  cancelRetryTimer();
  m_failure = nullptr;
  m_deps.windows->failure = nullptr;
  setSynchronizing(true);
  changed();
  if (m_streamBroken) {
    m_streamBroken = false;
    ++m_streamGeneration;  // the old subscription goes inert
    StreamSubscription old = std::move(m_subscription);
    old.cancel();
    // Cancelling a subscription is immediate: nothing of the old stream runs after this.
    m_lastSequence.reset();
    m_needsReconcile = true;
    setSynchronizing(true);
    changed();
    start();
    co_return;
  }
  QCoro::Task<void> draining = drain();
  co_await std::move(draining);
}

void TicketBoardSynchronizer::suspendPages() {
  // A load-more read in flight drops its result.
  for (RivuTicketBoardSection section : TicketBoardWindows::kSections) {
    TicketBoardSectionWindow& window = m_deps.windows->windowFor(section);
    window.loadToken.reset();
    window.loading = false;
  }
}

void TicketBoardSynchronizer::setSynchronizing(bool synchronizing) {
  for (RivuTicketBoardSection section : TicketBoardWindows::kSections) {
    m_deps.windows->windowFor(section).synchronizing = synchronizing;
  }
}

// retry() also comes here when this timer started it, and then drops the timer that has fired.
void TicketBoardSynchronizer::cancelRetryTimer() {
  if (m_retryTimer) m_retryTimer->cancel();
  m_retryTimer.reset();
}

}  // namespace trevix
