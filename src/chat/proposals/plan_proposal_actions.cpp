/*
 * Turns plan proposals into what the chat shows and carries out the actions on them. Approvals and
 * dismissals go to the gateway, whose journalled action is looked up first by the queries; edits
 * run through a chain of saves. m_proposals holds a slot per canonical action id with the pending
 * edit, the saved copy, the failure marks, the revision and the running save, which queries and
 * saves share. start comes before the first save, as it sets the owner that guards are made from.
 * After stop, a late save result no longer notifies listeners.
 */
#include "chat/proposals/plan_proposal_actions.h"

#include "base/log.h"
#include "base/text.h"
#include "chat/state/conversation_state.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_plan_proposal_unavailable_exception.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_proposal_action_outbox.h"
#include "predicted_value/predicted_value_manager.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace trevix {

namespace {

// Applying is open as well as proposed: noteSaveFailure hands such a status on as an error, and
// settleUnavailablePlanProposal returns the proposal to proposed instead of closing it.
bool proposalStatusIsOpen(RivuPlanProposalStatus status) {
  return status == RivuPlanProposalStatus::proposed || status == RivuPlanProposalStatus::applying;
}

PlanProposalActionKind actionKindOf(const std::optional<RivuPlanProposalApprovalMode>& mode) {
  // Tested before the switch dereferences the mode; an empty one is what rejectPlanProposal
  // submits.
  if (!mode) return PlanProposalActionKind::dismiss;
  switch (*mode) {
    case RivuPlanProposalApprovalMode::queue:
      return PlanProposalActionKind::queue;
    case RivuPlanProposalApprovalMode::start:
      return PlanProposalActionKind::start;
    case RivuPlanProposalApprovalMode::plan:
      break;
  }
  return PlanProposalActionKind::plan;
}

// Every open proposal of the state that is `edited` becomes `replacement`.
ConversationState withProposalReplaced(const ConversationState& state,
                                       const RivuPlanProposal& edited,
                                       const RivuPlanProposal& replacement) {
  // The const state is left as it is and a changed copy is returned. The check for final proposals
  // matters when the gateway's answer comes late: a proposal that became final while the save ran
  // keeps its content.
  std::vector<RivuPlanProposal> proposals = state.planProposals();
  for (RivuPlanProposal& proposal : proposals) {
    if (PlanProposalIdentity::matches(edited, proposal) &&
        !PlanProposalIdentity::isFinal(proposal.status)) {
      proposal = replacement;
    }
  }
  return state.copyWith(
      {.planProposals = std::move(proposals), .clearPlanProposalActionError = true});
}

}  // namespace

PlanProposalActions::PlanProposalActions(Services services) : m_services(std::move(services)) {}

PlanProposalActions::~PlanProposalActions() = default;

void PlanProposalActions::start(std::weak_ptr<void> owner) {
  // Stored before the journal is asked, so guard() has its owner even when that call throws and
  // start returns early.
  m_owner = std::move(owner);
  try {
    m_proposalOutbox = m_services.gateway->proposalActions();
  } catch (...) {
    // Signed out: the journal is asked again on each query and says so there.
    return;
  }
  if (!m_proposalOutbox) return;
  const auto guard = this->guard();
  m_proposalOutboxListener = m_proposalOutbox->addListener([guard] {
    if (auto self = guard.lock(); self && !self->m_stopped) self->notifyListeners();
  });
}

void PlanProposalActions::stop() {
  // start does not clear this flag, so a stopped object stays quiet: the journal listener,
  // updateConfirmed and the ends of running saves test it.
  m_stopped = true;
  if (m_proposalOutbox) m_proposalOutbox->removeListener(m_proposalOutboxListener);
  m_proposalOutbox.reset();
}

WeakGuard<PlanProposalActions> PlanProposalActions::guard() {
  return memberGuard(m_owner, this);
}

