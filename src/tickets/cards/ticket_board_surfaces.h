#pragma once

// What the board borrows from the usage and preferences screens: the usage footer of a card and
// the worker-profile field of the settings sheet. Least forms until those screens bring theirs:
// the footer reads the backend and the summary's figures as one line (no running clock), the
// profile field the backend and the tier as text.

#include "tickets/cards/ticket_card_model.h"

#include <optional>
#include <string>

namespace trevix {

struct TicketBoardSurfaces {
  // "Codex · 1,234 tokens · 2 turns"; empty when there is nothing to say.
  static std::string usageFooter(const TicketUsageFooterModel& footer);
  // "Claude · Normal"; the backend is left out when none is chosen.
  static std::string workerProfile(const std::optional<std::string>& agentBackend,
                                   const std::string& workTier);
  static std::string backendName(const std::string& agentBackend);
};

}  // namespace trevix
