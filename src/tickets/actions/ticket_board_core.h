#pragma once

// What the families of the ticket actions provider share: the dependencies, one prediction
// manager of the collection state and one set of section windows per project, the binding
// generation, the disposed flag, the tickets and jobs last confirmed, the tickets archived here
// and the ticket edits in flight.
//
// Lifetime: a member of TicketActionsProviderImpl, made with it and gone with it; the families it
// serves are members of the same provider. guard() gives a family a WeakGuard that locks the whole
// provider, so a family's coroutine holds the provider exactly as the provider's own would, and
// finds it gone or disposed after an await. A manager's listener holds the provider weakly. Runs
// on the engine's event loop.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "predicted_value/predicted_value_manager.h"
#include "shell/adapters/ticket_navigation_adapter.h"
#include "tickets/actions/ticket_board_gateway.h"
#include "tickets/actions/ticket_cache_writer.h"
#include "tickets/board/ticket_board_windows.h"
#include "tickets/board/ticket_collection_state.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class Listenable;

struct TicketActionsDependencies {
  std::string accountId;
  // Whether the client cache is read and written.
  bool cacheEnabled = true;
  std::shared_ptr<TicketBoardGateway> gateway;
  std::shared_ptr<TicketNavigation> navigation;
  Clock* clock = nullptr;
  DebugLog* log = nullptr;
};

class TicketBoardCore {
 public:
  using Manager = PredictedValueManager<TicketCollectionState>;

  TicketBoardCore(TicketActionsDependencies dependencies, Listenable& listeners);
  TicketBoardCore(const TicketBoardCore&) = delete;
  TicketBoardCore& operator=(const TicketBoardCore&) = delete;

  // The provider that holds this core, once it is held by std::shared_ptr.
  void setOwner(std::weak_ptr<void> owner) { m_owner = std::move(owner); }
  // A family's guard: it locks the whole provider. Throws std::bad_weak_ptr before setOwner.
  template <typename Family>
  WeakGuard<Family> guard(Family* family) const {
    return memberGuard(m_owner, family);
  }
  // The same without the disposed test; empty once the provider is gone.
  template <typename Family>
  std::weak_ptr<Family> weak(Family* family) const {
    const std::shared_ptr<void> owner = m_owner.lock();
    if (!owner) return {};
    return std::shared_ptr<Family>(owner, family);
  }

  const TicketActionsDependencies& deps() const { return m_deps; }
  const std::shared_ptr<TicketBoardGateway>& gateway() const { return m_deps.gateway; }
  void logFailure(std::string_view lead, const std::exception_ptr& error) const;
  void notifyListeners();

  bool isDisposed() const { return m_disposed; }
  void markDisposed() { m_disposed = true; }
  std::uint64_t generation() const { return m_generation; }
  // Starts a new binding; events and results of earlier ones are dropped.
  std::uint64_t nextGeneration() { return ++m_generation; }
  bool isBindingCurrent(std::uint64_t generation) const {
    return !m_disposed && m_generation == generation;
  }

  std::string selectedProjectId() const;
  std::shared_ptr<Manager> existingManager(const std::string& projectId) const;
  // The project's manager, made on first use from the cached board when there is one.
  std::shared_ptr<Manager> managerFor(const std::string& projectId) const;
  std::shared_ptr<TicketBoardWindows> windowsFor(const std::string& projectId) const;
  void seedWindows(TicketBoardWindows& windows, const TicketCollectionState& decoded,
                   const Value& board) const;
  // Hands the project's confirmed board to the cache writer, which encodes it off the loop.
  void persist(const std::string& projectId);
  bool isWritingCache() const { return m_cacheWriter.isWriting(); }
  void disposeManagers();

  // The predicted state of the selected project.
  Manager& predictedState() const { return *managerFor(selectedProjectId()); }
  TicketCollectionState state() const { return predictedState().value(); }
  std::optional<RivuTicket> ticketById(const std::string& ticketId) const;
  // The ticket as the board knows it, else the one given.
  RivuTicket ticketToUse(const RivuTicket& ticket) const {
    return ticketById(ticket.id).value_or(ticket);
  }
  // Whether the details that the settings sheet edits differ between the two tickets.
  static bool ticketDetailsDiffer(const RivuTicket& a, const RivuTicket& b);

  std::map<std::string, RivuTicket>& knownTickets() { return m_knownTickets; }
  std::map<std::string, RivuJob>& knownJobs() { return m_knownJobs; }
  const std::map<std::string, RivuJob>& knownJobs() const { return m_knownJobs; }
  std::set<std::string>& locallyArchivedTicketIds() { return m_locallyArchivedTicketIds; }
  // Edits of a ticket in flight, by ticket id; they pause and resume the job themselves, so they
  // take precedence over pause and resume.
  std::map<std::string, Future<void>>& editsInFlight() { return m_editsInFlight; }
  std::optional<Future<void>> editInFlight(const std::string& ticketId) const;

 private:
  TicketActionsDependencies m_deps;
  Listenable& m_listeners;
  TicketCacheWriter m_cacheWriter;
  std::weak_ptr<void> m_owner;
  bool m_disposed = false;
  std::uint64_t m_generation = 0;
  mutable std::map<std::string, std::shared_ptr<Manager>> m_managers;
  mutable std::vector<std::string> m_managerOrder;  // creation order
  mutable std::map<std::string, std::shared_ptr<TicketBoardWindows>> m_windows;
  std::set<std::string> m_locallyArchivedTicketIds;
  std::map<std::string, RivuTicket> m_knownTickets;
  std::map<std::string, RivuJob> m_knownJobs;
  std::map<std::string, Future<void>> m_editsInFlight;
};

}  // namespace trevix
