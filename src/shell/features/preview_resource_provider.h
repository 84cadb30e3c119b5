#pragma once

// The selected preview resource of one workspace (none at first). The preview feature implements
// it; the feature bindings own it, and disposing it only ends its change notification.

#include "base/async/listenable.h"

#include <string>

namespace trevix {

// A resource shown as a preview in place of the chat.
class PreviewResource {
 public:
  virtual ~PreviewResource() = default;
  // The host part of the address the resource shows.
  virtual std::string hostLabel() const = 0;
};

class PreviewResourceProvider : public Listenable {
 public:
  virtual void dispose() = 0;
};

}  // namespace trevix
