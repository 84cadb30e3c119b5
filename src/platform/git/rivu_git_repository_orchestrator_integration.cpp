// Candidate validation and local integration.

#include "platform/git/rivu_git_repository_orchestrator.h"

#include "base/text.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <charconv>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <utility>

namespace trevix {

namespace {

using Builder = RivuGitCommandBuilder;
using Operation = RivuRepositoryOperation;
using Result = RivuRepositoryOperationResult;
using Trail = std::vector<RivuPlatformCommandResult>;

// Both conflict exits share this text: the merge command failing, and unmerged entries that remain
// after the trivial deletions. Its second sentence holds because both exits come before the branch
// reference is moved.
constexpr const char* kConflictMessage =
    "The candidate conflicts with the current managed default branch. Nothing was advanced.";

// Integration starts from the same four keys and appends its own, so renaming one here changes the
// results of both operations. The list is returned by value to let that caller extend it.
std::vector<std::string> validationStepKeys() {
  return {"candidate_revision", "base_ancestry", "diff_check", "clean_validation_lane"};
}

// Builds a failed result without a revision. The trail is moved in, so a refusal still shows the
// commands that led to it.
Result refused(Trail trail, Operation operation, std::string rivu, std::string message) {
  return Result(std::move(trail), operation,
                {.failureCode = std::move(rivu), .failureMessage = std::move(message)});
}

// The failure of an operation called on the way, under this operation's label: its own code and
// message where it has one, else the fallback.
Result calledFailure(Trail trail, const Result& called, Operation operation,
                     std::string fallbackCode, std::string fallbackMessage) {
  // Callers also come here when the call succeeded but gave a wrong or missing revision, and the
  // fallback pair covers a result without a code. A code without a message keeps its code and
  // borrows only the fallback message.
  if (called.failureCode()) {
    return refused(std::move(trail), operation, *called.failureCode(),
                   called.failureMessage().value_or(fallbackMessage));
  }
  return refused(std::move(trail), operation, std::move(fallbackCode), std::move(fallbackMessage));
}

// Copies rather than moves, because callers still read the revision or the failure from the called
// result afterwards.
void append(Trail& trail, const Result& called) {
  trail.insert(trail.end(), called.commandResults().begin(), called.commandResults().end());
}

// Runs of separators yield no empty fields, so "100644  abc 2" gives exactly three. The field
// count check in trivialLocalMergeDeletions relies on that.
std::vector<std::string> splitWhitespace(const std::string& text) {
  std::vector<std::string> fields;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!current.empty()) fields.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

// Accepts only a complete number from 1 to 3, the stages Git gives unmerged entries: 1 is the
// common ancestor, 2 and 3 are the two sides. "2x" stops before the end of the field, "0" and "4"
// are out of range, and an empty field is a parse error; each gives nullopt.
std::optional<int> parseStage(const std::string& field) {
  int stage = 0;
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, stage);
  if (error != std::errc() || stop != end || stage < 1 || stage > 3) return std::nullopt;
  return stage;
}

// Deletes a leftover scratch file; never follows or removes anything but a regular file.
void removeScratchFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // symlink_status looks at the link itself, so a symbolic link shows up as one and is refused
  // below. A missing file can come with an error code set, which is why not_found is tested before
  // the error.
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return;
  if (error) throw fs::filesystem_error("could not inspect a local integration file", path, error);
  if (status.type() != fs::file_type::regular) {
    throw RivuPlatformFoundationException(
        "local_integration_transient_path_unsafe",
        "The local integration scratch path is not a regular file.");
  }
  // This overload throws when the removal fails. A file that vanished since the check only makes
  // it return false.
  fs::remove(path);
}

}  // namespace

// ---- Validation lane ---------------------------------------------------------------------------

