#include "platform/git/source_lanes.h"

#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <array>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

using namespace lane_steps;
namespace failure = lane_failure;
using Builder = RivuGitCommandBuilder;
using Kind = RivuRepositoryLaneKind;

constexpr Operation kPrepare = Operation::prepareTicketLane;
constexpr Operation kInspect = Operation::inspectTicketLane;

bool isSourceLane(const RivuRepositoryLaneDescriptor& lane) {
  return lane.kind() == Kind::ticket || lane.kind() == Kind::mainChat;
}

void requireTicketLane(const RivuRepositoryLaneDescriptor& lane, const char* message) {
  if (lane.kind() != Kind::ticket) {
    throw RivuPlatformFoundationException(std::string(failure::kTicketLaneRequired), message);
  }
}

// "refs/remotes/<remote>/<branch>": the copy of the lane's branch that the last refresh left.
std::string remoteCheckpointRef(const RivuRepositoryMaterializationDescriptor& d,
                                const RivuRepositoryLaneDescriptor& lane) {
  constexpr std::string_view heads = "refs/heads/";
  const std::string& ref = lane.revisionRef();
  const std::string branch = ref.starts_with(heads) ? ref.substr(heads.size()) : ref;
  return "refs/remotes/" + d.remoteName() + "/" + branch;
}