void PlanProposalActions::updateConfirmed(
    const std::function<ConversationState(const ConversationState&)>& change) {
  if (m_stopped) return;
  States& states = *m_services.states;
  // The new state is built from the confirmed value, so edits that are only predicted do not slip
  // into it. change runs before this function returns, which is why callers can pass lambdas that
  // capture their locals by reference.
  states.reconcile(std::make_shared<const ConversationState>(change(*states.confirmedValue())));
}

void PlanProposalActions::notifyListeners() {
  m_services.listeners->notifyListeners();
}

PlanProposalActionState PlanProposalActions::planProposalActionState(
    const RivuPlanProposal& proposal) const {
  const std::optional<RivuProposalAction> action = m_services.gateway->proposalActionFor(proposal);
  PlanProposalActionState result;
  if (action) {
    result.inProgress = !action->isResolved();
    // The mode comes from the proposal once that is final, and before then from the action, where
    // the resolved mode goes before the requested one. Asked for queue and resolved as plan, an
    // open proposal reports plan, but kind remains queue.
    result.approvalMode =
        PlanProposalIdentity::isFinal(proposal.status)
            ? proposal.approvalMode
            : (action->resolvedMode ? action->resolvedMode : action->approvalMode);
    result.kind = actionKindOf(action->approvalMode);
    result.failure = action->failure;
    if (action->failure) result.error = PlanProposalActionError::failed;
    // A resolved action cannot be retried even if it carries a failure; the error set above still
    // shows.
    result.canRetry = !action->isResolved() && action->failure.has_value();
    return result;
  }
  // Looked up with find because a query must not create a slot; a proposal that was never edited
  // here has none, and slot is then null.
  const auto held = m_proposals.find(proposal.canonicalActionId());
  const ProposalSlot* slot = held == m_proposals.end() ? nullptr : &held->second;
  if (slot) result.failure = slot->actionFailure;
  result.approvalMode = proposal.approvalMode;
  result.inProgress = proposal.status == RivuPlanProposalStatus::applying;
  if (result.inProgress) {
    // The missing mode is handled here because actionKindOf would report dismiss for a proposal
    // that is being applied.
    result.kind =
        proposal.approvalMode ? actionKindOf(proposal.approvalMode) : PlanProposalActionKind::plan;
  }
  // Once the proposal is no longer open, an old failure remains readable in the result but does
  // not count as an error.
  if (result.failure && proposalStatusIsOpen(proposal.status)) {
    result.error = PlanProposalActionError::failed;
  }
  result.isPersistenceFailure = slot && slot->persistenceFailed;
  return result;
}

RivuPlanProposal PlanProposalActions::effectivePlanProposal(
    const RivuPlanProposal& proposal) const {
  const std::shared_ptr<RivuGateway>& gateway = m_services.gateway;
  if (const std::optional<RivuProposalAction> action = gateway->proposalActionFor(proposal)) {
    // Runs on each query that finds an action, also for a final proposal, which is then returned
    // as given.
    gateway->acknowledgeProposalAction(proposal);
    if (PlanProposalIdentity::isFinal(proposal.status)) return proposal;
    RivuPlanProposal shown = action->proposal;
    // The order matters: a failed, unresolved action shows proposed again, then a resolved status
    // is used, and only then is the outcome guessed from the request. An action with mode start
    // and neither failure nor resolved status shows accepted.
    if (action->failure && !action->isResolved()) {
      shown.status = RivuPlanProposalStatus::proposed;
    } else if (action->resolvedStatus) {
      shown.status = *action->resolvedStatus;
    } else {
      shown.status = action->approvalMode ? RivuPlanProposalStatus::accepted
                                          : RivuPlanProposalStatus::rejected;
    }
    shown.approvalMode = action->resolvedMode ? action->resolvedMode : action->approvalMode;
    return shown;
  }
  if (PlanProposalIdentity::isFinal(proposal.status)) return proposal;
  const auto held = m_proposals.find(proposal.canonicalActionId());
  if (held == m_proposals.end()) return proposal;
  // The pending edit goes before the saved copy and skips the time check, so an update arriving
  // during a save does not take the user's text off the screen.
  if (held->second.pendingEdit) return *held->second.pendingEdit;
  if (const auto& saved = held->second.saved) {
    // One instant comparison: the same time written with three or six fraction digits is equal.
    if (compareIso8601Times(proposal.updatedAtIso8601, saved->updatedAtIso8601) <= 0) {
      return *saved;
    }
  }
  return proposal;
}

