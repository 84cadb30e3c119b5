#pragma once

// A project's code folder as the settings show it.

#include <string>

namespace trevix {

struct ProjectFolderStatus {
  // The repository's name, "/" and the path in the repository; the name alone for the root, the
  // path alone without a known name.
  std::string path;
  // Linked on the machine that runs the project's work (or a connected GitHub repository).
  bool linked = false;

  static std::string displayPath(const std::string& repositoryName,
                                 const std::string& pathInRepository);
  friend bool operator==(const ProjectFolderStatus&, const ProjectFolderStatus&) = default;
};

}  // namespace trevix
