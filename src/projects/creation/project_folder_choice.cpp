/*
 * Derives the folder name and label shown for a chosen folder from its inspection.
 */
#include "projects/creation/project_folder_choice.h"

#include "base/text.h"

#include <algorithm>

namespace trevix {

ProjectFolderChoice ProjectFolderChoice::from(const RivuLocalRepositoryInspection& inspection) {
  std::string directory = inspection.projectDirectory;
  std::replace(directory.begin(), directory.end(), '\\', '/');
  std::string folderName;
  // Each non-empty segment overwrites the one before: "C:\work\shop\" is split as "C:/work/shop/",
  // and the empty end is skipped, leaving "shop".
  for (const std::string& segment : text::split(directory, '/')) {
    if (!segment.empty()) folderName = segment;
  }
  if (folderName.empty()) folderName = inspection.repositoryName;
  const std::string label = inspection.projectRootPath == "."
                                ? inspection.repositoryName
                                : inspection.repositoryName + "/" + inspection.projectRootPath;
  return ProjectFolderChoice{.folderName = std::move(folderName), .label = label};
}

}  // namespace trevix