QCoro::Task<Result> RivuGitRepositoryOrchestrator::prepareCandidateValidationLane(
    std::string baseRevision, std::string candidateRevision, Descriptor descriptor) const {
  // The steps build on each other: the lane is warmed, shown to hold no local files, moved to the
  // candidate and read back. Ancestry and diff are judged after that, and the status is read once
  // more at the end. Bad arguments throw, while Git outcomes come back as a Result with the trail
  // so far.
  constexpr Operation operation = Operation::prepareCandidateValidationLane;
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  const Lane lane = descriptor.validationLane();
  RivuRepositoryDescriptorSafety::validateLane(descriptor, lane);
  if (lane.kind() != RivuRepositoryLaneKind::validation) {
    throw RivuPlatformFoundationException(
        "candidate_validation_lane_required",
        "Candidate validation requires the warm validation lane.");
  }
  // The checked values are used from here on. The lane's own revision passes through the same
  // check later, so the equality test compares like with like.
  const std::string base = RivuPathSafety::requireGitObjectId("baseRevision", baseRevision);
  const std::string candidate =
      RivuPathSafety::requireGitObjectId("candidateRevision", candidateRevision);

  const Result warm = co_await prepareWarmLane(descriptor, lane);
  // The caller asked for validation, so a warm-up failure is returned under this operation instead
  // of the one prepareWarmLane reports.
  if (!warm.succeeded()) co_return warm.relabel(operation);
  Trail trail = warm.commandResults();

  RivuPlatformCommandResult status = co_await run(Builder::readCompleteLaneStatus(lane), trail);
  if (!status.succeeded()) {
    co_return commandFailure(std::move(trail), status, "candidate_validation_lane_status_failed",
                             operation);
  }
  // This has to come before the switch. Once the lane has moved, files left from earlier could not
  // be told apart from those the preparation itself produced.
  if (!status.standardOutput.empty()) {
    co_return refused(std::move(trail), operation, "candidate_validation_lane_dirty",
                      "The warm validation lane has local files and was left untouched.");
  }

  RivuPlatformCommandResult checkout =
      co_await run(Builder::switchDetachedLaneToRevision(lane, candidate), trail);
  if (!checkout.succeeded()) {
    co_return commandFailure(std::move(trail), checkout,
                             "candidate_validation_lane_checkout_failed", operation);
  }

  // A successful switch is not taken as proof of where the lane stands. The revision is read back
  // and must equal the candidate.
  RivuPlatformCommandResult head = co_await run(Builder::readLaneRevision(lane), trail);
  if (!head.succeeded()) {
    co_return commandFailure(std::move(trail), head, "candidate_validation_lane_revision_failed",
                             operation);
  }
  const std::string laneRevision =
      RivuPathSafety::requireGitObjectId("validationLaneRevision", head.standardOutput);
  if (laneRevision != candidate) {
    co_return refused(std::move(trail), operation, "candidate_validation_revision_mismatch",
                      "The warm validation lane did not reach the exact candidate.");
  }

  RivuPlatformCommandResult ancestry =
      co_await run(Builder::verifyRevisionAncestor(base, candidate, descriptor), trail);
  // A probe can succeed and still answer no through its exit code, so both are tested. Exit code 1
  // from a successful run means that the base is not an ancestor.
  if (!ancestry.succeeded() || ancestry.exitCode != 0) {
    co_return refused(std::move(trail), operation, "candidate_base_ancestry_failed",
                      "The recorded base is not an ancestor of the candidate revision.");
  }

  RivuPlatformCommandResult diff =
      co_await run(Builder::checkCandidateDiff(base, candidate, descriptor), trail);
  if (!diff.succeeded()) {
    co_return commandFailure(std::move(trail), diff, "candidate_diff_check_failed", operation);
  }

  RivuPlatformCommandResult clean = co_await run(Builder::readCompleteLaneStatus(lane), trail);
  // A status that cannot be read counts as not clean, because nothing then shows that the lane is
  // still free of local files.
  if (!clean.succeeded() || !clean.standardOutput.empty()) {
    co_return refused(std::move(trail), operation, "candidate_validation_lane_not_clean",
                      "Candidate preparation left the warm validation lane dirty.");
  }

  co_return Result(std::move(trail), operation,
                   {.revision = candidate, .validationStepKeys = validationStepKeys()});
}

