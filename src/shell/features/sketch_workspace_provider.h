#pragma once

// The sketch editor's workspace state of one workspace. The feature bindings own it and dispose
// it with the workspace; runs on the engine's event loop.

#include "base/async/listenable.h"

namespace trevix {

class SketchWorkspaceProvider : public Listenable {
 public:
  virtual void dispose() = 0;
};

}  // namespace trevix
