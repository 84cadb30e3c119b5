/*
 * Holds one prediction manager and one set of section windows per project, both made when first
 * asked for. A manager made with the cache enabled and an account id set starts from the cached
 * board, which also seeds the windows. From then on its listener hands the confirmed state to the
 * cache writer and wakes the provider's listeners if the project is the selected one. Ticket
 * lookups go to the known tickets first and then to the managers' predicted values.
 */
#include "tickets/actions/ticket_board_core.h"

#include "base/async/listenable.h"
#include "base/log.h"
#include "tickets/board/ticket_cache.h"

#include <utility>

namespace trevix {

namespace {

// The pointer points into the state's own list, so the state must outlive it.
const RivuTicket* coreTicketIn(const TicketCollectionState& state, const std::string& id) {
  for (const RivuTicket& ticket : state.tickets()) {
    if (ticket.id == id) return &ticket;
  }
  return nullptr;
}

}  // namespace

// The cache writer is built from m_deps, not from the moved-from parameter, so m_deps must stay
// declared before it.
TicketBoardCore::TicketBoardCore(TicketActionsDependencies dependencies, Listenable& listeners)
    : m_deps(std::move(dependencies)),
      m_listeners(listeners),
      m_cacheWriter(m_deps.gateway, m_deps.accountId, m_deps.log) {}

// Model and effort are compared as resolved, so two stored values that resolve to the same one do
// not count as a difference.
bool TicketBoardCore::ticketDetailsDiffer(const RivuTicket& a, const RivuTicket& b) {
  return a.title != b.title || a.description != b.description || a.needsPreview != b.needsPreview ||
         resolveWorkerModel(a.workerModel) != resolveWorkerModel(b.workerModel) ||
         resolveWorkerReasoningEffort(a.workerReasoningEffort) !=
             resolveWorkerReasoningEffort(b.workerReasoningEffort) ||
         a.agentBackend != b.agentBackend;
}

void TicketBoardCore::logFailure(std::string_view lead, const std::exception_ptr& error) const {
  if (m_deps.log) m_deps.log->failure(lead, error);
}

void TicketBoardCore::notifyListeners() {
  m_listeners.notifyListeners();
}

std::string TicketBoardCore::selectedProjectId() const {
  return m_deps.navigation ? m_deps.navigation->navigation().selectedProjectId() : std::string();
}

// Never makes a manager; managerFor does that.
std::shared_ptr<TicketBoardCore::Manager> TicketBoardCore::existingManager(
    const std::string& projectId) const {
  const auto found = m_managers.find(projectId);
  return found == m_managers.end() ? nullptr : found->second;
}

std::shared_ptr<TicketBoardCore::Manager> TicketBoardCore::managerFor(
    const std::string& projectId) const {
  if (auto existing = existingManager(projectId)) return existing;
  std::optional<TicketCollectionState> initial;
  if (m_deps.cacheEnabled && !m_deps.accountId.empty()) {
    // A board that does not decode is dropped: the project starts empty instead of breaking.
    try {
      if (std::optional<Value> board =
              m_deps.gateway->readTicketBoardAvailable(m_deps.accountId, projectId)) {
        TicketCollectionState decoded = TicketCache::decode(*board, projectId);
        // Seeding reads the decoded state, so it has to come before the move below.
        seedWindows(*windowsFor(projectId), decoded, *board);
        initial.emplace(std::move(decoded));
      }
    } catch (...) {
      logFailure("Ticket cache failed", std::current_exception());
    }
  }
  auto manager =
      std::make_shared<Manager>(initial ? std::move(*initial) : TicketCollectionState(projectId));
  // Held weakly, because the core owns the manager and a strong pointer in its listener would keep
  // the provider alive in a cycle. Before setOwner this is empty, and the listener then does
  // nothing.
  const std::weak_ptr<TicketBoardCore> weakCore = weak(const_cast<TicketBoardCore*>(this));
  manager->addListener([weakCore, projectId] {
    const auto self = weakCore.lock();
    if (!self) return;
    self->persist(projectId);
    // Every project's change is persisted, but only the selected project's change is announced.
    if (!self->m_disposed && self->selectedProjectId() == projectId) self->notifyListeners();
  });
  m_managers.emplace(projectId, manager);
  m_managerOrder.push_back(projectId);
  return manager;
}

std::shared_ptr<TicketBoardWindows> TicketBoardCore::windowsFor(
    const std::string& projectId) const {
  auto& windows = m_windows[projectId];
  if (!windows) windows = std::make_shared<TicketBoardWindows>(projectId);
  return windows;
}

void TicketBoardCore::seedWindows(TicketBoardWindows& windows, const TicketCollectionState& decoded,
                                  const Value& board) const {
  windows.seed(decoded.boardEntriesByTicketId().value_or(TicketBoardEntries{}),
               decoded.reviewItems(), decoded.tickets());
  // A flag that is missing or not a boolean counts as no snapshot.
  const auto flag = board.find("ticketBoardHasSnapshot");
  windows.seededSnapshot = flag != board.end() && flag->is_boolean() && flag->get<bool>();
}

void TicketBoardCore::persist(const std::string& projectId) {
  if (!m_deps.cacheEnabled || m_disposed || projectId.empty()) return;
  const std::shared_ptr<Manager> manager = existingManager(projectId);
  if (!manager) return;
  const std::shared_ptr<TicketBoardWindows> windows = windowsFor(projectId);
  const TicketCollectionState& confirmed = manager->confirmedValue();
  const bool hasSnapshot = windows->hasSnapshot();
  // An empty board is written only once there is a snapshot or a window entry.
  if (!hasSnapshot && !windows->hasEntries() && confirmed.tickets().empty()) return;
  m_cacheWriter.write(confirmed, hasSnapshot);
}

void TicketBoardCore::disposeManagers() {
  for (auto& [projectId, manager] : m_managers) manager->dispose();
}

std::optional<RivuTicket> TicketBoardCore::ticketById(const std::string& ticketId) const {
  if (const auto known = m_knownTickets.find(ticketId); known != m_knownTickets.end()) {
    return known->second;
  }
  for (const std::string& projectId : m_managerOrder) {
    // Kept in a local because the pointer found below points into it; the ticket is copied out on
    // return.
    const TicketCollectionState predicted = m_managers.at(projectId)->value();
    if (const RivuTicket* ticket = coreTicketIn(predicted, ticketId)) return *ticket;
  }
  return std::nullopt;
}

std::optional<Future<void>> TicketBoardCore::editInFlight(const std::string& ticketId) const {
  const auto found = m_editsInFlight.find(ticketId);
  if (found == m_editsInFlight.end()) return std::nullopt;
  return found->second;
}

}  // namespace trevix
