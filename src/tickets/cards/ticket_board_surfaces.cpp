/*
 * Builds the worker-profile text by joining the backend's display name and the tier's label with a
 * middle dot.
 */
#include "tickets/cards/ticket_board_surfaces.h"

#include "shell/texts/chat_worker_profile_text.h"

#include <vector>

namespace trevix {
namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    // Empty parts are skipped before a separator is added, so an absent backend leaves the tier
    // label with no leading dot.
    if (part.empty()) continue;
    out += (out.empty() ? "" : " \u00B7 ") + part;
  }
  return out;
}

}  // namespace

std::string TicketBoardSurfaces::backendName(const std::string& agentBackend) {
  if (agentBackend == "codex") return "Codex";
  if (agentBackend == "claude") return "Claude";
  // A backend not named above shows under its raw id.
  return agentBackend;
}

std::string TicketBoardSurfaces::workerProfile(const std::optional<std::string>& agentBackend,
                                               const std::string& workTier) {
  return joined({agentBackend ? backendName(*agentBackend) : std::string(),
                 ChatWorkerProfileText::modelLabel(workTier)});
}

}  // namespace trevix