// ---- Local integration -------------------------------------------------------------------------

QCoro::Task<Result> RivuGitRepositoryOrchestrator::integrateLocalCandidate(
    std::string candidateBaseRevision, std::string candidateRevision, std::string commitMessage,
    Instant integrationTime, std::string currentDefaultRevision, Descriptor descriptor,
    std::string localIntegrationId, IntegrationLockContext context) const {
  // The lock is keyed by the repository root, so that must be sound before it is taken.
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  // Copied out before the descriptor is moved into the bound call below; reading it after that
  // move would give an unspecified value.
  std::string root = descriptor.repositoryRootDirectory();
  // Bound, not captured: GCC 12 can share a lambda's copy of a coroutine parameter.
  std::function<QCoro::Task<Result>(IntegrationLockContext)> body =
      std::bind_front(&RivuGitRepositoryOrchestrator::integrateLocalCandidateOwned, this,
                      std::move(candidateBaseRevision), std::move(candidateRevision),
                      std::move(commitMessage), integrationTime, std::move(currentDefaultRevision),
                      std::move(descriptor), std::move(localIntegrationId));
  RivuRepositoryIntegrationLock lock = m_integrationLock;  // copies share one waiter table
  // The caller's context goes to the lock, and the body receives an IntegrationLockContext as its
  // last argument. That one is passed on to prepareWarmLane inside the body.
  Result result = co_await lock.run<Result>(std::move(context), std::move(root), std::move(body));
  co_return result;
}

