#pragma once

#include <optional>
#include <string>

namespace trevix {

// What inspecting a folder that the user picked found, before a project is made from it.
struct RivuLocalRepositoryInspection {
  std::string selectedPath{};    // symbolic links resolved
  std::string repositoryPath{};  // the selected folder itself outside a repository
  std::string repositoryName{};
  std::string repositoryStorageKey{};
  std::string projectRootPath{};  // "." for the repository root
  std::string projectDirectory{};
  std::string defaultBranch = "main";
  bool hasGitRepository = false;
  std::optional<std::string> remoteUrl{};

  // "owner/name" when the remote is on GitHub, in its web or SSH form.
  std::optional<std::string> githubRepositoryName() const;
  // The user picked a folder inside a repository rather than its top level.
  bool recommendsRepositoryRoot() const;
};

}  // namespace trevix
