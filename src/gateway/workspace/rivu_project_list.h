#pragma once

#include "models/rivu_project.h"

#include <vector>

namespace trevix {

// The screens' projects as one drawer snapshot listed them: `fromCache` when that snapshot came
// from the local cache before the server confirmed it.
struct RivuProjectList {
  std::vector<RivuProject> projects;
  bool fromCache = false;
};

}  // namespace trevix
