#include "tickets/actions/ticket_actions_provider_impl.h"

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/log.h"
#include "gateway/core/rivu_failures.h"
#include "tickets/board/ticket_board_errors.h"
#include "tickets/board/ticket_cache.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace trevix {

namespace {

const RivuTicket* providerTicketIn(const TicketCollectionState& state, const std::string& id) {
  for (const RivuTicket& ticket : state.tickets()) {
    if (ticket.id == id) return &ticket;
  }
  return nullptr;
}

}  // namespace

bool TicketActionsProviderImpl::ticketDetailsDiffer(const RivuTicket& a, const RivuTicket& b) {
  return a.title != b.title || a.description != b.description || a.needsPreview != b.needsPreview ||
         resolveWorkerModel(a.workerModel) != resolveWorkerModel(b.workerModel) ||
         resolveWorkerReasoningEffort(a.workerReasoningEffort) !=
             resolveWorkerReasoningEffort(b.workerReasoningEffort) ||
         a.agentBackend != b.agentBackend;
}

std::shared_ptr<TicketActionsProviderImpl> TicketActionsProviderImpl::create(
    Dependencies dependencies) {
  std::shared_ptr<TicketActionsProviderImpl> provider(
      new TicketActionsProviderImpl(std::move(dependencies)));
  provider->start();
  return provider;
}

