#pragma once

// Where the timeline's attachment thumbnails load from in the application: the account's image
// caches, registered with the engine's memory images (the model's `imageUrl` action).

#include "chat/messages/attachment_image_provider.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace trevix {

class AccountImageSources;
class MemoryImageCache;
struct AccountImageCaches;

struct MessageAttachmentImages {
  using ImageUrl = std::function<QString(const AttachmentImageSource&)>;

  // Data addresses decode through the account's embedded cache, attachments load through its
  // image cache backend; nothing else has a source.
  static ImageUrl over(std::shared_ptr<const AccountImageSources> sources);
  static ImageUrl forAccount(const AccountImageCaches& caches,
                             std::weak_ptr<MemoryImageCache> memory);
};

}  // namespace trevix