QCoro::Task<void> PlanProposalActions::applyPlanProposal(
    RivuPlanProposal proposal, std::optional<RivuPlanProposalApprovalMode> approvalMode,
    bool queueCreatedTickets) {
  // Resolves to the version the user sees, so the action is submitted with a pending edit in place
  // of the older text that may have been passed in.
  const RivuPlanProposal effective = effectivePlanProposal(proposal);
  const RivuPlanProposalApprovalMode mode =
      approvalMode ? *approvalMode
                   : (queueCreatedTickets ? RivuPlanProposalApprovalMode::queue
                                          : RivuPlanProposalApprovalMode::plan);
  co_await m_services.gateway->submitProposalAction(effective, mode);
}

QCoro::Task<void> PlanProposalActions::rejectPlanProposal(RivuPlanProposal proposal) {
  const RivuPlanProposal effective = effectivePlanProposal(proposal);
  // The empty mode marks a dismissal; effectivePlanProposal shows it as rejected until the action
  // fails or has a resolved status.
  co_await m_services.gateway->submitProposalAction(effective, std::nullopt);
}

std::optional<RivuTicket> PlanProposalActions::materializedTicketForPlanProposal(
    const RivuPlanProposal& proposal, const std::vector<RivuTicket>& tickets) {
  std::vector<std::string> candidates{proposal.canonicalActionId()};
  for (const std::string& id : proposal.canonicalTicketIds.value_or(std::vector<std::string>{})) {
    candidates.push_back(id);
  }
  // Without this a ticket with a blank id would match a proposal whose own id is blank.
  std::erase_if(candidates, [](const std::string& id) { return text::isBlank(id); });
  // The first ticket in list order wins, even if a later one carries the canonical action id
  // itself.
  for (const RivuTicket& ticket : tickets) {
    if (std::find(candidates.begin(), candidates.end(), ticket.id) != candidates.end()) {
      return ticket;
    }
  }
  return std::nullopt;
}

QCoro::Task<void> PlanProposalActions::saveEditedPlanProposal(RivuPlanProposal proposal) {
  const RivuPlanProposal edited = PlanProposalIdentity::remember(proposal);
  const std::string key = edited.canonicalActionId();
  ProposalSlot& slot = m_proposals[key];
  // Each save takes the next number, and noteSaved and noteSaveFailure compare it with the slot's.
  // With saves 1 and 2 under way the slot holds 2, so the success of save 1 leaves the pending
  // edit of save 2 in place.
  const std::int64_t revision = ++slot.saveRevision;
  slot.pendingEdit = edited;
  slot.saved = edited;
  // Marks of an earlier failed save are cleared at once, so they are not shown while the new one
  // runs.
  slot.actionFailure.reset();
  slot.persistenceFailed = false;
  const Future<void> save =
      toFuture<void>(persistEditedPlanProposal(guard(), edited, revision, slot.save));
  slot.save = save;
  const auto guard = this->guard();
  save.whenDone([guard, key, save] {
    auto self = guard.lock();
    if (!self) return;
    Future<void>& held = self->m_proposals[key].save;
    // Cleared only if no newer save has taken the place; otherwise the next edit would find
    // nothing to wait for and could overtake the running save.
    if (held.isValid() && held == save) held = Future<void>();
  });
  co_await save;
}

