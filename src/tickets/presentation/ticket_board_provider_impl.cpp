/*
 * Turns the state of the ticket actions provider into board snapshots and passes card actions on
 * to that provider, with the bound gate, editor and openers in between. create() subscribes to the
 * actions provider and, if there is one, to the usage changes; a change in either is announced to
 * this object's own listeners, who can then read snapshot() afresh. Commands that start source
 * work either hand the gate down as a check before the commit or await it first and stop on a
 * refusal. dispose() ends the subscriptions.
 */
#include "tickets/presentation/ticket_board_provider_impl.h"

#include "agents/usage/usage_time.h"
#include "base/clock.h"
#include "base/log.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_foundation_exception.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <chrono>
#include <string_view>
#include <unordered_set>

namespace trevix {

namespace {

// Goes by the kind of failure alone, so a cancellation from inside the command counts just like
// one from the gate.
bool boardIsCancelled(const std::exception_ptr& error) {
  return RivuFailures::classify(error) == RivuFailure::cancelled;
}

// An https address with a host; anything else a host wrote is not opened.
bool boardOpensAddress(const std::string& address) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

}  // namespace

std::shared_ptr<TicketBoardProviderImpl> TicketBoardProviderImpl::create(
    Dependencies dependencies) {
  std::shared_ptr<TicketBoardProviderImpl> provider(
      new TicketBoardProviderImpl(std::move(dependencies)));
  // Has to wait until a shared_ptr owns the object: in the constructor weak_from_this() would be
  // empty and the listeners would never find the provider.
  provider->start();
  return provider;
}

TicketBoardProviderImpl::TicketBoardProviderImpl(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

TicketBoardProviderImpl::~TicketBoardProviderImpl() {
  // The listeners' weak references no longer lock here, but their entries must still leave the
  // sources, which may outlive this object.
  dispose();
}

void TicketBoardProviderImpl::start() {
  // A strong reference here would form a cycle, because m_deps owns the sources and the sources
  // hold the callback.
  const std::weak_ptr<TicketBoardProviderImpl> weak = weak_from_this();
  const auto changed = [weak] {
    // The flag covers a call that still arrives after dispose() while someone holds the provider.
    if (auto self = weak.lock(); self && !self->m_disposed) self->notifyListeners();
  };
  m_ticketsListener = m_deps.tickets->addListener(changed);
  if (m_deps.usageChanges) m_usageListener = m_deps.usageChanges->addListener(changed);
}

void TicketBoardProviderImpl::dispose() {
  if (m_disposed) return;
  // Set before the listeners leave, so that a second call, such as the destructor's after an
  // explicit dispose(), returns at once.
  m_disposed = true;
  m_deps.tickets->removeListener(m_ticketsListener);
  if (m_deps.usageChanges) m_deps.usageChanges->removeListener(m_usageListener);
  Listenable::dispose();
}

// ---- Readings ----

TicketBoardSnapshot TicketBoardProviderImpl::snapshot() const {
  // All lists below come from this one state, so tickets, jobs and review items belong to the same
  // moment.
  const TicketCollectionState state = m_deps.tickets->state();
  const std::string& projectId = state.projectId();
  const std::shared_ptr<TicketBoardWindows> windows = m_deps.tickets->windowsFor(projectId);
  TicketBoardSnapshot snapshot{
      .project = m_deps.navigation ? m_deps.navigation->projectForId(projectId) : std::nullopt,
      .syncState = windows->synchronization(),
      .tickets = state.sharedTickets(),
      .jobs = state.selectedProjectJobs(),
      .reviewItems = {},
      .boardEntriesByTicketId = state.sharedBoardEntries(),
      .sectionStates = {},
      .sectionByTicketId = {},
      .providerChangeTicketIds = {}};
  // Views into the state's tickets, which the snapshot holds: no id is copied.
  std::unordered_set<std::string_view> ticketIds;
  ticketIds.reserve(state.tickets().size());
  for (const RivuTicket& ticket : state.tickets()) {
    ticketIds.insert(ticket.id);
    // The state does not carry this, so it is asked per ticket. The list refuses actions on the
    // ids collected here.
    if (m_deps.tickets->isChangingProvider(ticket.id)) {
      snapshot.providerChangeTicketIds.insert(ticket.id);
    }
  }
  const std::vector<RivuReviewItem>& items = state.reviewItems();
  // The usual case shares the state's list; a copy is made only when an item has no ticket. With
  // tickets t1 and t2 and items for t1, t2 and t9, two items are copied. An empty list passes the
  // test and is shared.
  if (std::all_of(items.begin(), items.end(), [&ticketIds](const RivuReviewItem& item) {
        return ticketIds.contains(item.ticketId);
      })) {
    snapshot.reviewItems = state.sharedReviewItems();
  } else {
    std::vector<RivuReviewItem> kept;
    for (const RivuReviewItem& item : items) {
      if (ticketIds.contains(item.ticketId)) kept.push_back(item);
    }
    snapshot.reviewItems = std::move(kept);
  }
  // The snapshot drops only records of tickets it lacks, which the reconciliation skips too.
  if (snapshot.project && snapshot.project->id == projectId) {
    snapshot.reconciled = state.sharedWorkReconciliation();
  }
  for (RivuTicketBoardSection section : TicketBoardWindows::kSections) {
    snapshot.sectionStates.emplace(section, sectionState(projectId, section));
    for (const RivuTicketBoardEntry& entry : windows->windowFor(section).entries) {
      // emplace keeps the first entry, so a ticket found in two windows belongs to the section
      // that comes earlier in kSections.
      snapshot.sectionByTicketId.emplace(entry.ticket.id, section);
    }
  }
  return snapshot;
}

std::optional<std::string> TicketBoardProviderImpl::projectId() const {
  // Follows the same lookup as snapshot(): an id that navigation cannot resolve to a project gives
  // nullopt, not the raw id.
  if (!m_deps.navigation) return std::nullopt;
  const std::optional<RivuProject> project =
      m_deps.navigation->projectForId(m_deps.tickets->state().projectId());
  if (!project) return std::nullopt;
  return project->id;
}

TicketBoardSectionState TicketBoardProviderImpl::sectionState(
    const std::string& projectId, RivuTicketBoardSection section) const {
  return m_deps.tickets->windowsFor(projectId)->sectionState(section);
}

std::string TicketBoardProviderImpl::ticketLabel(const RivuTicket& ticket) const {
  if (ticket.number < 1) return {};
  const std::optional<RivuProject> project =
      m_deps.navigation ? m_deps.navigation->projectForId(ticket.projectId) : std::nullopt;
  // On purpose an empty prefix stays empty here, unlike the label shown outside the board.
  const std::string prefix = project ? project->ticketPrefix : std::string("RIVU");
  // With number 7, the prefix "AB" gives "AB-7", an empty prefix "-7" and no project "RIVU-7".
  return prefix + "-" + std::to_string(ticket.number);
}

std::vector<RivuUsageRecord> TicketBoardProviderImpl::usageRecords() const {
  return m_deps.usage ? m_deps.usage->records() : std::vector<RivuUsageRecord>{};
}

std::optional<Instant> TicketBoardProviderImpl::boundedActiveStartedAt(
    const std::string& startedAtIso8601) const {
  // Reads the clock without a test, so unlike navigation, usage or log it must be set.
  return UsageTime::boundedActiveStartedAt(startedAtIso8601, m_deps.clock->now());
}

std::exception_ptr TicketBoardProviderImpl::ticketEditApplyError() const {
  return m_deps.tickets->ticketEditApplyError();
}

std::optional<RivuTicket> TicketBoardProviderImpl::ticketEditApplyErrorTicket() const {
  return m_deps.tickets->ticketEditApplyErrorTicket();
}

bool TicketBoardProviderImpl::ticketEditApplyFailedProviderChange() const {
  return m_deps.tickets->ticketEditApplyFailedProviderChange();
}

QCoro::Task<void> TicketBoardProviderImpl::resumeLoading() {
  // The local shared_ptr keeps the actions provider alive across the suspension, even if this
  // object goes away.
  const std::shared_ptr<TicketActionsProviderImpl> tickets = m_deps.tickets;
  co_await tickets->resumeLoading();
}

QCoro::Task<void> TicketBoardProviderImpl::onLoadMoreSection(RivuTicketBoardSection section) {
  const std::shared_ptr<TicketActionsProviderImpl> tickets = m_deps.tickets;
  co_await tickets->loadMoreSection(tickets->state().projectId(), section);
}

void TicketBoardProviderImpl::updateBindings(SourceWorkGate gate, TicketEditor editor,
                                             TicketOpener opener) {
  // Later actions use the new bindings; running ones keep the copies they took. Each binding may
  // be empty: no gate means allowed, no editor or opener means the action does nothing.
  m_deps.sourceWorkGate = std::move(gate);
  m_deps.ticketEditor = std::move(editor);
  m_deps.ticketOpener = std::move(opener);
}

// ---- Gates ----

TicketActionsProviderImpl::BeforeCommit TicketBoardProviderImpl::gateCheck() const {
  // Copied into the check, so a later updateBindings() does not change the gate of a command
  // already under way.
  const SourceWorkGate gate = m_deps.sourceWorkGate;
  return [gate]() -> QCoro::Task<void> {
    const bool allowed = gate ? co_await gate() : true;
    if (!allowed) {
      // The check returns no value, so throwing is its way to stop the commit.
      throw RivuFoundationException("cancelled", "source-work-gate",
                                    "The project's source is not ready.");
    }
  };
}

QCoro::Task<void> TicketBoardProviderImpl::runPredictedSourceWork(QCoro::Task<void> command) {
  std::exception_ptr error;
  try {
    // QCoro tasks start eagerly, so the command has usually begun before this coroutine awaits it.
    co_await std::move(command);
  } catch (...) {
    error = std::current_exception();
  }
  // A cancelled command ends like a successful one for the caller, so the list shows no error for
  // it. Other failures go on unchanged.
  if (error && !boardIsCancelled(error)) std::rethrow_exception(error);
}

// ---- Card handlers ----

void TicketBoardProviderImpl::onTicketPressed(RivuTicket ticket) {
  if (m_deps.ticketOpener) m_deps.ticketOpener(std::move(ticket));
}

QCoro::Task<void> TicketBoardProviderImpl::onEditTicket(RivuTicket ticket) {
  // A second editor is not opened while edits of the same ticket are still being applied.
  if (m_deps.tickets->isApplyingTicketEdits(ticket.id) || !m_deps.ticketEditor) co_return;
  // The copy keeps the running function object alive if updateBindings() replaces the member
  // meanwhile.
  const TicketEditor editor = m_deps.ticketEditor;
  co_await editor(std::move(ticket));
}

QCoro::Task<void> TicketBoardProviderImpl::onQueueTicket(RivuTicket ticket) {
  return runPredictedSourceWork(
      m_deps.tickets->addPlannedTicketToQueue(std::move(ticket), gateCheck()));
}

QCoro::Task<void> TicketBoardProviderImpl::onStartTicket(RivuTicket ticket) {
  return runPredictedSourceWork(m_deps.tickets->startPlannedTicket(std::move(ticket), gateCheck()));
}

QCoro::Task<void> TicketBoardProviderImpl::onStartQueuedJob(RivuJob, RivuTicket ticket) {
  // The ticket alone names the work; the job is not passed on.
  return runPredictedSourceWork(m_deps.tickets->startQueuedJobNow(std::move(ticket), gateCheck()));
}

QCoro::Task<void> TicketBoardProviderImpl::onResumeJob(RivuJob job) {
  return runPredictedSourceWork(m_deps.tickets->resumeJob(std::move(job), gateCheck()));
}

QCoro::Task<void> TicketBoardProviderImpl::onPauseJob(RivuJob job) {
  // Pausing, removing, deleting, merging and reordering use neither gate nor filter, so a
  // cancelled failure reaches the caller too.
  return m_deps.tickets->pauseJob(std::move(job));
}

QCoro::Task<void> TicketBoardProviderImpl::onRemoveQueuedJob(RivuJob job, RivuTicket ticket) {
  return m_deps.tickets->removeQueuedTicket(std::move(job), std::move(ticket));
}

QCoro::Task<void> TicketBoardProviderImpl::onDeleteTicket(RivuTicket ticket) {
  return m_deps.tickets->deleteTicket(std::move(ticket));
}

QCoro::Task<void> TicketBoardProviderImpl::onMergeReview(RivuJob job, RivuTicket ticket) {
  return m_deps.tickets->authorizeTicketMerge(std::move(job), std::move(ticket));
}

QCoro::Task<void> TicketBoardProviderImpl::onReorderTickets(std::vector<std::string> ids) {
  return m_deps.tickets->reorderTickets(std::move(ids));
}

QCoro::Task<void> TicketBoardProviderImpl::onQueueAll() {
  // Both are copied before the wait, so nothing of this object is read after it. The gate comes
  // first here, not as a check before the commit.
  const SourceWorkGate gate = m_deps.sourceWorkGate;
  const std::shared_ptr<TicketActionsProviderImpl> tickets = m_deps.tickets;
  if (gate && !co_await gate()) co_return;  // a refusal is silent
  co_await tickets->queueAllPlannedTickets();
}

QCoro::Task<void> TicketBoardProviderImpl::onDeleteAllCompleted() {
  return m_deps.tickets->deleteAllCompletedTickets();
}

QCoro::Task<void> TicketBoardProviderImpl::retryTicketEdits() {
  const SourceWorkGate gate = m_deps.sourceWorkGate;
  const std::shared_ptr<TicketActionsProviderImpl> tickets = m_deps.tickets;
  // On a refusal the retry is not sent and the caller sees a normal end.
  if (gate && !co_await gate()) co_return;
  co_await tickets->retryTicketEdits();
}

QCoro::Task<void> TicketBoardProviderImpl::onOpenPullRequest(std::string address) {
  if (!boardOpensAddress(address)) {
    if (m_deps.log)
      m_deps.log->write("Trevix Rivu did not open a pull request address that is not https.");
    co_return;
  }
  if (!m_deps.openUrl) co_return;
  const UrlOpener open = m_deps.openUrl;
  co_await open(std::move(address));
}

}  // namespace trevix
