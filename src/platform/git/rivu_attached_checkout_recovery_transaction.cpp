/*
 * Moves a checkout to a new branch tip while carrying its staged and unstaged edits along. Index
 * and files are first retained as pinned commits, then merged onto the target in two stages, index
 * before worktree, with conflicts settled in a separate lane. The results are installed under
 * git's index lock: files first, then the index, then the branch. The journal is saved between
 * these steps, so a later run picks up where an interrupted one stopped and folds in edits made
 * since. A clean worktree can take a shorter path that falls back on the same journal.
 */
#include "platform/git/rivu_attached_checkout_recovery_transaction.h"

#include "base/async/copied.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_attached_checkout_index_lock.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using Builder = RivuGitCommandBuilder;

constexpr std::string_view kStepFailure =
    "Trevix is retaining and reconciling the attached checkout. ";
// The wording git's whitespace check uses for a conflict marker. The output is searched for it
// because that check also reports plain whitespace errors, which must not block a resolution.
constexpr std::string_view kMarkerFinding = "leftover conflict marker";

// Without a line break, find() returns npos and substr() keeps the whole text.
std::string firstLine(std::string_view text) {
  return text::trim(text.substr(0, text.find('\n')));
}

// Prefers what the command itself wrote, then the reason it could not start, and last a sentence
// built from its label that tells a timeout from a failure.
std::string retentionStepFailure(const RivuPlatformCommandResult& result) {
  std::string reason = result.shownStandardError();
  if (reason.empty() && result.startFailure) reason = text::trim(*result.startFailure);
  if (reason.empty()) {
    reason = "The " + result.command.label() +
             (result.timedOut ? " command timed out." : " command failed.");
  }
  return std::string(kStepFailure) + reason;
}

// An empty string counts as missing, so a blank journal entry is never taken for a finished step.
bool hasString(const Value& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() &&
         !object[key].get<std::string>().empty();
}

}  // namespace

RivuAttachedCheckoutRecoveryTransaction::RivuAttachedCheckoutRecoveryTransaction(
    RivuPlatformCommandRunner& runner, Clock& clock, Fields fields, std::string* ownBirth)
    : m_runner(runner), m_clock(clock), m_ownBirth(ownBirth), m(std::move(fields)) {
  // Later code tests journal.empty() to mean "nothing retained", so any other kind of value is
  // replaced by an empty object.
  if (!m.journal.is_object()) m.journal = Value::object();
}

// Equal stage, base and sides give the same key, which is how a resumed run finds the merge it
// already did. A change to any of the four gives a new key and so a new lane and a new record.
std::string RivuAttachedCheckoutRecoveryTransaction::mergeKey(const TreeMerge& merge) {
  return sha256Hex(merge.stage + "\n" + merge.base + "\n" + merge.ours + "\n" + merge.theirs);
}

bool RivuAttachedCheckoutRecoveryTransaction::supportsMergeTreeMergeBase(
    std::string_view versionOutput) {
  // "git version 2.39.5" (vendors add suffixes such as " (Apple Git-143)").
  const std::string_view prefix = "git version ";
  const std::string trimmed = text::trim(versionOutput);
  // Output that does not begin this way counts as unsupported, which leads to the merge without an
  // explicit base.
  if (trimmed.rfind(prefix, 0) != 0) return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(trimmed.c_str() + prefix.size(), "%d.%d", &major, &minor) != 2) return false;
  // "git version 2.39.5 (Apple Git-143)" reads as 2 and 39 and gives false; 2.40 and 3.0 give
  // true. The suffix does not matter, as reading stops after the second number.
  return major > 2 || (major == 2 && minor >= 40);
}

// Reads NUL-separated status records: header lines begin with "# ", and any other record means the
// worktree is not clean. The commit and the branch must both match as well, since a clean worktree
// on another branch must not be moved.
bool RivuAttachedCheckoutRecoveryTransaction::isCleanOn(std::string_view status,
                                                        std::string_view head,
                                                        std::string_view reference) {
  std::string oid;
  std::string branch;
  for (const std::string& record : text::split(status, '\0', text::EmptyParts::drop)) {
    if (record.rfind("# branch.oid ", 0) == 0) {
      // The prefix is 13 characters long, so the rest is the commit id. A branch without commits
      // reports a word in its place, which matches no id.
      oid = record.substr(13);
    } else if (record.rfind("# branch.head ", 0) == 0) {
      // "# branch.head main" becomes "refs/heads/main", the full form `reference` is compared in.
      // A detached head yields a name that does not match.
      branch = "refs/heads/" + record.substr(14);
    } else if (record.rfind("# ", 0) != 0) {
      return false;  // a staged, edited or unmerged entry
    }
  }
  return !oid.empty() && oid == head && branch == reference;
}

