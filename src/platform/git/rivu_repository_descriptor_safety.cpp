/*
 * Checks a repository descriptor and its lanes by throwing at the first rule that fails; returning
 * normally is the only sign of success. The repository check goes from names to roots to the
 * folders beneath those roots, then hands both warm lanes to the lane check. The lane check can
 * also be called alone for a ticket or Main Chat lane. It measures the lane against the
 * repository's roots without checking those roots itself, so the repository should have passed
 * first.
 */
#include "platform/git/rivu_repository_descriptor_safety.h"

#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

namespace trevix {

namespace {
void requireBeneath(const std::string& path, const char* label, const std::string& root) {
  RivuPathSafety::requireDescendant(path, label, root);
}
}  // namespace

void RivuRepositoryDescriptorSafety::validateRepository(
    const RivuRepositoryMaterializationDescriptor& r) {
  RivuPathSafety::requireSafePathSegment("workspaceId", r.workspaceId());
  RivuPathSafety::requireSafePathSegment("repositoryId", r.repositoryId());
  RivuPathSafety::requireRemoteLocator(r.remoteLocator());
  RivuPathSafety::requireRemoteName(r.remoteName());
  RivuPathSafety::requireGitReference("defaultBranchName", r.defaultBranchName());
  RivuPathSafety::requireAbsolutePath("applicationSupportRootDirectory",
                                      r.applicationSupportRootDirectory());
  // The repository root is tied to the source workspace first, because the object store and both
  // lane roots below are then measured against it.
  requireBeneath(r.repositoryRootDirectory(), "repositoryRootDirectory",
                 r.sourceWorkspaceRootDirectory());
  requireBeneath(r.objectStoreDirectory(), "objectStoreDirectory", r.repositoryRootDirectory());
  requireBeneath(r.ticketLaneRootDirectory(), "ticketLaneRootDirectory",
                 r.repositoryRootDirectory());
  requireBeneath(r.mainChatLaneRootDirectory(), "mainChatLaneRootDirectory",
                 r.repositoryRootDirectory());
  // Main Chat state belongs under application support, not under the repository root as the Main
  // Chat lanes do.
  requireBeneath(r.mainChatStateRootDirectory(), "mainChatStateRootDirectory",
                 r.applicationSupportRootDirectory());
  RivuPathSafety::requireAbsolutePath("cacheRootDirectory", r.cacheRootDirectory());
  RivuPathSafety::requireAbsolutePath("temporaryRootDirectory", r.temporaryRootDirectory());
  // Lanes come last, since their checks compare against the repository and cache roots examined
  // above.
  validateLane(r, r.mainLane());
  validateLane(r, r.validationLane());
}

void RivuRepositoryDescriptorSafety::validateLane(const RivuRepositoryMaterializationDescriptor& r,
                                                  const RivuRepositoryLaneDescriptor& lane) {
  RivuPathSafety::requireSafePathSegment("laneId", lane.id());
  RivuPathSafety::requireGitReference("laneRevisionRef", lane.revisionRef());
  // Holds for every kind; source lanes must also pass the narrower root check further down.
  requireBeneath(lane.sourceDirectory(), "laneSourceDirectory", r.repositoryRootDirectory());

  const auto kind = lane.kind();
  if (kind == RivuRepositoryLaneKind::main || kind == RivuRepositoryLaneKind::validation) {
    // A warm lane needs a cache and may carry no ticket, project or generation id. A single stray
    // id is enough to refuse it.
    if (!lane.cacheDirectory() || lane.ticketId() || lane.projectId() ||
        lane.deliveryGenerationId()) {
      throw RivuPlatformFoundationException("invalid_warm_lane_descriptor",
                                            "Warm lanes must own an app-managed cache directory.");
    }
    requireBeneath(*lane.cacheDirectory(), "laneCacheDirectory", r.cacheRootDirectory());
    return;
  }

  // Main and validation have returned by now, so a kind that is not ticket is mainChat.
  const bool ticket = kind == RivuRepositoryLaneKind::ticket;
  requireBeneath(lane.sourceDirectory(), "sourceLaneSourceDirectory",
                 ticket ? r.ticketLaneRootDirectory() : r.mainChatLaneRootDirectory());
  // A ticket lane has a ticket id alone; a Main Chat lane has both project and generation and no
  // ticket. A project without a generation therefore fails.
  const bool identified =
      ticket ? lane.ticketId() && !lane.projectId() && !lane.deliveryGenerationId()
             : lane.projectId() && lane.deliveryGenerationId() && !lane.ticketId();
  if (lane.cacheDirectory() || !identified) {
    throw RivuPlatformFoundationException(
        "invalid_source_lane_descriptor",
        "Source lanes must be cache-free and identify exactly one ticket or Main Chat "
        "generation.");
  }
  // Retiring a source lane deletes its branch, so the main line can never be one.
  if (lane.revisionRef() == RivuRepositoryMaterializationDescriptor::kLocalDefaultRef ||
      lane.revisionRef() == r.mainLane().revisionRef()) {
    // Both refs are compared because they can differ: with a main lane on
    // refs/remotes/origin/main, refs/heads/trevix/local-default is still refused.
    throw RivuPlatformFoundationException(
        "invalid_source_lane_descriptor",
        "A source lane's branch can never be the managed main line.");
  }
  // The identity check above has proved that the optionals dereferenced here are set.
  if (ticket) {
    RivuPathSafety::requireSafePathSegment("ticketId", *lane.ticketId());
  } else {
    RivuPathSafety::requireSafePathSegment("mainChatProjectId", *lane.projectId());
    RivuPathSafety::requireSafePathSegment("mainChatDeliveryGenerationId",
                                           *lane.deliveryGenerationId());
  }
}

}  // namespace trevix
