/*
 * Works out where durable data, cache and scratch files live. The resolveMacOs() and resolveXdg()
 * functions compute the locations from their inputs alone, while resolveRoots() reads the process
 * environment and applies the overrides. resolveForLaunch() builds on resolveRoots() and adds the
 * folders of one launch. The paths they return have passed through RivuPathSafety, so they are
 * absolute and free of doubled slashes.
 */
#include "platform/paths/rivu_managed_paths.h"

#include "base/text.h"
#include "platform/paths/rivu_path_safety.h"

#include <cstdlib>

namespace trevix {

namespace {

constexpr const char* kProductFolder = "Trevix Rivu";

// Each id must be a single path segment, so an id with a slash throws. Root "/tmp/Trevix Rivu"
// with ids "h1" and "s1" gives "/tmp/Trevix Rivu/h1/s1".
std::string launchRuntimeDirectory(std::string_view root, std::string_view hostId,
                                   std::string_view sessionId) {
  return RivuPathSafety::joinAbsolute(root, {std::string(hostId), std::string(sessionId)});
}

// A blank override counts as unset, and a real one is trimmed. Validation is left to the caller,
// which knows the label.
std::string overrideOr(const char* variable, const std::string& fallback) {
  const std::optional<std::string> value = hostEnvironmentVariable(variable);
  if (value) {
    std::string trimmed = text::trim(*value);
    if (!trimmed.empty()) return trimmed;
  }
  return fallback;
}

// The first character decides, without trimming: "data" and " /data" both give nothing, and the
// caller then uses its default.
std::optional<std::string> absoluteOrNothing(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

}  // namespace

// Unset and empty stay distinct: an empty variable gives an empty string. The value is copied
// because a later change to the environment may invalidate the pointer from getenv.
std::optional<std::string> hostEnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The value is returned as set, perhaps with a trailing slash, so callers have to normalise it.
std::string systemTemporaryDirectory() {
  const std::optional<std::string> tmp = hostEnvironmentVariable("TMPDIR");
  if (tmp && !text::isBlank(*tmp)) return *tmp;
  return "/tmp";
}

RivuManagedPaths RivuManagedPathPolicy::resolveMacOs(const Inputs& inputs) {
  const std::string home =
      RivuPathSafety::requireAbsolutePath("homeDirectory", inputs.homeDirectory);
  const std::string tmp = RivuPathSafety::requireAbsolutePath("systemTemporaryDirectory",
                                                              inputs.systemTemporaryDirectory);
  return RivuManagedPaths{
      resolveMacOsApplicationSupportDirectory(home), resolveMacOsCacheDirectory(home),
      launchRuntimeDirectory(RivuPathSafety::joinAbsolute(tmp, {kProductFolder}), inputs.hostId,
                             inputs.sessionId)};
}

std::string RivuManagedPathPolicy::resolveMacOsApplicationSupportDirectory(
    std::string_view homeDirectory) {
  // Validated here as well because the function is public; a home that is already normalised
  // passes through unchanged.
  const std::string home = RivuPathSafety::requireAbsolutePath("homeDirectory", homeDirectory);
  return RivuPathSafety::joinAbsolute(home, {"Library", "Application Support", kProductFolder});
}

std::string RivuManagedPathPolicy::resolveMacOsCacheDirectory(std::string_view homeDirectory) {
  const std::string home = RivuPathSafety::requireAbsolutePath("homeDirectory", homeDirectory);
  return RivuPathSafety::joinAbsolute(home, {"Library", "Caches", kProductFolder});
}

RivuManagedPaths RivuManagedPathPolicy::resolveXdg(const Inputs& inputs) {
  const std::string home =
      RivuPathSafety::requireAbsolutePath("homeDirectory", inputs.homeDirectory);
  const std::string tmp = RivuPathSafety::requireAbsolutePath("systemTemporaryDirectory",
                                                              inputs.systemTemporaryDirectory);
  // Relative XDG values are to be ignored, as the XDG base directory rules say.
  const std::optional<std::string> data = absoluteOrNothing(inputs.xdgDataHome);
  const std::optional<std::string> cache = absoluteOrNothing(inputs.xdgCacheHome);
  // Only an absolute value gets this far, but it can still be refused, for instance for a ".."
  // segment.
  const std::string dataRoot = data ? RivuPathSafety::requireAbsolutePath("xdgDataHome", *data)
                                    : RivuPathSafety::joinAbsolute(home, {".local", "share"});
  const std::string cacheRoot = cache ? RivuPathSafety::requireAbsolutePath("xdgCacheHome", *cache)
                                      : RivuPathSafety::joinAbsolute(home, {".cache"});
  return RivuManagedPaths{
      RivuPathSafety::joinAbsolute(dataRoot, {kProductFolder}),
      RivuPathSafety::joinAbsolute(cacheRoot, {kProductFolder}),
      launchRuntimeDirectory(RivuPathSafety::joinAbsolute(tmp, {kProductFolder}), inputs.hostId,
                             inputs.sessionId)};
}

ManagedRoots RivuManagedPathPolicy::resolveRoots() {
  // An unset HOME becomes an empty path and throws, even when overrides cover all three
  // directories.
  const std::string home = RivuPathSafety::requireAbsolutePath(
      "homeDirectory", hostEnvironmentVariable("HOME").value_or(std::string()));
  const std::string tmp = systemTemporaryDirectory();
#ifdef __APPLE__
  // The defaults are joined as plain text because requireAbsolutePath() below normalises whichever
  // value wins.
  const std::string supportDefault = home + "/Library/Application Support/" + kProductFolder;
  const std::string cacheDefault = home + "/Library/Caches/" + kProductFolder;
#else
  const std::optional<std::string> data =
      absoluteOrNothing(hostEnvironmentVariable("XDG_DATA_HOME"));
  const std::optional<std::string> cache =
      absoluteOrNothing(hostEnvironmentVariable("XDG_CACHE_HOME"));
  const std::string supportDefault = (data ? *data : home + "/.local/share") + "/" + kProductFolder;
  const std::string cacheDefault = (cache ? *cache : home + "/.cache") + "/" + kProductFolder;
#endif
  // A TMPDIR of "/x/T/" gives a double slash here, which is collapsed below. A relative TMPDIR
  // fails only if no runtime override replaces this default.
  const std::string runtimeDefault = tmp + "/" + kProductFolder;

  ManagedRoots roots;
  roots.home = home;
  // An override is taken as the whole root: the product folder is part of the defaults and is not
  // added to it.
  roots.applicationSupportDirectory = RivuPathSafety::requireAbsolutePath(
      "applicationSupportDirectory",
      overrideOr("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", supportDefault));
  roots.cacheDirectory = RivuPathSafety::requireAbsolutePath(
      "cacheDirectory", overrideOr("TREVIX_RIVU_CACHE_DIRECTORY", cacheDefault));
  roots.hostRuntimeDirectory = RivuPathSafety::requireAbsolutePath(
      "hostRuntimeDirectory", overrideOr("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", runtimeDefault));
  return roots;
}

RivuManagedPaths RivuManagedPathPolicy::resolveForLaunch(std::string_view hostId,
                                                         std::string_view sessionId) {
  ManagedRoots roots = resolveRoots();
  // The host and session folders are added to an overridden runtime root too, so "/scratch"
  // becomes "/scratch/<host>/<session>".
  return RivuManagedPaths{std::move(roots.applicationSupportDirectory),
                          std::move(roots.cacheDirectory),
                          launchRuntimeDirectory(roots.hostRuntimeDirectory, hostId, sessionId)};
}

}  // namespace trevix
