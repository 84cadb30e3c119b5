#pragma once

// The managed repository family: "reconcileLocalManagedRepositoryTip" records, for a repository
// whose default branch lives only on a host, the tip that host published, on the repository and
// on every project over it. The caller proves its registered launch; the record only moves from
// the revisions the host saw, so a change made meanwhile is refused, never overwritten.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule managedRepositoryFunctions();

}  // namespace trevix
