#pragma once

// The catalog's part of the workspace client cache: "projects" (the confirmed projects in sort
// order), "selectedProjectId" and "project" (the selected one among them, or null).

#include "base/value.h"
#include "models/rivu_project.h"

#include <string>
#include <vector>

namespace trevix {

struct ProjectCatalogState;

struct ProjectCache {
  // From the confirmed state; predictions are never written.
  static Value encode(const ProjectCatalogState& confirmed);
  // Every map of "projects" decoded (other entries skipped), with the "project" entry replacing
  // the one of its id or appended.
  static std::vector<RivuProject> projects(const Value& cache);
  // The "project" entry's id, else the cached project whose id is "selectedProjectId", else "".
  static std::string selectedId(const Value& cache);
};

}  // namespace trevix
