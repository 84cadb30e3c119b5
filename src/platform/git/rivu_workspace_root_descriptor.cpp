/*
 * Derives a workspace's folders from the managed paths, with the data, cache and temporary folders
 * each under a different base.
 */
#include "platform/git/rivu_workspace_root_descriptor.h"

#include "platform/paths/rivu_managed_paths.h"
#include "platform/paths/rivu_path_safety.h"

namespace trevix {

RivuWorkspaceRootDescriptor RivuWorkspaceRootDescriptor::fromManagedPaths(
    const RivuManagedPaths& paths, const std::string& workspaceId) {
  // Checked before any join, since the id becomes a path segment under all three bases. For "acme"
  // the root ends in workspaces/acme and the repositories in workspaces/acme/repositories.
  const std::string id = RivuPathSafety::requireSafePathSegment("workspaceId", workspaceId);
  const std::string root =
      RivuPathSafety::joinAbsolute(paths.applicationSupportDirectory, {"workspaces", id});
  return RivuWorkspaceRootDescriptor(Fields{
      .workspaceId = id,
      .rootDirectory = root,
      .sourceRootDirectory = root,
      .repositoriesDirectory = RivuPathSafety::joinAbsolute(root, {"repositories"}),
      .workspaceCacheDirectory =
          RivuPathSafety::joinAbsolute(paths.cacheDirectory, {"workspaces", id}),
      .workspaceTemporaryDirectory =
          RivuPathSafety::joinAbsolute(paths.hostRuntimeDirectory, {"workspaces", id}),
  });
}

}  // namespace trevix
