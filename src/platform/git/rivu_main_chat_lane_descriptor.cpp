/*
 * Builds and checks the descriptor that ties a project's lane, its delivery generation and its
 * state paths together. The factory derives the paths and the lane from the project and the
 * generation, and the constructor then verifies that the parts agree, whoever assembled them.
 * Nothing here touches the state file itself; the descriptor only says where it belongs.
 */
#include "platform/git/rivu_main_chat_lane_descriptor.h"

#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

namespace trevix {

RivuMainChatLaneDescriptor::RivuMainChatLaneDescriptor(Fields fields) : m(std::move(fields)) {
  m.workspaceId = RivuPathSafety::requireSafePathSegment("mainChatWorkspaceId", m.workspaceId);
  m.repositoryId = RivuPathSafety::requireSafePathSegment("mainChatRepositoryId", m.repositoryId);
  m.projectId = RivuPathSafety::requireSafePathSegment("mainChatProjectId", m.projectId);
  m.laneId = RivuPathSafety::requireSafePathSegment("mainChatLaneId", m.laneId);
  m.stateRootDirectory =
      RivuPathSafety::requireAbsolutePath("mainChatStateRootDirectory", m.stateRootDirectory);
  m.stateDirectory =
      RivuPathSafety::requireAbsolutePath("mainChatStateDirectory", m.stateDirectory);
  m.stateFilePath = RivuPathSafety::requireAbsolutePath("mainChatStateFilePath", m.stateFilePath);
  const auto& lane = m.lane;
  // Runs after the ids have been normalised, since the lane is compared with the stored forms. The
  // lane repeats the project, generation id and branch that the descriptor also holds, and a
  // difference in any of them would let git work and state describe different things. A cache
  // directory or a ticket id is refused outright.
  if (lane.kind() != RivuRepositoryLaneKind::mainChat || lane.id() != m.laneId ||
      lane.projectId() != m.projectId ||
      lane.deliveryGenerationId() != m.generation.generationId() ||
      lane.revisionRef() != m.generation.branchRef() || lane.cacheDirectory() ||
      lane.ticketId()) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_descriptor_invalid",
        "The Main Chat lane must be source-only and match its project and delivery generation.");
  }
  // The two checks form a chain: the directory must lie below the root and the file below the
  // directory, which places the file below the root as well.
  RivuPathSafety::requireDescendant(m.stateDirectory, "mainChatStateDirectory",
                                    m.stateRootDirectory);
  RivuPathSafety::requireDescendant(m.stateFilePath, "mainChatStateFilePath", m.stateDirectory);
}

RivuMainChatLaneDescriptor RivuRepositoryMaterializationDescriptor::mainChatLane(
    const RivuMainChatDeliveryGeneration& generation, const std::string& laneId,
    const std::string& projectId) const {
  // Project and lane are checked before use because the project becomes part of a branch name and
  // of two directory paths below. The constructor's own check would come too late for that.
  const std::string project = RivuPathSafety::requireSafePathSegment("mainChatProjectId", projectId);
  const std::string lane = RivuPathSafety::requireSafePathSegment("mainChatLaneId", laneId);
  // Project "p1" and generation "g7" require exactly "refs/heads/trevix/main-chat/p1/g7". A
  // generation recorded for another project therefore fails here before any path is built.
  if (generation.branchRef() !=
      "refs/heads/trevix/main-chat/" + project + "/" + generation.generationId()) {
    throw RivuPlatformFoundationException(
        "main_chat_generation_branch_mismatch",
        "A Main Chat generation branch must remain in its project namespace.");
  }
  // The directory depends on the project alone, not on lane or generation. Successive generations
  // of a project thus share one lane-state.json, and the state's contents must tell them apart.
  const std::string stateDirectory =
      RivuPathSafety::joinAbsolute(mainChatStateRootDirectory(), {project});
  // The lane sets neither cacheDirectory nor ticketId, because the constructor rejects a Main Chat
  // lane that has either.
  return RivuMainChatLaneDescriptor({
      .workspaceId = workspaceId(),
      .repositoryId = repositoryId(),
      .projectId = project,
      .laneId = lane,
      .stateRootDirectory = mainChatStateRootDirectory(),
      .stateDirectory = stateDirectory,
      .stateFilePath = RivuPathSafety::joinAbsolute(stateDirectory, {"lane-state.json"}),
      .lane = RivuRepositoryLaneDescriptor({
          .id = lane,
          .kind = RivuRepositoryLaneKind::mainChat,
          .sourceDirectory = RivuPathSafety::joinAbsolute(mainChatLaneRootDirectory(), {project}),
          .revisionRef = generation.branchRef(),
          .projectId = project,
          .deliveryGenerationId = generation.generationId(),
      }),
      .generation = generation,
  });
}

}  // namespace trevix
