#pragma once

// Images whose encoded bytes come from an owner's asynchronous loader (chat attachments, ticket
// evidence), decoded once per id into the engine's memory image cache and shown in QML as
// "image://quilm-memory/<id>". Bytes that do not decode are dropped from the cache, and from the
// owner when it can fetch them again, so a later request loads them again. The cache lives on the
// engine's loop and is owned through std::shared_ptr; its loads return quietly when it is gone.

#include "base/async/future.h"

#include <QtCore/QByteArray>
#include <QtGui/QImage>
#include <QtQuick/QQuickAsyncImageProvider>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace trevix {

struct AsyncMemoryImage {
  std::string id;
  std::function<QCoro::Task<QByteArray>()> loadBytes;
  // Drops the owner's stored bytes of this image.
  std::function<QCoro::Task<void>()> evictBytes;
  // Whether the owner's bytes are a copy it can fetch again (a remote image). The sole copy (an
  // attachment not yet uploaded) is never evicted: dropping it would lose the user's image.
  bool refetchable = true;

  // Two images are one when their ids are equal, whatever their loaders.
  friend bool operator==(const AsyncMemoryImage& a, const AsyncMemoryImage& b) {
    return a.id == b.id;
  }
};

class MemoryImageCache : public std::enable_shared_from_this<MemoryImageCache> {
 public:
  static std::shared_ptr<MemoryImageCache> create();

  // The decoded image: one entry per id, shared by every request while it is kept. A failure of
  // the loader reaches the caller unchanged and keeps nothing; bytes that do not decode are
  // evicted (owner first, when refetchable) and fail with "image_decode_failed".
  Future<QImage> load(const AsyncMemoryImage& image);
  // Awaits the owner's eviction (only of refetchable bytes), then drops the entry; says whether
  // there was one.
  QCoro::Task<bool> evict(AsyncMemoryImage image);
  bool contains(const std::string& id) const { return m_entries.contains(id); }

  // What QML may ask for by id.
  void registerImage(AsyncMemoryImage image);
  void unregisterImage(const std::string& id);
  const AsyncMemoryImage* registered(const std::string& id) const;

 private:
  MemoryImageCache() = default;
  static QCoro::Task<void> fill(std::weak_ptr<MemoryImageCache> cache, AsyncMemoryImage image,
                                Completer<QImage> completer);

  std::map<std::string, Future<QImage>> m_entries;
  std::map<std::string, AsyncMemoryImage> m_registered;
};

inline constexpr const char* kMemoryImageProviderId = "quilm-memory";

// Serves the registered images of one cache to QML; requests run on the cache's loop.
class MemoryImageProvider final : public QQuickAsyncImageProvider {
 public:
  MemoryImageProvider(std::weak_ptr<MemoryImageCache> cache, QObject* loopContext);
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

 private:
  std::weak_ptr<MemoryImageCache> m_cache;
  QObject* m_loopContext;
};

}  // namespace trevix