// Body of the lock taken in integrateLocalCandidate. It checks the candidate against its recorded
// base, warms the main lane to learn the branch tip, and then has the merge done in a scratch
// index named after the integration id. The caller binds every argument except the context by
// position. Several are plain strings, so swapping two of them would still compile, and the order
// must stay the same in both places.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::integrateLocalCandidateOwned(
    std::string candidateBaseRevision, std::string candidateRevision, std::string commitMessage,
    Instant integrationTime, std::string currentDefaultRevision, Descriptor descriptor,
    std::string localIntegrationId, IntegrationLockContext context) const {
  constexpr Operation operation = Operation::integrateLocalCandidate;
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  if (!descriptor.usesLocalDefaultBranch()) {
    throw RivuPlatformFoundationException(
        "local_default_branch_required",
        "Local integration requires a managed local default branch.");
  }
  const std::string base =
      RivuPathSafety::requireGitObjectId("candidateBaseRevision", candidateBaseRevision);
  const std::string candidate =
      RivuPathSafety::requireGitObjectId("candidateRevision", candidateRevision);
  const std::string current =
      RivuPathSafety::requireGitObjectId("currentDefaultRevision", currentDefaultRevision);
  // The id becomes a file name, "abc" giving "abc.index", so it must be a single path segment to
  // stay inside the scratch folder.
  const std::string integrationId =
      RivuPathSafety::requireSafePathSegment("localIntegrationId", localIntegrationId);
  const std::string message = RivuPathSafety::requireCommitMessage(commitMessage);

  Trail trail;
  // Both checks always run, so the trail shows each verdict.
  RivuPlatformCommandResult ancestry =
      co_await run(Builder::verifyRevisionAncestor(base, candidate, descriptor), trail);
  RivuPlatformCommandResult diff =
      co_await run(Builder::checkCandidateDiff(base, candidate, descriptor), trail);
  // A wrong base, a probe that could not run and a failed diff check all end in the same refusal.
  // The trail tells them apart.
  if (!ancestry.succeeded() || ancestry.exitCode != 0 || !diff.succeeded()) {
    co_return refused(std::move(trail), operation, "local_integration_candidate_invalid",
                      "The immutable candidate no longer matches its recorded base.");
  }

  const Result warm = co_await prepareWarmLane(descriptor, descriptor.mainLane(), context);
  append(trail, warm);
  if (!warm.succeeded() || !warm.revision()) {
    co_return calledFailure(std::move(trail), warm, operation, "local_main_lane_unavailable",
                            "The managed local default-branch lane is unavailable.");
  }
  // From here on this is taken as the tip of the managed default branch. It may differ from
  // currentDefaultRevision, for example when an earlier attempt already advanced the branch, and
  // integrateInTransientIndex sorts out those cases.
  const std::string head = *warm.revision();

  // The merge is given the base as the common starting point of both sides, which only makes sense
  // if the default branch also descends from it. The test uses the tip just read, so it still
  // holds after an earlier attempt has advanced the branch.
  RivuPlatformCommandResult baseOnMain =
      co_await run(Builder::verifyRevisionAncestor(base, head, descriptor), trail);
  if (!baseOnMain.succeeded() || baseOnMain.exitCode != 0) {
    co_return refused(std::move(trail), operation, "local_default_base_ancestry_failed",
                      "The candidate base is not an ancestor of the managed local default "
                      "branch. Nothing was advanced.");
  }

  const std::string folder =
      RivuPathSafety::joinAbsolute(descriptor.temporaryRootDirectory(), {"local-integrations"});
  const std::vector<std::string> folders{folder};
  RivuPlatformCommandResult made = co_await run(Builder::ensureDirectories(folders), trail);
  if (!made.succeeded()) {
    co_return commandFailure(std::move(trail), made, "local_integration_directory_unavailable",
                             operation);
  }
  // Verified after creation and before any file inside is removed or written, using the same list
  // that was passed to the creating command.
  co_await m_pathVerifier.requireManagedDirectories(folders, descriptor.temporaryRootDirectory());

  const std::string indexPath = RivuPathSafety::joinAbsolute(folder, {integrationId + ".index"});
  // An attempt that stopped midway under the same id may have left its index behind. The merge
  // must start without those entries.
  co_await removeTransientIndex(indexPath);

  // The transient index goes on every way out; an exception in flight wins over a failed
  // clean-up, which the next attempt repeats anyway.
  std::optional<Result> outcome;
  // co_await is not allowed inside a catch handler, so the exception is kept here and the clean-up
  // is awaited after the handler has ended.
  std::exception_ptr failure;
  try {
    outcome =
        co_await integrateInTransientIndex(base, candidate, message, integrationTime, current,
                                           descriptor, indexPath, head, std::move(trail), context);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await removeTransientIndex(indexPath);
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  // With no exception in flight, a clean-up error goes to the caller in place of the outcome. The
  // outcome is set at this point, because the only other way out of the try block fills failure.
  co_await removeTransientIndex(indexPath);
  co_return std::move(*outcome);
}

// Merges, writes a tree and creates a commit before the branch reference is touched, so a refusal
// up to that point leaves the branch where it was. The commit is built from fixed inputs: message,
// integration time, tree and parents. A repeated attempt can therefore arrive at the same commit
// id and recognise that the branch already points to it.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::integrateInTransientIndex(
    std::string candidateBaseRevision, std::string candidateRevision, std::string commitMessage,
    Instant integrationTime, std::string currentDefaultRevision, Descriptor descriptor,
    std::string indexPath, std::string mainLaneRevision, Trail trail,
    IntegrationLockContext context) const {
  constexpr Operation operation = Operation::integrateLocalCandidate;
  const std::string& base = candidateBaseRevision;
  const std::string& candidate = candidateRevision;
  const std::string& current = currentDefaultRevision;
  const std::string& head = mainLaneRevision;

  RivuPlatformCommandResult merged = co_await run(
      Builder::prepareLocalMergeIndex(base, candidate, current, descriptor, indexPath), trail);
  // A failed merge command is reported as a conflict whatever its cause; the command's own result
  // remains in the trail.
  if (!merged.succeeded()) {
    co_return refused(std::move(trail), operation, "local_integration_conflict", kConflictMessage);
  }

  RivuPlatformCommandResult conflicts =
      co_await run(Builder::readLocalMergeConflicts(descriptor, indexPath), trail);
  // Entries can still be unmerged after a successful merge command, for instance when one side
  // deleted a file that the other left alone. A failed listing skips this block and is refused
  // below.
  if (conflicts.succeeded() && !text::isBlank(conflicts.standardOutput)) {
    const std::vector<std::string> deletions = trivialLocalMergeDeletions(conflicts.standardOutput);
    for (const std::string& path : deletions) {
      RivuPlatformCommandResult removed = co_await run(
          Builder::resolveTrivialLocalMergeDeletion(descriptor, indexPath, path), trail);
      if (!removed.succeeded()) {
        co_return commandFailure(std::move(trail), removed,
                                 "local_integration_trivial_deletion_failed", operation);
      }
    }
    // Without a deletion the first listing still stands and leads to the refusal. With one, the
    // listing must be read again: if a.txt was trivial and b.txt is a real conflict, b.txt is
    // still there and the attempt ends.
    if (!deletions.empty()) {
      conflicts = co_await run(Builder::readLocalMergeConflicts(descriptor, indexPath), trail);
    }
  }
  if (!conflicts.succeeded() || !text::isBlank(conflicts.standardOutput)) {
    co_return refused(std::move(trail), operation, "local_integration_conflict", kConflictMessage);
  }

  RivuPlatformCommandResult tree =
      co_await run(Builder::writeLocalMergeTree(descriptor, indexPath), trail);
  if (!tree.succeeded()) {
    co_return commandFailure(std::move(trail), tree, "local_integration_tree_failed", operation);
  }
  const std::string treeId = text::trim(tree.standardOutput);

  // When the candidate is the current default revision, a second parent would name the same commit
  // twice, so the commit gets one parent only.
  const std::optional<std::string> secondParent =
      candidate == current ? std::nullopt : std::optional<std::string>(candidate);
  RivuPlatformCommandResult commit =
      co_await run(Builder::createLocalIntegrationCommit(descriptor, commitMessage, current,
                                                         integrationTime, treeId, secondParent),
                   trail);
  if (!commit.succeeded()) {
    co_return commandFailure(std::move(trail), commit, "local_integration_commit_failed",
                             operation);
  }
  std::string integrated =
      RivuPathSafety::requireGitObjectId("localIntegratedRevision", commit.standardOutput);

  // An earlier attempt may have advanced the branch with the one-parent form of this commit.
  if (head != current && head != integrated) {
    // Suppose current is A, the tip is M1 with parent A, and the commit just made is M2 with
    // parents A and C. If building the one-parent form yields M1 again, M1 is adopted as the
    // integrated revision and the branch is not moved. If this command fails, the refusal below
    // applies.
    RivuPlatformCommandResult single =
        co_await run(Builder::createLocalIntegrationCommit(descriptor, commitMessage, current,
                                                           integrationTime, treeId),
                     trail);
    if (single.succeeded() && text::trim(single.standardOutput) == head) integrated = head;
  }

  // Three cases follow. A tip still at current is moved, with current passed along as the expected
  // old value so that a branch moved meanwhile is not overwritten. A tip equal to the integrated
  // commit was advanced by an earlier attempt and needs no move. Any other tip is refused.
  if (head == current) {
    RivuPlatformCommandResult advanced =
        co_await run(Builder::advanceLocalDefaultReference(descriptor, current, integrated), trail);
    if (!advanced.succeeded()) {
      co_return commandFailure(std::move(trail), advanced, "local_default_branch_advance_failed",
                               operation);
    }
  } else if (head != integrated) {
    co_return refused(std::move(trail), operation, "local_default_branch_changed",
                      "The managed local default branch changed before integration. Nothing was "
                      "advanced by this attempt.");
  }

  // Moving the reference does not by itself show that the main lane followed, so the lane is
  // warmed again and its revision compared. If this step fails, the branch is already advanced,
  // and a repeated attempt continues through the case where the tip equals the integrated commit.
  const Result warm = co_await prepareWarmLane(descriptor, descriptor.mainLane(), context);
  append(trail, warm);
  if (!warm.succeeded() || warm.revision() != integrated) {
    co_return calledFailure(std::move(trail), warm, operation, "local_main_lane_revision_mismatch",
                            "The managed main lane did not reach the local integration revision.");
  }
  std::vector<std::string> keys = validationStepKeys();
  keys.insert(keys.end(),
              {"three_way_merge", "managed_default_compare_and_swap", "clean_main_lane"});
  co_return Result(std::move(trail), operation,
                   {.revision = integrated, .validationStepKeys = std::move(keys)});
}

