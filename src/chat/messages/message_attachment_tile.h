#pragma once

#include "models/rivu_attachment.h"
#include "models/rivu_message.h"

#include <optional>
#include <string>

namespace trevix {

// The size rules of one attachment thumbnail in a message.
struct MessageAttachmentTile {
  static constexpr double kFallbackWidth = 180;
  static constexpr double kFallbackHeight = 110;
  static constexpr double kMaximumWidth = 300;
  static constexpr double kMinimumWidth = 120;
  static constexpr double kMaximumHeight = 320;

  struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
  };

  // The natural size (the attachment's own, else 180 by 110) fitted into the room, keeping its
  // ratio as far as the limits allow.
  static Size fit(std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                  double availableWidth, double availableHeight);
  // What the thumbnail is decoded at: never more pixels than it shows.
  static PixelSize decodeSize(Size shown, double devicePixelRatio);
  // The address whose change reloads the thumbnail.
  static std::string identity(const RivuAttachment& attachment);
};

// The receipt mark of a user's message: its status and the key that a new state replaces.
struct MessageDeliveryReceipt {
  static std::string status(RivuMessageDeliveryState state);
  static std::string key(const std::string& messageId, RivuMessageDeliveryState state);
};

}  // namespace trevix