Result fail(Trail trail, const RivuPlatformCommandResult& failed, std::string_view code,
            Operation operation = kPrepare) {
  return GitLaneContext::commandFailure(std::move(trail), failed, code, operation);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// ---- Preparation --------------------------------------------------------------------------------

QCoro::Task<Result> SourceLanes::prepareTicketLane(std::string baseRevision, Descriptor descriptor,
                                                   Lane lane) const {
  requireTicketLane(lane, "Ticket preparation requires a source-only ticket lane.");
  co_return co_await prepare(std::move(baseRevision), std::move(descriptor), std::move(lane));
}

QCoro::Task<Result> SourceLanes::prepareSourceLane(std::string baseRevision, Descriptor descriptor,
                                                   Lane lane) const {
  const Result result =
      co_await prepare(std::move(baseRevision), std::move(descriptor), std::move(lane));
  co_return relabelSourceLaneResult(Operation::prepareSourceLane, result);
}

QCoro::Task<Result> SourceLanes::prepare(std::string baseRevision, Descriptor descriptor,
                                         Lane lane) const {
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (!isSourceLane(lane)) {
    throw RivuPlatformFoundationException(
        std::string(failure::kSourceLaneRequired),
        "Source-lane preparation requires a ticket or Main Chat lane.");
  }
  std::string base = RivuPathSafety::requireGitObjectId("baseRevision", baseRevision);
  Trail trail;  // policy: stop on the first failure

  const std::vector<std::string> roots{d.ticketLaneRootDirectory()};
  const RivuPlatformCommandResult made =
      co_await m_context.run(Builder::ensureDirectories(roots), trail);
  if (!made.succeeded())
    co_return fail(trail, made, failure::kTicketLaneDirectoryMaterializationFailed);
  const std::vector<std::string> managed{d.repositoryRootDirectory(), d.objectStoreDirectory(),
                                         d.ticketLaneRootDirectory(), lane.sourceDirectory()};
  co_await m_context.pathVerifier().requireManagedDirectories(managed,
                                                              d.sourceWorkspaceRootDirectory());

  const RivuPlatformCommandResult probe =
      co_await m_context.run(Builder::probeLaneCommonDirectory(lane), trail);
  if (!probe.succeeded()) co_return fail(trail, probe, failure::kTicketLaneProbeFailed);
  if (probe.exitCode == 128) {
    if (auto failed = co_await createLane(std::move(base), d, lane, trail)) co_return *failed;
  } else if (auto failed = co_await checkExistingLane(probe.standardOutput, d, lane, trail)) {
    co_return *failed;
  }

  const RivuPlatformCommandResult head =
      co_await m_context.run(Builder::readLaneRevision(lane), trail);
  if (!head.succeeded()) co_return fail(trail, head, failure::kTicketLaneRevisionFailed);
  std::string revision = objectIdOutput("ticketLaneRevision", head);
  co_return revisionResult(std::move(trail), std::move(revision), kPrepare);
}

QCoro::Task<std::optional<Result>> SourceLanes::createLane(std::string base, const Descriptor& d,
                                                           const Lane& lane, Trail& trail) const {
  const RivuPlatformCommandResult local =
      co_await m_context.run(Builder::probeBranch(lane.revisionRef(), d), trail);
  if (!local.succeeded()) co_return fail(trail, local, failure::kTicketBranchProbeFailed);
  const bool branchMissing = local.exitCode == 1;
  std::string start = std::move(base);
  if (branchMissing) {
    // A branch pushed from another Mac (or before the lane was retired) wins over the base.
    const std::string remoteRef = remoteCheckpointRef(d, lane);
    const RivuPlatformCommandResult remote =
        co_await m_context.run(Builder::probeBranch(remoteRef, d), trail);
    if (!remote.succeeded()) co_return fail(trail, remote, failure::kTicketRemoteBranchProbeFailed);
    if (remote.exitCode == 0) {
      const RivuPlatformCommandResult resolved =
          co_await m_context.run(Builder::resolveRevision(d, remoteRef), trail);
      if (!resolved.succeeded()) {
        co_return fail(trail, resolved, failure::kTicketRemoteBranchRevisionFailed);
      }
      start = objectIdOutput("ticketRemoteBranchRevision", resolved);
    }
  }
  if (auto failed = co_await m_context.clearStaleWorktree(d, lane, trail)) {
    co_return fail(trail, *failed, failure::kTicketLaneCreationFailed);
  }
  const RivuPlatformCommandResult added =
      co_await m_context.run(Builder::addTicketWorktree(start, branchMissing, d, lane), trail);
  if (!added.succeeded()) co_return fail(trail, added, failure::kTicketLaneCreationFailed);
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> SourceLanes::checkExistingLane(std::string probeOutput,
                                                                  const Descriptor& d,
                                                                  const Lane& lane,
                                                                  Trail& trail) const {
  const std::string common =
      RivuPathSafety::requireAbsolutePath("ticketLaneCommonDirectory", text::trim(probeOutput));
  if (!GitLaneContext::isExactObjectStore(common, d)) {
    co_return failureResult(trail, failure::kTicketLaneRepositoryMismatch,
                            "The ticket lane belongs to a different Git object store.", kPrepare);
  }
  const RivuPlatformCommandResult branch =
      co_await m_context.run(Builder::readLaneBranch(lane), trail);
  if (!exitedWith(branch, 0) || trimmedOutput(branch) != lane.revisionRef()) {
    co_return failureResult(trail, failure::kTicketLaneBranchMismatch,
                            "The existing ticket lane is not on its assigned branch.", kPrepare);
  }
  const Result synchronized = co_await synchronizeExistingTicketLane(d, lane);
  if (auto failed = appendNested(trail, synchronized, kPrepare)) co_return failed;
  co_return std::nullopt;
}

QCoro::Task<Result> SourceLanes::synchronizeExistingTicketLane(Descriptor descriptor,
                                                               Lane lane) const {
  const Descriptor& d = descriptor;
  const std::string remoteRef = remoteCheckpointRef(d, lane);
  Trail trail;  // policy: stop on the first failure; nothing changes before the fast-forward

  const RivuPlatformCommandResult probe =
      co_await m_context.run(Builder::probeBranch(remoteRef, d), trail);
  if (!probe.succeeded()) co_return fail(trail, probe, failure::kTicketRemoteBranchProbeFailed);
  // Never pushed: the lane is the only copy of its work and stays as it is.
  if (probe.exitCode == 1) co_return Result(std::move(trail), kPrepare);

  // Both run before either is judged.
  const RivuPlatformCommandResult localRead =
      co_await m_context.run(Builder::readLaneRevision(lane), trail);
  const RivuPlatformCommandResult remoteRead =
      co_await m_context.run(Builder::resolveRevision(d, remoteRef), trail);
  if (!localRead.succeeded()) {
    co_return fail(trail, localRead, failure::kTicketLocalBranchRevisionFailed);
  }
  if (!remoteRead.succeeded()) {
    co_return fail(trail, remoteRead, failure::kTicketRemoteBranchRevisionFailed);
  }
  const std::string local = objectIdOutput("ticketLocalBranchRevision", localRead);
  const std::string remote = objectIdOutput("ticketRemoteBranchRevision", remoteRead);
  if (local == remote) co_return revisionResult(std::move(trail), local, kPrepare);

  const RivuPlatformCommandResult ahead =
      co_await m_context.run(Builder::verifyRevisionAncestor(remote, local, d), trail);
  if (!ahead.succeeded()) co_return fail(trail, ahead, failure::kTicketBranchAncestryCheckFailed);
  if (ahead.exitCode == 0) co_return revisionResult(std::move(trail), local, kPrepare);

  const RivuPlatformCommandResult behind =
      co_await m_context.run(Builder::verifyRevisionAncestor(local, remote, d), trail);
  if (!behind.succeeded()) co_return fail(trail, behind, failure::kTicketBranchAncestryCheckFailed);
  if (behind.exitCode != 0) {
    co_return failureResult(
        trail, failure::kTicketBranchDivergedFromRemoteCheckpoint,
        "The local ticket branch diverged from its remote checkpoint and was left untouched.",
        kPrepare);
  }

  // Both run before either is judged.
  const RivuPlatformCommandResult tracked =
      co_await m_context.run(Builder::readTicketTrackedChanges(lane), trail);
  const RivuPlatformCommandResult untracked =
      co_await m_context.run(Builder::readTicketUntrackedPaths(lane), trail);
  if (!tracked.succeeded()) {
    co_return fail(trail, tracked, failure::kTicketLaneTrackedChangesUnavailable);
  }
  if (!untracked.succeeded()) {
    co_return fail(trail, untracked, failure::kTicketLaneUntrackedPathsUnavailable);
  }
  if (!tracked.standardOutput.empty() || !untracked.standardOutput.empty()) {
    co_return failureResult(trail, failure::kTicketLaneHasUncheckpointedLocalChanges,
                            "The remote ticket checkpoint advanced while this lane had local "
                            "changes; both were left untouched.",
                            kPrepare);
  }

  // To the revision just judged, not the reference: a refresh running meanwhile may have moved
  // the reference to a commit that was never checked against this lane.
  const RivuPlatformCommandResult forwarded =
      co_await m_context.run(Builder::fastForwardTicketLane(lane, remote), trail);
  if (!forwarded.succeeded())
    co_return fail(trail, forwarded, failure::kTicketLaneFastForwardFailed);
  co_return revisionResult(std::move(trail), remote, kPrepare);
}

// ---- Inspection ---------------------------------------------------------------------------------

QCoro::Task<Result> SourceLanes::inspectTicketLane(Descriptor descriptor, Lane lane) const {
  requireTicketLane(lane, "Ticket inspection requires a source-only ticket lane.");
  co_return co_await inspect(std::move(descriptor), std::move(lane));
}

QCoro::Task<Result> SourceLanes::inspectSourceLane(Descriptor descriptor, Lane lane) const {
  const Result result = co_await inspect(std::move(descriptor), std::move(lane));
  co_return relabelSourceLaneResult(Operation::inspectSourceLane, result);
}

QCoro::Task<Result> SourceLanes::inspect(Descriptor descriptor, Lane lane) const {
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (!isSourceLane(lane)) {
    throw RivuPlatformFoundationException(std::string(failure::kSourceLaneRequired),
                                          "Source-lane inspection requires a source-only lane.");
  }
  Trail trail;  // policy: stop on the first failure; each read is judged as soon as it has run

  const RivuPlatformCommandResult probe =
      co_await m_context.run(Builder::probeLaneCommonDirectory(lane), trail);
  if (!exitedWith(probe, 0)) {
    co_return fail(trail, probe, failure::kTicketLaneInspectionUnavailable, kInspect);
  }
  const std::string common =
      RivuPathSafety::requireAbsolutePath("ticketLaneCommonDirectory", trimmedOutput(probe));
  if (!GitLaneContext::isExactObjectStore(common, d)) {
    co_return failureResult(trail, failure::kTicketLaneRepositoryMismatch,
                            "The ticket lane belongs to a different Git object store.", kInspect);
  }
  const RivuPlatformCommandResult branch =
      co_await m_context.run(Builder::readLaneBranch(lane), trail);
  if (!exitedWith(branch, 0) || trimmedOutput(branch) != lane.revisionRef()) {
    co_return failureResult(trail, failure::kTicketLaneBranchMismatch,
                            "The ticket lane is not on its assigned ticket branch.", kInspect);
  }

  const RivuPlatformCommandResult tracked =
      co_await m_context.run(Builder::readTicketTrackedChanges(lane), trail);
  if (!tracked.succeeded()) {
    co_return fail(trail, tracked, failure::kTicketLaneTrackedChangesUnavailable, kInspect);
  }
  const RivuPlatformCommandResult untracked =
      co_await m_context.run(Builder::readTicketUntrackedPaths(lane), trail);
  if (!untracked.succeeded()) {
    co_return fail(trail, untracked, failure::kTicketLaneUntrackedPathsUnavailable, kInspect);
  }
  const RivuPlatformCommandResult head =
      co_await m_context.run(Builder::readLaneRevision(lane), trail);
  if (!head.succeeded()) co_return fail(trail, head, failure::kTicketLaneRevisionFailed, kInspect);
  std::string revision = objectIdOutput("ticketLaneRevision", head);

  Paths paths = RivuGitOutputParser::nullSeparatedRepositoryPaths(tracked.standardOutput);
  Paths others = RivuGitOutputParser::nullSeparatedRepositoryPaths(untracked.standardOutput);
  paths.insert(paths.end(), std::make_move_iterator(others.begin()),
               std::make_move_iterator(others.end()));
  co_return Result(std::move(trail), kInspect,
                   {.revision = std::move(revision), .paths = sortedPathSet(std::move(paths))});
}

// ---- Source-lane wording ------------------------------------------------------------------------

Result SourceLanes::relabelSourceLaneResult(RivuRepositoryOperation operation,
                                            const Result& result) {
  return result.relabel(operation, sourceLaneFailureCode(result.failureCode()),
                        sourceLaneFailureMessage(result.failureMessage()));
}

std::optional<std::string> SourceLanes::sourceLaneFailureCode(
    const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  for (const auto& [ticket, source] : failure::kSourceLaneWording) {
    if (*code == ticket) return std::string(source);
  }
  return code;
}

std::optional<std::string> SourceLanes::sourceLaneFailureMessage(
    const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> replacements{{
      {"ticket branch", "source branch"},
      {"ticket lane", "source lane"},
      {"ticket-lane", "source-lane"},
      {"Ticket branch", "Source branch"},
      {"Ticket lane", "Source lane"},
  }};
  std::string text = *message;
  for (const auto& [from, to] : replacements) text = replaceAll(std::move(text), from, to);
  return text;
}

}  // namespace trevix