// Policy: the latest save of a proposal decides what it shows; a failed one keeps the edit on
// screen and says so, unless the proposal was found settled.
QCoro::Task<void> PlanProposalActions::persistEditedPlanProposal(
    WeakGuard<PlanProposalActions> guard, RivuPlanProposal edited, std::int64_t revision,
    Future<void> previous) {
  const std::string key = edited.canonicalActionId();
  std::exception_ptr failure;
  RivuPlanProposal saved;
  try {
    QCoro::Task<RivuPlanProposal> predicting;
    {
      // self ends with this block, before the await, so a long save does not hold the guard
      // locked; it has to be locked and tested again afterwards.
      auto self = guard.lock();
      if (!self) co_return;
      predicting = self->predictEdit(edited, previous);
    }
    saved = co_await std::move(predicting);
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!failure) {
    if (self) self->noteSaved(key, revision, std::move(saved));
    co_return;
  }
  // Once the owner is gone or stopped, a failure is dropped and the save completes without an
  // error.
  if (!self || self->m_stopped) co_return;
  self->noteSaveFailure(edited, revision, failure);
}

// Shows the edit at once and replaces it with the gateway's answer when the save succeeds.
QCoro::Task<RivuPlanProposal> PlanProposalActions::predictEdit(RivuPlanProposal edited,
                                                               Future<void> previous) {
  using StatePtr = std::shared_ptr<const ConversationState>;
  // The gateway pointer is captured by itself, so the commit does not depend on this object. The
  // coroutine called inside takes its arguments by value and keeps them in its own frame after the
  // closure is gone.
  auto commit = [gateway = m_services.gateway, edited,
                 previous]() -> QCoro::Task<RivuPlanProposal> {
    return commitEditedPlanProposal(gateway, edited, previous);
  };
  auto apply = [edited](const StatePtr& state) -> StatePtr {
    return std::make_shared<const ConversationState>(withProposalReplaced(*state, edited, edited));
  };
  // Matches on the edit as it was sent, not on the result, to find the proposal that the gateway's
  // answer replaces.
  auto afterCommit = [edited](const StatePtr& state, const RivuPlanProposal& result) -> StatePtr {
    return std::make_shared<const ConversationState>(withProposalReplaced(*state, edited, result));
  };
  return m_services.states->predict(
      std::move(commit), std::move(apply),
      PredictionOptions<StatePtr, RivuPlanProposal>{.afterCommit = std::move(afterCommit)});
}

QCoro::Task<RivuPlanProposal> PlanProposalActions::commitEditedPlanProposal(
    std::shared_ptr<RivuGateway> gateway, RivuPlanProposal edited, Future<void> previous) {
  // Saves of one proposal reach the gateway in order; an earlier failure is its own caller's.
  if (previous.isValid()) {
    try {
      co_await previous;
    } catch (...) {
    }
  }
  co_return co_await gateway->updatePlanProposal(std::move(edited));
}

void PlanProposalActions::noteSaved(const std::string& key, std::int64_t revision,
                                    RivuPlanProposal saved) {
  ProposalSlot& slot = m_proposals[key];
  // An older save changes nothing in the slot, since the newer one has already put its own edit
  // there.
  if (slot.saveRevision != revision) return;
  slot.saved = std::move(saved);
  slot.pendingEdit.reset();
  slot.persistenceFailed = false;
  slot.actionFailure.reset();
  if (!m_stopped) notifyListeners();
}

