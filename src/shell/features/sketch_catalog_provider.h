#pragma once

// The sketches of one workspace and the sketch open in the editor. The feature bindings own it
// and dispose it with the workspace; runs on the engine's event loop. Tasks it hands out do not
// keep it alive.

#include "base/async/listenable.h"
#include "base/value_fwd.h"
#include "models/rivu_sketch.h"
#include "models/rivu_sketch_context.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class SketchCatalogProvider : public Listenable {
 public:
  virtual QCoro::Task<void> bindProject(std::string projectId) = 0;
  virtual void warmFromCache(const Value& cache, std::string projectId) = 0;

  virtual std::vector<RivuSketch> sketchesFor(std::string projectId) const = 0;
  virtual std::optional<RivuSketchContext> visibleSketchContext() const = 0;
  virtual void setVisibleSketchEditor(RivuSketch sketch) = 0;
  virtual void clearVisibleSketchEditor() = 0;
  virtual QCoro::Task<void> ensureVisibleSketchSaved() = 0;

  virtual void dispose() = 0;
};

}  // namespace trevix
