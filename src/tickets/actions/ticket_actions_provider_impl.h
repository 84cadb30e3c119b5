#pragma once

// The ticket board's data for the signed-in account: per project a prediction manager of the
// collection state and the section windows; for the bound project the board synchronizer and the
// jobs subscription. Ticket commands and the plan proposals of the account's outbox show at once
// as predictions on the manager of their project.
//
// Lifetime: made by the feature bindings through create(), held by std::shared_ptr, and disposed
// at sign-out or account change. Its coroutines, stream callbacks and manager listeners keep a
// WeakGuard or a weak reference and end quietly once it is disposed; results of an older binding
// are dropped by the binding generation. The gateway and navigation are shared; the clock and the
// log must outlive it. Tasks it hands out do not keep it alive. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/single_flight.h"
#include "base/async/stream.h"
#include "predicted_value/predicted_value_manager.h"
#include "shell/adapters/ticket_navigation_adapter.h"
#include "shell/features/ticket_actions_provider.h"
#include "tickets/actions/ticket_board_gateway.h"
#include "tickets/board/ticket_board_synchronizer.h"
#include "tickets/board/ticket_board_windows.h"
#include "tickets/board/ticket_collection_state.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class TicketActionsProviderImpl;

// One section read page by page from the projection, for the bulk commands; the windows are not
// touched. Ends when the section is complete, the provider is rebound or disposed, or the
// selected state is no longer of the project.
class TicketSectionPages {
 public:
  // The next page's tickets, or nothing once the reading has ended. Fails "The ticket section
  // did not advance." for a page that neither completes the section nor moves on.
  QCoro::Task<std::optional<std::vector<RivuTicket>>> next();

 private:
  friend class TicketActionsProviderImpl;
  std::weak_ptr<TicketActionsProviderImpl> m_provider;
  std::string m_projectId;
  RivuTicketBoardSection m_section = RivuTicketBoardSection::planned;
  std::uint64_t m_generation = 0;
  std::optional<std::string> m_cursor;
  bool m_ended = false;
};

