#include "tickets/cards/ticket_board_surfaces.h"

#include "shell/texts/chat_worker_profile_text.h"

#include <vector>

namespace trevix {
namespace {

std::string grouped(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return value < 0 ? "-" + digits : digits;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    out += (out.empty() ? "" : " \u00B7 ") + part;
  }
  return out;
}

}  // namespace

std::string TicketBoardSurfaces::backendName(const std::string& agentBackend) {
  if (agentBackend == "codex") return "Codex";
  if (agentBackend == "claude") return "Claude";
  return agentBackend;
}

std::string TicketBoardSurfaces::usageFooter(const TicketUsageFooterModel& footer) {
  std::vector<std::string> parts;
  if (footer.agentBackend) parts.push_back(backendName(*footer.agentBackend));
  if (footer.summary) {
    parts.push_back(grouped(footer.summary->totalTokens) + " tokens");
    if (footer.summary->turnCount > 0) {
      parts.push_back(grouped(footer.summary->turnCount) +
                      (footer.summary->turnCount == 1 ? " turn" : " turns"));
    }
  }
  return joined(parts);
}

std::string TicketBoardSurfaces::workerProfile(const std::optional<std::string>& agentBackend,
                                               const std::string& workTier) {
  return joined({agentBackend ? backendName(*agentBackend) : std::string(),
                 ChatWorkerProfileText::modelLabel(workTier)});
}

}  // namespace trevix
