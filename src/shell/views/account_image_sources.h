#pragma once

// The account's images as QML image sources: each locator is registered with the engine's memory
// image cache and shown as "image://quilm-memory/<id>". Data addresses decode in memory through
// the account's embedded cache; web addresses load only through its image cache backend, which
// evicts bytes that do not decode so the next attempt downloads them again. The message views and
// the ticket board's request evidence share it.
//
// Lifetime: a value held by the views of one account; it holds the account's caches and a weak
// reference to the engine's memory images. Loads in flight hold the caches, never this object.
// Runs on the GUI thread.

#include <QtCore/QString>

#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class MemoryImageCache;
class RivuImageCache;
class RivuImageCacheBackend;

class AccountImageSources {
 public:
  // Without a backend, web images have no source; without an embedded cache, data addresses.
  AccountImageSources(std::shared_ptr<RivuImageCacheBackend> backend,
                      std::shared_ptr<RivuImageCache> embedded,
                      std::weak_ptr<MemoryImageCache> memory);

  // The image source of a data address (`embedded`) or a web address, registered under the
  // prefix, the locator's key and the reload count (a new count starts a fresh load); the empty
  // text when nothing can load it.
  QString source(std::string_view idPrefix, const std::string& locator, bool embedded,
                 int reloadCount = 0) const;

 private:
  std::shared_ptr<RivuImageCacheBackend> m_backend;
  std::shared_ptr<RivuImageCache> m_embedded;
  std::weak_ptr<MemoryImageCache> m_memory;
};

}  // namespace trevix