// ---- Small operations ---------------------------------------------------------------------------

QCoro::Task<RivuPlatformCommandResult> RivuAttachedCheckoutRecoveryTransaction::run(
    RivuPlatformCommand command) {
  // The result joins the trail before it is judged. An accepted code other than 0 comes back to
  // the caller, which is how the ancestry, merge and probe steps tell their answers apart.
  RivuPlatformCommandResult result = co_await m_runner.run(std::move(command));
  m_trail.push_back(result);
  // Success is the exit code alone: outputs are read as bytes (paths and patches need not be
  // UTF-8).
  if (!result.exitAccepted()) pending(retentionStepFailure(result));
  co_return result;
}

// For single values such as ids, paths and references. Lists of paths are taken from run()
// instead, as trimming could cut into a file name.
QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::output(
    RivuPlatformCommand command) {
  const RivuPlatformCommandResult result = co_await run(std::move(command));
  co_return text::trim(result.standardOutputBytes());
}

void RivuAttachedCheckoutRecoveryTransaction::pending(std::string message) {
  throw RivuPlatformFoundationException(std::string(lane_failure::kAttachedMainSyncPending),
                                        std::move(message));
}

// Reading a journal entry through here stops the recovery when it is absent or blank, before the
// value can reach a git command.
std::string RivuAttachedCheckoutRecoveryTransaction::value(const std::string& key) const {
  if (!hasString(m.journal, key.c_str())) {
    pending("The retained checkout recovery is missing " + key + ".");
  }
  return m.journal[key].get<std::string>();
}

std::string RivuAttachedCheckoutRecoveryTransaction::path(std::string_view name) const {
  return m.folder + "/" + std::string(name);
}

// The file is replaced as a whole, so a crash leaves either the old journal or the new one.
// Callers change the journal in memory first and save before the next step relies on it.
void RivuAttachedCheckoutRecoveryTransaction::save() {
  writeFileAtomically(path(kJournalName),
                      toJson(m.journal, JsonStyle::Compact, TrailingNewline::Yes), ".next",
                      FolderSync::Yes);
}

void RivuAttachedCheckoutRecoveryTransaction::finish() {
  // The completed copy is written before the journal goes. A crash between the two leaves the
  // journal in place, and the next run checks the checkout against it once more.
  writeFileAtomically(path(kCompletedName),
                      toJson(m.journal, JsonStyle::Compact, TrailingNewline::Yes), ".next",
                      FolderSync::Yes);
  std::error_code ignored;
  fs::remove(path(kJournalName), ignored);
  if (ignored) {
    throw Error("remove_failed", "Could not remove the finished checkout recovery journal: " +
                                     ignored.message() + ".");
  }
}

std::vector<std::string> RivuAttachedCheckoutRecoveryTransaction::paths(
    std::string_view nulSeparated) const {
  std::vector<std::string> result;
  // Splitting at NUL keeps names with spaces or line breaks whole: "a b\0c\0" gives "a b" and "c".
  for (const std::string& path : text::split(nulSeparated, '\0', text::EmptyParts::drop)) {
    result.push_back(RivuPathSafety::requireRepositoryRelativePath("attachedRecoveryPath", path));
  }
  return result;
}

// Wraps a tree in a commit and pins it with a reference, because git's garbage collection may drop
// objects that nothing refers to. The reference name holds a digest of the recovery folder and the
// commit id, so worktrees sharing a repository do not overwrite each other's pins.
QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::commit(std::string name,
                                                                         std::string parent,
                                                                         std::string tree) {
  RivuPlatformCommand retain = Builder::recoveryRetainCommit(name, m.worktree, tree, parent);
  const std::string id = RivuPathSafety::requireGitObjectId("attachedRecoveryCommit",
                                                            co_await output(std::move(retain)));
  const std::string pinned = std::string(kPinPrefix) + sha256Hex(m.folder) + "/" + id;
  co_await run(Builder::recoveryPinCommit(name, m.worktree, pinned, id));
  co_return id;
}

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::indexPath() {
  RivuPlatformCommand read = Builder::recoveryIndexPath("index-path", m.worktree);
  co_return RivuPathSafety::requireAbsolutePath("attachedIndexPath",
                                                co_await output(std::move(read)));
}

QCoro::Task<bool> RivuAttachedCheckoutRecoveryTransaction::mergeBaseOptionSupported() {
  // Asked once per transaction; later merges reuse the answer.
  if (!m_mergeBaseOption) {
    RivuPlatformCommand version = Builder::recoveryGitVersion(m.worktree);
    m_mergeBaseOption = supportsMergeTreeMergeBase(co_await output(std::move(version)));
  }
  co_return copied(*m_mergeBaseOption);
}

