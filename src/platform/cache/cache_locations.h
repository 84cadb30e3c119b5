#pragma once

#include <string>

namespace trevix {

// The folders of cache maintenance, from the application's environment: HOME (as
// "homeDirectory"), the platform's managed locations, and the TREVIX_RIVU_CACHE_DIRECTORY and
// TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY overrides when they are not blank.
struct CacheLocations {
  std::string cacheDirectory;               // the cache root in force
  std::string applicationSupportDirectory;  // where the audit is kept
  std::string managedCacheDirectory;        // the default root, to tell an override apart

  bool isManagedDefaultRoot() const { return cacheDirectory == managedCacheDirectory; }

  // Throws the path-safety failures of the home folder and the overrides.
  static CacheLocations fromEnvironment();
};

}  // namespace trevix
