#pragma once

#include <optional>
#include <string>

namespace trevix {

// The label of a ticket's worker profile, shared by the chat and the ticket board.
struct ChatWorkerProfileText {
  // The work tier of any worker model value: "Simple", "Normal" or "Complex".
  static std::string modelLabel(const std::optional<std::string>& workerModel);
};

}  // namespace trevix
