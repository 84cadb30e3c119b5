#pragma once

// The staged edits of one open ticket settings sheet: the texts, the work tier and the agent
// backend the user picked, and the one copy of the ticket they turn into when the sheet goes,
// however it goes.

#include "models/rivu_ticket.h"

#include <optional>
#include <string>

namespace trevix {

class TicketSettingsSheetState {
 public:
  // `backendInUse` is the backend currently working on the ticket, shown for a ticket that has
  // started.
  TicketSettingsSheetState(RivuTicket ticket, std::optional<std::string> backendInUse);

  const RivuTicket& ticket() const { return m_ticket; }
  const std::string& title() const { return m_title; }
  const std::string& description() const { return m_description; }
  // "simple", "normal" or "complex".
  const std::string& workTier() const { return m_workTier; }
  const std::optional<std::string>& agentBackend() const { return m_agentBackend; }
  // Only a ticket that has not started may change its backend.
  bool backendChoiceEnabled() const;
  bool edited() const { return m_edited; }
  bool applied() const { return m_applied; }

  void setTitle(std::string title);
  void setDescription(std::string description);
  void changeAgentBackend(std::optional<std::string> backend);
  void changeWorkTier(const std::optional<std::string>& tier);

  // The edited copy to save, at most once and only after an edit. `latest` is the ticket as the
  // board now knows it: when it was updated after the sheet's copy, the edits go on top of it.
  std::optional<RivuTicket> takeEdits(const std::optional<RivuTicket>& latest);

 private:
  RivuTicket m_ticket;
  std::string m_title;
  std::string m_description;
  std::string m_workTier;
  std::optional<std::string> m_agentBackend;
  bool m_backendChanged = false;
  bool m_edited = false;
  bool m_applied = false;
};

}  // namespace trevix
