#include "quilm/image/async_memory_image.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/error.h"

#include <QtCore/QMetaObject>

#include <utility>

namespace trevix {

std::shared_ptr<MemoryImageCache> MemoryImageCache::create() {
  return std::shared_ptr<MemoryImageCache>(new MemoryImageCache());
}

Future<QImage> MemoryImageCache::load(const AsyncMemoryImage& image) {
  if (const auto found = m_entries.find(image.id); found != m_entries.end()) {
    return found->second;
  }
  Completer<QImage> completer;
  Future<QImage> future = completer.future();
  m_entries.emplace(image.id, future);
  launch(fill(weak_from_this(), image, std::move(completer)), [](std::exception_ptr) {});
  return future;
}

QCoro::Task<void> MemoryImageCache::fill(std::weak_ptr<MemoryImageCache> cache,
                                         AsyncMemoryImage image, Completer<QImage> completer) {
  QByteArray bytes;
  try {
    bytes = co_await image.loadBytes();
  } catch (...) {
    const auto error = std::current_exception();
    // A failed load is not kept: the next request tries again.
    if (auto self = cache.lock()) self->m_entries.erase(image.id);
    completer.completeError(error);
    co_return;
  }
  QImage decoded;
  if (decoded.loadFromData(bytes)) {
    completer.complete(std::move(decoded));
    co_return;
  }
  const auto error = std::make_exception_ptr(
      Error("image_decode_failed", "The image " + image.id + " could not be decoded."));
  try {
    if (image.refetchable) co_await image.evictBytes();
  } catch (...) {
    // The decoding failure is what the view must see; the eviction's own failure is secondary.
  }
  // Dropped after the current event, as the image view still holds the failed request. Named
  // locals first: a lambda copying coroutine parameters is miscompiled by GCC 12.
  std::weak_ptr<MemoryImageCache> weakCache = cache;
  std::string entryId = image.id;
  auto drop = [weakCache, entryId] {
    if (auto self = weakCache.lock()) self->m_entries.erase(entryId);
  };
  post(std::move(drop));
  completer.completeError(error);
}

QCoro::Task<bool> MemoryImageCache::evict(AsyncMemoryImage image) {
  const auto guard = weak_from_this();
  if (image.refetchable) co_await image.evictBytes();
  auto self = guard.lock();
  if (!self) co_return false;
  co_return self->m_entries.erase(image.id) > 0;
}

void MemoryImageCache::registerImage(AsyncMemoryImage image) {
  std::string id = image.id;
  m_registered.insert_or_assign(std::move(id), std::move(image));
}

void MemoryImageCache::unregisterImage(const std::string& id) {
  m_registered.erase(id);
}

const AsyncMemoryImage* MemoryImageCache::registered(const std::string& id) const {
  const auto found = m_registered.find(id);
  return found == m_registered.end() ? nullptr : &found->second;
}

namespace {

class MemoryImageResponse final : public QQuickImageResponse {
 public:
  void finish(QImage image, QString error) {
    m_image = std::move(image);
    m_error = std::move(error);
    Q_EMIT finished();
  }
  QQuickTextureFactory* textureFactory() const override {
    return QQuickTextureFactory::textureFactoryForImage(m_image);
  }
  QString errorString() const override { return m_error; }

 private:
  QImage m_image;
  QString m_error;
};

QCoro::Task<void> answer(std::weak_ptr<MemoryImageCache> cache, std::string id,
                         MemoryImageResponse* response) {
  std::optional<Future<QImage>> future;
  {
    const auto self = cache.lock();
    const AsyncMemoryImage* image = self ? self->registered(id) : nullptr;
    if (!image) {
      response->finish({}, QStringLiteral("No such image."));
      co_return;
    }
    future = self->load(*image);
  }
  try {
    QImage image = co_await *future;
    response->finish(std::move(image), {});
  } catch (const std::exception& error) {
    response->finish({}, QString::fromUtf8(error.what()));
  } catch (...) {
    response->finish({}, QStringLiteral("The image could not be loaded."));
  }
}

}  // namespace

MemoryImageProvider::MemoryImageProvider(std::weak_ptr<MemoryImageCache> cache,
                                         QObject* loopContext)
    : m_cache(std::move(cache)), m_loopContext(loopContext) {}

QQuickImageResponse* MemoryImageProvider::requestImageResponse(const QString& id, const QSize&) {
  // The toolkit keeps the response until it has finished, cancelled or not: it is always
  // finished exactly once, so the plain pointer stays valid. Requests may come from the
  // toolkit's loader thread; the cache lives on its own loop.
  auto* response = new MemoryImageResponse;
  QMetaObject::invokeMethod(
      m_loopContext,
      [cache = m_cache, key = id.toStdString(), response] {
        launch(answer(cache, key, response), [](std::exception_ptr) {});
      },
      Qt::QueuedConnection);
  return response;
}

}  // namespace trevix