// ---- Snapshots and capture ----------------------------------------------------------------------

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::workingTree() {
  // Turns the files on disk into a tree by staging them in a scratch index, so the user's own
  // index stays as it is.
  const std::string index = co_await indexPath();
  const std::string snapshot = path("snapshot.index");
  // A scratch index left by an interrupted run would otherwise make the copy below fail.
  fs::remove(snapshot);
  if (entryKind(index) == EntryKind::File) fs::copy_file(index, snapshot);
  // A checkout without an index file gets an empty scratch index, so staging starts from nothing.
  if (!entryExists(snapshot)) co_await run(Builder::recoveryEmptyIndex(m.worktree, snapshot));
  co_await run(Builder::recoveryStageAll("snapshot-files", m.worktree, snapshot));

  // During capture the journal is still empty, so HEAD and the requested target are compared.
  // Later calls use the recorded pair, even if HEAD has moved since.
  const std::string head = hasString(m.journal, "head") ? value("head") : "HEAD";
  const std::string target = hasString(m.journal, "target") ? value("target") : m.target;
  const RivuPlatformCommandResult incomingResult =
      co_await run(Builder::recoveryIncomingPaths(m.worktree, head, target));
  const std::vector<std::string> incoming = paths(incomingResult.standardOutputBytes());
  // Staging everything skips ignored files. Those at paths the target changes would be
  // overwritten, so they are added to the snapshot; other ignored files stay out of it.
  if (!incoming.empty()) {
    const RivuPlatformCommandResult ignoredResult =
        co_await run(Builder::recoveryIgnoredPaths(m.worktree, incoming));
    const std::vector<std::string> ignored = paths(ignoredResult.standardOutputBytes());
    if (!ignored.empty()) {
      std::string list;
      for (const std::string& item : ignored) list += item + '\0';
      const std::string listFile = path("ignored-paths");
      writeFileAtomically(listFile, list, ".next");
      co_await run(Builder::recoveryStageIgnored(m.worktree, snapshot, listFile));
    }
  }
  co_return co_await output(
      Builder::recoveryWriteTree("snapshot-working-tree", m.worktree, snapshot));
}

// Retains the checkout as it stands. The branch and ancestry checks come first, so that nothing is
// recorded for a checkout whose commits the target does not contain.
QCoro::Task<void> RivuAttachedCheckoutRecoveryTransaction::capture() {
  const std::string& worktree = m.worktree;
  const std::string head = co_await output(Builder::recoveryReadHead("snapshot-head", worktree));
  if (co_await output(Builder::recoveryReadBranch("snapshot-branch", worktree)) != m.reference) {
    pending("The attached checkout changed branches before recovery began.");
  }
  RivuPlatformCommand ancestry =
      Builder::recoveryIsAncestor("snapshot-ancestry", worktree, head, m.target);
  if ((co_await run(std::move(ancestry))).exitCode != 0) {
    pending("The attached branch must reconcile its committed history first.");
  }
  const std::string index = co_await output(Builder::recoveryWriteTree("snapshot-index", worktree));
  const std::string working = co_await workingTree();
  // Index and HEAD are read a second time because the snapshot takes several commands. A stage or
  // commit in between would pair an index with files of another moment.
  const std::string indexAgain =
      co_await output(Builder::recoveryWriteTree("snapshot-index-verify", worktree));
  const std::string headAgain =
      co_await output(Builder::recoveryReadHead("snapshot-head-verify", worktree));
  if (indexAgain != index || headAgain != head) {
    pending("The attached checkout changed while its edits were being retained.");
  }

  Value journal = Value::object();
  journal["version"] = 1;
  journal["checkoutDirectory"] = m.worktree;
  journal["target"] = m.target;
  journal["head"] = head;
  journal["reference"] = m.reference;
  journal["indexBefore"] = index;
  journal["workingBefore"] = working;
  journal["phase"] = "prepare";
  journal["merges"] = Value::object();
  m.journal = std::move(journal);
  // The commits form a chain: head, then the index, then the working files. The merges rely on it,
  // as head is the base for the staged edits and the index commit is the base for the unstaged
  // ones.
  QCoro::Task<std::string> retainIndex = commit("original-index", head, index);
  const std::string indexCommit = co_await std::move(retainIndex);
  m.journal["indexCommit"] = indexCommit;
  QCoro::Task<std::string> retainWorking = commit("original-worktree", indexCommit, working);
  m.journal["workingCommit"] = co_await std::move(retainWorking);
  // Saved only once both commits are pinned. An interruption before this leaves no journal, and
  // the next run captures again.
  save();
}

