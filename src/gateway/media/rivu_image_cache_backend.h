#pragma once

// Images of immutable attachments, loaded from their download address and kept at two levels:
// memory (ImageByteCache) and a private disk folder (at most 200 files, 128 MiB, 7 days). Equal
// loads share one download; disk writes and evictions run one at a time in request order, so an
// eviction requested after a write removes what it stored, and a load evicted while it runs
// stores nothing. Addresses must be https (or http on loopback) on an origin of the storage
// service's download host: attachments are never fetched from anywhere else.
//
// Lifetime: one per engine, on its event loop. Loads and disk work in flight keep the cache's
// state alive until they end; the clock must outlive them.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;

class RivuImageCacheBackend {
 public:
  static constexpr std::size_t kMaximumImageBytes = 33'554'432;
  static constexpr std::size_t kMaximumPendingDiskBytes = 33'554'432;
  static constexpr std::size_t kMaximumDiskFiles = 200;
  static constexpr std::uint64_t kMaximumDiskBytes = 134'217'728;
  static constexpr Duration kDiskLifetime = std::chrono::days(7);
  static constexpr Duration kNetworkTimeLimit = std::chrono::seconds(30);
  static constexpr std::string_view kFolderName = "trevix_rivu_image_cache_v1";

  struct Options {
    // The user's own cache folder; the images go to kFolderName inside it, made owner-only. A
    // folder that is a link or belongs to someone else is not used (images stay in memory).
    std::filesystem::path cacheFolder;
    // Origins images may come from ("https://storage.example", "http://127.0.0.1:8900").
    std::vector<std::string> permittedOrigins;
  };

  RivuImageCacheBackend(Clock& clock, Options options);
  ~RivuImageCacheBackend();
  RivuImageCacheBackend(const RivuImageCacheBackend&) = delete;
  RivuImageCacheBackend& operator=(const RivuImageCacheBackend&) = delete;

  // The image's bytes. Throws Error: "image_address_refused" for an address off the permitted
  // origins; "image_request_failed" ("Image request failed (<status>).") for a status other
  // than 200, and for a download that failed or took longer than 30 s; "image_format" for an
  // empty image or one over 32 MiB; "image_request_cancelled" when evicted meanwhile. A failed
  // load leaves nothing behind, so the next one tries again.
  QCoro::Task<std::string> load(std::string address);

  // Removes the image from memory and disk, ending a download of it in flight; completes when
  // it has left every level.
  QCoro::Task<void> evict(std::string address);

  // The SHA-256 of the address, 64 lower-case hexadecimal digits: names the image everywhere.
  static std::string keyFor(std::string_view address);

  std::filesystem::path folder() const;

  struct State;

 private:
  std::shared_ptr<State> m;
};

}  // namespace trevix