// Finds conflicts where one side deleted a file and the other left it as it was in the ancestor;
// taking the deletion loses no edit. Each listing line reads "<mode> <object id> <stage>", a tab
// and the path. With "100644 aaa 1" and "100644 aaa 2" for x.txt and no stage 3, x.txt is
// returned. Had stage 2 held "100644 bbb", the file was edited and remains a conflict.
std::vector<std::string> RivuGitRepositoryOrchestrator::trivialLocalMergeDeletions(
    const std::string& listing) {
  // Per path: stage -> "<mode> <object id>".
  std::map<std::string, std::map<int, std::string>> stages;
  // The map sorts by path, so this list keeps the order in which paths first appeared, and the
  // deletions are returned in that order.
  std::vector<std::string> order;
  std::size_t start = 0;
  // The bound includes the size itself. After a final newline this gives one empty line, which is
  // skipped for lack of a tab; a last line without a newline is still read in full.
  while (start <= listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    start = end + 1;
    const std::size_t tab = line.find('\t');
    // Only the first tab separates, so a later tab stays part of the path. Lines without fields
    // before the tab or without a path after it are skipped.
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
    const std::vector<std::string> fields = splitWhitespace(text::trim(line.substr(0, tab)));
    if (fields.size() != 3) continue;
    const std::optional<int> stage = parseStage(fields[2]);
    if (!stage) continue;
    // An unacceptable path throws instead of being skipped, because the path is later handed to a
    // command that removes it from the index.
    const std::string path =
        RivuPathSafety::requireRepositoryRelativePath("unmergedPath", line.substr(tab + 1));
    auto [entry, inserted] = stages.try_emplace(path);
    if (inserted) order.push_back(path);
    // The mode is kept with the object id, so a change from 100644 to 100755 with equal content
    // still counts as an edit.
    entry->second[*stage] = fields[0] + " " + fields[1];
  }

  std::vector<std::string> trivial;
  for (const std::string& path : order) {
    const std::map<int, std::string>& entry = stages.at(path);
    const auto stage = [&entry](int number) -> const std::string* {
      const auto found = entry.find(number);
      return found == entry.end() ? nullptr : &found->second;
    };
    const std::string* ancestor = stage(1);
    const std::string* ours = stage(2);
    const std::string* theirs = stage(3);
    // Without an ancestor the file was added, not deleted, so a person has to decide. A path with
    // only stage 1 matches neither test below and is not returned either.
    if (!ancestor) continue;
    const bool candidateDeleted = !theirs && ours && *ours == *ancestor;
    const bool defaultDeleted = !ours && theirs && *theirs == *ancestor;
    if (candidateDeleted || defaultDeleted) trivial.push_back(path);
  }
  return trivial;
}

