#pragma once

// The board screen's own state over the board provider: confirmations of destructive and bulk
// actions, running actions, the last action error, start failures and local orders while a
// reorder is in flight. It keeps the latest snapshot and packs everything into one TicketListView
// when first read after a change.
//
// Lifetime: made by the board list container through create() for one board provider and project,
// held by std::shared_ptr, disposed when the project changes. Its tasks keep only a weak reference
// and change nothing once it is disposed; they hold the board provider while they run. Runs on the
// engine's event loop.

#include "base/async/listenable.h"
#include "tickets/presentation/ticket_board_provider_impl.h"
#include "tickets/presentation/ticket_list_view.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class TicketListProviderImpl final : public Listenable,
                                     public std::enable_shared_from_this<TicketListProviderImpl> {
 public:
  using Action = std::function<QCoro::Task<void>()>;
  static constexpr const char* kQueueAllPlannedMarker = "trevix-code-queue-all-planned";
  static constexpr const char* kDeleteAllCompletedMarker = "trevix-code-delete-all-completed";

  static std::shared_ptr<TicketListProviderImpl> create(
      std::shared_ptr<TicketBoardProviderImpl> board);
  ~TicketListProviderImpl() override;
  void dispose();
  bool isDisposed() const { return !m_alive; }

  // The presentation record of the last change, made when first read after it: the board
  // tells of one change several times over, and its view reads the record once.
  std::shared_ptr<const TicketListView> view() const;
  const TicketBoardSnapshot& snapshot() const { return *m_snapshot; }

  std::exception_ptr ticketActionError() const;
  std::optional<std::string> ticketActionErrorLabel() const;
  std::optional<std::string> pendingDeleteTicketId() const { return m_pendingDeleteTicketId; }
  const std::set<std::string>& busyActionIds() const { return m_busyActionIds; }
  std::exception_ptr startFailureFor(const std::string& ticketId) const;

  // ---- Confirmations and bulk actions ----
  void requestQueueAllPlanned();
  void cancelQueueAllPlanned();
  QCoro::Task<void> queueAllPlanned(std::vector<RivuTicket> plannedTickets);
  void requestDeleteAllCompleted();
  void cancelDeleteAllCompleted();
  QCoro::Task<void> deleteAllCompleted(std::vector<RivuReviewItem> completedRecords);
  void requestDeleteTicket(const RivuTicket& ticket);
  void cancelDeleteTicket(const RivuTicket& ticket);
  QCoro::Task<void> deleteTicket(RivuTicket ticket);
  QCoro::Task<void> deleteTerminalTicket(RivuReviewItem item, RivuTicket ticket);

  // ---- Ticket actions ----
  // Tracked: the ticket is busy meanwhile and a second tracked action is refused. Failures never
  // come out: they show while still relevant. False when refused or failed.
  QCoro::Task<bool> runTicketAction(RivuTicket ticket, Action action);
  // Untracked: no busy mark, not refused for a busy ticket.
  QCoro::Task<bool> runTicketControl(RivuTicket ticket, Action action);
  QCoro::Task<void> startTicket(RivuTicket ticket);

  // ---- Orders ----
  QCoro::Task<void> reorderTickets(std::size_t from, std::size_t to);
  QCoro::Task<void> reorderQueuedTickets(std::size_t from, std::size_t to);
  static std::vector<RivuTicket> orderTickets(std::vector<RivuTicket> tickets,
                                              const std::optional<std::vector<std::string>>& order);
  static std::vector<RivuJob> orderQueuedJobs(std::vector<RivuJob> jobs,
                                              const std::optional<std::vector<std::string>>& order);

  // ---- For the cards ----
  static std::size_t plannedTicketsPresentationRevision(const std::vector<RivuTicket>& tickets);
  static std::size_t queuedJobsPresentationRevision(const std::vector<RivuJob>& jobs,
                                                    const std::vector<RivuTicket>& tickets);
  static bool isTerminalFailure(const RivuReviewItem& item) { return item.hasFailure(); }
  static std::optional<RivuTicket> ticketFor(const std::vector<RivuTicket>& tickets,
                                             const std::string& id);
  std::optional<Instant> activeUsageStartedAtFor(const RivuJob& job) const;
  static bool deliveryIdentityIsProvisional(const RivuJob& job,
                                            const std::optional<RivuTicket>& ticket);
  std::optional<RivuUsageSummary> ticketUsageSummary(
      const std::string& ticketId, const std::optional<std::string>& jobId,
      const std::optional<RivuUsageSummary>& terminalSummary) const;
  // Per job of the ticket "id|queuedAt|status" (null when absent), sorted and joined with ";".
  static std::string deliveryFingerprint(const std::vector<RivuJob>& jobs,
                                         const std::string& ticketId);
  // Whether a failed action of the ticket is still worth showing on this snapshot.
  static bool failureStaysRelevant(const TicketBoardSnapshot& snapshot, const RivuTicket& ticket,
                                   RivuTicketStatus status, const std::string& fingerprint,
                                   const std::exception_ptr& error);

  // ---- Loading ----
  QCoro::Task<void> loadMoreSection(RivuTicketBoardSection section);
  QCoro::Task<void> resumeLoading();

 private:
  friend struct TicketListPresentation;
  explicit TicketListProviderImpl(std::shared_ptr<TicketBoardProviderImpl> board);
  void start();
  // Applies the mutation and notifies, only while alive.
  void change(const std::function<void()>& mutation);
  // Drops the presentation record: the next read makes it anew.
  void dropView();
  void sourceChanged();
  bool sourceOfTicketChanged(const TicketBoardSnapshot& previous,
                             const std::string& ticketId) const;
  QCoro::Task<bool> performTicketAction(RivuTicket ticket, Action action, bool tracked);
  // A bulk action under its marker: busy while it runs; success closes the confirmation, a
  // failure stays in its error field with the confirmation open. Nothing comes out.
  QCoro::Task<void> runBulkAction(
      std::string marker, Action work,
      std::optional<std::set<std::string>> TicketListProviderImpl::*confirmation,
      std::exception_ptr TicketListProviderImpl::*failure);
  // Moves the id at `from` to `to`, shows that order locally and sends it; a failure passes on.
  QCoro::Task<void> reorderSection(std::vector<std::string> ids, std::size_t from, std::size_t to,
                                   bool queued);
  std::shared_ptr<const WorkReconciliation> reconciliation() const;

  std::shared_ptr<TicketBoardProviderImpl> m_board;
  std::shared_ptr<const TicketBoardSnapshot> m_snapshot;
  std::weak_ptr<TicketListProviderImpl> m_self;
  // Absent until read after a change.
  mutable std::shared_ptr<const TicketListView> m_view;
  Listenable::ListenerId m_boardListener = 0;
  bool m_alive = true;
  std::optional<std::string> m_pendingDeleteTicketId;
  std::optional<std::vector<std::string>> m_plannedOrder;
  std::optional<std::vector<std::string>> m_queuedOrder;
  std::set<std::string> m_busyActionIds;
  std::optional<std::string> m_actionErrorLabel;
  std::optional<std::string> m_actionErrorTicketId;
  std::exception_ptr m_actionError;
  std::map<std::string, std::exception_ptr> m_startFailures;
  std::optional<std::set<std::string>> m_selectedTerminalRecordIds;
  std::exception_ptr m_deleteAllCompletedError;
  std::optional<std::set<std::string>> m_queueAllPlannedActionIds;
  std::exception_ptr m_queueAllPlannedError;
};

// Packs a list provider's state into the record the views receive.
struct TicketListPresentation {
  static TicketListView fromProvider(const TicketListProviderImpl& provider);
};

}  // namespace trevix
