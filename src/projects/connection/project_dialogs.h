#pragma once

// The project dialogs the projects scope provides to the workspace.

#include "models/rivu_project.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class ProjectDialogs {
 public:
  virtual ~ProjectDialogs() = default;
  // Relinks the project's code folder; true when a new link was accepted.
  virtual QCoro::Task<bool> relinkFolder(RivuProject project) = 0;
};

}  // namespace trevix