TicketActionsProviderImpl::TicketActionsProviderImpl(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

TicketActionsProviderImpl::~TicketActionsProviderImpl() {
  dispose();
}

void TicketActionsProviderImpl::start() {
  std::shared_ptr<TicketProposalActions> outbox;
  try {
    outbox = m_deps.gateway->proposalActions();
  } catch (...) {
    outbox = nullptr;
  }
  if (!outbox) throw Error("invalid_state", "Sign in to act on a proposal.");
  m_outbox = std::move(outbox);
  const std::weak_ptr<TicketActionsProviderImpl> weak = weak_from_this();
  m_outboxListener = m_outbox->addListener([weak] {
    if (auto self = weak.lock()) self->synchronizeProposalPredictions();
  });
  synchronizeProposalPredictions();
}

void TicketActionsProviderImpl::logFailure(std::string_view lead,
                                           const std::exception_ptr& error) const {
  if (m_deps.log) m_deps.log->failure(lead, error);
}

std::string TicketActionsProviderImpl::selectedProjectId() const {
  return m_deps.navigation ? m_deps.navigation->navigation().selectedProjectId() : std::string();
}

// ---- Containers ----

std::shared_ptr<TicketActionsProviderImpl::Manager> TicketActionsProviderImpl::existingManager(
    const std::string& projectId) const {
  const auto found = m_managers.find(projectId);
  return found == m_managers.end() ? nullptr : found->second;
}

std::shared_ptr<TicketActionsProviderImpl::Manager> TicketActionsProviderImpl::managerFor(
    const std::string& projectId) const {
  if (auto existing = existingManager(projectId)) return existing;
  std::optional<TicketCollectionState> initial;
  if (m_deps.cacheEnabled && !m_deps.accountId.empty()) {
    // A board that does not decode is dropped: the project starts empty instead of breaking.
    try {
      if (std::optional<Value> board =
              m_deps.gateway->readTicketBoardAvailable(m_deps.accountId, projectId)) {
        TicketCollectionState decoded = TicketCache::decode(*board, projectId);
        seedWindows(*windowsFor(projectId), decoded, *board);
        initial.emplace(std::move(decoded));
      }
    } catch (...) {
      logFailure("Ticket cache failed", std::current_exception());
    }
  }
  auto manager =
      std::make_shared<Manager>(initial ? std::move(*initial) : TicketCollectionState(projectId));
  const std::weak_ptr<const TicketActionsProviderImpl> weakConst = weak_from_this();
  manager->addListener([weakConst, projectId] {
    const auto constSelf = weakConst.lock();
    if (!constSelf) return;
    auto self = std::const_pointer_cast<TicketActionsProviderImpl>(constSelf);
    self->persist(projectId);
    if (!self->m_disposed && self->selectedProjectId() == projectId) self->notifyListeners();
  });
  m_managers.emplace(projectId, manager);
  m_managerOrder.push_back(projectId);
  return manager;
}

std::shared_ptr<TicketBoardWindows> TicketActionsProviderImpl::windowsFor(
    const std::string& projectId) const {
  auto& windows = m_windows[projectId];
  if (!windows) windows = std::make_shared<TicketBoardWindows>(projectId);
  return windows;
}

void TicketActionsProviderImpl::seedWindows(TicketBoardWindows& windows,
                                            const TicketCollectionState& decoded,
                                            const Value& board) const {
  windows.seed(decoded.boardEntriesByTicketId().value_or(TicketBoardEntries{}),
               decoded.reviewItems(), decoded.tickets());
  const auto flag = board.find("ticketBoardHasSnapshot");
  windows.seededSnapshot = flag != board.end() && flag->is_boolean() && flag->get<bool>();
}

void TicketActionsProviderImpl::hydrateCache(const Value& cache, const std::string& projectId) {
  const std::shared_ptr<Manager> manager = managerFor(projectId);
  const std::shared_ptr<TicketBoardWindows> windows = windowsFor(projectId);
  if (windows->hasSnapshot() || windows->hasReportedLive() || windows->hasEntries()) {
    return;
  }
  std::optional<TicketCollectionState> decoded;
  try {
    decoded.emplace(TicketCache::decode(cache, projectId));
  } catch (...) {
    logFailure("Ticket cache failed", std::current_exception());
    return;
  }
  const auto flag = cache.find("ticketBoardHasSnapshot");
  const bool hasSnapshot = flag != cache.end() && flag->is_boolean() && flag->get<bool>();
  if (decoded->tickets().empty() && !hasSnapshot) return;
  seedWindows(*windows, *decoded, cache);
  manager->reconcile(std::move(*decoded));
}

void TicketActionsProviderImpl::warmFromCache(const Value& cache, std::string projectId) {
  hydrateCache(cache, projectId);
}

void TicketActionsProviderImpl::persist(const std::string& projectId) {
  if (!m_deps.cacheEnabled || m_disposed || projectId.empty()) return;
  const std::shared_ptr<Manager> manager = existingManager(projectId);
  if (!manager) return;
  const std::shared_ptr<TicketBoardWindows> windows = windowsFor(projectId);
  const TicketCollectionState& confirmed = manager->confirmedValue();
  const bool hasSnapshot = windows->hasSnapshot();
  if (!hasSnapshot && !windows->hasEntries() && confirmed.tickets().empty()) return;
  Value board = TicketCache::encode(confirmed, hasSnapshot);
  QCoro::Task<void> write =
      m_deps.accountId.empty()
          ? m_deps.gateway->mergeIntoCache(std::move(board), projectId)
          : m_deps.gateway->saveTicketBoard(m_deps.accountId, projectId, std::move(board));
  DebugLog* log = m_deps.log;
  launch(std::move(write), [log](std::exception_ptr error) {
    if (log) log->failure("Ticket cache failed", error);
  });
}

// ---- Readings ----

TicketActionsProviderImpl::Manager& TicketActionsProviderImpl::predictedState() const {
  return *managerFor(selectedProjectId());
}

TicketCollectionState TicketActionsProviderImpl::state() const {
  return predictedState().value();
}

TicketCollectionState TicketActionsProviderImpl::collectionFor(const std::string& projectId) const {
  return managerFor(projectId)->value();
}

TicketBoardSectionWindow& TicketActionsProviderImpl::sectionWindow(
    const std::string& projectId, RivuTicketBoardSection section) const {
  return windowsFor(projectId)->windowFor(section);
}

TicketBoardSyncState TicketActionsProviderImpl::synchronizationFor(
    const std::string& projectId) const {
  return windowsFor(projectId)->synchronization();
}

std::vector<RivuJob> TicketActionsProviderImpl::selectedProjectJobs() const {
  return state().selectedProjectJobs();
}

std::vector<RivuJob> TicketActionsProviderImpl::jobsFor(std::string projectId) const {
  const auto manager = existingManager(projectId);
  return manager ? manager->value().selectedProjectJobs() : std::vector<RivuJob>{};
}

std::vector<RivuTicket> TicketActionsProviderImpl::ticketsFor(std::string projectId) const {
  const auto manager = existingManager(projectId);
  return manager ? manager->value().tickets() : std::vector<RivuTicket>{};
}

bool TicketActionsProviderImpl::hasActiveWorkFor(std::string projectId) const {
  const auto manager = existingManager(projectId);
  return manager && manager->value().hasActiveWork();
}

std::vector<RivuTicket> TicketActionsProviderImpl::tickets() const {
  return state().tickets();
}

std::vector<RivuReviewItem> TicketActionsProviderImpl::reviewItems() const {
  return state().reviewItems();
}

std::optional<RivuTicket> TicketActionsProviderImpl::ticketById(std::string ticketId) const {
  if (const auto known = m_knownTickets.find(ticketId); known != m_knownTickets.end()) {
    return known->second;
  }
  for (const std::string& projectId : m_managerOrder) {
    const TicketCollectionState predicted = m_managers.at(projectId)->value();
    if (const RivuTicket* ticket = providerTicketIn(predicted, ticketId)) return *ticket;
  }
  return std::nullopt;
}

QCoro::Task<std::optional<RivuTicket>> TicketActionsProviderImpl::readTicket(RivuTicket ticket) {
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  co_return co_await gateway->readTicket(ticket.projectId, ticket.id);
}

// ---- Binding and reconciliation ----

bool TicketActionsProviderImpl::isBindingCurrent(std::uint64_t generation) const {
  return !m_disposed && m_generation == generation;
}

void TicketActionsProviderImpl::cancelSubscriptions() {
  for (StreamSubscription& subscription : m_subscriptions) {
    try {
      subscription.cancel();
    } catch (...) {
      logFailure("Ticket subscription cleanup failed", std::current_exception());
    }
  }
  m_subscriptions.clear();
}

QCoro::Task<void> TicketActionsProviderImpl::bindProject(std::string projectId) {
  const std::uint64_t generation = ++m_generation;
  if (m_synchronizer) m_synchronizer->dispose();
  m_synchronizer.reset();
  managerFor(projectId);
  cancelSubscriptions();
  if (!isBindingCurrent(generation) || projectId.empty()) co_return;

  const std::shared_ptr<TicketBoardWindows> windows = windowsFor(projectId);
  windows->markProvisional();
  const std::weak_ptr<TicketActionsProviderImpl> weak = weak_from_this();
  const auto current = [weak, generation]() -> std::shared_ptr<TicketActionsProviderImpl> {
    auto self = weak.lock();
    return self && self->isBindingCurrent(generation) ? self : nullptr;
  };
  m_synchronizer =
      TicketBoardSynchronizer::create({.projection = m_deps.gateway,
                                       .windows = windows,
                                       .isCurrent = [current] { return current() != nullptr; },
                                       .onChanged =
                                           [current, projectId] {
                                             if (auto self = current()) {
                                               self->reconcileWindows(projectId);
                                               self->notifyListeners();
                                             }
                                           },
                                       .clock = m_deps.clock,
                                       .log = m_deps.log});
  m_synchronizer->start();
  notifyListeners();

  DebugLog* log = m_deps.log;
  m_subscriptions.push_back(m_deps.gateway->observeJobs(projectId).listen(
      [current, projectId](const std::vector<RivuJob>& jobs) {
        if (auto self = current()) self->reconcileJobs(projectId, jobs);
      },
      [log](std::exception_ptr error) {
        if (log) log->failure("Ticket subscription failed", error);
      }));
  co_return;
}

void TicketActionsProviderImpl::reconcileJobs(const std::string& projectId,
                                              const std::vector<RivuJob>& jobs) {
  std::vector<RivuJob> kept;
  for (const RivuJob& job : jobs) {
    if (job.projectId == projectId) kept.push_back(job);
  }
  const std::shared_ptr<Manager> manager = managerFor(projectId);
  TicketCollectionState::Changes changes{.jobs = kept};
  if (kept.empty()) {
    changes.clearActiveJob = true;
  } else {
    changes.activeJob = kept.front();
  }
  std::erase_if(m_knownJobs,
                [&projectId](const auto& known) { return known.second.projectId == projectId; });
  for (const RivuJob& job : kept) m_knownJobs.insert_or_assign(job.id, job);
  manager->reconcile(manager->confirmedValue().copyWith(std::move(changes)));
}

void TicketActionsProviderImpl::reconcileWindows(const std::string& projectId) {
  const std::shared_ptr<TicketBoardWindows> windows = windowsFor(projectId);
  std::vector<RivuTicket> tickets;
  for (const RivuTicket& ticket : windows->tickets()) {
    if (!m_locallyArchivedTicketIds.contains(ticket.id)) tickets.push_back(ticket);
  }
  std::vector<RivuReviewItem> records;
  for (const RivuReviewItem& record : windows->terminalRecords()) {
    if (!m_locallyArchivedTicketIds.contains(record.ticketId)) records.push_back(record);
  }
  // By id: a scan of the tickets per known ticket made a large board's every change quadratic.
  std::unordered_set<std::string_view> shownIds;
  shownIds.reserve(tickets.size());
  for (const RivuTicket& ticket : tickets) shownIds.insert(ticket.id);
  std::erase_if(m_knownTickets, [&projectId, &shownIds](const auto& known) {
    return known.second.projectId == projectId && !shownIds.contains(known.first);
  });
  for (const RivuTicket& ticket : tickets) m_knownTickets.insert_or_assign(ticket.id, ticket);

  const std::shared_ptr<Manager> manager = managerFor(projectId);
  manager->reconcile(
      manager->confirmedValue().copyWith({.tickets = tickets,
                                          .reviewItems = std::move(records),
                                          .boardEntriesByTicketId = windows->entriesByTicketId()}));
  if (selectedProjectId() == projectId) discardObsoleteDetailPredictions(tickets);
}

void TicketActionsProviderImpl::discardObsoleteDetailPredictions(
    const std::vector<RivuTicket>& confirmed) {
  // A detail edit that the backend has since overtaken stops masking newer data.
  predictedState().discardPredictionsWhere(
      [&confirmed](const TicketCollectionState& before, const TicketCollectionState& after) {
        for (const RivuTicket& ticket : confirmed) {
          const RivuTicket* was = providerTicketIn(before, ticket.id);
          const RivuTicket* is = providerTicketIn(after, ticket.id);
          if (!was || !is || !ticketDetailsDiffer(*was, *is)) continue;
          const std::optional<Instant> confirmedAt = parseIso8601(ticket.updatedAtIso8601);
          const std::optional<Instant> predictedAt = parseIso8601(is->updatedAtIso8601);
          if (confirmedAt && predictedAt && *predictedAt < *confirmedAt) return true;
        }
        return false;
      });
}

// ---- Paging ----

QCoro::Task<void> TicketActionsProviderImpl::loadMoreSection(std::string projectId,
                                                             RivuTicketBoardSection section) {
  if (m_disposed || selectedProjectId() != projectId) co_return;
  const std::uint64_t generation = m_generation;
  const std::shared_ptr<TicketBoardWindows> windows = windowsFor(projectId);
  TicketBoardSectionWindow& window = windows->windowFor(section);
  if (windows->failure || windows->awaitingConnection || !window.loaded || window.synchronizing ||
      window.loading || !window.hasMore()) {
    co_return;
  }
  auto token = std::make_shared<const TicketBoardLoadToken>();
  window.loadToken = token;
  window.loading = true;
  window.pageError = nullptr;
  notifyListeners();
  QCoro::Task<void> loading = loadSectionPages(std::move(projectId), section, generation, token);
  co_await std::move(loading);
}

QCoro::Task<void> TicketActionsProviderImpl::loadSectionPages(
    std::string projectId, RivuTicketBoardSection section, std::uint64_t generation,
    std::shared_ptr<const TicketBoardLoadToken> token) {
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<TicketBoardWindows> windows = windowsFor(projectId);
  const std::shared_ptr<TicketBoardGateway> gateway = m_deps.gateway;
  Clock* clock = m_deps.clock;
  TicketBoardSectionWindow& window = windows->windowFor(section);
  const auto stillCurrent = [&] {
    auto self = guard.lock();
    return self && self->m_generation == generation && window.loadToken == token;
  };

  for (int attempt = 0; attempt < kPageAttempts; ++attempt) {
    std::exception_ptr error;
    bool finished = false;
    try {
      for (int read = 1;; ++read) {
        const std::int64_t revision = windows->revision;
        const std::optional<std::string> cursor = window.cursor;
        QCoro::Task<RivuTicketBoardWindow> reading =
            gateway->loadTicketBoardSectionPage(projectId, section, cursor);
        const RivuTicketBoardWindow page = co_await std::move(reading);
        if (!stillCurrent()) {
          finished = true;
          break;
        }
        if (windows->revision != revision) {
          // Events were applied during the read: the page may be older than them.
          if (read >= kPageReadsPerAttempt) std::rethrow_exception(TicketBoardErrors::overtaken());
          continue;
        }
        if (!page.reachedEnd && (!page.lastBoardOrder || page.lastBoardOrder == cursor)) {
          std::rethrow_exception(TicketBoardErrors::sectionStalled());
        }
        windows->applyPage(page);
        guard.lock()->reconcileWindows(projectId);
        finished = true;
        break;
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (finished || !error || !stillCurrent()) break;

    window.pageError = error;
    logFailure("Ticket page read failed", error);
    const RivuFailure failure = RivuFailures::classify(error);
    const bool recoverable = failure == RivuFailure::unavailable ||
                             failure == RivuFailure::timedOut || failure == RivuFailure::conflict;
    if (!recoverable || attempt + 1 >= kPageAttempts) break;
    guard.lock()->notifyListeners();
    co_await clock->sleep(kPageRetryDelays[static_cast<std::size_t>(attempt)]);
    if (!stillCurrent() || windows->awaitingConnection || windows->failure) break;
    window.pageError = nullptr;
  }

  if (window.loadToken == token) {
    window.loadToken.reset();
    window.loading = false;
  }
  if (auto self = guard.lock()) self->notifyListeners();
}

TicketSectionPages TicketActionsProviderImpl::sectionPages(const std::string& projectId,
                                                           RivuTicketBoardSection section) {
  TicketSectionPages pages;
  pages.m_provider = weak_from_this();
  pages.m_projectId = projectId;
  pages.m_section = section;
  pages.m_generation = m_generation;
  return pages;
}

QCoro::Task<std::optional<std::vector<RivuTicket>>> TicketSectionPages::next() {
  const auto ended = [this] {
    const auto provider = m_provider.lock();
    m_ended = m_ended || !provider || provider->isDisposed() ||
              provider->m_generation != m_generation ||
              provider->state().projectId() != m_projectId;
    return m_ended;
  };
  if (ended()) co_return std::nullopt;
  const std::shared_ptr<TicketBoardGateway> gateway = m_provider.lock()->m_deps.gateway;
  const std::optional<std::string> cursor = m_cursor;
  const RivuTicketBoardWindow page =
      co_await gateway->loadTicketBoardSectionPage(m_projectId, m_section, cursor);
  if (ended()) co_return std::nullopt;
  if (!page.reachedEnd && (!page.lastBoardOrder || page.lastBoardOrder == cursor)) {
    std::rethrow_exception(TicketBoardErrors::sectionStalled());
  }
  std::vector<RivuTicket> tickets;
  for (const RivuTicketBoardChange& change : page.changes) tickets.push_back(change.entry.ticket);
  m_ended = page.reachedEnd;
  m_cursor = page.lastBoardOrder;
  co_return tickets;
}

QCoro::Task<void> TicketActionsProviderImpl::resumeLoading() {
  if (m_disposed) co_return;
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<TicketBoardWindows> windows = windowsFor(selectedProjectId());
  for (RivuTicketBoardSection section : TicketBoardWindows::kSections) {
    TicketBoardSectionWindow& window = windows->windowFor(section);
    if (!window.loading) window.pageError = nullptr;
  }
  if (m_synchronizer && m_synchronizer->failure()) {
    const std::shared_ptr<TicketBoardSynchronizer> synchronizer = m_synchronizer;
    co_await synchronizer->retry();
  }
  if (auto self = guard.lock()) self->notifyListeners();
}

// ---- Disposal ----

void TicketActionsProviderImpl::dispose() {
  if (m_disposed) return;
  if (m_synchronizer) m_synchronizer->dispose();
  m_disposed = true;
  if (m_outbox) m_outbox->removeListener(m_outboxListener);
  for (auto& [requestId, completer] : m_proposalCompleters) completer.tryComplete();
  ++m_generation;
  cancelSubscriptions();
  for (auto& [projectId, manager] : m_managers) manager->dispose();
  Listenable::dispose();
}

}  // namespace trevix