// ---- Merges -------------------------------------------------------------------------------------

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::mergeTrees(TreeMerge merge) {
  // Merges `theirs` into `ours` over `base` and returns the resulting tree. A result already in
  // the journal is returned without running the merge again.
  const std::string key = mergeKey(merge);
  const std::string& stage = merge.stage;
  const std::string& ours = merge.ours;
  if (!m.journal.contains("merges") || !m.journal["merges"].is_object()) {
    m.journal["merges"] = Value::object();
  }
  if (m.journal["merges"].contains(key) && hasString(m.journal["merges"][key], "tree")) {
    co_return RivuPathSafety::requireGitObjectId(
        "retainedRecoveryTree", m.journal["merges"][key]["tree"].get<std::string>());
  }

  // Without the option (git before 2.40) the retained commits are built so that `base` is the
  // only common ancestor of the two sides, which is what git then picks by itself.
  std::optional<std::string> mergeBase;
  if (co_await mergeBaseOptionSupported()) mergeBase = merge.base;
  RivuPlatformCommand command =
      Builder::recoveryMergeTrees(stage, m.worktree, mergeBase, ours, merge.theirs);
  const RivuPlatformCommandResult result = co_await run(std::move(command));
  // Any other code that passed run() means conflicts; the tree printed then is not used, and the
  // merge is redone in a lane where files can be edited.
  if (result.exitCode == 0) {
    const std::string tree = RivuPathSafety::requireGitObjectId(
        "attachedRecoveryTree", firstLine(result.standardOutputBytes()));
    // Pinned before the journal names the tree, so a saved result always points to objects that
    // git keeps.
    QCoro::Task<std::string> retain = commit(key + "-result", ours, tree);
    co_await std::move(retain);
    m.journal["merges"][key] = Value{{"tree", tree}};
    save();
    co_return tree;
  }
  co_return co_await resolveConflicts(key, std::move(merge));
}

// Settles a conflicting merge in a separate worktree, its lane, away from the user's files. Each
// finished step is journalled, so a resumed run continues in the same lane.
QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::resolveConflicts(
    std::string key, TreeMerge merge) {
  const std::string& stage = merge.stage;
  const std::string& ours = merge.ours;
  const std::string& theirs = merge.theirs;
  if (!mergeRecord(key).is_object()) {
    // The directory is saved before the lane is created, so a crash right after creation does not
    // lose track of it.
    mergeRecord(key) = Value{{"directory", path("lanes") + "/" + key}, {"stage", stage}};
    save();
  }
  if (!hasString(mergeRecord(key), "directory")) {
    pending("The retained checkout recovery is missing directory.");
  }
  const std::string lane = RivuPathSafety::requireAbsolutePath(
      "attachedRecoveryLane", mergeRecord(key)["directory"].get<std::string>());

  // The .git entry shows that the lane was already added, perhaps by an interrupted run. Its
  // contents are then kept, including partial resolutions.
  if (!entryExists(lane + "/.git")) {
    fs::create_directories(path("lanes"));
    co_await run(Builder::recoveryAddLane(stage, m.worktree, lane, ours));
  }
  if (!(mergeRecord(key).contains("mergePrepared") && mergeRecord(key)["mergePrepared"] == true)) {
    // The probe guards the gap between starting the merge and saving "mergePrepared". Code 1
    // starts the merge; otherwise the lane is used as found.
    if ((co_await run(Builder::recoveryProbeMerge(stage, lane))).exitCode == 1) {
      co_await run(Builder::recoveryStartMerge(stage, lane, theirs));
    }
    mergeRecord(key)["mergePrepared"] = true;
    save();
  }

  const RivuPlatformCommandResult conflictsResult =
      co_await run(Builder::recoveryListConflicts("read-" + stage + "-conflicts", lane));
  const std::vector<std::string> conflicts = paths(conflictsResult.standardOutputBytes());
  if (!conflicts.empty()) {
    // The resolver's return is journalled before anything else runs, so an interruption after it
    // never asks the resolver a second time for the same conflicts.
    const bool resolved = mergeRecord(key).contains("resolverCompleted") &&
                          mergeRecord(key)["resolverCompleted"] == true;
    if (!resolved) {
      // Without a resolver the recovery stops here with the lane kept, and a later run that has
      // one continues from it.
      if (!m.resolver) pending("The retained " + stage + " edits still require reconciliation.");
      std::string directory = lane;
      std::vector<std::string> conflictPaths = conflicts;
      std::string resolverStage = stage;
      QCoro::Task<void> resolving =
          m.resolver(std::move(directory), std::move(conflictPaths), std::move(resolverStage));
      co_await std::move(resolving);
      mergeRecord(key)["resolverCompleted"] = true;
      save();
    }
    RivuPlatformCommand check =
        Builder::recoveryCheckMarkers("check-" + stage + "-resolution", lane, std::nullopt);
    const RivuPlatformCommandResult checked = co_await run(std::move(check));
    if (checked.standardOutputBytes().find(kMarkerFinding) != std::string::npos) {
      // The next run asks the resolver again.
      mergeRecord(key).erase("resolverCompleted");
      save();
      pending("The retained " + stage + " edits still contain merge markers.");
    }
    // Staging marks conflicted paths as resolved whatever they contain, so it must follow the
    // marker check.
    co_await run(Builder::recoveryStageAll("retain-" + stage + "-resolution", lane));
  }
  const RivuPlatformCommandResult verified =
      co_await run(Builder::recoveryListConflicts("verify-" + stage + "-conflicts", lane));
  if (!paths(verified.standardOutputBytes()).empty()) {
    // Paths still in conflict mean the resolution did not hold, so the flag is dropped and the
    // next run asks again.
    mergeRecord(key).erase("resolverCompleted");
    save();
    pending("The retained " + stage + " edits still require reconciliation.");
  }
  // Checks the staged content against `ours`. This also covers a lane that had no unmerged paths
  // left on entry, where the check above did not run.
  RivuPlatformCommand staged =
      Builder::recoveryCheckMarkers("check-staged-" + stage + "-resolution", lane, ours);
  const RivuPlatformCommandResult stagedResult = co_await run(std::move(staged));
  if (stagedResult.standardOutputBytes().find(kMarkerFinding) != std::string::npos) {
    pending("The retained " + stage + " resolution still contains merge markers.");
  }
  RivuPlatformCommand writeTree = Builder::recoveryWriteTree("resolved-" + stage + "-tree", lane);
  const std::string tree = RivuPathSafety::requireGitObjectId(
      "attachedRecoveryTree", co_await output(std::move(writeTree)));
  QCoro::Task<std::string> retain = commit(key + "-result", ours, tree);
  co_await std::move(retain);
  mergeRecord(key)["tree"] = tree;
  save();
  co_return tree;
}

