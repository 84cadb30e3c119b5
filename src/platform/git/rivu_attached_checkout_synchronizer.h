#pragma once

// Brings the default branch of the user's own checkout (attached mode) forward to a published
// main-line revision without losing what its worktrees have staged or edited. Worktrees that have
// the branch checked out go through the crash-safe checkout recovery (a lone clean one by its
// fast path). Runs under the repository
// integration lock that publication holds; keeps no state of its own.
//
// Lifetime: runs on the application's event loop; its caller awaits each synchronize() to the end
// and keeps the synchronizer, the runner and the clock alive until then.

#include "platform/git/rivu_publication_conflict_resolver.h"
#include "platform/process/rivu_platform_command.h"

#include <qcoro/qcorotask.h>

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class RivuPlatformCommandRunner;
class RivuRepositoryMaterializationDescriptor;

class RivuAttachedCheckoutSynchronizer {
 public:
  using Trail = std::vector<RivuPlatformCommandResult>;

  // The runner and the clock (and `ownBirth`, see RivuAttachedCheckoutIndexLock) must outlive
  // every call.
  RivuAttachedCheckoutSynchronizer(RivuPlatformCommandRunner& runner, Clock& clock,
                                   std::string* ownBirth = nullptr);

  // Returns every successful step. Remote mode runs nothing. Raises
  // RivuPlatformFoundationException ("attached_main_sync_pending", "attached_main_diverged",
  // "attached_main_sync_changed"); whatever a recovery retained stays for the next call.
  QCoro::Task<Trail> synchronize(RivuRepositoryMaterializationDescriptor descriptor,
                                 bool publishedToRemote, PublicationConflictResolver resolver,
                                 std::string target);

  // Whether an interrupted synchronisation of the repository waits to be resumed: a recovery
  // journal is retained for one of its checkout's worktrees.
  static bool hasPendingSynchronization(const RivuRepositoryMaterializationDescriptor& descriptor);

  // The paths of the worktrees in a `worktree list --porcelain -z` listing whose branch is
  // `reference`, in listing order.
  static std::vector<std::string> defaultWorktrees(std::string_view listing,
                                                   std::string_view reference);

 private:
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command, Trail& trail);

  RivuPlatformCommandRunner& m_runner;
  Clock& m_clock;
  std::string* m_ownBirth;
};

}  // namespace trevix
