#pragma once

// The ticket board's data for the signed-in account: a thin front over one class per family of
// its operations, which share the core (per project a prediction manager of the collection state
// and the section windows): the bound project with its board synchronizer and jobs subscription,
// the ticket commands, the ticket edits and the plan proposals of the account's outbox. Commands
// and proposals show at once as predictions on the manager of their project.
//
// Lifetime: made by the feature bindings through create(), held by std::shared_ptr, and disposed
// at sign-out or account change. The families are members; their coroutines, stream callbacks and
// manager listeners hold the provider through a WeakGuard that locks it whole, or a weak
// reference, and end quietly once it is disposed; results of an older binding are dropped by the
// binding generation. The gateway and navigation are shared; the clock and the
// log must outlive it. Tasks it hands out do not keep it alive. Runs on the engine's event loop.

#include "shell/features/ticket_actions_provider.h"
#include "tickets/actions/ticket_board_binding.h"
#include "tickets/actions/ticket_board_core.h"
#include "tickets/actions/ticket_commands.h"
#include "tickets/actions/ticket_edits.h"
#include "tickets/actions/ticket_proposal_predictions.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class TicketActionsProviderImpl final
    : public TicketActionsProvider,
      public std::enable_shared_from_this<TicketActionsProviderImpl> {
 public:
  using Manager = TicketBoardCore::Manager;
  using BeforeCommit = TicketCommands::BeforeCommit;
  using Dependencies = TicketActionsDependencies;

  static constexpr auto kPageRetryDelays = TicketBoardBinding::kPageRetryDelays;
  static constexpr int kPageAttempts = TicketBoardBinding::kPageAttempts;
  static constexpr int kPageReadsPerAttempt = TicketBoardBinding::kPageReadsPerAttempt;

  // Fails with a state error "Sign in to act on a proposal." when nobody is signed in.
  static std::shared_ptr<TicketActionsProviderImpl> create(Dependencies dependencies);
  ~TicketActionsProviderImpl() override;

  // ---- The shell's view of the board ----
  QCoro::Task<void> bindProject(std::string projectId) override;
  void warmFromCache(const Value& cache, std::string projectId) override;
  std::vector<RivuJob> selectedProjectJobs() const override;
  std::vector<RivuJob> jobsFor(std::string projectId) const override;
  std::vector<RivuTicket> ticketsFor(std::string projectId) const override;
  bool hasActiveWorkFor(std::string projectId) const override;
  std::vector<RivuTicket> tickets() const override;
  std::vector<RivuReviewItem> reviewItems() const override;
  std::optional<RivuTicket> ticketById(std::string ticketId) const override;
  bool isChangingProvider(std::string ticketId) const override;
  QCoro::Task<void> cancelActiveJob() override;
  QCoro::Task<void> resumeActiveJob() override;
  std::optional<TicketEdit> ticketUnderEdit() const override;
  bool isApplyingTicketEdits(std::string ticketId) const override;
  QCoro::Task<void> applyTicketEdits(RivuTicket ticket) override;
  QCoro::Task<void> retryTicketEdits() override;
  void dispose() override;
  bool isDisposed() const { return m_core.isDisposed(); }

  // ---- Containers, binding and paging (see TicketBoardBinding) ----
  // The predicted state of the selected project.
  TicketCollectionState state() const { return m_core.state(); }
  Manager& predictedState() const { return m_core.predictedState(); }
  TicketCollectionState collectionFor(const std::string& projectId) const;
  std::shared_ptr<TicketBoardWindows> windowsFor(const std::string& projectId) const {
    return m_core.windowsFor(projectId);
  }
  TicketBoardSectionWindow& sectionWindow(const std::string& projectId,
                                          RivuTicketBoardSection section) const;
  TicketBoardSyncState synchronizationFor(const std::string& projectId) const;
  QCoro::Task<std::optional<RivuTicket>> readTicket(RivuTicket ticket);
  // Whether a board is still on its way into the cache (it is encoded off the loop).
  bool isWritingCache() const { return m_core.isWritingCache(); }
  // Fills a project's board from the workspace cache at start-up, unless it already has one.
  void hydrateCache(const Value& cache, const std::string& projectId);
  // The board's recovery action: clears page errors and retries a failed synchronization.
  QCoro::Task<void> resumeLoading();
  QCoro::Task<void> loadMoreSection(std::string projectId, RivuTicketBoardSection section);
  const std::shared_ptr<TicketBoardSynchronizer>& synchronizer() const {
    return m_binding.synchronizer();
  }

  // ---- Commands (see TicketCommands) ----
  QCoro::Task<void> queueTicket(RivuTicket ticket, BeforeCommit beforeCommit = {});
  QCoro::Task<void> addPlannedTicketToQueue(RivuTicket ticket, BeforeCommit beforeCommit);
  QCoro::Task<void> startPlannedTicket(RivuTicket ticket, BeforeCommit beforeCommit);
  QCoro::Task<void> startQueuedJobNow(RivuTicket ticket, BeforeCommit beforeCommit);
  QCoro::Task<void> queueAllPlannedTickets();
  QCoro::Task<void> removeQueuedTicket(RivuJob job, RivuTicket ticket);
  QCoro::Task<void> deleteTicket(RivuTicket ticket);
  QCoro::Task<void> deleteAllCompletedTickets();
  QCoro::Task<void> pauseJob(RivuJob job);
  QCoro::Task<void> resumeJob(RivuJob job, BeforeCommit beforeCommit = {});
  QCoro::Task<void> authorizeTicketMerge(RivuJob job, RivuTicket ticket);
  QCoro::Task<void> selectTicketRole(RivuTicket ticket);

  // ---- Edits (see TicketEdits) ----
  // The detail prediction alone: the ticket as the backend accepted it.
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket);
  // The last failed edit: its error, the edited ticket with the user's values, and whether it
  // changed the agent backend. It stays until the next edit of that ticket or another failure.
  std::exception_ptr ticketEditApplyError() const { return m_edits.ticketEditApplyError(); }
  const std::optional<RivuTicket>& ticketEditApplyErrorTicket() const {
    return m_edits.ticketEditApplyErrorTicket();
  }
  bool ticketEditApplyFailedProviderChange() const {
    return m_edits.ticketEditApplyFailedProviderChange();
  }
  // Whether the details that the settings sheet edits differ between the two tickets.
  static bool ticketDetailsDiffer(const RivuTicket& a, const RivuTicket& b) {
    return TicketBoardCore::ticketDetailsDiffer(a, b);
  }

  // ---- Reordering ----
  // The section's visible ticket ids in their new order, one move away from the shown order.
  // Fails "The ticket order changed. Try again." for any other request.
  QCoro::Task<void> reorderTickets(std::vector<std::string> orderedTicketIds);

  // Keeps one prediction per plan-proposal action of the outbox; run on every outbox change.
  void synchronizeProposalPredictions() { m_proposals.synchronize(); }

 private:
  explicit TicketActionsProviderImpl(Dependencies dependencies);

  // The core first: every family is made over it.
  TicketBoardCore m_core;
  TicketBoardBinding m_binding;
  TicketCommands m_commands;
  TicketEdits m_edits;
  TicketProposalPredictions m_proposals;
};

}  // namespace trevix
