// Plan proposal actions of ChatProviderImpl: the proposal as the chat shows it and the state of
// the action on it, joined from the gateway's durable proposal action journal and the provider's
// own bookkeeping of edits; approvals and dismissals go through the journal, edits to the
// proposal's ticket draft one after another.

#include "base/log.h"
#include "base/text.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/proposals/plan_proposal_action_state.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_plan_proposal_unavailable_exception.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_proposal_action_outbox.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace trevix {

namespace {

// An applying proposal still counts as open, so a failure is shown as an error on it and a save
// that finds it in this state is not treated as settled.
bool proposalStatusIsOpen(RivuPlanProposalStatus status) {
  return status == RivuPlanProposalStatus::proposed || status == RivuPlanProposalStatus::applying;
}

PlanProposalActionKind actionKindOf(const std::optional<RivuPlanProposalApprovalMode>& mode) {
  // A missing mode is how a dismissal is written: rejectPlanProposal submits std::nullopt.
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
  // Works on a copy, since the state is const. Final proposals are skipped below so that a late
  // answer to an edit cannot overwrite a proposal that became final in the meantime.
  std::vector<RivuPlanProposal> proposals = state.planProposals();
  for (RivuPlanProposal& proposal : proposals) {
    if (PlanProposalIdentity::matches(edited, proposal) &&
        !PlanProposalIdentity::isFinal(proposal.status)) {
      proposal = replacement;
    }
  }
  return state.copyWith({.planProposals = std::move(proposals),
                         .clearPlanProposalActionError = true});
}

}  // namespace

void ChatProviderImpl::startProposalActions() {
  try {
    m_proposalOutbox = m_gateway->proposalActions();
  } catch (...) {
    // Signed out: the journal is asked again on each query and says so there.
    return;
  }
  if (!m_proposalOutbox) return;
  // The listener holds only a weak guard, so a journal change that arrives after the provider is
  // gone does nothing.
  const auto guard = weakGuard(this);
  m_proposalOutboxListener = m_proposalOutbox->addListener([guard] {
    if (auto self = guard.lock(); self && !self->m_disposed) self->notifyListeners();
  });
}

void ChatProviderImpl::stopProposalActions() {
  // The listener is removed while the pointer is still held; the reset then makes a second call do
  // nothing.
  if (m_proposalOutbox) m_proposalOutbox->removeListener(m_proposalOutboxListener);
  m_proposalOutbox.reset();
}

PlanProposalActionState ChatProviderImpl::planProposalActionState(
    const RivuPlanProposal& proposal) const {
  // A journalled action outranks the provider's own bookkeeping: once one is found, the edit
  // failures kept here are not read.
  const std::optional<RivuProposalAction> action = m_gateway->proposalActionFor(proposal);
  PlanProposalActionState result;
  if (action) {
    result.inProgress = !action->isResolved();
    // A final proposal's own mode wins, then the mode the action was resolved with, then the one
    // asked for. If start was asked for and the action resolved as queue, an open proposal gets
    // approvalMode queue, while kind below stays start because it follows the request.
    result.approvalMode = PlanProposalIdentity::isFinal(proposal.status)
                              ? proposal.approvalMode
                              : (action->resolvedMode ? action->resolvedMode
                                                      : action->approvalMode);
    result.kind = actionKindOf(action->approvalMode);
    result.failure = action->failure;
    if (action->failure) result.error = PlanProposalActionError::failed;
    // Retry needs a failure on an unresolved action; a failure on a resolved one is still reported
    // as an error, but without retry.
    result.canRetry = !action->isResolved() && action->failure.has_value();
    return result;
  }
  const std::string key = proposal.canonicalActionId();
  if (const auto failure = m_planProposalActionFailures.find(key);
      failure != m_planProposalActionFailures.end()) {
    result.failure = failure->second;
  }
  result.approvalMode = proposal.approvalMode;
  result.inProgress = proposal.status == RivuPlanProposalStatus::applying;
  if (result.inProgress) {
    // An applying proposal without a mode is taken as plan here, since actionKindOf would turn the
    // missing mode into dismiss.
    result.kind = proposal.approvalMode ? actionKindOf(proposal.approvalMode)
                                        : PlanProposalActionKind::plan;
  }
  // The failure itself stays in the result for a proposal that is no longer open; only the error
  // mark is withheld.
  if (result.failure && proposalStatusIsOpen(proposal.status)) {
    result.error = PlanProposalActionError::failed;
  }
  result.isPersistenceFailure = m_planProposalPersistenceErrorIds.contains(key);
  return result;
}