void RivuAttachedCheckoutRecoveryTransaction::replaceIndex(const std::string& indexFile) {
  const std::string prepared = path("prepared.index");
  // A rename swaps the index in one step, so a reader sees the old file or the new one and no
  // half-written state.
  if (::rename(prepared.c_str(), indexFile.c_str()) != 0) {
    const int error = errno;
    if (error != EXDEV) pending(std::string(kStepFailure) + std::strerror(error) + ".");
    // The recovery folder sits on another volume than the checkout: stage the index beside
    // its destination first so that the replacement stays one rename.
    writeFileAtomically(indexFile, readRegularFile(prepared), ".trevix-next");
    fs::remove(prepared);
  }
}

Value& RivuAttachedCheckoutRecoveryTransaction::mergeRecord(const std::string& key) {
  // Always looked up afresh: the journal's objects are vectors, so a reference into them does not
  // survive an insertion.
  return m.journal["merges"][key];
}

// Replays edits made since the last record onto a merged tree. If the index was T1, its merged
// form is T2 and the user has staged more to reach T3, then T1 is the base, T2 ours and T3 theirs,
// which gives T2 plus the new staging. Both sides are committed on top of the base, so it is their
// nearest common ancestor.
QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::reconcileTree(TreeReplay replay) {
  const std::string& stage = replay.stage;
  QCoro::Task<std::string> retainBase =
      commit(stage + "-replay-base", value("head"), replay.before);
  const std::string base = co_await std::move(retainBase);
  QCoro::Task<std::string> retainTarget = commit(stage + "-replay-target", base, replay.after);
  const std::string target = co_await std::move(retainTarget);
  QCoro::Task<std::string> retainCurrent = commit(stage + "-replay-current", base, replay.current);
  const std::string replayed = co_await std::move(retainCurrent);
  QCoro::Task<std::string> merge =
      mergeTrees({.stage = stage, .base = base, .ours = target, .theirs = replayed});
  co_return co_await std::move(merge);
}

// ---- The recovery -------------------------------------------------------------------------------

