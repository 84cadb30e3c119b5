#include "platform/git/rivu_attached_checkout_recovery_transaction.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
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
using Step = RivuAttachedCheckoutRecoveryTransaction::Step;

constexpr std::string_view kPending = "attached_main_sync_pending";
constexpr std::string_view kStepFailure =
    "Trevix is retaining and reconciling the attached checkout. ";
constexpr std::string_view kMarkerFinding = "leftover conflict marker";

Step step(std::string name, std::vector<std::string> arguments) {
  return Step{.name = std::move(name), .arguments = std::move(arguments)};
}

Step in(Step s, std::string directory) {
  s.directory = std::move(directory);
  return s;
}

Step accepting(Step s, std::set<int> codes) {
  s.acceptedExitCodes = std::move(codes);
  return s;
}

Step withEnvironment(Step s, std::map<std::string, std::string> environment) {
  for (auto& [key, value] : environment) s.environment[key] = std::move(value);
  return s;
}

bool exists(const std::string& path) {
  return entryKind(path) != EntryKind::Missing;
}

std::string firstLine(const std::string& text) {
  return text::trim(std::string_view(text).substr(0, text.find('\n')));
}

std::string stepFailure(const RivuPlatformCommandResult& result) {
  std::string reason = result.shownStandardError();
  if (reason.empty() && result.startFailure) reason = text::trim(*result.startFailure);
  if (reason.empty()) {
    reason = "The " + result.command.label() +
             (result.timedOut ? " command timed out." : " command failed.");
  }
  return std::string(kStepFailure) + reason;
}

bool hasString(const Value& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() &&
         !object[key].get<std::string>().empty();
}

}  // namespace

RivuAttachedCheckoutRecoveryTransaction::RivuAttachedCheckoutRecoveryTransaction(
    RivuPlatformCommandRunner& runner, Clock& clock, Fields fields)
    : m_runner(runner), m_clock(clock), m(std::move(fields)) {
  if (!m.journal.is_object()) m.journal = Value::object();
}

std::string RivuAttachedCheckoutRecoveryTransaction::mergeKey(const std::string& stage,
                                                              const std::string& base,
                                                              const std::string& ours,
                                                              const std::string& theirs) {
  return sha256Hex(stage + "\n" + base + "\n" + ours + "\n" + theirs);
}

bool RivuAttachedCheckoutRecoveryTransaction::supportsMergeTreeMergeBase(
    std::string_view versionOutput) {
  // "git version 2.39.5" (vendors add suffixes such as " (Apple Git-143)").
  const std::string_view prefix = "git version ";
  const std::string trimmed = text::trim(versionOutput);
  if (trimmed.rfind(prefix, 0) != 0) return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(trimmed.c_str() + prefix.size(), "%d.%d", &major, &minor) != 2) return false;
  return major > 2 || (major == 2 && minor >= 40);
}

// ---- Small operations ---------------------------------------------------------------------------

QCoro::Task<RivuPlatformCommandResult> RivuAttachedCheckoutRecoveryTransaction::run(Step s) {
  std::vector<std::string> arguments{
      "-c", "core.hooksPath=/dev/null", "-c", "submodule.recurse=false",
      "-c", "commit.gpgSign=false",     "-C", s.directory.value_or(m.worktree)};
  for (std::string& argument : s.arguments) arguments.push_back(std::move(argument));
  Environment environment = RivuGitCommandBuilder::lfsSkippingEnvironment();
  for (auto& [key, value] : s.environment) environment[key] = std::move(value);
  RivuPlatformCommand command("repository-attached-recovery-" + s.name, m.gitExecutable,
                              std::move(arguments),
                              PlatformCommandSettings()
                                  .withAcceptedExitCodes(std::move(s.acceptedExitCodes))
                                  .withEnvironment(std::move(environment))
                                  .withRedactStandardOutput(s.redactOutput));
  RivuPlatformCommandResult result = co_await m_runner.run(std::move(command));
  m_trail.push_back(result);
  // Success is the exit code alone: outputs are read as bytes (paths and patches need not be
  // UTF-8).
  if (!result.exitAccepted()) pending(stepFailure(result));
  co_return result;
}

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::output(Step s) {
  const RivuPlatformCommandResult result = co_await run(std::move(s));
  co_return text::trim(result.standardOutputBytes);
}

void RivuAttachedCheckoutRecoveryTransaction::pending(std::string message) {
  throw RivuPlatformFoundationException(std::string(kPending), std::move(message));
}