RivuPlanProposal ChatProviderImpl::effectivePlanProposal(const RivuPlanProposal& proposal) const {
  if (const std::optional<RivuProposalAction> action = m_gateway->proposalActionFor(proposal)) {
    // Comes before the final check, so a proposal that has already become final is acknowledged
    // too before it is returned unchanged.
    m_gateway->acknowledgeProposalAction(proposal);
    if (PlanProposalIdentity::isFinal(proposal.status)) return proposal;
    RivuPlanProposal shown = action->proposal;
    // An unresolved failure puts the proposal back to proposed, so that it can be acted on again.
    // Otherwise the expected outcome is shown before it is confirmed: without a resolved status,
    // mode queue shows accepted and no mode shows rejected.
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
  const std::string key = proposal.canonicalActionId();
  // An edit still being saved, or kept after a failed save, is shown whatever the time of the
  // given proposal.
  if (const auto pending = m_pendingPlanProposalEdits.find(key);
      pending != m_pendingPlanProposalEdits.end()) {
    return pending->second;
  }
  if (const auto saved = m_savedPlanProposals.find(key); saved != m_savedPlanProposals.end()) {
    // One instant comparison: the same time written with three or six fraction digits is equal.
    if (compareIso8601Times(proposal.updatedAtIso8601, saved->second.updatedAtIso8601) <= 0) {
      return saved->second;
    }
  }
  return proposal;
}

QCoro::Task<void> ChatProviderImpl::applyPlanProposal(
    RivuPlanProposal proposal, std::optional<RivuPlanProposalApprovalMode> approvalMode,
    bool queueCreatedTickets) {
  // The version on screen is submitted, so an edit not yet saved goes along with the approval. An
  // explicit mode wins; without one the flag chooses between queue and plan, so start has to be
  // named by the caller.
  const RivuPlanProposal effective = effectivePlanProposal(proposal);
  const RivuPlanProposalApprovalMode mode =
      approvalMode ? *approvalMode
                   : (queueCreatedTickets ? RivuPlanProposalApprovalMode::queue
                                          : RivuPlanProposalApprovalMode::plan);
  co_await m_gateway->submitProposalAction(effective, mode);
}

QCoro::Task<void> ChatProviderImpl::rejectPlanProposal(RivuPlanProposal proposal) {
  const RivuPlanProposal effective = effectivePlanProposal(proposal);
  co_await m_gateway->submitProposalAction(effective, std::nullopt);
}

std::optional<RivuTicket> ChatProviderImpl::materializedTicketForPlanProposal(
    const RivuPlanProposal& proposal, const std::vector<RivuTicket>& tickets) {
  std::vector<std::string> candidates{proposal.canonicalActionId()};
  for (const std::string& id : proposal.canonicalTicketIds.value_or(std::vector<std::string>{})) {
    candidates.push_back(id);
  }
  // Blank ids are dropped so that a ticket with a blank id cannot match a proposal that lacks one.
  std::erase_if(candidates, [](const std::string& id) { return text::isBlank(id); });
  // The order of the tickets decides, not that of the candidates: for ids p1 and t7 and the
  // tickets t7, p1 the result is t7.
  for (const RivuTicket& ticket : tickets) {
    if (std::find(candidates.begin(), candidates.end(), ticket.id) != candidates.end()) {
      return ticket;
    }
  }
  return std::nullopt;
}

QCoro::Task<void> ChatProviderImpl::saveEditedPlanProposal(RivuPlanProposal proposal) {
  const RivuPlanProposal edited = PlanProposalIdentity::remember(proposal);
  const std::string key = edited.canonicalActionId();
  // Numbers the saves of one proposal, starting at 1, so that a finishing save can tell whether it
  // is still the latest. If save 1 succeeds after save 2 began, 1 differs from 2 and its answer is
  // not stored over the newer edit.
  const std::int64_t revision = ++m_planProposalSaveRevisions[key];
  m_pendingPlanProposalEdits.insert_or_assign(key, edited);
  m_savedPlanProposals.insert_or_assign(key, edited);
  m_planProposalActionFailures.erase(key);
  m_planProposalPersistenceErrorIds.erase(key);
  // Stays invalid when no save of this proposal is running; commitEditedPlanProposal then goes
  // straight to the gateway.
  Future<void> previous;
  if (const auto it = m_planProposalSaves.find(key); it != m_planProposalSaves.end()) {
    previous = it->second;
  }
  const Future<void> save = toFuture<void>(
      persistEditedPlanProposal(weakGuard(this), edited, revision, std::move(previous)));
  m_planProposalSaves.insert_or_assign(key, save);
  const auto guard = weakGuard(this);
  save.whenDone([guard, key, save] {
    auto self = guard.lock();
    if (!self) return;
    const auto it = self->m_planProposalSaves.find(key);
    // The entry goes only while it is still this save; a newer one may have taken its place and
    // must stay for the next save to wait on.
    if (it != self->m_planProposalSaves.end() && it->second == save) {
      self->m_planProposalSaves.erase(it);
    }
  });
  co_await save;
}

QCoro::Task<void> ChatProviderImpl::persistEditedPlanProposal(WeakGuard<ChatProviderImpl> guard,
                                                              RivuPlanProposal edited,
                                                              std::int64_t revision,
                                                              Future<void> previous) {
  const std::string key = edited.canonicalActionId();
  std::exception_ptr failure;
  RivuPlanProposal saved;
  try {
    QCoro::Task<RivuPlanProposal> predicting;
    {
      // The locked guard leaves scope before the co_await, so the provider is not held while the
      // save runs; it is locked anew afterwards.
      auto self = guard.lock();
      if (!self) co_return;
      std::shared_ptr<RivuGateway> gateway = self->m_gateway;
      // A plain lambda that passes copies to a static coroutine. The coroutine's frame owns its
      // parameters, so they outlast the closure.
      auto commit = [gateway, edited, previous]() -> QCoro::Task<RivuPlanProposal> {
        return commitEditedPlanProposal(gateway, edited, previous);
      };
      auto apply = [edited](const StatePtr& state) -> StatePtr {
        // The edit serves as both pattern and replacement, which puts it on screen before the
        // gateway answers; afterCommit uses the same pattern to put in the gateway's version.
        return std::make_shared<const ConversationState>(
            withProposalReplaced(*state, edited, edited));
      };
      auto afterCommit = [edited](const StatePtr& state, const RivuPlanProposal& result) -> StatePtr {
        return std::make_shared<const ConversationState>(
            withProposalReplaced(*state, edited, result));
      };
      predicting = self->m_manager.predict(
          std::move(commit), std::move(apply),
          PredictionOptions<StatePtr, RivuPlanProposal>{.afterCommit = std::move(afterCommit)});
    }
    saved = co_await std::move(predicting);
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!failure) {
    if (!self || self->m_planProposalSaveRevisions[key] != revision) co_return;
    self->m_savedPlanProposals.insert_or_assign(key, saved);
    self->m_pendingPlanProposalEdits.erase(key);
    self->m_planProposalPersistenceErrorIds.erase(key);
    self->m_planProposalActionFailures.erase(key);
    if (!self->m_disposed) self->notifyListeners();
    co_return;
  }
  if (!self || self->m_disposed) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const RivuPlanProposalUnavailableException& unavailable) {
    // An action already in the journal decides what becomes of the proposal, so the failed edit is
    // not reported.
    if (self->m_gateway->proposalActionFor(edited)) co_return;
    self->settleUnavailablePlanProposal(edited, unavailable.status());
    self->m_pendingPlanProposalEdits.erase(key);
    // A missing or open status is passed on to the caller as an error. This throw leaves the
    // function without entering the catch (...) beside it, so the logging and failure marks below
    // are skipped. With any other status the save ends normally.
    if (!unavailable.status() || proposalStatusIsOpen(*unavailable.status())) throw;
    co_return;
  } catch (...) {
  }
  self->m_services.log->failure("Trevix Rivu could not save ticket proposal " + key, failure);
  // Only the latest save marks the proposal as failed; an older one is still logged and rethrown
  // to its own caller.
  if (self->m_planProposalSaveRevisions[key] == revision) {
    self->m_planProposalPersistenceErrorIds.insert(key);
    self->m_planProposalActionFailures.insert_or_assign(key, RivuFailures::classify(failure));
    self->updateConfirmed([&key](const ConversationState& state) {
      return state.copyWith({.planProposalActionError = PlanProposalActionError::failed,
                             .planProposalActionErrorProposalId = key});
    });
  }
  std::rethrow_exception(failure);
}

