#pragma once

#include "models/rivu_attachment.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

// An image picked, captured or rendered for a message that is not sent yet: its bytes as they
// came (never scaled or re-encoded), a content id and the pixel size read from its header.
// Copies share one immutable byte buffer.
struct PendingAttachment {
  struct Dimensions {
    std::int64_t width = 0;
    std::int64_t height = 0;
  };

  std::string name;
  std::string mimeType;
  std::shared_ptr<const std::string> bytes;
  std::string id;
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};

  // "attachment-" and the SHA-256 of the bytes; an image that does not decode has no size.
  static QCoro::Task<PendingAttachment> fromImageBytes(std::string bytes, std::string mimeType,
                                                       std::string name);
  static QCoro::Task<std::optional<Dimensions>> decodeImageDimensions(
      std::shared_ptr<const std::string> bytes);
  // The bytes of an attachment that carries them in a data URL; none for any other locator.
  static std::optional<PendingAttachment> fromEmbeddedAttachment(const RivuAttachment& attachment);

  // The attachment that stands for it in a message shown before the upload.
  RivuAttachment optimisticAttachment() const;
  // "data:<type>;base64,<bytes>".
  std::string dataUrl() const;
};

}  // namespace trevix
