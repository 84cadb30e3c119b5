#pragma once

// Opens the recovery journal of one worktree of the user's checkout and runs its transaction
// (RivuAttachedCheckoutRecoveryTransaction). Holds nothing between calls; the journal on disk is
// the state that survives a crash.
//
// Lifetime: runs on the application's event loop; its caller awaits each recover() to the end and
// keeps the object, the runner and the clock alive until then.

#include "platform/git/rivu_publication_conflict_resolver.h"
#include "platform/process/rivu_platform_command.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class RivuPlatformCommandRunner;

class RivuAttachedCheckoutRecovery {
 public:
  using Trail = std::vector<RivuPlatformCommandResult>;

  static constexpr std::string_view kFolderName = "attached-main-recovery";

  // The runner and the clock (and `ownBirth`, see RivuAttachedCheckoutIndexLock) must outlive
  // every call.
  RivuAttachedCheckoutRecovery(RivuPlatformCommandRunner& runner, Clock& clock,
                               std::string* ownBirth = nullptr);

  struct Request {
    std::string worktree;   // absolute
    std::string reference;  // the default branch
    std::string target;     // the revision the branch moves to
    std::string folder;     // the worktree's recovery folder, which holds its journal
    bool prepareOnly = false;
    PublicationConflictResolver resolver;
    // The branch tip the worktree should be at: when set and nothing is retained, a clean
    // worktree fast-forwards without retaining anything.
    std::optional<std::string> fastForwardFrom;
  };

  // Runs (or resumes) the recovery of the worktree onto the target and returns the commands it
  // ran. Raises RivuPlatformFoundationException; a journal of another checkout is refused.
  QCoro::Task<Trail> recover(Request request);

  static bool hasPendingRecovery(const std::string& folder);
  // `base`/<lower-case hex SHA-256 of the worktree path>; `base` is the "attached-main-recovery"
  // folder of the repository.
  static std::string checkoutRecoveryDirectory(const std::string& worktree,
                                               const std::string& base);

 private:
  RivuPlatformCommandRunner& m_runner;
  Clock& m_clock;
  std::string* m_ownBirth;
};

}  // namespace trevix
