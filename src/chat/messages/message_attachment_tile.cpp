/*
 * Works out how large an attachment's thumbnail is drawn and decoded, and builds the strings that
 * identify a thumbnail's source and a delivery receipt; nothing is kept between calls.
 */
#include "chat/messages/message_attachment_tile.h"

#include "base/enum_names.h"
#include "models/rivu_message.h"

#include <algorithm>
#include <cmath>

namespace trevix {

MessageAttachmentTile::Size MessageAttachmentTile::fit(std::optional<std::int64_t> width,
                                                       std::optional<std::int64_t> height,
                                                       double availableWidth,
                                                       double availableHeight) {
  double w = width && *width >= 1 ? static_cast<double>(*width) : kFallbackWidth;
  double h = height && *height >= 1 ? static_cast<double>(*height) : kFallbackHeight;
  const double maxWidth = std::min(kMaximumWidth, std::max(0.0, availableWidth));
  // The minimum gives way in a narrow room: with 90 available both limits are 90, because
  // std::clamp below needs a lower bound no larger than its upper one.
  const double minWidth = std::min(kMinimumWidth, maxWidth);
  const double maxHeight = std::min(kMaximumHeight, std::max(0.0, availableHeight));
  const double ratio = w / h;
  if (w > maxWidth) {
    w = maxWidth;
    h = w / ratio;
  }
  if (h > maxHeight) {
    h = maxHeight;
    w = h * ratio;
  }
  // This may give up the ratio: a 100 by 1000 image is cut to 32 by 320 above, widened to 120 by
  // 1200 here, and the final clamp returns 120 by 320.
  if (w < minWidth) {
    w = minWidth;
    h = w / ratio;
  }
  return {std::clamp(w, minWidth, maxWidth), std::clamp(h, 0.0, maxHeight)};
}

MessageAttachmentTile::PixelSize MessageAttachmentTile::decodeSize(Size shown,
                                                                   double devicePixelRatio) {
  const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  // Rounded up so that a fraction of a pixel is covered: 100.5 at a ratio of 1.5 is 150.75 and
  // gives 151.
  return {static_cast<int>(std::ceil(shown.width * ratio)),
          static_cast<int>(std::ceil(shown.height * ratio))};
}

std::string MessageAttachmentTile::identity(const RivuAttachment& attachment) {
  return attachment.resolvedTransferLocator().value_or("") + "\n" + attachment.url;
}

std::string MessageDeliveryReceipt::status(RivuMessageDeliveryState state) {
  return std::string(enumName(state));
}

std::string MessageDeliveryReceipt::key(const std::string& messageId,
                                        RivuMessageDeliveryState state) {
  return "trevix-code-message-delivery-" + messageId + "-" + status(state);
}

}  // namespace trevix