QCoro::Task<void> RivuAttachedCheckoutRecoveryTransaction::recover(bool prepareOnly) {
  RivuPlatformCommand indexRead = Builder::recoveryIndexPath("recovery-index-path", m.worktree);
  const std::string index = RivuPathSafety::requireAbsolutePath(
      "attachedIndexPath", co_await output(std::move(indexRead)));
  if (entryExists(index + ".lock")) {
    // Clears a lock left by a dead recovery; raises while a live git command holds the index.
    RivuAttachedCheckoutIndexLock lock(m_runner, m_clock, m_ownBirth);
    QCoro::Task<RivuAttachedCheckoutIndexLock::Record> acquiring =
        lock.acquire(index, path(kJournalName));
    RivuAttachedCheckoutIndexLock::Record held = co_await std::move(acquiring);
    // Given back at once: taking the lock served only to clear the leftover. The merges can take
    // long and run without it; install() takes it again.
    RivuAttachedCheckoutIndexLock::release(held);
  }
  if (m.journal.empty()) co_await capture();
  // The edits are now retained on disk, and a later call without the flag resumes from that
  // journal.
  if (prepareOnly) co_return;

  const std::string branch = co_await output(Builder::recoveryReadBranch("branch", m.worktree));
  const std::string current = co_await output(Builder::recoveryReadHead("head", m.worktree));
  if (branch != m.reference || value("reference") != m.reference) {
    pending(
        "The attached checkout changed branches during recovery. Its original work remains "
        "retained.");
  }
  // HEAD is at neither recorded end, so someone moved the branch. Say the journal has A to C and
  // HEAD is now B: if the target contains B, the checkout is captured again from B; if not, B
  // would be lost, and the recovery stops as diverged.
  if (current != value("head") && current != value("target")) {
    RivuPlatformCommand ancestry =
        Builder::recoveryIsAncestor("changed-head-ancestry", m.worktree, current, m.target);
    if ((co_await run(std::move(ancestry))).exitCode != 0) {
      throw RivuPlatformFoundationException(
          std::string(lane_failure::kAttachedMainDiverged),
          "New committed work on the attached branch requires source reconciliation before "
          "checkout recovery resumes.");
    }
    // The old journal is kept beside the new one, as it names the commits that hold the edits
    // retained first.
    writeFileAtomically(path(kPreviousName),
                        toJson(m.journal, JsonStyle::Compact, TrailingNewline::Yes), ".next",
                        FolderSync::Yes);
    // Emptied before capturing, because the snapshot would otherwise take head and target from the
    // old journal.
    m.journal = Value::object();
    co_await capture();
  }

  const std::string head = value("head");
  const std::string target = value("target");
  // The previous run had swapped the index and moved the branch, and only the closing record was
  // missing.
  if (hasString(m.journal, "phase") && value("phase") == "reference" && current == target) {
    finish();
    co_return;
  }
  // First stage: carries what was staged from the old tip to the target. Saving the result lets a
  // resumed run skip this merge.
  if (!hasString(m.journal, "indexAfter")) {
    QCoro::Task<std::string> merge = mergeTrees(
        {.stage = "index", .base = head, .ours = target, .theirs = value("indexCommit")});
    m.journal["indexAfter"] = co_await std::move(merge);
    save();
  }
  if (!hasString(m.journal, "workingAfter")) {
    // Second stage: carries the unstaged edits over. The merged index is committed on top of the
    // original index commit, which is also the parent of the working commit and therefore the base
    // of both.
    QCoro::Task<std::string> retain =
        commit("merged-index", value("indexCommit"), value("indexAfter"));
    const std::string merged = co_await std::move(retain);
    QCoro::Task<std::string> merge = mergeTrees({.stage = "worktree",
                                                 .base = value("indexCommit"),
                                                 .ours = merged,
                                                 .theirs = value("workingCommit")});
    m.journal["workingAfter"] = co_await std::move(merge);
    save();
  }

  // Read again because conflict resolution may have taken long and the user can go on working
  // meanwhile.
  const std::string currentIndex =
      co_await output(Builder::recoveryWriteTree("current-index", m.worktree));
  const std::string currentWorking = co_await workingTree();
  // An index equal to "indexAfter" was already swapped in by an interrupted run. Anything that is
  // neither the recorded start nor the result holds new staging, which is replayed.
  if (currentIndex != value("indexBefore") && currentIndex != value("indexAfter")) {
    QCoro::Task<std::string> reconcile = reconcileTree({.stage = "index",
                                                        .before = value("indexBefore"),
                                                        .current = currentIndex,
                                                        .after = value("indexAfter")});
    m.journal["indexAfter"] = co_await std::move(reconcile);
  }
  if (currentWorking != value("workingBefore") && currentWorking != value("workingAfter")) {
    QCoro::Task<std::string> reconcile = reconcileTree({.stage = "worktree",
                                                        .before = value("workingBefore"),
                                                        .current = currentWorking,
                                                        .after = value("workingAfter")});
    m.journal["workingAfter"] = co_await std::move(reconcile);
  }
  // Saved together with the merged trees. New results paired with the old starting trees would
  // make a resumed run replay the same edits twice.
  m.journal["indexBefore"] = currentIndex;
  m.journal["workingBefore"] = currentWorking;
  m.journal["phase"] = "working";
  save();

  const std::string bytes = readRegularFile(index);
  // install() compares this digest once it holds the lock, to notice staging that happened in
  // between.
  const std::string digest = sha256Hex(bytes);
  const std::string prepared = path("prepared.index");
  writeFileAtomically(prepared, bytes, ".next");
  RivuPlatformCommand before =
      Builder::recoveryWriteTree("prepared-index-before", m.worktree, prepared);
  // The index may have changed between writing its tree and reading its bytes, so the copy must
  // still yield the same tree.
  if (co_await output(std::move(before)) != currentIndex) {
    pending("Local staging changed while Trevix prepared synchronization.");
  }
  // Works on the copy; the checkout's own index stays unchanged until install() renames the copy
  // over it.
  co_await run(
      Builder::recoveryPrepareIndex(m.worktree, prepared, currentIndex, value("indexAfter")));

  co_await install(index, digest, currentWorking);
  finish();
}

