#pragma once

// The bound project of the ticket actions provider: its board synchronizer and jobs
// subscription, the reconciliation of what they deliver into the project's manager, the start-up
// board from the workspace cache, and the section pages read on demand.
//
// Lifetime: a member of the ticket actions provider over its core. Its coroutines, stream
// callbacks and the synchronizer's callbacks hold the provider through the core's guard and end
// quietly once it is disposed or the binding is no longer current; dispose() ends the
// synchronizer and the subscriptions. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "base/clock.h"
#include "tickets/actions/ticket_board_core.h"
#include "tickets/board/ticket_board_synchronizer.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

// One section read page by page from the projection, for the bulk commands; the windows are not
// touched. Ends when the section is complete, the provider is rebound or disposed, or the
// selected state is no longer of the project.
class TicketSectionPages {
 public:
  // The next page's tickets, or nothing once the reading has ended. Fails "The ticket section
  // did not advance." for a page that neither completes the section nor moves on.
  QCoro::Task<std::optional<std::vector<RivuTicket>>> next();

 private:
  friend class TicketBoardBinding;
  std::weak_ptr<const TicketBoardCore> m_core;
  std::string m_projectId;
  RivuTicketBoardSection m_section = RivuTicketBoardSection::planned;
  std::uint64_t m_generation = 0;
  std::optional<std::string> m_cursor;
  bool m_ended = false;
};

class TicketBoardBinding {
 public:
  static constexpr std::array<Duration, 3> kPageRetryDelays = {
      std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(10)};
  static constexpr int kPageAttempts = 4;
  static constexpr int kPageReadsPerAttempt = 5;

  explicit TicketBoardBinding(TicketBoardCore& core) : m_core(core) {}
  bool isDisposed() const { return m_core.isDisposed(); }

  QCoro::Task<void> bindProject(std::string projectId);
  // Fills a project's board from the workspace cache at start-up, unless it already has one.
  void hydrateCache(const Value& cache, const std::string& projectId);
  // The board's recovery action: clears page errors and retries a failed synchronization.
  QCoro::Task<void> resumeLoading();
  QCoro::Task<void> loadMoreSection(std::string projectId, RivuTicketBoardSection section);
  TicketSectionPages sectionPages(const std::string& projectId, RivuTicketBoardSection section);
  const std::shared_ptr<TicketBoardSynchronizer>& synchronizer() const { return m_synchronizer; }

  void disposeSynchronizer();
  void cancelSubscriptions();

 private:
  void reconcileJobs(const std::string& projectId, const std::vector<RivuJob>& jobs);
  void reconcileWindows(const std::string& projectId);
  void discardObsoleteDetailPredictions(const std::vector<RivuTicket>& confirmed);
  QCoro::Task<void> loadSectionPages(std::string projectId, RivuTicketBoardSection section,
                                     std::uint64_t generation,
                                     std::shared_ptr<const TicketBoardLoadToken> token);

  // What the last pass over a project's windows gave its confirmed state.
  struct WindowsPass {
    const TicketBoardWindows* windows = nullptr;
    std::uint64_t contentRevision = 0;
    std::set<std::string> archived;
    TicketCollectionState confirmed;
  };

  TicketBoardCore& m_core;
  std::vector<StreamSubscription> m_subscriptions;
  std::shared_ptr<TicketBoardSynchronizer> m_synchronizer;
  std::map<std::string, WindowsPass> m_windowsPasses;
};

}  // namespace trevix