// Also removes the ".lock" file Git places beside an index while writing it; a leftover one would
// make the next write to that index fail. Missing files are fine, so this can run both before and
// after a merge.
QCoro::Task<void> RivuGitRepositoryOrchestrator::removeTransientIndex(std::string indexPath) {
  const std::string index = RivuPathSafety::requireAbsolutePath("localMergeIndexPath", indexPath);
  removeScratchFile(index);
  removeScratchFile(index + ".lock");
  co_return;
}

// ---- Rollback ----------------------------------------------------------------------------------

QCoro::Task<Result> RivuGitRepositoryOrchestrator::rollbackLocalIntegration(
    std::string localIntegrationBaseRevision, Descriptor descriptor,
    std::string localIntegratedRevision, IntegrationLockContext context) const {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  // The same key that integration uses, so both operations on one repository go through the same
  // lock. It is copied before the descriptor is moved into the bound call.
  std::string root = descriptor.repositoryRootDirectory();
  std::function<QCoro::Task<Result>(IntegrationLockContext)> body =
      std::bind_front(&RivuGitRepositoryOrchestrator::rollbackLocalIntegrationOwned, this,
                      std::move(localIntegrationBaseRevision), std::move(descriptor),
                      std::move(localIntegratedRevision));
  RivuRepositoryIntegrationLock lock = m_integrationLock;  // copies share one waiter table
  Result result = co_await lock.run<Result>(std::move(context), std::move(root), std::move(body));
  co_return result;
}

