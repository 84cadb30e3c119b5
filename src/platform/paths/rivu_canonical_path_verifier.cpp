/*
 * Confirms that managed folders stay below their root, first by comparing the text of the paths
 * and then by comparing them with links resolved. Since a candidate may not exist yet, the check
 * climbs to its nearest existing folder and resolves that one. Both public methods run without
 * suspending, and their exceptions reach the caller when it awaits the task.
 */
#include "platform/paths/rivu_canonical_path_verifier.h"

#include "base/error.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <filesystem>
#include <system_error>

namespace trevix {

namespace {

// A missing entry, a plain file and a failed query all count as "no folder"; a link to a folder
// counts as a folder.
bool isDirectory(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

// canonical() fails on a path that does not exist, so callers pass a folder just found to exist.
std::string resolveLinks(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) {
    throw Error("file_system_error",
                "The folder " + path + " could not be resolved: " + error.message() + ".");
  }
  return resolved.string();
}

[[noreturn]] void rootUnavailable() {
  throw RivuPlatformFoundationException("managed_root_unavailable",
                                        "The app-managed filesystem root is unavailable.");
}

std::string nearestExisting(const std::string& candidate, const std::string& root) {
  std::string current = candidate;
  while (true) {
    if (isDirectory(current)) return current;
    // Reached only when the root itself is not a folder, as the climb stops at the first one
    // found.
    if (current == root) rootUnavailable();
    const std::string parent = RivuPathSafety::parentAbsolute("managedCandidate", current);
    if (parent == current || parent.rfind(root, 0) != 0) {
      throw RivuPlatformFoundationException("managed_path_ancestor_unavailable",
                                            "A managed path has no owned filesystem ancestor.");
    }
    current = parent;
  }
}

}  // namespace

QCoro::Task<void> RivuCanonicalPathVerifier::requireManagedDirectories(
    std::vector<std::string> candidates, std::string managedRoot) const {
  const std::string root = RivuPathSafety::requireAbsolutePath("managedRoot", managedRoot);
  if (!isDirectory(root)) rootUnavailable();
  // The root is resolved too: on macOS /tmp is a link to /private/tmp, so a resolved candidate
  // would not match an unresolved root.
  const std::string resolvedRoot = resolveLinks(root);
  for (const std::string& candidate : candidates) {
    const std::string checked =
        RivuPathSafety::requireDescendant(candidate, "managedCandidate", root, true);
    const std::string resolved = resolveLinks(nearestExisting(checked, root));
    RivuPathSafety::requireDescendant(resolved, "canonicalManagedCandidate", resolvedRoot, true);
  }
  co_return;
}

QCoro::Task<std::string> RivuCanonicalPathVerifier::nearestExistingDirectory(
    std::string candidate, std::string managedRoot) const {
  const std::string root = RivuPathSafety::requireAbsolutePath("managedRoot", managedRoot);
  const std::string checked =
      RivuPathSafety::requireDescendant(candidate, "managedCandidate", root, true);
  // The links in the returned path are left unresolved.
  co_return nearestExisting(checked, root);
}

}  // namespace trevix
