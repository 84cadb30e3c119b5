#include "models/rivu_preview_instance.h"

#include <algorithm>

namespace trevix {
namespace {

std::string base36(std::int64_t value) {
  const bool negative = value < 0;
  // Work on the unsigned magnitude so that the smallest 64-bit value does not overflow.
  std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  std::string digits;
  do {
    digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % 36]);
    magnitude /= 36;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string RivuPreviewInstance::newId(std::string_view projectId, std::string_view surfaceId,
                                       Instant now) {
  std::string id = "primary-";
  id += projectId;
  id += '-';
  id += surfaceId;
  id += '-';
  id += base36(now.microsecondsSinceEpoch());
  return id;
}

bool RivuPreviewInstance::isSameRunAs(const RivuPreviewInstance& other) const {
  return id == other.id && organizationId == other.organizationId && projectId == other.projectId &&
         surfaceId == other.surfaceId && hostId == other.hostId &&
         sourceRevision == other.sourceRevision;
}

}  // namespace trevix
