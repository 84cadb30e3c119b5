#pragma once

// The Preview tab's activity signature: a change of the text marks new activity on the tab. The
// selected project's completion time stands for what the Preview shows.

#include "models/rivu_project.h"

#include <optional>
#include <string>

namespace trevix {

class PreviewActivity {
 public:
  // The JSON text of {projectId, completedAtIso8601}, both null without a project.
  static std::string signature(const std::optional<RivuProject>& project);
};

}  // namespace trevix
