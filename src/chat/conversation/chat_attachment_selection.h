#pragma once

#include "chat/conversation/pending_attachment.h"
#include "models/rivu_attachment.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

// Drops attachments that repeat one already taken, by id or by content digest; the first
// occurrence stays, in the given order. Nothing else is filtered.
struct ChatAttachmentSelection {
  // Whether the item is new; a new item's id and checksum are recorded as seen.
  static bool accept(const std::optional<std::string>& checksum, std::set<std::string>& seenChecksums,
                     const std::string& id, std::set<std::string>& seenIds);
  static std::vector<PendingAttachment> distinctPending(
      const std::vector<PendingAttachment>& pending,
      const std::vector<RivuAttachment>& savedAttachments = {});
  static std::vector<RivuAttachment> distinctSaved(const std::vector<RivuAttachment>& saved);
};

}  // namespace trevix
