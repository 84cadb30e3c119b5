#pragma once

// The desktop notifications of one account as its workspace shows them. The feature bindings
// own it, start it and dispose it with the workspace. Runs on the engine's event loop.

#include "base/async/listenable.h"

namespace trevix {

class NotificationsProvider : public Listenable {
 public:
  // Registers for desktop notifications.
  virtual void start() = 0;
  // The application returned to the foreground.
  virtual void handleAppResumed() = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
