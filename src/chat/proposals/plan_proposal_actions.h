#pragma once

// Plan proposal actions of the chat: the proposal as the chat shows it and the state of the
// action on it, joined from the gateway's durable proposal action journal and this object's own
// bookkeeping of edits; approvals and dismissals go through the journal, edits to the proposal's
// ticket draft one after another.
//
// Lifetime: a member of the chat provider, started and stopped with it; the provider hands it a
// handle of itself, from which a save's coroutine takes a WeakGuard: it holds the provider only
// between awaits and ends quietly once it is gone or stopped. The gateway, context, log and
// conversation state it is given outlive it. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/listenable.h"
#include "chat/proposals/plan_proposal_action_state.h"
#include "gateway/core/rivu_failure.h"
#include "models/rivu_plan_proposal.h"
#include "models/rivu_ticket.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatContext;
class ConversationState;
class DebugLog;
class RivuGateway;
class RivuProposalActionOutbox;
template <typename T>
class PredictedValueManager;

class PlanProposalActions {
 public:
  using States = PredictedValueManager<std::shared_ptr<const ConversationState>>;
  struct Services {
    std::shared_ptr<RivuGateway> gateway;
    std::shared_ptr<ChatContext> context;
    DebugLog* log = nullptr;
    // The chat's conversation state, whose proposals an edit replaces.
    States* states = nullptr;
    // Told whenever a journaled action changes or an edit is saved.
    Listenable* listeners = nullptr;
  };

  explicit PlanProposalActions(Services services);
  ~PlanProposalActions();
  // Listens to the account's journal; `owner` is the object this one is a member of.
  void start(std::weak_ptr<void> owner);
  void stop();
  bool isDisposed() const { return m_stopped; }

  // The journal of the gateway decides; an edit shows until the backend delivers a newer one.
  PlanProposalActionState planProposalActionState(const RivuPlanProposal& proposal) const;
  RivuPlanProposal effectivePlanProposal(const RivuPlanProposal& proposal) const;
  QCoro::Task<void> applyPlanProposal(
      RivuPlanProposal proposal,
      std::optional<RivuPlanProposalApprovalMode> approvalMode = std::nullopt,
      bool queueCreatedTickets = false);
  QCoro::Task<void> rejectPlanProposal(RivuPlanProposal proposal);
  // Completes once this edit is stored; fails with its save's error.
  QCoro::Task<void> saveEditedPlanProposal(RivuPlanProposal proposal);
  static std::optional<RivuTicket> materializedTicketForPlanProposal(
      const RivuPlanProposal& proposal, const std::vector<RivuTicket>& tickets);

 private:
  // What is kept of one proposal, by its canonical action id.
  struct ProposalSlot {
    // The failure of the last failed edit save or of the proposal found unavailable.
    std::optional<RivuFailure> actionFailure{};
    bool persistenceFailed = false;
    std::int64_t saveRevision = 0;
    // From the moment a save starts until that save, still the latest, succeeds.
    std::optional<RivuPlanProposal> pendingEdit{};
    // The latest edit, replaced by the gateway's answer when its save succeeds.
    std::optional<RivuPlanProposal> saved{};
    // The latest save while it runs.
    Future<void> save{};
  };

  WeakGuard<PlanProposalActions> guard();
  static QCoro::Task<void> persistEditedPlanProposal(WeakGuard<PlanProposalActions> guard,
                                                     RivuPlanProposal edited, std::int64_t revision,
                                                     Future<void> previous);
  QCoro::Task<RivuPlanProposal> predictEdit(RivuPlanProposal edited, Future<void> previous);
  static QCoro::Task<RivuPlanProposal> commitEditedPlanProposal(
      std::shared_ptr<RivuGateway> gateway, RivuPlanProposal edited, Future<void> previous);
  void noteSaved(const std::string& key, std::int64_t revision, RivuPlanProposal saved);
  // Rethrows the save's failure unless the proposal settled as unavailable.
  void noteSaveFailure(const RivuPlanProposal& edited, std::int64_t revision,
                       std::exception_ptr failure);
  void settleUnavailablePlanProposal(const RivuPlanProposal& proposal,
                                     const std::optional<RivuPlanProposalStatus>& status);
  void updateConfirmed(const std::function<ConversationState(const ConversationState&)>& change);
  void notifyListeners();

  Services m_services;
  std::weak_ptr<void> m_owner;
  bool m_stopped = false;
  std::shared_ptr<RivuProposalActionOutbox> m_proposalOutbox;
  Listenable::ListenerId m_proposalOutboxListener = 0;
  std::map<std::string, ProposalSlot> m_proposals;
};

}  // namespace trevix
