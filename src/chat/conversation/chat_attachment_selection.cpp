/*
 * Filters attachment lists through one shared test, accept, which carries the seen ids and digests
 * from item to item. Each call of a list function starts with empty sets, so nothing is remembered
 * between calls.
 */
#include "chat/conversation/chat_attachment_selection.h"

#include "base/crypto.h"
#include "base/text.h"

namespace trevix {

bool ChatAttachmentSelection::accept(const std::optional<std::string>& checksum,
                                     std::set<std::string>& seenChecksums, const std::string& id,
                                     std::set<std::string>& seenIds) {
  const std::string trimmedId = text::trim(id);
  // Trimming and lower-casing let the same digest match however its hex letters are written.
  const std::string digest = text::toLower(text::trim(checksum.value_or("")));
  // An empty id or digest is left out of the comparison, so items lacking one do not count as
  // repeats of each other. A rejected item records nothing: its other value stays free for a later
  // item.
  if ((!trimmedId.empty() && seenIds.contains(trimmedId)) ||
      (!digest.empty() && seenChecksums.contains(digest))) {
    return false;
  }
  if (!trimmedId.empty()) seenIds.insert(trimmedId);
  if (!digest.empty()) seenChecksums.insert(digest);
  return true;
}

std::vector<PendingAttachment> ChatAttachmentSelection::distinctPending(
    const std::vector<PendingAttachment>& pending,
    const std::vector<RivuAttachment>& savedAttachments) {
  std::set<std::string> seenChecksums;
  std::set<std::string> seenIds;
  for (const RivuAttachment& saved : savedAttachments) {
    // The result is ignored; the call only marks the saved items as seen, so pending copies of
    // them drop out.
    accept(saved.resolvedChecksumSha256(), seenChecksums, saved.id, seenIds);
  }
  std::vector<PendingAttachment> distinct;
  for (const PendingAttachment& attachment : pending) {
    const std::string digest = sha256Hex(attachment.bytes ? *attachment.bytes : std::string());
    if (accept(digest, seenChecksums, attachment.id, seenIds)) distinct.push_back(attachment);
  }
  return distinct;
}

std::vector<RivuAttachment> ChatAttachmentSelection::distinctSaved(
    const std::vector<RivuAttachment>& saved) {
  std::set<std::string> seenChecksums;
  std::set<std::string> seenIds;
  std::vector<RivuAttachment> distinct;
  for (const RivuAttachment& attachment : saved) {
    if (accept(attachment.resolvedChecksumSha256(), seenChecksums, attachment.id, seenIds)) {
      distinct.push_back(attachment);
    }
  }
  return distinct;
}

}  // namespace trevix
