/*
 * Labels the tier that resolveWorkerModel() returns; anything but "simple" or "normal" reads
 * "Complex".
 */
#include "shell/texts/chat_worker_profile_text.h"

#include "models/rivu_ticket.h"

namespace trevix {

std::string ChatWorkerProfileText::modelLabel(const std::optional<std::string>& workerModel) {
  const std::string tier = resolveWorkerModel(workerModel);
  if (tier == "simple") return "Simple";
  if (tier == "normal") return "Normal";
  return "Complex";
}

}  // namespace trevix
