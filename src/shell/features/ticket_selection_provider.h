#pragma once

// The ticket selected on the board of one workspace. The feature bindings own it and dispose it
// with the workspace; runs on the engine's event loop.

#include "base/async/listenable.h"

namespace trevix {

class TicketSelectionProvider : public Listenable {
 public:
  virtual void clear() = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
