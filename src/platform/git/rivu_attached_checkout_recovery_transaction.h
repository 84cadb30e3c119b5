#pragma once

// Moves one worktree of the user's checkout onto a target revision while keeping its staged and
// working edits: retains them as commits, merges each onto the target, lets the conflict resolver
// settle what git cannot, installs the merged index and files under the checkout's index lock and
// only then advances the branch. Every decision is journalled first, so a run interrupted at any
// step resumes without merging, resolving or patching twice.
//
// Lifetime: one transaction serves one call on the application's event loop; its owner awaits
// recover() to the end, keeping the transaction, the runner and the clock alive until then, and
// it keeps nothing afterwards but the journal on disk.

#include "base/value.h"
#include "platform/git/rivu_publication_conflict_resolver.h"
#include "platform/process/rivu_platform_command.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class RivuPlatformCommandRunner;

class RivuAttachedCheckoutRecoveryTransaction {
 public:
  using Trail = std::vector<RivuPlatformCommandResult>;
  using Environment = std::map<std::string, std::string>;

  static constexpr std::string_view kJournalName = "recovery.json";
  static constexpr std::string_view kCompletedName = "completed.json";
  static constexpr std::string_view kPreviousName = "previous.json";
  static constexpr std::string_view kPinPrefix = "refs/trevix/attached-recovery/";

  struct Fields {
    std::string worktree;   // absolute
    std::string target;     // complete object id
    std::string reference;  // the default reference
    std::string folder;     // the worktree's recovery folder
    Value journal;          // empty object: nothing retained
    PublicationConflictResolver resolver;
  };

  // The runner and the clock (and `ownBirth`, the index lock's keeper of this process's start
  // time, when given) must outlive the transaction.
  RivuAttachedCheckoutRecoveryTransaction(RivuPlatformCommandRunner& runner, Clock& clock,
                                          Fields fields, std::string* ownBirth = nullptr);

  // Captures when nothing is retained; unless `prepareOnly`, carries the recovery to its end.
  // Raises RivuPlatformFoundationException ("attached_main_sync_pending",
  // "attached_main_diverged"); the journal keeps what was done for the next run.
  QCoro::Task<void> recover(bool prepareOnly);
  // A worktree with nothing staged or edited, on the branch at `head`, with no ignored file where
  // the target brings one, moves by one two-tree read-tree under the index lock instead of
  // retaining and merging. Its journal is saved before anything changes, in the form a full
  // recovery resumes, and the full recovery takes over wherever a step is refused. Returns false,
  // having changed nothing, when the worktree is not such a one or a journal is retained.
  QCoro::Task<bool> fastForward(std::string head);

  // Every command run so far, failing ones included.
  const Trail& trail() const { return m_trail; }
  const Value& journal() const { return m.journal; }

  // A three-way merge of trees in one stage ("index" or "worktree").
  struct TreeMerge {
    std::string stage;
    std::string base;
    std::string ours;
    std::string theirs;
  };

  // Whether a `status --porcelain=v2 --branch -z` output shows `reference` checked out at
  // `head` with nothing staged, edited or unmerged.
  static bool isCleanOn(std::string_view status, std::string_view head, std::string_view reference);
  // Lower-case hex SHA-256 of stage, base, ours and theirs, one per line.
  static std::string mergeKey(const TreeMerge& merge);
  // Whether `git version` output names a git that knows "merge-tree --merge-base" (2.40+).
  static bool supportsMergeTreeMergeBase(std::string_view versionOutput);

 private:
  // Runs one command of the catalogue (RivuGitCommandBuilder's recovery steps); a command that
  // does not succeed leaves the recovery pending.
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command);
  QCoro::Task<std::string> output(RivuPlatformCommand command);
  [[noreturn]] static void pending(std::string message);
  std::string value(const std::string& key) const;
  void save();
  void finish();
  std::string path(std::string_view name) const;
  std::vector<std::string> paths(std::string_view nulSeparated) const;

  QCoro::Task<std::string> commit(std::string name, std::string parent, std::string tree);
  QCoro::Task<std::string> workingTree();
  QCoro::Task<void> capture();
  QCoro::Task<std::string> mergeTrees(TreeMerge merge);
  QCoro::Task<std::string> resolveConflicts(std::string key, TreeMerge merge);
  // Replays the change from `before` to `after` onto `current`, the stage's tree as it is now.
  struct TreeReplay {
    std::string stage;
    std::string before;
    std::string current;
    std::string after;
  };
  QCoro::Task<std::string> reconcileTree(TreeReplay replay);
  QCoro::Task<bool> mergeBaseOptionSupported();
  QCoro::Task<std::string> indexPath();
  // Patches the files, installs the index and advances the branch under the index lock.
  QCoro::Task<void> install(std::string indexFile, std::string digest, std::string currentWorking);
  Value& mergeRecord(const std::string& key);
  // Renames the prepared index over the worktree's own, as one rename on every volume.
  void replaceIndex(const std::string& indexFile);
  // The journal of a clean worktree moved from `head`: nothing retained, the merged trees are the
  // target's.
  Value fastForwardJournal(const std::string& head, const std::string& headTree,
                           const std::string& targetTree) const;

  RivuPlatformCommandRunner& m_runner;
  Clock& m_clock;
  std::string* m_ownBirth;
  Fields m;
  Trail m_trail;
  std::optional<bool> m_mergeBaseOption;
};

}  // namespace trevix
