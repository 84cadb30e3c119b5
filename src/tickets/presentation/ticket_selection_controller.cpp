/*
 * Turns shell gestures into calls on the selection provider: opening a ticket, leaving it, or
 * finding one with active work. Opening active work reads the candidates, asks the picker if there
 * are several, then reads them again before selecting. The card tap and the exit action are
 * launched without waiting, while the other two operations return their task to the caller.
 */
#include "tickets/presentation/ticket_selection_controller.h"

#include "base/async/launch.h"
#include "tickets/presentation/ticket_display_label.h"

#include <algorithm>

namespace trevix {

namespace {

std::string selectionLabel(const std::shared_ptr<TicketSettingsAccess>& settings,
                           const ActiveTicketCandidate& candidate) {
  const std::optional<RivuProject> project =
      settings ? settings->projectForId(candidate.ticket.projectId) : std::nullopt;
  return TicketDisplayLabel::forTicket(candidate.ticket, project) + " " + candidate.ticket.title;
}

// Takes the dependencies by value, so the coroutine frame owns them and a wait in the picker can
// outlast the controller.
QCoro::Task<void> openActiveWith(TicketSelectionController::Dependencies deps,
                                 TicketSelectionController::Label label) {
  const std::vector<ActiveTicketCandidate> candidates = deps.selection->candidates();
  if (candidates.empty()) co_return;
  std::optional<ActiveTicketCandidate> chosen;
  if (candidates.size() == 1) {
    chosen = candidates.front();
  } else if (deps.picker) {
    // Without a picker, several candidates leave the choice empty and nothing opens.
    chosen = co_await deps.picker(candidates, label);
  }
  if (!chosen || (deps.isMounted && !deps.isMounted())) co_return;
  // The chosen job may have stopped while the picker was open.
  const std::vector<ActiveTicketCandidate> current = deps.selection->candidates();
  // Compares job ids, not ticket ids: if the picked job j1 ended and j2 now stands for the same
  // ticket, nothing opens.
  if (std::none_of(current.begin(), current.end(),
                   [&](const ActiveTicketCandidate& c) { return c.job.id == chosen->job.id; })) {
    co_return;
  }
  if (deps.ticketOpened) deps.ticketOpened();
  co_await deps.selection->selectActive(*chosen);
}

}  // namespace

QCoro::Task<void> TicketSelectionController::toggle() {
  // The conversation's ticket still counts here after an exit, so toggling on it leaves again
  // instead of opening active work.
  if (!m_deps.selection->inspectedTicket()) return openActive();
  return m_deps.selection->exit();
}

QCoro::Task<void> TicketSelectionController::openActive() {
  const std::shared_ptr<TicketSettingsAccess> settings = m_deps.settings;
  Label label = [settings](const ActiveTicketCandidate& candidate) {
    return selectionLabel(settings, candidate);
  };
  return openActiveWith(m_deps, std::move(label));
}

void TicketSelectionController::select(RivuTicket ticket) {
  if (m_deps.ticketOpened) m_deps.ticketOpened();
  launch(m_deps.selection->select(std::move(ticket), false), "open a ticket");
}

void TicketSelectionController::exit() {
  launch(m_deps.selection->exit(), "leave a ticket");
}

std::string TicketSelectionController::label(const ActiveTicketCandidate& candidate) const {
  return selectionLabel(m_deps.settings, candidate);
}

}  // namespace trevix
