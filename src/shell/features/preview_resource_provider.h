#pragma once

// The selected preview resource of one workspace (none at first). The preview feature implements
// it; the feature bindings own it, and disposing it only ends its change notification.

#include "base/async/listenable.h"

namespace trevix {

class PreviewResourceProvider : public Listenable {
 public:
  virtual void dispose() = 0;
};

}  // namespace trevix