class TicketActionsProviderImpl final
    : public TicketActionsProvider,
      public std::enable_shared_from_this<TicketActionsProviderImpl> {
 public:
  using Manager = PredictedValueManager<TicketCollectionState>;
  using BeforeCommit = std::function<QCoro::Task<void>()>;

  static constexpr std::array<Duration, 3> kPageRetryDelays = {
      std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(10)};
  static constexpr int kPageAttempts = 4;
  static constexpr int kPageReadsPerAttempt = 5;

  struct Dependencies {
    std::string accountId;
    // Whether the client cache is read and written.
    bool cacheEnabled = true;
    std::shared_ptr<TicketBoardGateway> gateway;
    std::shared_ptr<TicketNavigation> navigation;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
  };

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
  bool isDisposed() const { return m_disposed; }

  // ---- Containers, binding and paging ----
  // The predicted state of the selected project.
  TicketCollectionState state() const;
  Manager& predictedState() const;
  TicketCollectionState collectionFor(const std::string& projectId) const;
  std::shared_ptr<TicketBoardWindows> windowsFor(const std::string& projectId) const;
  TicketBoardSectionWindow& sectionWindow(const std::string& projectId,
                                          RivuTicketBoardSection section) const;
  TicketBoardSyncState synchronizationFor(const std::string& projectId) const;
  QCoro::Task<std::optional<RivuTicket>> readTicket(RivuTicket ticket);
  // Fills a project's board from the workspace cache at start-up, unless it already has one.
  void hydrateCache(const Value& cache, const std::string& projectId);
  // The board's recovery action: clears page errors and retries a failed synchronization.
  QCoro::Task<void> resumeLoading();
  QCoro::Task<void> loadMoreSection(std::string projectId, RivuTicketBoardSection section);
  TicketSectionPages sectionPages(const std::string& projectId, RivuTicketBoardSection section);
  const std::shared_ptr<TicketBoardSynchronizer>& synchronizer() const { return m_synchronizer; }

  // ---- Commands ----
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

  // ---- Edits ----
  // The detail prediction alone: the ticket as the backend accepted it.
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket);
  // The last failed edit: its error, the edited ticket with the user's values, and whether it
  // changed the agent backend. It stays until the next edit of that ticket or another failure.
  std::exception_ptr ticketEditApplyError() const { return m_ticketEditApplyError; }
  const std::optional<RivuTicket>& ticketEditApplyErrorTicket() const {
    return m_ticketEditApplyErrorTicket;
  }
  bool ticketEditApplyFailedProviderChange() const { return m_ticketEditApplyFailedProviderChange; }
  // Whether the details that the settings sheet edits differ between the two tickets.
  static bool ticketDetailsDiffer(const RivuTicket& a, const RivuTicket& b);

  // ---- Reordering ----
  // The section's visible ticket ids in their new order, one move away from the shown order.
  // Fails "The ticket order changed. Try again." for any other request.
  QCoro::Task<void> reorderTickets(std::vector<std::string> orderedTicketIds);

  // Keeps one prediction per plan-proposal action of the outbox; run on every outbox change.
  void synchronizeProposalPredictions();

 private:
  friend class TicketSectionPages;
  struct PauseToken {};

  explicit TicketActionsProviderImpl(Dependencies dependencies);
  void start();

  std::string selectedProjectId() const;
  std::shared_ptr<Manager> managerFor(const std::string& projectId) const;
  std::shared_ptr<Manager> existingManager(const std::string& projectId) const;
  void seedWindows(TicketBoardWindows& windows, const TicketCollectionState& decoded,
                   const Value& board) const;
  void persist(const std::string& projectId);
  bool isBindingCurrent(std::uint64_t generation) const;
  void cancelSubscriptions();
  void reconcileJobs(const std::string& projectId, const std::vector<RivuJob>& jobs);
  void reconcileWindows(const std::string& projectId);
  void discardObsoleteDetailPredictions(const std::vector<RivuTicket>& confirmed);
  void logFailure(std::string_view lead, const std::exception_ptr& error) const;

  QCoro::Task<void> loadSectionPages(std::string projectId, RivuTicketBoardSection section,
                                     std::uint64_t generation,
                                     std::shared_ptr<const TicketBoardLoadToken> token);

  // Commands.
  RivuTicket ticketToUse(const RivuTicket& ticket) const;
  QCoro::Task<void> predictStart(RivuTicket ticket, BeforeCommit beforeCommit,
                                 bool startImmediately);
  QCoro::Task<void> runQueueRemoval(RivuJob job, RivuTicket ticket);
  QCoro::Task<void> runDeletion(RivuTicket ticket);
  QCoro::Task<void> runPausePrediction(RivuJob job);
  QCoro::Task<void> runResumePrediction(RivuJob job, BeforeCommit beforeCommit);

  // Edits.
  Future<void> startTicketEdits(RivuTicket edited);
  QCoro::Task<void> runTicketEdits(RivuTicket edited, Completer<void> done);
  QCoro::Task<void> performTicketEdit(RivuTicket edited,
                                      std::shared_ptr<std::optional<RivuJob>> job);
  QCoro::Task<void> recoverFromFailedEdit(RivuTicket edited, std::optional<RivuJob> job,
                                          std::exception_ptr error);
  void reconcileEditedJob(const RivuJob& job);
  void reconcileAcceptedTicket(const RivuTicket& ticket);
  // The running pause of the job, or a completed future.
  Future<void> pauseInFlight(const std::string& jobId);
  std::optional<Future<void>> editInFlight(const std::string& ticketId) const;

  Dependencies m_deps;
  std::shared_ptr<TicketProposalActions> m_outbox;
  Listenable::ListenerId m_outboxListener = 0;
  std::map<std::string, Completer<void>> m_proposalCompleters;
  mutable std::map<std::string, std::shared_ptr<Manager>> m_managers;
  mutable std::vector<std::string> m_managerOrder;  // creation order
  mutable std::map<std::string, std::shared_ptr<TicketBoardWindows>> m_windows;
  std::vector<StreamSubscription> m_subscriptions;
  std::uint64_t m_generation = 0;
  bool m_disposed = false;
  std::shared_ptr<TicketBoardSynchronizer> m_synchronizer;
  std::set<std::string> m_locallyArchivedTicketIds;
  std::map<std::string, RivuTicket> m_knownTickets;
  std::map<std::string, RivuJob> m_knownJobs;

  SingleFlight<void> m_removals;
  SingleFlight<void> m_pauses;
  SingleFlight<void> m_resumes;
  // A repeated tap joins the running command: the gateway never sends one twice on its own.
  SingleFlight<void> m_starts;
  SingleFlight<void> m_deletions;
  std::map<std::string, std::shared_ptr<const PauseToken>> m_pauseTokens;
  // Edits of a ticket in flight, by ticket id; they pause and resume the job themselves, so they
  // take precedence over pause and resume.
  std::map<std::string, Future<void>> m_editsInFlight;
  std::set<std::string> m_providerChangingTickets;
  // The working job an edit paused, kept after a failed edit so that a retry resumes it.
  std::map<std::string, RivuJob> m_jobsPausedForEdits;
  std::exception_ptr m_ticketEditApplyError;
  std::optional<RivuTicket> m_ticketEditApplyErrorTicket;
  bool m_ticketEditApplyFailedProviderChange = false;
};

}  // namespace trevix
