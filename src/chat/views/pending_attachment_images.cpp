/*
 * Keeps a draft's image registrations in step with the attachments shown. Each show() call finds
 * or registers a source per attachment, then releases the entries whose ids are missing from the
 * new list; the destructor releases what is left. Both work from m_shown. The cache is held
 * weakly, so registering and releasing first check that it still exists.
 */
#include "chat/views/pending_attachment_images.h"

#include "base/async/launch.h"
#include "quilm/image/async_memory_image.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <set>
#include <utility>

namespace trevix {

namespace {

// Takes both arguments by value, so the coroutine holds the cache and the image until the eviction
// has finished.
QCoro::Task<void> evictPendingImage(std::shared_ptr<MemoryImageCache> memory,
                                    AsyncMemoryImage image) {
  co_await memory->evict(std::move(image));
}

}  // namespace

// Two live objects have different addresses, so their keys differ for the same attachment: an
// object at 4096 registers id "a" as "pending-4096-a".
PendingAttachmentImages::PendingAttachmentImages(std::weak_ptr<MemoryImageCache> memory)
    : m_memory(std::move(memory)),
      m_prefix("pending-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-") {}

PendingAttachmentImages::~PendingAttachmentImages() {
  for (const auto& [id, shown] : m_shown) release(shown.first);
}

std::vector<QString> PendingAttachmentImages::show(
    const std::vector<PendingAttachment>& attachments) {
  std::set<std::string> current;
  std::vector<QString> sources;
  sources.reserve(attachments.size());
  for (const PendingAttachment& attachment : attachments) {
    current.insert(attachment.id);
    sources.push_back(sourceOf(attachment));
  }
  for (auto it = m_shown.begin(); it != m_shown.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    release(it->second.first);
    it = m_shown.erase(it);
  }
  return sources;
}

QString PendingAttachmentImages::sourceOf(const PendingAttachment& attachment) {
  if (const auto found = m_shown.find(attachment.id); found != m_shown.end()) {
    return found->second.second;
  }
  const auto memory = m_memory.lock();
  // This fallback is not entered in m_shown, so the next show() tries to register the attachment
  // again.
  if (!memory || !attachment.bytes) return QString::fromStdString(attachment.dataUrl());
  AsyncMemoryImage image;
  image.id = m_prefix + attachment.id;
  image.refetchable = false;
  // The loader shares the bytes themselves, so they stay alive as long as it does, even once the
  // attachment is gone.
  const std::shared_ptr<const std::string> bytes = attachment.bytes;
  image.loadBytes = [bytes]() -> QCoro::Task<QByteArray> {
    co_return QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size()));
  };
  image.evictBytes = []() -> QCoro::Task<void> { co_return; };
  const QString source =
      QStringLiteral("image://%1/%2")
          .arg(QLatin1String(kMemoryImageProviderId), QString::fromStdString(image.id));
  // Copied before the image is moved into the cache, as m_shown needs the key for the later
  // release.
  std::string key = image.id;
  memory->registerImage(std::move(image));
  m_shown.emplace(attachment.id, std::make_pair(std::move(key), source));
  return source;
}

void PendingAttachmentImages::release(const std::string& key) {
  const auto memory = m_memory.lock();
  if (!memory) return;
  const AsyncMemoryImage* registered = memory->registered(key);
  if (!registered) return;
  // Its decoded picture goes too; the owner's bytes are not refetchable and stay untouched.
  AsyncMemoryImage image = *registered;
  memory->unregisterImage(key);
  launch(evictPendingImage(memory, std::move(image)), "release a pending image");
}

}  // namespace trevix