QCoro::Task<RivuPlanProposal> ChatProviderImpl::commitEditedPlanProposal(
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

void ChatProviderImpl::settleUnavailablePlanProposal(
    const RivuPlanProposal& proposal, const std::optional<RivuPlanProposalStatus>& status) {
  const RivuPlanProposal normalised = PlanProposalIdentity::remember(proposal);
  const std::string key = normalised.canonicalActionId();
  const std::optional<RivuTicket> ticket = materializedTicketForPlanProposal(
      normalised, m_context->tickets().ticketsFor(confirmed().selectedProjectId()));
  // A ticket found for the proposal overrides the reported status: rejected together with a ticket
  // gives accepted.
  const std::optional<RivuPlanProposalStatus> settled =
      ticket ? std::optional(RivuPlanProposalStatus::accepted) : status;
  // Still undecided: matching proposals go back to proposed, and notFound is kept so that
  // planProposalActionState reports an error for them.
  if (!settled || proposalStatusIsOpen(*settled)) {
    m_planProposalActionFailures.insert_or_assign(key, RivuFailure::notFound);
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
  m_planProposalActionFailures.erase(key);
  m_planProposalPersistenceErrorIds.erase(key);
  updateConfirmed([&normalised, &settled, &ticket](const ConversationState& state) {
    std::vector<RivuPlanProposal> proposals = state.planProposals();
    for (RivuPlanProposal& held : proposals) {
      if (!PlanProposalIdentity::matches(normalised, held)) continue;
      held.status = *settled;
      if (ticket) {
        std::vector<std::string> ids = held.canonicalTicketIds.value_or(std::vector<std::string>{});
        // Adds the ticket's id once, so that materializedTicketForPlanProposal can find it by the
        // list: t1 with ticket t2 becomes t1, t2, and a second pass changes nothing.
        if (std::find(ids.begin(), ids.end(), ticket->id) == ids.end()) ids.push_back(ticket->id);
        held.canonicalTicketIds = std::move(ids);
      }
    }
    return state.copyWith(
        {.planProposals = std::move(proposals), .clearPlanProposalActionError = true});
  });
}

}  // namespace trevix
