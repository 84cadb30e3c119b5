/*
 * Turns the approved actions of the outbox into board predictions that live as long as the action
 * is undecided. start() takes the outbox, listens to it and runs synchronize() at once; each later
 * change runs it again. A completer per request id links the two sides: its future is what the
 * project manager's prediction waits for, and the action's outcome completes it or fails it.
 * stop() ends whatever is still open.
 */
#include "tickets/actions/ticket_proposal_predictions.h"

#include "base/async/launch.h"
#include "base/error.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "tickets/actions/ticket_proposal_prediction.h"

#include <utility>

namespace trevix {

namespace {

using ProposalState = TicketCollectionState;
using ProposalOptions = PredictionOptions<TicketCollectionState, void>;

// An action turned down without a failure of its own, by a resolved status other than accepted, is
// reported as a conflict.
std::exception_ptr proposalFailureError(const RivuProposalAction& action) {
  const RivuFailure failure = action.failure.value_or(RivuFailure::conflict);
  return std::make_exception_ptr(RivuFoundationException(
      std::string(enumName(failure)), "act-on-proposal", "The plan proposal was not applied."));
}

// Wraps the future in the task that predict() asks for; the by-value parameter keeps the future
// alive in the coroutine frame.
QCoro::Task<void> awaitProposalOutcome(Future<void> outcome) {
  co_await outcome;
}

}  // namespace

void TicketProposalPredictions::start() {
  std::shared_ptr<TicketProposalActions> outbox;
  // A throw and a null outbox end in the same sign-in error.
  try {
    outbox = m_core.gateway()->proposalActions();
  } catch (...) {
    outbox = nullptr;
  }
  if (!outbox) throw Error("invalid_state", "Sign in to act on a proposal.");
  m_outbox = std::move(outbox);
  const std::weak_ptr<TicketProposalPredictions> weak = m_core.weak(this);
  m_outboxListener = m_outbox->addListener([weak] {
    if (auto self = weak.lock()) self->synchronize();
  });
  // Actions already waiting in the outbox would otherwise show only after its next change.
  synchronize();
}

void TicketProposalPredictions::stop() {
  if (m_outbox) m_outbox->removeListener(m_outboxListener);
  // Completers of accepted actions stay in the map after completion, hence tryComplete() here.
  for (auto& [requestId, completer] : m_completers) completer.tryComplete();
}

void TicketProposalPredictions::synchronize() {
  if (m_core.isDisposed() || !m_outbox || !m_outbox->isCurrent()) return;
  for (const RivuProposalAction& action : m_outbox->actions()) {
    if (!action.approvalMode) continue;
    auto completer = m_completers.find(action.requestId);
    // An action the chat has already seen confirmed is being forgotten by the outbox.
    if (completer == m_completers.end() && m_outbox->isAcknowledged(action)) continue;
    const bool failed =
        action.failure ||
        (action.resolvedStatus && *action.resolvedStatus != RivuPlanProposalStatus::accepted);
    if (failed) {
      if (completer != m_completers.end()) {
        completer->second.tryCompleteError(proposalFailureError(action));
        // Once erased, a later pass over the same failed action finds no completer and does
        // nothing.
        m_completers.erase(completer);
      }
      continue;
    }
    if (completer == m_completers.end()) {
      completer = m_completers.emplace(action.requestId, Completer<void>()).first;
      const Future<void> outcome = completer->second.future();
      // The action is captured by copy because the prediction outlives this loop and its list.
      auto apply = [action](const ProposalState& state) {
        // A proposal whose ticket does not decode shows nothing rather than break the board.
        try {
          return TicketProposalPrediction::apply(action, state);
        } catch (...) {
          return state;
        }
      };
      ProposalOptions options{.isConfirmed = [action](const ProposalState& state) {
        return TicketProposalPrediction::isConfirmed(action, state);
      }};
      QCoro::Task<void> predicted =
          m_core.managerFor(action.projectId)
              ->predict([outcome] { return awaitProposalOutcome(outcome); }, std::move(apply),
                        std::move(options));
      launch(std::move(predicted), [](std::exception_ptr) {});  // its failure is the action's
    }
    // Only accepted actions get this far with a status. The entry stays in the map so that the
    // next pass does not predict the action a second time.
    if (action.resolvedStatus) completer->second.tryComplete();
  }
}

}  // namespace trevix
