#pragma once

// The projects of one workspace as the projects feature keeps them: the catalog, its order, the
// current (bound) project. The feature bindings own it and dispose it with the workspace; runs on
// the engine's event loop. Tasks it hands out do not keep it alive.

#include "base/async/listenable.h"
#include "base/value_fwd.h"
#include "models/rivu_project.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ProjectCatalogProvider : public Listenable {
 public:
  // Begins loading; the catalog selects a project through its project navigation.
  virtual void start() = 0;
  virtual QCoro::Task<void> bindProject(std::string projectId) = 0;
  // Folds the client cache's projects into the confirmed state; fresher data wins.
  virtual void warmFromCache(const Value& cache) = 0;
  // Re-sorts only when the order really changed.
  virtual void updateProjectSortOrder(RivuProjectSortOrder order) = 0;
  virtual std::vector<RivuProject> projects() const = 0;
  virtual std::optional<RivuProject> currentProject() const = 0;
  virtual void noteProjectMessageSent(std::string projectId, std::string text) = 0;
  virtual QCoro::Task<void> dismissProjectFailure(RivuProject project) = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
