#pragma once

#include <string>

namespace trevix {

struct RivuManagedPaths;

// The folders of one workspace (an organization) under the launch's managed folders.
class RivuWorkspaceRootDescriptor {
 public:
  struct Fields {
    std::string workspaceId;
    std::string rootDirectory;
    std::string sourceRootDirectory;
    std::string repositoriesDirectory;
    std::string workspaceCacheDirectory;
    std::string workspaceTemporaryDirectory;
  };

  explicit RivuWorkspaceRootDescriptor(Fields fields) : m(std::move(fields)) {}

  // Throws RivuPlatformFoundationException for a workspace id that is not a safe path segment.
  static RivuWorkspaceRootDescriptor fromManagedPaths(const RivuManagedPaths& paths,
                                                      const std::string& workspaceId);

  const std::string& workspaceId() const { return m.workspaceId; }
  const std::string& rootDirectory() const { return m.rootDirectory; }
  const std::string& sourceRootDirectory() const { return m.sourceRootDirectory; }
  const std::string& repositoriesDirectory() const { return m.repositoriesDirectory; }
  const std::string& workspaceCacheDirectory() const { return m.workspaceCacheDirectory; }
  const std::string& workspaceTemporaryDirectory() const { return m.workspaceTemporaryDirectory; }

 private:
  Fields m;
};

}  // namespace trevix