// Puts the default branch back to the base, but only while its tip is still the integrated commit.
// A tip already at the base means the reference was moved back before, and only the main lane is
// brought along. As with integration, the arguments are bound by position, so their order must
// match the binding.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::rollbackLocalIntegrationOwned(
    std::string localIntegrationBaseRevision, Descriptor descriptor,
    std::string localIntegratedRevision, IntegrationLockContext context) const {
  constexpr Operation operation = Operation::rollbackLocalIntegration;
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  if (!descriptor.usesLocalDefaultBranch()) {
    throw RivuPlatformFoundationException(
        "local_default_branch_required",
        "Local integration rollback requires a managed local branch.");
  }
  const std::string base = RivuPathSafety::requireGitObjectId("localIntegrationBaseRevision",
                                                              localIntegrationBaseRevision);
  const std::string integrated =
      RivuPathSafety::requireGitObjectId("localIntegratedRevision", localIntegratedRevision);

  Trail trail;
  const Result refreshed = co_await refreshObjectStore(descriptor);
  append(trail, refreshed);
  if (!refreshed.succeeded() || !refreshed.revision()) {
    co_return calledFailure(std::move(trail), refreshed, operation,
                            "local_rollback_default_unavailable",
                            "The managed local default branch is unavailable for rollback.");
  }
  const std::string& tip = *refreshed.revision();

  // The integrated revision is the expected old value and the base the new one. With base A and
  // integrated M the reference goes from M to A, while a tip N built on M is left alone, because
  // moving it would drop N from the branch.
  if (tip == integrated) {
    RivuPlatformCommandResult moved =
        co_await run(Builder::advanceLocalDefaultReference(descriptor, integrated, base), trail);
    if (!moved.succeeded()) {
      co_return commandFailure(std::move(trail), moved, "local_rollback_compare_and_swap_failed",
                               operation);
    }
  } else if (tip != base) {
    co_return refused(std::move(trail), operation, "local_rollback_default_changed",
                      "The managed local default branch advanced after this integration and was "
                      "left untouched.");
  }

  const Result warm = co_await prepareWarmLane(descriptor, descriptor.mainLane(), context);
  append(trail, warm);
  // An empty revision compares unequal to the base, so a lane that reports none is refused as
  // well.
  if (!warm.succeeded() || warm.revision() != base) {
    co_return calledFailure(std::move(trail), warm, operation, "local_rollback_main_lane_mismatch",
                            "The managed main lane did not return to the authorized base.");
  }
  std::vector<std::string> keys{"managed_default_compare_and_swap_rollback", "clean_main_lane"};
  co_return Result(std::move(trail), operation,
                   {.revision = base, .validationStepKeys = std::move(keys)});
}

}  // namespace trevix
