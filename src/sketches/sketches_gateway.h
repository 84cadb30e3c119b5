#pragma once

// What the sketches feature reads and changes: a project's sketches through the workspace
// gateway (observed, saved one after another, deleted, the deletion markers) and its part of the
// device's client cache. One interface, so that the providers' tests can script every stream and
// call.
//
// Lifetime: held by std::shared_ptr by the providers that use it; the implementation shares the
// application's gateway and cache. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "base/value_fwd.h"
#include "models/rivu_sketch.h"

#include <qcoro/qcorotask.h>

#include <string>
#include <vector>

namespace trevix {

class SketchesGateway {
 public:
  virtual ~SketchesGateway() = default;

  // The project's sketch lists, newest change first, as the server confirmed them.
  virtual Stream<std::vector<RivuSketch>> observeSketches(std::string projectId) = 0;
  // Completes when the backend stored it; fails "This sketch was deleted." once it was.
  virtual QCoro::Task<void> saveSketch(RivuSketch sketch) = 0;
  virtual QCoro::Task<void> deleteSketch(RivuSketch sketch) = 0;
  // Whether the backend holds the sketch's deletion marker (read from the server).
  virtual QCoro::Task<bool> isSketchDeleted(std::string projectId, std::string sketchId) = 0;
  // Puts the keys over the client cache unless it has another project selected; nothing without
  // a cache.
  virtual QCoro::Task<void> mergeIntoCache(Value keys, std::string projectId) = 0;
};

}  // namespace trevix
