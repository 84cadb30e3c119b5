#pragma once

#include <optional>
#include <string>

namespace trevix {

// What inspecting a folder that the user picked found, before a project is made from it.
struct RivuLocalRepositoryInspection {
  const std::string selectedPath{};    // symbolic links resolved
  const std::string repositoryPath{};  // the selected folder itself outside a repository
  const std::string repositoryName{};
  const std::string repositoryStorageKey{};
  const std::string projectRootPath{};  // "." for the repository root
  const std::string projectDirectory{};
  const std::string defaultBranch = "main";
  const bool hasGitRepository = false;
  const std::optional<std::string> remoteUrl{};

  // "owner/name" when the remote is on GitHub, in its web or SSH form.
  std::optional<std::string> githubRepositoryName() const;
  // The user picked a folder inside a repository rather than its top level.
  bool recommendsRepositoryRoot() const;
};

}  // namespace trevix
