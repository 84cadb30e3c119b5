#pragma once

// Keeps one project's section windows current: follows the board event log, re-reads the changed
// cards inside the loaded ranges, and rebuilds every loaded range from the projection whenever the
// log cannot be trusted (a fresh start or a gap in the sequence numbers).
//
// Lifetime: made by the ticket actions provider when it binds a project, held by std::shared_ptr,
// and disposed when another project is bound or the provider goes. Its coroutines, stream
// callbacks and retry timer keep a WeakGuard and end quietly once it is disposed or no longer
// current (`isCurrent` false). The windows are shared with the provider; the clock and the log
// must outlive it. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "base/clock.h"
#include "tickets/board/ticket_board_projection.h"
#include "tickets/board/ticket_board_windows.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class DebugLog;

class TicketBoardSynchronizer : public std::enable_shared_from_this<TicketBoardSynchronizer> {
 public:
  static constexpr std::array<Duration, 3> kRetryDelays = {
      std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(10)};
  static constexpr int kMaximumOvertakenReads = 5;
  static constexpr int kReconcileAttempts = 5;

  struct Dependencies {
    std::shared_ptr<TicketBoardProjection> projection;
    std::shared_ptr<TicketBoardWindows> windows;
    // Whether the binding that made the synchronizer is still the provider's.
    std::function<bool()> isCurrent;
    std::function<void()> onChanged;
    Clock* clock = nullptr;
    // Where failures are written; none in some tests.
    DebugLog* log = nullptr;
  };

  static std::shared_ptr<TicketBoardSynchronizer> create(Dependencies dependencies);
  ~TicketBoardSynchronizer();
  TicketBoardSynchronizer(const TicketBoardSynchronizer&) = delete;
  TicketBoardSynchronizer& operator=(const TicketBoardSynchronizer&) = delete;

  // Subscribes to the project's event log; the first server batch starts a range reconcile.
  void start();
  // Recovers from a failure; completes when the step it started has ended. A retry asked for
  // while a drain runs is carried out when the drain ends.
  QCoro::Task<void> retry(bool resetAttempts = true);
  void dispose();

  bool current() const;
  bool isDisposed() const { return m_disposed; }
  std::exception_ptr failure() const { return m_failure; }
  std::optional<std::int64_t> lastSequence() const { return m_lastSequence; }
  bool needsReconcile() const { return m_needsReconcile; }
  const std::vector<std::string>& pendingTicketIds() const { return m_pending; }
  bool isRetryScheduled() const { return m_retryTimer && m_retryTimer->isActive(); }

 private:
  struct SectionLoad {
    RivuTicketBoardSection section;
    // False when the attempt must end without recording anything.
    bool recorded = false;
    std::vector<RivuTicketBoardWindow> pages;
  };

  explicit TicketBoardSynchronizer(Dependencies dependencies);

  void accept(const RivuTicketBoardEvents& batch);
  void applyEvent(const RivuTicketBoardEvent& event);
  QCoro::Task<void> drain();
  QCoro::Task<void> drainSteps();
  QCoro::Task<void> reconcileRanges();
  // The cards of held tickets outside the reloaded ranges; none when the reconcile must end.
  QCoro::Task<std::optional<std::vector<RivuTicketBoardEntry>>> readHeldCards(
      std::vector<std::string> missing, std::int64_t revision);
  static std::vector<std::string> heldOutsideRanges(const std::vector<std::string>& held,
                                                    const std::vector<SectionLoad>& sections);
  void applyReconciledRanges(const std::vector<SectionLoad>& sections,
                             const std::vector<RivuTicketBoardEntry>& found);
  QCoro::Task<SectionLoad> loadSection(RivuTicketBoardSection section,
                                       std::optional<std::string> previousCursor, int budget,
                                       bool applyAtOnce, std::int64_t revision);
  void applyRefetched(const std::vector<std::string>& batch,
                      const std::vector<RivuTicketBoardEntry>& cards);
  void fail(std::exception_ptr error);
  void scheduleRetry();
  static bool canRecover(const std::exception_ptr& error);
  void suspendPages();
  void setSynchronizing(bool synchronizing);
  void cancelRetryTimer();
  // Whether a card of this order lies inside the loaded part of its section.
  bool isInsideLoadedRange(const std::string& boardOrder) const;
  void addPending(const std::string& ticketId);
  void dropPending(const std::string& ticketId);
  void changed();

  Dependencies m_deps;
  StreamSubscription m_subscription;
  std::vector<std::string> m_pending;  // insertion-ordered, no repeats
  std::optional<std::int64_t> m_lastSequence;
  bool m_needsReconcile = true;
  bool m_draining = false;
  bool m_streamBroken = false;
  bool m_disposed = false;
  std::exception_ptr m_failure;
  std::unique_ptr<Timer> m_retryTimer;
  int m_retryAttempts = 0;
  std::int64_t m_streamGeneration = 0;
  bool m_retryPending = false;
};

}  // namespace trevix
