/*
 * Turns one image locator into a registered memory image and the URL that names it. A call picks
 * the embedded or the web loader, bundles it with an id and an evict step, and hands the bundle to
 * the memory cache. No bytes are read during the call itself; they come when a loader is run.
 */
#include "shell/views/account_image_sources.h"

#include "gateway/media/rivu_image_cache.h"
#include "gateway/media/rivu_image_cache_backend.h"
#include "quilm/image/async_memory_image.h"

#include <utility>

namespace trevix {

AccountImageSources::AccountImageSources(std::shared_ptr<RivuImageCacheBackend> backend,
                                         std::shared_ptr<RivuImageCache> embedded,
                                         std::weak_ptr<MemoryImageCache> memory)
    : m_backend(std::move(backend)), m_embedded(std::move(embedded)), m_memory(std::move(memory)) {}

QString AccountImageSources::source(std::string_view idPrefix, const std::string& locator,
                                    bool embedded, int reloadCount) const {
  // Held locked for the whole call, so the memory cache cannot go between this check and the
  // registration.
  const auto memory = m_memory.lock();
  if (!memory || (embedded ? !m_embedded : !m_backend)) return {};
  AsyncMemoryImage image;
  // The count is part of the id: prefix "a", key K and count 2 give "a-K-2", and count 3 names
  // another image.
  image.id = std::string(idPrefix) + "-" + RivuImageCacheBackend::keyFor(locator) + "-" +
             std::to_string(reloadCount);
  image.refetchable = !embedded;
  if (embedded) {
    const std::shared_ptr<RivuImageCache> cache = m_embedded;
    image.loadBytes = [cache, locator]() -> QCoro::Task<QByteArray> {
      const std::string bytes = cache->embeddedBytes(locator);
      co_return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    };
    image.evictBytes = []() -> QCoro::Task<void> { co_return; };
  } else {
    const std::shared_ptr<RivuImageCacheBackend> backend = m_backend;
    image.loadBytes = [backend, locator]() -> QCoro::Task<QByteArray> {
      const std::string bytes = co_await backend->load(locator);
      co_return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    };
    image.evictBytes = [backend, locator]() -> QCoro::Task<void> {
      co_await backend->evict(locator);
    };
  }
  // Taken before the move below, which gives the image's id away.
  const QString id = QString::fromStdString(image.id);
  memory->registerImage(std::move(image));
  return QStringLiteral("image://%1/%2").arg(QLatin1String(kMemoryImageProviderId), id);
}

}  // namespace trevix
