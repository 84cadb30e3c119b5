#pragma once

// What the board borrows from the preferences screens: the worker-profile field of the settings
// sheet, in its least form until those screens bring theirs: the backend and the tier as text.

#include "tickets/cards/ticket_card_model.h"

#include <optional>
#include <string>

namespace trevix {

struct TicketBoardSurfaces {
  // "Claude · Normal"; the backend is left out when none is chosen.
  static std::string workerProfile(const std::optional<std::string>& agentBackend,
                                   const std::string& workTier);
  static std::string backendName(const std::string& agentBackend);
};

}  // namespace trevix