// ---- The fast path of a clean worktree --------------------------------------------------------

Value RivuAttachedCheckoutRecoveryTransaction::fastForwardJournal(
    const std::string& head, const std::string& headTree, const std::string& targetTree) const {
  // Builds the journal that capture() and both merges would have left for a checkout without
  // edits. It has no "indexCommit" or "workingCommit"; recover() reads those only while a merged
  // tree is missing, and both are set here.
  Value journal = Value::object();
  journal["version"] = 1;
  journal["checkoutDirectory"] = m.worktree;
  journal["target"] = m.target;
  journal["head"] = head;
  journal["reference"] = m.reference;
  journal["indexBefore"] = headTree;
  journal["workingBefore"] = headTree;
  journal["phase"] = "prepare";
  journal["merges"] = Value::object();
  // Nothing was staged or edited, so the merged index and files are the target's own; a resumed
  // recovery folds in whatever it then finds against these.
  journal["indexAfter"] = targetTree;
  journal["workingAfter"] = targetTree;
  return journal;
}

QCoro::Task<bool> RivuAttachedCheckoutRecoveryTransaction::fastForward(std::string head) {
  // Retained edits must go through the full recovery. The false results up to the lock likewise
  // leave no journal behind.
  if (!m.journal.empty()) co_return false;
  head = RivuPathSafety::requireGitObjectId("attachedRecoveryHead", head);
  // The status also refreshes the index's file stamps, which the read-tree below relies on to
  // tell an edited file from an untouched one.
  const RivuPlatformCommandResult status = co_await run(Builder::recoveryCleanStatus(m.worktree));
  if (!isCleanOn(status.standardOutputBytes(), head, m.reference)) co_return false;
  const std::vector<std::string> reads = text::split(
      co_await output(Builder::recoveryFastForwardReads(m.worktree, head, m.target)), '\n');
  // Expects the index path, the tree of `head` and the tree of the target, one per line. Any other
  // count, as from a path with a line break, leaves the work to the full recovery.
  if (reads.size() != 3) co_return false;
  const std::string index = RivuPathSafety::requireAbsolutePath("attachedIndexPath", reads[0]);
  const std::string headTree = RivuPathSafety::requireGitObjectId("attachedRecoveryTree", reads[1]);
  const std::string targetTree =
      RivuPathSafety::requireGitObjectId("attachedRecoveryTree", reads[2]);
  // git overwrites ignored files freely; the recovery keeps those the target would replace.
  const RivuPlatformCommandResult incoming =
      co_await run(Builder::recoveryIncomingPaths(m.worktree, head, m.target));
  const std::vector<std::string> changed = paths(incoming.standardOutputBytes());
  if (!changed.empty()) {
    const RivuPlatformCommandResult ignored =
        co_await run(Builder::recoveryIgnoredPaths(m.worktree, changed));
    if (!paths(ignored.standardOutputBytes()).empty()) co_return false;
  }

  RivuAttachedCheckoutIndexLock lock(m_runner, m_clock, m_ownBirth);
  // Stands outside the try block, so a held index ends the call with the pending error instead of
  // falling back to the full recovery.
  QCoro::Task<RivuAttachedCheckoutIndexLock::Record> acquiring =
      lock.acquire(index, path(kJournalName));
  RivuAttachedCheckoutIndexLock::Record held = co_await std::move(acquiring);
  bool moved = false;
  std::exception_ptr failure;
  try {
    // HEAD and the branch it names, from the checkout's own files where they plainly say (git
    // reads the same files); git is asked otherwise.
    std::vector<std::string> state;
    if (const auto folders = lane_steps::readCheckoutFolders(m.worktree)) {
      if (const std::optional<std::string> branch = lane_steps::readHeadBranch(*folders)) {
        if (auto tip = lane_steps::readBranchTip(folders->commonDirectory, *branch)) {
          state = {std::move(*tip), *branch};
        }
      }
    }
    if (state.empty()) {
      state = text::split(co_await output(Builder::recoveryLockedState(m.worktree)), '\n');
    }
    // The status was read before the lock was taken, so tip and branch are checked again; a commit
    // or a switch in between skips the move.
    if (state.size() == 2 && state[0] == head && state[1] == m.reference) {
      m.journal = fastForwardJournal(head, headTree, targetTree);
      // Saved before the first change to the checkout. If a later step fails, recover() finds from
      // this journal how far the move got.
      save();
      // The copy is taken under the lock: nothing stages into the index until it is replaced.
      // The read-tree refuses where a file was edited since the status or an untracked file is
      // in the way, and then changes nothing.
      writeFileAtomically(path("prepared.index"), readRegularFile(index), ".next");
      co_await run(
          Builder::recoveryFastForward(m.worktree, path("prepared.index"), head, m.target));
      replaceIndex(index);
      // The branch moves last. Until then HEAD still names the old tip, which the journal knows as
      // "head", so an interruption before this can be resumed.
      co_await run(Builder::recoveryAdvanceBranch(m.worktree, m.reference, m.target, head));
      moved = true;
    }
  } catch (const RivuPlatformFoundationException&) {
    // Refused: with nothing saved the full recovery starts afresh, else it resumes the journal.
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before recover(), which takes the same lock. This process is still running, so its
  // own lock would count as held.
  RivuAttachedCheckoutIndexLock::release(held);
  if (failure) std::rethrow_exception(failure);
  if (!moved) {
    // An empty journal means that nothing was changed, and the caller runs the full recovery.
    // Otherwise it is resumed here and the result is true, so the caller does not run it a second
    // time.
    if (m.journal.empty()) co_return false;
    co_await recover(false);
    co_return true;
  }
  finish();
  co_return true;
}

// Puts the prepared results into the checkout while holding the index lock. Failures are kept
// aside until the lock has been given back, then raised again; the journal stays, so the next run
// resumes.
QCoro::Task<void> RivuAttachedCheckoutRecoveryTransaction::install(std::string indexFile,
                                                                   std::string digest,
                                                                   std::string currentWorking) {
  RivuAttachedCheckoutIndexLock lock(m_runner, m_clock, m_ownBirth);
  QCoro::Task<RivuAttachedCheckoutIndexLock::Record> acquiring =
      lock.acquire(indexFile, path(kJournalName));
  RivuAttachedCheckoutIndexLock::Record held = co_await std::move(acquiring);
  std::exception_ptr failure;
  try {
    // The index was copied before the lock was held. Replacing it after a change would drop what
    // was staged in between.
    if (sha256Hex(readRegularFile(indexFile)) != digest) {
      pending("Local staging changed before Trevix acquired the checkout.");
    }
    const std::string reference = value("reference");
    const std::string head = value("head");
    const std::string target = value("target");
    const std::string branch =
        co_await output(Builder::recoveryReadBranch("locked-branch", m.worktree));
    const std::string lockedRevision =
        co_await output(Builder::recoveryReadHead("locked-head", m.worktree));
    // The target is accepted as well as the old tip, since the branch may have reached it already.
    if (branch != reference || (lockedRevision != head && lockedRevision != target)) {
      pending("The checkout branch changed before synchronization acquired it.");
    }

    const std::string workingAfter = value("workingAfter");
    // Equal trees mean that the files need no change, for instance because an interrupted run had
    // already patched them.
    if (currentWorking != workingAfter) {
      const RivuPlatformCommandResult patch =
          co_await run(Builder::recoveryWorkingPatch(m.worktree, currentWorking, workingAfter));
      // git apply reports an error for empty input, so an empty patch is skipped.
      if (!patch.standardOutputBytes().empty()) {
        const std::string patchFile = path("working.patch");
        writeFileAtomically(patchFile, patch.standardOutputBytes(), ".next");
        co_await run(Builder::recoveryApplyPatch(m.worktree, patchFile, true));
        co_await run(Builder::recoveryApplyPatch(m.worktree, patchFile, false));
      }
    }

    m.journal["phase"] = "index";
    save();
    replaceIndex(indexFile);
    // After a crash from here on, the next run finds index and files equal to their results. With
    // HEAD at the target it only finishes; with HEAD at the old tip it passes through the same
    // steps without new merges and moves the branch.
    m.journal["phase"] = "reference";
    save();

    if (co_await output(Builder::recoveryReadBranch("final-branch", m.worktree)) != reference) {
      pending("The attached checkout changed branches during synchronization.");
    }
    const std::string finalHead =
        co_await output(Builder::recoveryReadHead("final-head", m.worktree));
    // A branch already at the target needs no move. Any third revision is a commit made during the
    // installation, and moving the branch would leave it behind.
    if (finalHead != target) {
      if (finalHead != head) pending("A new local commit was created during checkout recovery.");
      co_await run(Builder::recoveryAdvanceBranch(m.worktree, reference, target, head));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  RivuAttachedCheckoutIndexLock::release(held);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix
