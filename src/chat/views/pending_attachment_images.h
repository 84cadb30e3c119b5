#pragma once

// The composer's pending images for QML: each registered with the engine's memory images under
// its content id, loading from the bytes the draft holds, and let go once it has left the draft.
// Those bytes are the only copy of the user's image: the cache never evicts them from the owner.
// Without the engine's memory images a tile shows the image's data address.
//
// Lifetime: owned by the composer model; what it registered goes with it. Runs on the GUI thread.

#include "chat/conversation/pending_attachment.h"

#include <QtCore/QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class MemoryImageCache;

class PendingAttachmentImages {
 public:
  explicit PendingAttachmentImages(std::weak_ptr<MemoryImageCache> memory);
  ~PendingAttachmentImages();
  PendingAttachmentImages(const PendingAttachmentImages&) = delete;
  PendingAttachmentImages& operator=(const PendingAttachmentImages&) = delete;

  // The sources of the shown attachments, in their order; those no longer shown are released.
  std::vector<QString> show(const std::vector<PendingAttachment>& attachments);

 private:
  QString sourceOf(const PendingAttachment& attachment);
  void release(const std::string& key);

  std::weak_ptr<MemoryImageCache> m_memory;
  // What this owner registers is its own: another page may hold the same image.
  std::string m_prefix;
  // By attachment id: the registered key and its source.
  std::map<std::string, std::pair<std::string, QString>> m_shown;
};

}  // namespace trevix
