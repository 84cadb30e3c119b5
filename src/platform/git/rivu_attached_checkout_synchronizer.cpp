/*
 * Moves a local default branch forward to a target commit and hands worktrees that have the branch
 * checked out to RivuAttachedCheckoutRecovery. synchronize() drives the path: fetch the target,
 * list the worktrees, finish retained recoveries, compare the tip with the target, advance the
 * branch, verify it and, for a published revision, advance the tracking ref. The tip is read only
 * after the retained recoveries, because finishing one can move the branch. Commands issued here
 * go through run(), which throws when a result is not accepted and otherwise adds it to the trail
 * that the caller gets back.
 */
#include "platform/git/rivu_attached_checkout_synchronizer.h"

#include "base/files.h"
#include "base/text.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_attached_checkout_recovery.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <optional>
#include <utility>

namespace trevix {
namespace {

// Picks the most specific reason available: the command's error text, then why the process could
// not start, then a plain sentence built from the label. A silent timeout of a command labelled
// "x" gives "The x command timed out."
std::string synchronizationStepFailure(const RivuPlatformCommandResult& result) {
  std::string reason = result.shownStandardError();
  if (reason.empty() && result.startFailure) reason = text::trim(*result.startFailure);
  if (reason.empty()) {
    reason = "The " + result.command.label() +
             (result.timedOut ? " command timed out." : " command failed.");
  }
  return "Trevix is recovering synchronization of the attached default branch. " + reason;
}

// An empty result is no error: branchTipOf() then gives none as well, and synchronize() asks git
// for the tip instead.
std::optional<std::string> checkoutCommonDirectory(const std::string& checkout) {
  std::optional<lane_steps::LinkedWorktree> folders = lane_steps::readCheckoutFolders(checkout);
  if (!folders) return std::nullopt;
  return std::move(folders->commonDirectory);
}

// The commit the checkout's branch names, read from its ref files; none when they do not plainly
// say.
std::optional<std::string> branchTipOf(const std::optional<std::string>& common,
                                       const std::string& reference) {
  if (!common) return std::nullopt;
  return lane_steps::readBranchTip(*common, reference);
}

// Takes the steps by value so they can be moved out; a finished recovery's steps join the end of
// the trail in the order they ran.
void append(std::vector<RivuPlatformCommandResult>& trail,
            std::vector<RivuPlatformCommandResult> steps) {
  for (RivuPlatformCommandResult& step : steps) trail.push_back(std::move(step));
}

}  // namespace

RivuAttachedCheckoutSynchronizer::RivuAttachedCheckoutSynchronizer(
    RivuPlatformCommandRunner& runner, Clock& clock, std::string* ownBirth)
    : m_runner(runner), m_clock(clock), m_ownBirth(ownBirth) {}

bool RivuAttachedCheckoutSynchronizer::hasPendingSynchronization(
    const RivuRepositoryMaterializationDescriptor& descriptor) {
  const std::string base =
      RivuPathSafety::joinAbsolute(descriptor.repositoryRootDirectory(),
                                   {std::string(RivuAttachedCheckoutRecovery::kFolderName)});
  if (entryKind(base) != EntryKind::Folder) return false;
  for (const FolderEntry& entry : listFolder(base)) {
    // Stray files are passed over, and the first pending recovery settles the answer.
    if (entry.kind == EntryKind::Folder &&
        RivuAttachedCheckoutRecovery::hasPendingRecovery(base + "/" + entry.name)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> RivuAttachedCheckoutSynchronizer::defaultWorktrees(
    std::string_view listing, std::string_view reference) {
  // The whole line is compared, so refs/heads/main does not match a worktree on refs/heads/main-2.
  const std::string branchLine = "branch " + std::string(reference);
  std::vector<std::string> result;
  std::optional<std::string> current;
  // Each attribute ends in a NUL and an empty item closes a record. A path is held from its
  // "worktree " line until the branch line of the same record matches; a detached worktree has no
  // branch line and so is not added.
  for (const std::string& item : text::split(listing, '\0')) {
    if (item.empty()) {
      current.reset();
    } else if (item.rfind("worktree ", 0) == 0) {
      // Nine is the length of "worktree " with its space, so the rest is the whole path, spaces
      // included.
      current = item.substr(9);
    } else if (item == branchLine && current) {
      result.push_back(*current);
    }
  }
  return result;
}

QCoro::Task<RivuPlatformCommandResult> RivuAttachedCheckoutSynchronizer::run(
    RivuPlatformCommand command, Trail& trail) {
  RivuPlatformCommandResult result = co_await m_runner.run(std::move(command));
  // A command can accept several exit codes, so the caller still has to read exitCode for the
  // answer, as the ancestry tests below do. A result that is not accepted throws before it reaches
  // the trail.
  if (!result.exitAccepted()) {
    throw RivuPlatformFoundationException(std::string(lane_failure::kAttachedMainSyncPending),
                                          synchronizationStepFailure(result));
  }
  trail.push_back(result);
  co_return result;
}

QCoro::Task<RivuAttachedCheckoutSynchronizer::Trail> RivuAttachedCheckoutSynchronizer::synchronize(
    RivuRepositoryMaterializationDescriptor descriptor, bool publishedToRemote,
    PublicationConflictResolver resolver, std::string target) {
  Trail trail;
  if (!descriptor.usesLocalDefaultBranch()) co_return trail;

  // In this mode the remote locator is the folder of the local checkout, which is why it must be
  // an absolute path.
  const std::string checkout = RivuPathSafety::requireAbsolutePath("attachedRepositoryDirectory",
                                                                   descriptor.remoteLocator());
  target = RivuPathSafety::requireGitObjectId("attachedDefaultRevision", target);
  const std::string reference = RivuPathSafety::requireGitReference(
      "attachedDefaultReference", "refs/heads/" + descriptor.defaultBranchName());
  const std::string tracking = descriptor.upstreamRevisionRef();
  const std::string base =
      RivuPathSafety::joinAbsolute(descriptor.repositoryRootDirectory(),
                                   {std::string(RivuAttachedCheckoutRecovery::kFolderName)});
  RivuAttachedCheckoutRecovery recovery(m_runner, m_clock, m_ownBirth);
  // Capture and completion of one worktree differ only in prepareOnly, so both find the same
  // recovery folder. The lambda refers to locals of this coroutine and must not outlive it.
  const auto recoveryOf = [&reference, &target, &base, &resolver](const std::string& worktree,
                                                                  bool prepareOnly) {
    return RivuAttachedCheckoutRecovery::Request{
        .worktree = worktree,
        .reference = reference,
        .target = target,
        .folder = RivuAttachedCheckoutRecovery::checkoutRecoveryDirectory(worktree, base),
        .prepareOnly = prepareOnly,
        .resolver = resolver};
  };
  using Builder = RivuGitCommandBuilder;

  // The target comes first because the ancestry tests and the branch update below need its commit
  // in the checkout's repository.
  co_await run(Builder::attachedFetchTarget(checkout, descriptor, target), trail);
  const std::string listing(
      (co_await run(Builder::attachedListWorktrees(checkout), trail)).standardOutputBytes());

  // A recovery retained from an interrupted earlier publication completes first, with its own
  // target.
  {
    const std::vector<std::string> items = text::split(listing, '\0');
    for (const std::string& item : items) {
      if (item.rfind("worktree ", 0) != 0) continue;
      const std::string worktree =
          RivuPathSafety::requireAbsolutePath("attachedWorktreeDirectory", item.substr(9));
      // Worktrees on other branches are checked too, since a pending recovery is found by the
      // worktree's path and not by its branch.
      if (!RivuAttachedCheckoutRecovery::hasPendingRecovery(
              RivuAttachedCheckoutRecovery::checkoutRecoveryDirectory(worktree, base))) {
        continue;
      }
      QCoro::Task<Trail> retained = recovery.recover(recoveryOf(worktree, false));
      append(trail, co_await std::move(retained));
    }
  }

  const std::optional<std::string> common = checkoutCommonDirectory(checkout);
  std::string tip;
  // The ref files are tried first, and git is asked only when they give no answer.
  if (std::optional<std::string> read = branchTipOf(common, reference)) {
    tip = std::move(*read);
  } else {
    tip = text::trim(
        (co_await run(Builder::attachedReadDefaultTip(checkout, reference), trail)).standardOutput);
  }
  // Behind the target, the branch fast-forwards; only a tip that is not behind it needs the
  // second test, whether it already contains the target or diverged. (Two different commits are
  // never each other's ancestors, so a tip behind the target never contains it.)
  bool behind = false;
  if (tip != target) {
    // Exit 0 means the first commit is an ancestor of the second. In a history A-B-C, tip A with
    // target C is behind and advances; tip C with target A fails this test, passes the next and is
    // left alone; a tip on a side branch fails both and raises the divergence error.
    RivuPlatformCommand ancestry = Builder::attachedIsAncestor("ancestry", checkout, tip, target);
    behind = (co_await run(std::move(ancestry), trail)).exitCode == 0;
    if (!behind) {
      RivuPlatformCommand contains = Builder::attachedIsAncestor("contains", checkout, target, tip);
      if ((co_await run(std::move(contains), trail)).exitCode != 0) {
        throw RivuPlatformFoundationException(
            std::string(lane_failure::kAttachedMainDiverged),
            "The attached default branch advanced during delivery. Trevix must reconcile its "
            "changes before retrying publication.");
      }
    }
  }
  if (behind) {
    const std::vector<std::string> worktrees = defaultWorktrees(listing, reference);
    if (worktrees.empty()) {
      // With no worktree on the branch there is no index and there are no files to keep in step,
      // so moving the ref is enough.
      co_await run(Builder::attachedAdvanceDefault(checkout, descriptor, target, reference), trail);
    } else if (worktrees.size() == 1) {
      // One worktree has no other to be captured before it changes; a clean one fast-forwards.
      RivuAttachedCheckoutRecovery::Request request = recoveryOf(worktrees.front(), false);
      request.fastForwardFrom = tip;
      QCoro::Task<Trail> completed = recovery.recover(std::move(request));
      append(trail, co_await std::move(completed));
    } else {
      // Every worktree is captured before any is changed: the first completed recovery moves the
      // branch under the others.
      for (const std::string& worktree : worktrees) {
        QCoro::Task<Trail> captured = recovery.recover(recoveryOf(worktree, true));
        append(trail, co_await std::move(captured));
      }
      for (const std::string& worktree : worktrees) {
        QCoro::Task<Trail> completed = recovery.recover(recoveryOf(worktree, false));
        append(trail, co_await std::move(completed));
      }
    }
  }

  // A branch that names the target now contains it; any other tip, git judges.
  const bool atTarget = branchTipOf(common, reference) == target;
  RivuPlatformCommand verify = Builder::attachedIsAncestor("verify", checkout, target, reference);
  // Only ancestry is required, so a branch that has since gained commits on top of the target
  // still passes.
  if (!atTarget && (co_await run(std::move(verify), trail)).exitCode != 0) {
    throw RivuPlatformFoundationException(
        std::string(lane_failure::kAttachedMainSyncChanged),
        "The attached default branch changed before synchronization could be verified. Trevix "
        "will retry from the completed source.");
  }
  if (publishedToRemote) {
    const RivuPlatformCommandResult trackingResult =
        co_await run(Builder::attachedReadTrackingTip(checkout, tracking), trail);
    // A tracking ref that cannot be read is left alone; this step does not create one.
    if (trackingResult.exitCode == 0) {
      const std::string trackingTip = text::trim(trackingResult.standardOutput);
      RivuPlatformCommand trackingAncestry =
          Builder::attachedIsAncestor("tracking-ancestry", checkout, trackingTip, target);
      // The tracking ref only moves forward: one that is ahead of the target or has diverged
      // stays. A commit counts as its own ancestor, so the second comparison is needed to skip an
      // update that would change nothing.
      if ((co_await run(std::move(trackingAncestry), trail)).exitCode == 0 &&
          trackingTip != target) {
        co_await run(Builder::attachedAdvanceTracking(checkout, tracking, target, trackingTip),
                     trail);
      }
    }
  }
  co_return trail;
}

}  // namespace trevix
