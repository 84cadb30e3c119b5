#pragma once

// The images of one signed-in account: data URIs embedded in messages, and attachments loaded
// only from the storage service's download origins and kept in memory and a private disk folder.
// The message views and the ticket board's request evidence share them.
//
// Lifetime: made once per account graph and held by std::shared_ptr by the account bindings and
// by the views they are handed to; the clock must outlive it. Runs on the engine's event loop.

#include "gateway/media/rivu_image_cache.h"
#include "gateway/media/rivu_image_cache_backend.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class Clock;

struct AccountImageCaches {
  struct Options {
    // The user's cache folder; none keeps the images in memory only.
    std::filesystem::path cacheFolder{};
    // Where attachment bytes may come from ("https://storage.example"); none refuses every load.
    std::vector<std::string> downloadOrigins{};
  };

  static std::shared_ptr<AccountImageCaches> create(Clock& clock, Options options);

  std::shared_ptr<RivuImageCache> embedded;
  std::shared_ptr<RivuImageCacheBackend> attachments;
};

}  // namespace trevix
