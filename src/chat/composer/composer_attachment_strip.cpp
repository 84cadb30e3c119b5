/*
 * Picks a thumbnail's box from whether the attachment's name is a sketch's, and decides by plain
 * geometry whether the strip may be shown.
 */
#include "chat/composer/composer_attachment_strip.h"

#include "gateway/workspace/rivu_sketch_reference.h"

namespace trevix {

ComposerAttachmentStrip::Thumbnail ComposerAttachmentStrip::thumbnail(
    std::string_view attachmentName) {
  if (RivuSketchReference::isAttachmentName(attachmentName)) return {50, kHeight, false};
  return {kHeight, kHeight, true};
}

bool ComposerAttachmentStrip::revealed(bool hasChild, double boxWidth, double boxHeight,
                                       double childWidth, double childHeight, Rect mappedBounds,
                                       double composerWidth, double composerHeight) {
  if (!hasChild || boxWidth < childWidth || boxHeight < childHeight) return false;
  // Touching edges count as inside: a strip at left 10 and 90 wide passes in a composer 100 wide
  // and fails in one 99 wide.
  return mappedBounds.left >= 0 && mappedBounds.top >= 0 &&
         mappedBounds.left + mappedBounds.width <= composerWidth &&
         mappedBounds.top + mappedBounds.height <= composerHeight;
}

}  // namespace trevix