std::string RivuAttachedCheckoutRecoveryTransaction::value(const std::string& key) const {
  if (!hasString(m.journal, key.c_str())) {
    pending("The retained checkout recovery is missing " + key + ".");
  }
  return m.journal[key].get<std::string>();
}

std::string RivuAttachedCheckoutRecoveryTransaction::path(std::string_view name) const {
  return m.folder + "/" + std::string(name);
}

void RivuAttachedCheckoutRecoveryTransaction::save() {
  writeFileAtomically(path(kJournalName),
                      toJson(m.journal, JsonStyle::Compact, TrailingNewline::Yes), ".next",
                      FolderSync::Yes);
}

void RivuAttachedCheckoutRecoveryTransaction::finish() {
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
    const std::string& nulSeparated) const {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < nulSeparated.size()) {
    std::size_t end = nulSeparated.find('\0', start);
    if (end == std::string::npos) end = nulSeparated.size();
    if (end > start) {
      result.push_back(RivuPathSafety::requireRepositoryRelativePath(
          "attachedRecoveryPath", std::string_view(nulSeparated).substr(start, end - start)));
    }
    start = end + 1;
  }
  return result;
}

RivuAttachedCheckoutRecoveryTransaction::Environment
RivuAttachedCheckoutRecoveryTransaction::retainedEnvironment() const {
  const std::string name(RivuGitCommandBuilder::kCommitterName);
  const std::string email(RivuGitCommandBuilder::kCommitterEmail);
  const std::string date(kRetainedDate);
  return {{"GIT_AUTHOR_NAME", name},    {"GIT_AUTHOR_EMAIL", email},
          {"GIT_COMMITTER_NAME", name}, {"GIT_COMMITTER_EMAIL", email},
          {"GIT_AUTHOR_DATE", date},    {"GIT_COMMITTER_DATE", date}};
}

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::commit(std::string name,
                                                                         std::string parent,
                                                                         std::string tree) {
  Step retain = withEnvironment(step("retain-" + name, {"commit-tree", tree, "-p", parent, "-m",
                                                        std::string(kRetainedMessage)}),
                                retainedEnvironment());
  const std::string id = RivuPathSafety::requireGitObjectId("attachedRecoveryCommit",
                                                            co_await output(std::move(retain)));
  Step pin = step("pin-" + name,
                  {"update-ref", std::string(kPinPrefix) + sha256Hex(m.folder) + "/" + id, id});
  co_await run(std::move(pin));
  co_return id;
}

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::indexPath() {
  Step s = step("index-path", {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  co_return RivuPathSafety::requireAbsolutePath("attachedIndexPath", co_await output(std::move(s)));
}

QCoro::Task<bool> RivuAttachedCheckoutRecoveryTransaction::mergeBaseOptionSupported() {
  if (!m_mergeBaseOption) {
    Step version = step("git-version", {"version"});
    m_mergeBaseOption = supportsMergeTreeMergeBase(co_await output(std::move(version)));
  }
  co_return *m_mergeBaseOption;
}

// ---- Snapshots and capture ----------------------------------------------------------------------

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::workingTree() {
  const std::string index = co_await indexPath();
  const std::string snapshot = path("snapshot.index");
  fs::remove(snapshot);
  if (entryKind(index) == EntryKind::File) fs::copy_file(index, snapshot);
  const Environment snapshotIndex{{"GIT_INDEX_FILE", snapshot}};
  // Incoming paths are file names, never patterns.
  const Environment literal{{"GIT_LITERAL_PATHSPECS", "1"}};

  if (!exists(snapshot)) {
    Step empty =
        withEnvironment(step("empty-snapshot-index", {"read-tree", "--empty"}), snapshotIndex);
    co_await run(std::move(empty));
  }
  Step files = withEnvironment(step("snapshot-files", {"add", "--all", "--", "."}), snapshotIndex);
  co_await run(std::move(files));

  const std::string head = hasString(m.journal, "head") ? value("head") : "HEAD";
  const std::string target = hasString(m.journal, "target") ? value("target") : m.target;
  Step incomingStep = step("incoming-paths", {"diff", "--name-only", "-z", head, target, "--"});
  const RivuPlatformCommandResult incomingResult = co_await run(std::move(incomingStep));
  const std::vector<std::string> incoming = paths(incomingResult.standardOutputBytes);
  if (!incoming.empty()) {
    std::vector<std::string> arguments{"ls-files",           "--others", "--ignored",
                                       "--exclude-standard", "-z",       "--"};
    arguments.insert(arguments.end(), incoming.begin(), incoming.end());
    Step collision = withEnvironment(step("ignored-collision", std::move(arguments)), literal);
    const RivuPlatformCommandResult ignoredResult = co_await run(std::move(collision));
    const std::vector<std::string> ignored = paths(ignoredResult.standardOutputBytes);
    if (!ignored.empty()) {
      std::string list;
      for (const std::string& item : ignored) list += item + '\0';
      const std::string listFile = path("ignored-paths");
      writeFileAtomically(listFile, list, ".next");
      Step retain = withEnvironment(
          withEnvironment(
              step("snapshot-ignored-collision",
                   {"add", "--force", "--pathspec-from-file=" + listFile, "--pathspec-file-nul"}),
              snapshotIndex),
          literal);
      co_await run(std::move(retain));
    }
  }
  Step tree = withEnvironment(step("snapshot-working-tree", {"write-tree"}), snapshotIndex);
  co_return co_await output(std::move(tree));
}

QCoro::Task<void> RivuAttachedCheckoutRecoveryTransaction::capture() {
  Step headStep = step("snapshot-head", {"rev-parse", "HEAD"});
  const std::string head = co_await output(std::move(headStep));
  Step branchStep = accepting(step("snapshot-branch", {"symbolic-ref", "--quiet", "HEAD"}), {0, 1});
  if (co_await output(std::move(branchStep)) != m.reference) {
    pending("The attached checkout changed branches before recovery began.");
  }
  Step ancestry =
      accepting(step("snapshot-ancestry", {"merge-base", "--is-ancestor", head, m.target}), {0, 1});
  if ((co_await run(std::move(ancestry))).exitCode != 0) {
    pending("The attached branch must reconcile its committed history first.");
  }
  Step indexStep = step("snapshot-index", {"write-tree"});
  const std::string index = co_await output(std::move(indexStep));
  const std::string working = co_await workingTree();
  Step indexVerify = step("snapshot-index-verify", {"write-tree"});
  const std::string indexAgain = co_await output(std::move(indexVerify));
  Step headVerify = step("snapshot-head-verify", {"rev-parse", "HEAD"});
  const std::string headAgain = co_await output(std::move(headVerify));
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
  QCoro::Task<std::string> retainIndex = commit("original-index", head, index);
  const std::string indexCommit = co_await std::move(retainIndex);
  m.journal["indexCommit"] = indexCommit;
  QCoro::Task<std::string> retainWorking = commit("original-worktree", indexCommit, working);
  m.journal["workingCommit"] = co_await std::move(retainWorking);
  save();
}

// ---- Merges -------------------------------------------------------------------------------------

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::mergeTrees(std::string base,
                                                                             std::string ours,
                                                                             std::string stage,
                                                                             std::string theirs) {
  const std::string key = mergeKey(stage, base, ours, theirs);
  if (!m.journal.contains("merges") || !m.journal["merges"].is_object()) {
    m.journal["merges"] = Value::object();
  }
  if (m.journal["merges"].contains(key) && hasString(m.journal["merges"][key], "tree")) {
    co_return RivuPathSafety::requireGitObjectId(
        "retainedRecoveryTree", m.journal["merges"][key]["tree"].get<std::string>());
  }

  std::vector<std::string> arguments{"merge-tree", "--write-tree", "--no-messages"};
  // Without the option (git before 2.40) the retained commits are built so that `base` is the
  // only common ancestor of the two sides, which is what git then picks by itself.
  if (co_await mergeBaseOptionSupported()) arguments.push_back("--merge-base=" + base);
  arguments.push_back(ours);
  arguments.push_back(theirs);
  Step merge = accepting(step("merge-" + stage, std::move(arguments)), {0, 1});
  const RivuPlatformCommandResult result = co_await run(std::move(merge));
  if (result.exitCode == 0) {
    const std::string tree = RivuPathSafety::requireGitObjectId(
        "attachedRecoveryTree", firstLine(result.standardOutputBytes));
    QCoro::Task<std::string> retain = commit(key + "-result", ours, tree);
    co_await std::move(retain);
    m.journal["merges"][key] = Value{{"tree", tree}};
    save();
    co_return tree;
  }
  co_return co_await resolveConflicts(key, ours, stage, theirs);
}

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::resolveConflicts(
    std::string key, std::string ours, std::string stage, std::string theirs) {
  if (!mergeRecord(key).is_object()) {
    mergeRecord(key) = Value{{"directory", path("lanes") + "/" + key}, {"stage", stage}};
    save();
  }
  if (!hasString(mergeRecord(key), "directory")) {
    pending("The retained checkout recovery is missing directory.");
  }
  const std::string lane = RivuPathSafety::requireAbsolutePath(
      "attachedRecoveryLane", mergeRecord(key)["directory"].get<std::string>());

  if (!exists(lane + "/.git")) {
    fs::create_directories(path("lanes"));
    Step create =
        step("create-" + stage + "-lane", {"worktree", "add", "--detach", "--", lane, ours});
    co_await run(std::move(create));
  }
  if (!(mergeRecord(key).contains("mergePrepared") && mergeRecord(key)["mergePrepared"] == true)) {
    Step probe = in(accepting(step("probe-" + stage + "-merge",
                                   {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}),
                              {0, 1}),
                    lane);
    if ((co_await run(std::move(probe))).exitCode == 1) {
      Step prepare =
          in(accepting(step("prepare-" + stage + "-conflicts",
                            {"merge", "--no-commit", "--no-ff", "--no-edit", "--no-stat", theirs}),
                       {0, 1}),
             lane);
      co_await run(std::move(prepare));
    }
    mergeRecord(key)["mergePrepared"] = true;
    save();
  }

  const std::vector<std::string> listing{"diff", "--name-only", "--diff-filter=U", "-z"};
  Step read = in(step("read-" + stage + "-conflicts", listing), lane);
  const RivuPlatformCommandResult conflictsResult = co_await run(std::move(read));
  const std::vector<std::string> conflicts = paths(conflictsResult.standardOutputBytes);
  if (!conflicts.empty()) {
    // The resolver's return is journalled before anything else runs, so an interruption after it
    // never asks the resolver a second time for the same conflicts.
    const bool resolved = mergeRecord(key).contains("resolverCompleted") &&
                          mergeRecord(key)["resolverCompleted"] == true;
    if (!resolved) {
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
    Step check =
        in(accepting(step("check-" + stage + "-resolution", {"diff", "--no-color", "--check"}),
                     {0, 2}),
           lane);
    const RivuPlatformCommandResult checked = co_await run(std::move(check));
    if (checked.standardOutputBytes.find(kMarkerFinding) != std::string::npos) {
      // The next run asks the resolver again.
      mergeRecord(key).erase("resolverCompleted");
      save();
      pending("The retained " + stage + " edits still contain merge markers.");
    }
    Step retain = in(step("retain-" + stage + "-resolution", {"add", "--all", "--", "."}), lane);
    co_await run(std::move(retain));
  }
  Step verify = in(step("verify-" + stage + "-conflicts", listing), lane);
  const RivuPlatformCommandResult verified = co_await run(std::move(verify));
  if (!paths(verified.standardOutputBytes).empty()) {
    mergeRecord(key).erase("resolverCompleted");
    save();
    pending("The retained " + stage + " edits still require reconciliation.");
  }
  Step staged = in(accepting(step("check-staged-" + stage + "-resolution",
                                  {"diff", "--no-color", "--check", "--cached", ours}),
                             {0, 2}),
                   lane);
  const RivuPlatformCommandResult stagedResult = co_await run(std::move(staged));
  if (stagedResult.standardOutputBytes.find(kMarkerFinding) != std::string::npos) {
    pending("The retained " + stage + " resolution still contains merge markers.");
  }
  Step writeTree = in(step("resolved-" + stage + "-tree", {"write-tree"}), lane);
  const std::string tree = RivuPathSafety::requireGitObjectId(
      "attachedRecoveryTree", co_await output(std::move(writeTree)));
  QCoro::Task<std::string> retain = commit(key + "-result", ours, tree);
  co_await std::move(retain);
  mergeRecord(key)["tree"] = tree;
  save();
  co_return tree;
}

Value& RivuAttachedCheckoutRecoveryTransaction::mergeRecord(const std::string& key) {
  // Always looked up afresh: the journal's objects are vectors, so a reference into them does not
  // survive an insertion.
  return m.journal["merges"][key];
}

QCoro::Task<std::string> RivuAttachedCheckoutRecoveryTransaction::reconcileTree(std::string before,
                                                                                std::string current,
                                                                                std::string stage,
                                                                                std::string after) {
  QCoro::Task<std::string> retainBase = commit(stage + "-replay-base", value("head"), before);
  const std::string base = co_await std::move(retainBase);
  QCoro::Task<std::string> retainTarget = commit(stage + "-replay-target", base, after);
  const std::string target = co_await std::move(retainTarget);
  QCoro::Task<std::string> retainCurrent = commit(stage + "-replay-current", base, current);
  const std::string replayed = co_await std::move(retainCurrent);
  QCoro::Task<std::string> merge = mergeTrees(base, target, stage, replayed);
  co_return co_await std::move(merge);
}

// ---- The recovery -------------------------------------------------------------------------------

QCoro::Task<void> RivuAttachedCheckoutRecoveryTransaction::recover(bool prepareOnly) {
  Step indexStep =
      step("recovery-index-path", {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  const std::string index = RivuPathSafety::requireAbsolutePath(
      "attachedIndexPath", co_await output(std::move(indexStep)));
  if (exists(index + ".lock")) {
    // Clears a lock left by a dead recovery; raises while a live git command holds the index.
    RivuAttachedCheckoutIndexLock lock(m_runner, m_clock);
    QCoro::Task<RivuAttachedCheckoutIndexLock::Record> acquiring =
        lock.acquire(index, path(kJournalName));
    RivuAttachedCheckoutIndexLock::Record held = co_await std::move(acquiring);
    RivuAttachedCheckoutIndexLock::release(held);
  }
  if (m.journal.empty()) co_await capture();
  if (prepareOnly) co_return;

  Step branchStep = accepting(step("branch", {"symbolic-ref", "--quiet", "HEAD"}), {0, 1});
  const std::string branch = co_await output(std::move(branchStep));
  Step headStep = step("head", {"rev-parse", "HEAD"});
  const std::string current = co_await output(std::move(headStep));
  if (branch != m.reference || value("reference") != m.reference) {
    pending(
        "The attached checkout changed branches during recovery. Its original work remains "
        "retained.");
  }
  if (current != value("head") && current != value("target")) {
    Step ancestry = accepting(
        step("changed-head-ancestry", {"merge-base", "--is-ancestor", current, m.target}), {0, 1});
    if ((co_await run(std::move(ancestry))).exitCode != 0) {
      throw RivuPlatformFoundationException(
          "attached_main_diverged",
          "New committed work on the attached branch requires source reconciliation before "
          "checkout recovery resumes.");
    }
    writeFileAtomically(path(kPreviousName),
                        toJson(m.journal, JsonStyle::Compact, TrailingNewline::Yes), ".next",
                        FolderSync::Yes);
    m.journal = Value::object();
    co_await capture();
  }

  const std::string head = value("head");
  const std::string target = value("target");
  if (hasString(m.journal, "phase") && value("phase") == "reference" && current == target) {
    finish();
    co_return;
  }
  if (!hasString(m.journal, "indexAfter")) {
    QCoro::Task<std::string> merge = mergeTrees(head, target, "index", value("indexCommit"));
    m.journal["indexAfter"] = co_await std::move(merge);
    save();
  }
  if (!hasString(m.journal, "workingAfter")) {
    QCoro::Task<std::string> retain =
        commit("merged-index", value("indexCommit"), value("indexAfter"));
    const std::string merged = co_await std::move(retain);
    QCoro::Task<std::string> merge =
        mergeTrees(value("indexCommit"), merged, "worktree", value("workingCommit"));
    m.journal["workingAfter"] = co_await std::move(merge);
    save();
  }

  Step currentIndexStep = step("current-index", {"write-tree"});
  const std::string currentIndex = co_await output(std::move(currentIndexStep));
  const std::string currentWorking = co_await workingTree();
  if (currentIndex != value("indexBefore") && currentIndex != value("indexAfter")) {
    QCoro::Task<std::string> reconcile =
        reconcileTree(value("indexBefore"), currentIndex, "index", value("indexAfter"));
    m.journal["indexAfter"] = co_await std::move(reconcile);
  }
  if (currentWorking != value("workingBefore") && currentWorking != value("workingAfter")) {
    QCoro::Task<std::string> reconcile =
        reconcileTree(value("workingBefore"), currentWorking, "worktree", value("workingAfter"));
    m.journal["workingAfter"] = co_await std::move(reconcile);
  }
  m.journal["indexBefore"] = currentIndex;
  m.journal["workingBefore"] = currentWorking;
  m.journal["phase"] = "working";
  save();

  const std::string bytes = readRegularFile(index);
  const std::string digest = sha256Hex(bytes);
  const std::string prepared = path("prepared.index");
  writeFileAtomically(prepared, bytes, ".next");
  const Environment preparedIndex{{"GIT_INDEX_FILE", prepared}};
  Step before = withEnvironment(step("prepared-index-before", {"write-tree"}), preparedIndex);
  if (co_await output(std::move(before)) != currentIndex) {
    pending("Local staging changed while Trevix prepared synchronization.");
  }
  Step prepare = withEnvironment(
      step("prepare-index", {"read-tree", "-i", "-m", currentIndex, value("indexAfter")}),
      preparedIndex);
  co_await run(std::move(prepare));

  co_await install(index, digest, currentWorking);
  finish();
}

QCoro::Task<void> RivuAttachedCheckoutRecoveryTransaction::install(std::string indexFile,
                                                                   std::string digest,
                                                                   std::string currentWorking) {
  RivuAttachedCheckoutIndexLock lock(m_runner, m_clock);
  QCoro::Task<RivuAttachedCheckoutIndexLock::Record> acquiring =
      lock.acquire(indexFile, path(kJournalName));
  RivuAttachedCheckoutIndexLock::Record held = co_await std::move(acquiring);
  std::exception_ptr failure;
  try {
    if (sha256Hex(readRegularFile(indexFile)) != digest) {
      pending("Local staging changed before Trevix acquired the checkout.");
    }
    const std::string reference = value("reference");
    const std::string head = value("head");
    const std::string target = value("target");
    Step lockedBranch =
        accepting(step("locked-branch", {"symbolic-ref", "--quiet", "HEAD"}), {0, 1});
    const std::string branch = co_await output(std::move(lockedBranch));
    Step lockedHead = step("locked-head", {"rev-parse", "HEAD"});
    const std::string lockedRevision = co_await output(std::move(lockedHead));
    if (branch != reference || (lockedRevision != head && lockedRevision != target)) {
      pending("The checkout branch changed before synchronization acquired it.");
    }

    const std::string workingAfter = value("workingAfter");
    if (currentWorking != workingAfter) {
      // Exact bytes whatever the user's configuration: no colour, no external diff or text
      // conversion, fixed prefixes, whole-tree paths, submodules as plain object ids.
      Step diff =
          step("working-patch",
               {"-c", "diff.relative=false", "-c", "diff.noprefix=false", "diff", "--no-color",
                "--binary", "--full-index", "--no-ext-diff", "--no-textconv", "--src-prefix=a/",
                "--dst-prefix=b/", "--submodule=short", currentWorking, workingAfter, "--"});
      diff.redactOutput = true;
      const RivuPlatformCommandResult patch = co_await run(std::move(diff));
      if (!patch.standardOutputBytes.empty()) {
        const std::string patchFile = path("working.patch");
        writeFileAtomically(patchFile, patch.standardOutputBytes, ".next");
        Step check = step("check-working-patch",
                          {"apply", "--check", "--binary", "--whitespace=nowarn", patchFile});
        co_await run(std::move(check));
        Step apply =
            step("apply-working-patch", {"apply", "--binary", "--whitespace=nowarn", patchFile});
        co_await run(std::move(apply));
      }
    }

    m.journal["phase"] = "index";
    save();
    const std::string prepared = path("prepared.index");
    if (::rename(prepared.c_str(), indexFile.c_str()) != 0) {
      const int error = errno;
      if (error != EXDEV) pending(std::string(kStepFailure) + std::strerror(error) + ".");
      // The recovery folder sits on another volume than the checkout: stage the index beside
      // its destination first so that the replacement stays one rename.
      writeFileAtomically(indexFile, readRegularFile(prepared), ".trevix-next");
      fs::remove(prepared);
    }
    m.journal["phase"] = "reference";
    save();

    Step finalBranchStep =
        accepting(step("final-branch", {"symbolic-ref", "--quiet", "HEAD"}), {0, 1});
    if (co_await output(std::move(finalBranchStep)) != reference) {
      pending("The attached checkout changed branches during synchronization.");
    }
    Step finalHeadStep = step("final-head", {"rev-parse", "HEAD"});
    const std::string finalHead = co_await output(std::move(finalHeadStep));
    if (finalHead != target) {
      if (finalHead != head) pending("A new local commit was created during checkout recovery.");
      Step advance =
          step("advance-reference",
               {"update-ref", "-m", "Trevix: synchronize completed work and retain edits",
                reference, target, head});
      co_await run(std::move(advance));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  RivuAttachedCheckoutIndexLock::release(held);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trevix
