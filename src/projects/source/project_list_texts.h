#pragma once

// The texts of the project list: its heading, the status line of an empty list, the rows' path
// line and the notices of a failed creation, deletion or delivery.

#include "models/rivu_project.h"
#include "projects/source/project_operation_failure.h"
#include "quilm/text/string_value.h"

#include <string>

namespace trevix {

struct ProjectListTexts {
  static StringValue heading();
  static StringValue newProject();
  // "Syncing projects..." while the catalog loads, else "No projects available".
  static StringValue status(bool loading);
  // With a folder connection: the trimmed subtitle, else the trimmed repository path; without
  // one nothing.
  static std::string rowPath(const RivuProject& project, bool showsPath);

  // The title of the creation failure notice.
  static StringValue creationFailureTitle();
  // "{projectName} was created, but some setup did not finish. {error}" for a created project,
  // else "Trevix Rivu could not confirm that {projectName} was created. {error}"; the error is
  // the readable text of the failure's error, else of its message.
  static StringValue creationFailure(const ProjectOperationFailure& failure);
  // "Trevix Rivu could not confirm deletion: {error}".
  static StringValue deletionFailure(const ProjectOperationFailure& failure);
  // "The previous {projectName} delivery failed."
  static StringValue deliveryFailed(const std::string& projectName);
  static StringValue dismiss();
  static StringValue dismissDeliveryFailure();
  static StringValue workspaceDataUnavailable();
};

}  // namespace trevix