void PlanProposalActions::noteSaveFailure(const RivuPlanProposal& edited, std::int64_t revision,
                                          std::exception_ptr failure) {
  const std::string key = edited.canonicalActionId();
  try {
    std::rethrow_exception(failure);
  } catch (const RivuPlanProposalUnavailableException& unavailable) {
    // A journalled action takes precedence in both queries, so neither settling nor an error is
    // needed for the edit.
    if (m_services.gateway->proposalActionFor(edited)) return;
    settleUnavailablePlanProposal(edited, unavailable.status());
    // A pending edit would still be shown for a proposal that is not final, so it is dropped along
    // with the settlement.
    m_proposals[key].pendingEdit.reset();
    // The throw passes the unavailability on to the caller of the save and leaves the function at
    // once; a sibling catch (...) does not take it. A status that is neither missing nor open ends
    // the save without an error.
    if (!unavailable.status() || proposalStatusIsOpen(*unavailable.status())) throw;
    return;
  } catch (...) {
  }
  m_services.log->failure("Trevix Rivu could not save ticket proposal " + key, failure);
  ProposalSlot& slot = m_proposals[key];
  // The log entry above and the rethrow below happen for an outdated save too, but the failure
  // marks belong to the latest one.
  if (slot.saveRevision == revision) {
    slot.persistenceFailed = true;
    slot.actionFailure = RivuFailures::classify(failure);
    updateConfirmed([&key](const ConversationState& state) {
      return state.copyWith({.planProposalActionError = PlanProposalActionError::failed,
                             .planProposalActionErrorProposalId = key});
    });
  }
  std::rethrow_exception(failure);
}

void PlanProposalActions::settleUnavailablePlanProposal(
    const RivuPlanProposal& proposal, const std::optional<RivuPlanProposalStatus>& status) {
  const RivuPlanProposal normalised = PlanProposalIdentity::remember(proposal);
  const std::string key = normalised.canonicalActionId();
  const std::shared_ptr<const ConversationState> current = m_services.states->confirmedValue();
  const std::optional<RivuTicket> ticket = materializedTicketForPlanProposal(
      normalised, m_services.context->tickets().ticketsFor(current->selectedProjectId()));
  // An existing ticket counts for more than the status the gateway gave: with a ticket, even a
  // missing status settles as accepted.
  const std::optional<RivuPlanProposalStatus> settled =
      ticket ? std::optional(RivuPlanProposalStatus::accepted) : status;
  ProposalSlot& slot = m_proposals[key];
  // Nothing final is known, so the proposal is offered again as proposed with a notFound failure,
  // which planProposalActionState turns into an error.
  if (!settled || proposalStatusIsOpen(*settled)) {
    slot.actionFailure = RivuFailure::notFound;
    updateConfirmed([&normalised, &key](const ConversationState& state) {
      std::vector<RivuPlanProposal> proposals = state.planProposals();
      for (RivuPlanProposal& held : proposals) {
        if (PlanProposalIdentity::matches(normalised, held)) {
          held.status = RivuPlanProposalStatus::proposed;
        }
      }
      return state.copyWith({.planProposals = std::move(proposals),
                             .planProposalActionError = PlanProposalActionError::failed,
                             .planProposalActionErrorProposalId = key});
    });
    return;
  }
  slot.actionFailure.reset();
  slot.persistenceFailed = false;
  updateConfirmed([&normalised, &settled, &ticket](const ConversationState& state) {
    std::vector<RivuPlanProposal> proposals = state.planProposals();
    for (RivuPlanProposal& held : proposals) {
      // Unlike withProposalReplaced, this loop does not pass over final proposals: each match
      // takes the settled status.
      if (!PlanProposalIdentity::matches(normalised, held)) continue;
      held.status = *settled;
      if (ticket) {
        std::vector<std::string> ids = held.canonicalTicketIds.value_or(std::vector<std::string>{});
        // Keeps the list free of duplicates when the same ticket is settled twice: t2 joins t1 the
        // first time and is found the second time.
        if (std::find(ids.begin(), ids.end(), ticket->id) == ids.end()) ids.push_back(ticket->id);
        held.canonicalTicketIds = std::move(ids);
      }
    }
    return state.copyWith(
        {.planProposals = std::move(proposals), .clearPlanProposalActionError = true});
  });
}

}  // namespace trevix
