#pragma once

// What the update banner above the workspace shows for a coordinator snapshot: nothing without
// the native bridge or without a newer release; for a standard update, only once the release is
// downloaded (or ready to install) and exactly the policy's, with the "Update" choices; for a
// required or incompatible build, at once, with a progress indicator in place of the choices.
// The choices stay open while the coordinator waits for active runs, so "Later" can end the wait.

#include "shell/updates/update_coordinator.h"

namespace trevix {

enum class UpdateBannerKind {
  hidden,
  ready,       // "A signed Trevix Rivu update is ready." with the "Update" button
  installing,  // "A required Trevix Rivu update is being installed." with a progress indicator
};

UpdateBannerKind updateBannerOf(const UpdateCoordinatorSnapshot& snapshot);

}  // namespace trevix
