#pragma once

// The board screen's provider over the ticket actions provider: snapshots for the views and one
// handler per card action. Work that starts source work on a machine passes the source-work gate
// first.
//
// Lifetime: made by the ticket feature's scope through create() and held by std::shared_ptr; it
// listens to the actions provider and the usage changes until dispose (or destruction). Handlers
// return the task of the work they start; the caller keeps the provider alive until they end.
// Runs on the engine's event loop.

#include "shell/adapters/ticket_navigation_adapter.h"
#include "shell/adapters/usage_adapters.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/presentation/ticket_board_provider.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class TicketBoardProviderImpl final : public TicketBoardProvider,
                                      public std::enable_shared_from_this<TicketBoardProviderImpl> {
 public:
  using SourceWorkGate = std::function<QCoro::Task<bool>()>;
  using TicketEditor = std::function<QCoro::Task<void>(RivuTicket ticket)>;
  using TicketOpener = std::function<void(RivuTicket ticket)>;
  using UrlOpener = std::function<QCoro::Task<void>(std::string address)>;

  struct Dependencies {
    std::shared_ptr<TicketActionsProviderImpl> tickets;
    std::shared_ptr<TicketNavigation> navigation;
    std::shared_ptr<TicketUsageAccess> usage;
    // The usage records' changes; none when they never change.
    std::shared_ptr<Listenable> usageChanges;
    SourceWorkGate sourceWorkGate;
    TicketEditor ticketEditor;
    TicketOpener ticketOpener;
    UrlOpener openUrl;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
  };

  static std::shared_ptr<TicketBoardProviderImpl> create(Dependencies dependencies);
  ~TicketBoardProviderImpl() override;

  TicketBoardSnapshot snapshot() const override;
  // The snapshot's project id, without building the snapshot.
  std::optional<std::string> projectId() const;
  TicketBoardSectionState sectionState(const std::string& projectId,
                                       RivuTicketBoardSection section) const override;
  // The card's label: empty below number 1; the project's prefix (an empty one kept, "RIVU"
  // without a project), "-" and the number.
  std::string ticketLabel(const RivuTicket& ticket) const override;
  void dispose() override;
  bool isDisposed() const { return m_disposed; }

  const std::shared_ptr<TicketActionsProviderImpl>& tickets() const { return m_deps.tickets; }
  std::vector<RivuUsageRecord> usageRecords() const;
  std::optional<Instant> boundedActiveStartedAt(const std::string& startedAtIso8601) const;
  Clock& clock() const { return *m_deps.clock; }
  QCoro::Task<void> resumeLoading();
  QCoro::Task<void> onLoadMoreSection(RivuTicketBoardSection section);
  void updateBindings(SourceWorkGate gate, TicketEditor editor, TicketOpener opener);

  std::exception_ptr ticketEditApplyError() const;
  std::optional<RivuTicket> ticketEditApplyErrorTicket() const;
  bool ticketEditApplyFailedProviderChange() const;

  // ---- Card handlers ----
  void onTicketPressed(RivuTicket ticket);
  QCoro::Task<void> onEditTicket(RivuTicket ticket);
  QCoro::Task<void> onQueueTicket(RivuTicket ticket);
  QCoro::Task<void> onStartTicket(RivuTicket ticket);
  QCoro::Task<void> onStartQueuedJob(RivuJob job, RivuTicket ticket);
  QCoro::Task<void> onResumeJob(RivuJob job);
  QCoro::Task<void> onPauseJob(RivuJob job);
  QCoro::Task<void> onRemoveQueuedJob(RivuJob job, RivuTicket ticket);
  QCoro::Task<void> onDeleteTicket(RivuTicket ticket);
  QCoro::Task<void> onMergeReview(RivuJob job, RivuTicket ticket);
  QCoro::Task<void> onReorderTickets(std::vector<std::string> orderedTicketIds);
  QCoro::Task<void> onQueueAll();
  QCoro::Task<void> onDeleteAllCompleted();
  QCoro::Task<void> retryTicketEdits();
  // Opens only https addresses: the address is data a host wrote.
  QCoro::Task<void> onOpenPullRequest(std::string address);

 private:
  explicit TicketBoardProviderImpl(Dependencies dependencies);
  void start();
  // Throws RivuFailure cancelled when the gate refuses, after the prediction showed.
  TicketActionsProviderImpl::BeforeCommit gateCheck() const;
  // Awaits the command; a refusal of the gate is swallowed.
  static QCoro::Task<void> runPredictedSourceWork(QCoro::Task<void> command);

  Dependencies m_deps;
  Listenable::ListenerId m_ticketsListener = 0;
  Listenable::ListenerId m_usageListener = 0;
  bool m_disposed = false;
};

}  // namespace trevix
