#pragma once

// The callback that settles conflicts git cannot merge while the published main line is brought
// into the user's checkout.
//
// Lifetime: handed in by whoever publishes; the recovery calls it on the application's event loop
// and awaits it to the end, keeping nothing of it beyond the call. What it captures must live
// until the publication that was given it has finished.

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix {

// `directory`: absolute path of a scratch worktree with a merge in progress; `conflictPaths`: the
// repository-relative paths with conflicts there; `stage`: "index" or "worktree". Resolves the
// conflicts in that worktree's files (without staging or committing) and returns. To leave the
// merge for a later run it raises RivuPlatformFoundationException
// "attached_main_sync_conflict_recovery_pending"; a run's own stop passes through unchanged.
using PublicationConflictResolver = std::function<QCoro::Task<void>(
    std::string directory, std::vector<std::string> conflictPaths, std::string stage)>;

}  // namespace trevix
