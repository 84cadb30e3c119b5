#pragma once

// What the workspace document and the outboxes of RivuClientCache share: the engine's
// preferences handle and the cache generation. Queued writes hold it, not the cache object.

#include "gateway/workspace/rivu_client_cache.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace trevix {

struct RivuClientCache::State {
  std::shared_ptr<PreferencesStore> preferences;
  // Set by the first load; until then the synchronous reads see nothing.
  bool loaded = false;
  // Increased by clear(): board saves queued under an older generation never land.
  std::int64_t generation = 0;
};

namespace internal {

// Loads the preferences once; a failure passes on and the next call tries again.
QCoro::Task<void> loadClientCachePreferences(std::shared_ptr<RivuClientCache::State> state);

// Throws Error "preferences_write_failed" ("Trevix Rivu could not save <what>.") unless saved.
void requireClientCacheSaved(bool saved, std::string_view what);

}  // namespace internal
}  // namespace trevix
