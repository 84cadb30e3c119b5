/*
 * Works out the cache root and the support folder in two stages: platform defaults are derived
 * from the home folder first, then each may be replaced by an environment override. The default
 * cache root is kept beside the one in force, so that the two can be compared later.
 */
#include "platform/cache/cache_locations.h"

#include "base/text.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/paths/rivu_path_safety.h"

#include <optional>

namespace trevix {

namespace {

// An unset variable and one holding only blanks both give the fallback. The path check is run on
// whichever value wins, the fallback included, and `label` tells it which setting is at hand.
std::string overrideOr(const char* variable, const std::string& fallback, const char* label) {
  const std::optional<std::string> value = hostEnvironmentVariable(variable);
  const std::string trimmed = value ? text::trim(*value) : std::string();
  return RivuPathSafety::requireAbsolutePath(label, trimmed.empty() ? fallback : trimmed);
}

}  // namespace

CacheLocations CacheLocations::fromEnvironment() {
  // An unset HOME goes on as an empty string, so the path check decides about it as about any
  // other value.
  const std::string home = RivuPathSafety::requireAbsolutePath(
      "homeDirectory", hostEnvironmentVariable("HOME").value_or(std::string()));
#ifdef __APPLE__
  const std::string managedCache = RivuManagedPathPolicy::resolveMacOsCacheDirectory(home);
  const std::string managedSupport =
      RivuManagedPathPolicy::resolveMacOsApplicationSupportDirectory(home);
#else
  // Only the two durable roots are wanted; the launch folders of the answer go unused.
  const RivuManagedPaths xdg = RivuManagedPathPolicy::resolveXdg(
      {.homeDirectory = home,
       .systemTemporaryDirectory = "/tmp",
       .hostId = "cache",
       .sessionId = "maintenance",
       .xdgDataHome = hostEnvironmentVariable("XDG_DATA_HOME"),
       .xdgCacheHome = hostEnvironmentVariable("XDG_CACHE_HOME")});
  const std::string managedCache = xdg.cacheDirectory;
  const std::string managedSupport = xdg.applicationSupportDirectory;
#endif
  CacheLocations locations;
  locations.managedCacheDirectory = managedCache;
  locations.cacheDirectory =
      overrideOr("TREVIX_RIVU_CACHE_DIRECTORY", managedCache, "cacheDirectory");
  locations.applicationSupportDirectory = overrideOr("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY",
                                                     managedSupport, "applicationSupportDirectory");
  return locations;
}

}  // namespace trevix
