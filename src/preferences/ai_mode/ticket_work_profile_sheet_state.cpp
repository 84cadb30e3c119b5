/*
 * Holds the sheet's choices in optionals that are filled on first read or by an explicit
 * selection, whichever comes first. Previews live in a map by key until they are chosen or the
 * backend changes.
 */
#include "preferences/ai_mode/ticket_work_profile_sheet_state.h"

#include "agents/runtimes/agent_backend.h"

#include <string_view>
#include <utility>

namespace trevix {

std::string TicketWorkProfileSheetState::backend(const std::string& initial) {
  // Later values of the argument are ignored once a backend is held.
  if (!m_backend) m_backend = AgentBackend::normalized(std::string_view(initial));
  return *m_backend;
}

TicketWorkProfileView TicketWorkProfileSheetState::view() {
  if (!m_view) m_view = TicketWorkProfileView::aiMode;
  return *m_view;
}

void TicketWorkProfileSheetState::selectBackend(const std::string& backend) {
  m_backend = AgentBackend::normalized(std::string_view(backend));
  // Cleared even when the same backend is selected again.
  m_previews.clear();
}

void TicketWorkProfileSheetState::selectView(TicketWorkProfileView view) { m_view = view; }

void TicketWorkProfileSheetState::preview(const std::string& key, std::string reasoning) {
  m_previews[key] = std::move(reasoning);
}

std::optional<std::string> TicketWorkProfileSheetState::previewOf(const std::string& key) const {
  const auto found = m_previews.find(key);
  return found == m_previews.end() ? std::nullopt : std::optional(found->second);
}

// Erasing a key without a preview does nothing.
void TicketWorkProfileSheetState::chosen(const std::string& key) { m_previews.erase(key); }

}  // namespace trevix
