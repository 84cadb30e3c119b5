#pragma once

// What the new-project sheet shows of a chosen code folder: the folder's name (which names a
// project left unnamed) and its label (the repository, and the folder within it).

#include "models/rivu_local_repository_inspection.h"

#include <string>

namespace trevix {

struct ProjectFolderChoice {
  // The project folder's last non-empty segment (backslashes read as slashes), else the
  // repository's name.
  std::string folderName;
  // The repository's name, then "/" and the project root when that is not ".".
  std::string label;

  static ProjectFolderChoice from(const RivuLocalRepositoryInspection& inspection);
  friend bool operator==(const ProjectFolderChoice&, const ProjectFolderChoice&) = default;
};

}  // namespace trevix
