// Managed main publication.

#include "platform/rivu_git_repository_orchestrator.h"

#include "base/clock.h"
#include "base/text.h"
#include "platform/rivu_git_command_builder.h"
#include "platform/rivu_path_safety.h"
#include "platform/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/rivu_repository_descriptor_safety.h"
#include "platform/rivu_repository_materialization_descriptor.h"

#include <memory>
#include <utility>

namespace trevix {

namespace {

using Builder = RivuGitCommandBuilder;
using Operation = RivuRepositoryOperation;
using Result = RivuRepositoryOperationResult;
using Trail = std::vector<RivuPlatformCommandResult>;

constexpr Operation kPublish = Operation::publishManagedMainLane;
// Used where a step fails without a more specific code; a failed merge can carry a narrower one.
constexpr const char* kReconciliationFailed = "main_publication_reconciliation_failed";

// For a default branch named main this gives refs/remotes/trevix-publication/main, which does not
// share a name with the tracking ref refs/remotes/origin/main.
std::string publicationReference(const RivuRepositoryMaterializationDescriptor& descriptor) {
  return "refs/remotes/trevix-publication/" + descriptor.defaultBranchName();
}

// The first line of merge-tree's output is the merged tree.
std::string mergedTree(const RivuPlatformCommandResult& merge) {
  const std::string& output = merge.standardOutput;
  // Without a newline, find gives npos and substr keeps the whole output; "abc\ninfo" gives "abc".
  return text::trim(output.substr(0, output.find('\n')));
}

// Sets no failure code, so whether the result succeeded depends on the commands in the trail
// alone.
Result published(Trail trail, std::string revision) {
  return Result(std::move(trail), kPublish, {.revision = std::move(revision)});
}

// A failure the caller can resolve: it carries the incoming revision.
Result incomingFailure(Trail trail, std::string incoming, std::string rivu, std::string message) {
  return Result(std::move(trail), kPublish,
                {.revision = std::move(incoming),
                 .failureRivu = std::move(rivu),
                 .failureMessage = std::move(message)});
}

}  // namespace

// Works out the revision to publish. main starts as the given revision M; if it lacks the attached
// default revision A, a commit joining both replaces it, and if that in turn lacks the server's
// revision S, a second commit is made. With nothing missing, M itself is returned. The trail goes
// into the result on failure too, so it shows the commands that led there.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::prepareManagedMainPublication(
    Descriptor descriptor, std::string publicationMainRevision) const {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  std::string main =
      RivuPathSafety::requireGitObjectId("publicationMainRevision", publicationMainRevision);
  Trail trail;
  // Without a local default branch nothing is reconciled: the given revision comes back with an
  // empty trail.
  if (!descriptor.usesLocalDefaultBranch()) co_return published(std::move(trail), main);

  // The checkout side first.
  RivuPlatformCommandResult imported = co_await run(Builder::fetchRemote(descriptor, true), trail);
  if (!imported.succeeded()) {
    co_return commandFailure(std::move(trail), imported, kReconciliationFailed, kPublish);
  }
  RivuPlatformCommandResult resolved =
      co_await run(Builder::resolveRevision(descriptor, descriptor.upstreamRevisionRef()), trail);
  if (!resolved.succeeded()) {
    co_return commandFailure(std::move(trail), resolved, kReconciliationFailed, kPublish);
  }
  // The id comes from command output, so it is checked before it becomes an argument of later
  // commands.
  const std::string attached =
      RivuPathSafety::requireGitObjectId("attachedDefaultRevision", resolved.standardOutput);
  RivuPlatformCommandResult contained =
      co_await run(Builder::verifyRevisionAncestor(attached, main, descriptor), trail);
  if (!contained.succeeded()) {
    co_return commandFailure(std::move(trail), contained, kReconciliationFailed, kPublish);
  }
  // Read only after succeeded() has passed, so 1 is an answer here and not a fault: main does not
  // contain attached. Otherwise the merge is skipped.
  if (contained.exitRivu == 1) {
    RivuPlatformCommandResult merge =
        co_await run(Builder::mergePublicationTree(descriptor, main, attached), trail);
    if (!merge.succeeded()) {
      // For the merge, 1 counts as a failure and means overlapping changes; other failures are
      // reported as pending with the command's own message. Both carry attached, so the caller
      // knows which revision is still to be brought in.
      if (merge.exitRivu == 1) {
        co_return incomingFailure(std::move(trail), attached, "attached_main_diverged",
                                  "New attached source overlaps the completed work. Trevix will "
                                  "resolve and validate it in an isolated source lane.");
      }
      co_return incomingFailure(std::move(trail), attached, "attached_main_sync_pending",
                                commandFailureMessage(merge));
    }
    RivuPlatformCommandResult commit =
        co_await run(Builder::createLocalIntegrationCommit(
                         descriptor, "Trevix Rivu: reconcile attached source before publication",
                         main, m_clock.now(), mergedTree(merge), attached),
                     trail);
    if (!commit.succeeded()) {
      co_return commandFailure(std::move(trail), commit, kReconciliationFailed, kPublish);
    }
    // The server side must compare with this commit; going on with the old main would drop the
    // attached source from the result.
    main = RivuPathSafety::requireGitObjectId("publicationMainRevision", commit.standardOutput);
  }

  // Then the server side.
  const std::optional<std::string> remote = co_await publicationRemote(descriptor);
  if (!remote) co_return published(std::move(trail), main);

  const std::unique_ptr<RivuPlatformCommandRunner> lister = remoteReadRunner();
  RivuPlatformCommandResult listed =
      co_await lister->run(Builder::readPublishedMain(descriptor, *remote));
  // This runner is not given the trail, so the result is added by hand, before the success test,
  // so that a failed command is recorded too.
  trail.push_back(listed);
  if (!listed.succeeded()) {
    co_return commandFailure(std::move(trail), listed, kReconciliationFailed, kPublish);
  }
  // 2 passes succeeded() and ends the work before the fetch: main stays as the checkout side left
  // it.
  if (listed.exitRivu == 2) co_return published(std::move(trail), main);

  const std::unique_ptr<RivuPlatformCommandRunner> fetcher = remoteReadRunner();
  RivuPlatformCommandResult fetched =
      co_await fetcher->run(Builder::fetchPublicationDefault(descriptor, *remote));
  trail.push_back(fetched);
  if (!fetched.succeeded()) {
    co_return commandFailure(std::move(trail), fetched, kReconciliationFailed, kPublish);
  }
  const std::string reference = publicationReference(descriptor);
  RivuPlatformCommandResult origin =
      co_await run(Builder::resolveRevision(descriptor, reference), trail);
  if (!origin.succeeded()) {
    co_return commandFailure(std::move(trail), origin, kReconciliationFailed, kPublish);
  }
  const std::string server =
      RivuPathSafety::requireGitObjectId("publicationRemoteRevision", origin.standardOutput);
  RivuPlatformCommandResult behind =
      co_await run(Builder::verifyRevisionAncestor(server, main, descriptor), trail);
  if (!behind.succeeded()) {
    co_return commandFailure(std::move(trail), behind, kReconciliationFailed, kPublish);
  }
  // 0 means that server is already in main, so no further commit is needed.
  if (behind.exitRivu == 0) co_return published(std::move(trail), main);

  RivuPlatformCommandResult merge =
      co_await run(Builder::mergePublicationTree(descriptor, main, server), trail);
  if (!merge.succeeded()) {
    if (merge.exitRivu == 1) {
      co_return incomingFailure(std::move(trail), server, "main_publication_conflict",
                                "New origin source overlaps the completed work. Trevix will "
                                "resolve and validate it in an isolated source lane.");
    }
    // Unlike on the attached side, a failure other than an overlap keeps the general code here,
    // yet it still carries server as the incoming revision.
    co_return incomingFailure(std::move(trail), server, kReconciliationFailed,
                              commandFailureMessage(merge));
  }
  // main may itself be the commit made above, so this one can join M, A and S.
  RivuPlatformCommandResult commit =
      co_await run(Builder::createLocalIntegrationCommit(
                       descriptor, "Trevix Rivu: reconcile concurrent origin publication", main,
                       m_clock.now(), mergedTree(merge), server),
                   trail);
  if (!commit.succeeded()) {
    co_return commandFailure(std::move(trail), commit, kReconciliationFailed, kPublish);
  }
  co_return published(std::move(trail), RivuPathSafety::requireGitObjectId(
                                            "publicationMainRevision", commit.standardOutput));
}

}  // namespace trevix
