/*
 * Makes time-based ids for preview instances and decides whether two records mean one run.
 */
#include "models/rivu_preview_instance.h"

#include "base/crypto.h"

namespace trevix {

std::string RivuPreviewInstance::newId(std::string_view projectId, std::string_view surfaceId,
                                       Instant now) {
  std::string id = "primary-";
  id += projectId;
  id += '-';
  id += surfaceId;
  id += '-';
  id += toBase36(now.microsecondsSinceEpoch());
  return id;
}

// Viewport size, sourceKind and creation time are not compared, so records that differ only in
// those still match.
bool RivuPreviewInstance::isSameRunAs(const RivuPreviewInstance& other) const {
  return id == other.id && organizationId == other.organizationId && projectId == other.projectId &&
         surfaceId == other.surfaceId && hostId == other.hostId &&
         sourceRevision == other.sourceRevision;
}

}  // namespace trevix
