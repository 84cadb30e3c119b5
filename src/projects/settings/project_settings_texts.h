#pragma once

// The texts of the project settings sheet, the icon picker and the host folder picker that depend
// on state: the save and folder failures, the delete confirmation's title and the code folder
// row's subtitle.

#include "projects/source/project_folder_status.h"
#include "quilm/text/string_value.h"

#include <exception>
#include <optional>
#include <string>

namespace trevix {

struct ProjectSettingsTexts {
  // "Project settings were not saved: {error}", the error read as its failure kind's text.
  static StringValue saveFailed(std::exception_ptr error);
  // "Rivu folder could not be updated. {error}".
  static StringValue folderUpdateFailed(std::exception_ptr error);
  static StringValue deleteProjectTitle(const std::string& projectName);
  // A linked folder's path; an unlinked one's followed by " · Not linked on this Mac"; else
  // "Choose code folder".
  static StringValue folderDescription(const std::optional<ProjectFolderStatus>& status);
  // "Choosing folder…" while relinking, "Loading saved folder…" while loading, else the
  // description.
  static StringValue folderSubtitle(bool relinking, bool loading,
                                    const std::optional<ProjectFolderStatus>& status);
};

}  // namespace trevix
