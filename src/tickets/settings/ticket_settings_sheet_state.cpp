/*
 * Keeps the sheet's edits apart from the ticket it was opened with and merges them into one copy
 * at the end. The setters only stage a value and mark the state edited. takeEdits lays the staged
 * values over the newer of two copies of the ticket, and after it has answered once it gives
 * nothing more.
 */
#include "tickets/settings/ticket_settings_sheet_state.h"

#include "base/text.h"
#include "base/time.h"

#include <utility>

namespace trevix {
namespace {

bool hasNotStarted(RivuTicketStatus status) {
  return status == RivuTicketStatus::planned || status == RivuTicketStatus::queued;
}

}  // namespace

// The parameter is moved into m_ticket first, so the other members read m_ticket; this depends on
// m_ticket being declared before them.
TicketSettingsSheetState::TicketSettingsSheetState(RivuTicket ticket,
                                                   std::optional<std::string> backendInUse)
    : m_ticket(std::move(ticket)),
      m_title(m_ticket.title),
      m_description(m_ticket.description),
      m_workTier(resolveWorkerModel(m_ticket.workerModel)),
      m_agentBackend(hasNotStarted(m_ticket.status) ? m_ticket.agentBackend
                                                    : std::move(backendInUse)) {}

bool TicketSettingsSheetState::backendChoiceEnabled() const {
  return hasNotStarted(m_ticket.status);
}

void TicketSettingsSheetState::setTitle(std::string title) {
  m_title = std::move(title);
  m_edited = true;
}

void TicketSettingsSheetState::setDescription(std::string description) {
  m_description = std::move(description);
  m_edited = true;
}

void TicketSettingsSheetState::changeAgentBackend(std::optional<std::string> backend) {
  m_agentBackend = std::move(backend);
  m_backendChanged = true;
  m_edited = true;
}

void TicketSettingsSheetState::changeWorkTier(const std::optional<std::string>& tier) {
  m_workTier = resolveWorkerModel(tier);
  m_edited = true;
}

std::optional<RivuTicket> TicketSettingsSheetState::takeEdits(
    const std::optional<RivuTicket>& latest) {
  if (m_applied || !m_edited) return std::nullopt;
  m_applied = true;
  // Compared as instants: the same time written with another precision is not newer.
  const bool latestIsNewer =
      latest && compareIso8601Times(latest->updatedAtIso8601, m_ticket.updatedAtIso8601) > 0;
  RivuTicket saved = latestIsNewer ? *latest : m_ticket;
  const std::string title = text::trim(m_title);
  // A blank title keeps the one of the copy underneath, while a blank description is saved as
  // empty.
  if (!title.empty()) saved.title = title;
  saved.description = text::trim(m_description);
  saved.needsPreview = false;
  saved.workerModel = m_workTier;
  // For a started ticket the staged backend is just the one shown as in use, so without an
  // explicit change it must not be written into the ticket.
  if (m_backendChanged) saved.agentBackend = m_agentBackend;
  return saved;
}

}  // namespace trevix
