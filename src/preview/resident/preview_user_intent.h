#pragma once

// What the user wants of one user ticket's resident preview: open or closed, under a revision
// that grows with every change of wish.

#include "base/value_fwd.h"
#include "shell/preview_entry/preview_instance_identity.h"

#include <cstdint>

namespace trevix {

struct PreviewUserIntent {
  PreviewInstanceIdentity identity;
  bool desiredOpen = false;
  std::int64_t revision = 1;

  // {identity, desiredVisible, desiredOpen, revision}: both wishes carry desiredOpen.
  Value toMap() const;
};

}  // namespace trevix
