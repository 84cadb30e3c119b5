/*
 * Builds the two image stores of an account as one shared object: embedded images need no
 * settings, while the attachment backend takes the clock, the disk folder and the permitted
 * origins.
 */
#include "shell/launch/account_image_caches.h"

#include <utility>

namespace trevix {

std::shared_ptr<AccountImageCaches> AccountImageCaches::create(Clock& clock, Options options) {
  auto caches = std::make_shared<AccountImageCaches>();
  caches->embedded = std::make_shared<RivuImageCache>();
  caches->attachments = std::make_shared<RivuImageCacheBackend>(
      clock,
      RivuImageCacheBackend::Options{.cacheFolder = std::move(options.cacheFolder),
                                     .permittedOrigins = std::move(options.downloadOrigins)});
  return caches;
}

}  // namespace trevix
