#pragma once

// The Sketches area of one workspace: whether it shows, and the gallery or the sketch open in it.
// The feature bindings own it and dispose it with the workspace; runs on the engine's event loop.

#include "base/async/listenable.h"

namespace trevix {

class SketchWorkspaceProvider : public Listenable {
 public:
  // The gallery or a sketch is shown.
  virtual bool isOpen() const = 0;
  // Hides the area and drops the open sketch, bringing back the conversation it replaced.
  virtual void close() = 0;
  // Hides the area and drops the open sketch without selecting any conversation (another project
  // or a ticket is being opened).
  virtual void resetProject() = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
