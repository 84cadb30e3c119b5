/*
 * Builds the function that turns an attachment's image source into the address QML loads.
 * forAccount gathers the account's attachment and embedded caches into one shared source object,
 * and over wraps that object in a function that picks the address by the image's kind.
 */
#include "chat/views/message_attachment_images.h"

#include "shell/launch/account_image_caches.h"
#include "shell/views/account_image_sources.h"

#include <utility>

namespace trevix {

MessageAttachmentImages::ImageUrl MessageAttachmentImages::over(
    std::shared_ptr<const AccountImageSources> sources) {
  // The function shares ownership of the sources, so it keeps working after the caller drops its
  // own pointer.
  return [sources = std::move(sources)](const AttachmentImageSource& image) -> QString {
    switch (image.kind) {
      case AttachmentImageSource::Kind::embedded:
        return sources->source("chat-attachment", image.address, true);
      case AttachmentImageSource::Kind::cached:
        return sources->source("chat-attachment", image.address, false);
      case AttachmentImageSource::Kind::network:
        // Attachments are immutable: they never load as plain network images.
        return {};
    }
    return {};
  };
}

MessageAttachmentImages::ImageUrl MessageAttachmentImages::forAccount(
    const AccountImageCaches& caches, std::weak_ptr<MemoryImageCache> memory) {
  return over(std::make_shared<const AccountImageSources>(caches.attachments, caches.embedded,
                                                          std::move(memory)));
}

}  // namespace trevix
