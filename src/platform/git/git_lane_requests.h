#pragma once

// The arguments of the lane operations that take several of one kind (revisions, messages), as
// named fields, so that a call reads `{.baseRevision = …, .candidateRevision = …}` and two
// revisions can never trade places. Every field without a default is required.

#include "base/time.h"
#include "platform/git/rivu_main_chat_delivery_generation.h"
#include "platform/git/rivu_main_chat_lane_descriptor.h"
#include "platform/git/rivu_main_chat_lane_state.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One checkpoint of a source lane.
struct CheckpointRequest {
  std::string baseRevision;
  RivuRepositoryMaterializationDescriptor descriptor;
  RivuHostLaunchIdentity launchIdentity;
  RivuRepositoryLaneDescriptor lane;
  std::string message;
  // What the caller inspected: the lane must still hold exactly these paths. None: not checked.
  std::optional<std::vector<std::string>> expectedScope = std::nullopt;
  bool push = false;
  // The conflicts handed to the worker; the checkpoint concludes exactly these.
  std::vector<std::string> resolvedConflictPaths = {};
};

// A default-branch revision merged into a source lane.
struct ReconciliationRequest {
  std::string message;
  std::string defaultRevision;
  RivuRepositoryMaterializationDescriptor descriptor;
  RivuRepositoryLaneDescriptor lane;
};

// The attached checkout's default branch, then the server's, merged into a source lane.
struct AttachedDefaultRequest {
  std::string mergeCommitMessage;
  // The managed default revision the caller holds.
  std::string attachedImportManagedDefault;
  RivuRepositoryMaterializationDescriptor descriptor;
  RivuRepositoryLaneDescriptor lane;
};

struct CandidateValidationRequest {
  std::string baseRevision;
  std::string candidateRevision;
  RivuRepositoryMaterializationDescriptor descriptor;
};

struct LocalIntegrationRequest {
  std::string candidateBaseRevision;
  std::string candidateRevision;
  std::string commitMessage;
  // The integration commit's date, so that the same inputs always give the same commit.
  Instant integrationTime;
  std::string currentDefaultRevision;
  RivuRepositoryMaterializationDescriptor descriptor;
  std::string localIntegrationId;
};

struct LocalRollbackRequest {
  std::string localIntegrationBaseRevision;
  std::string localIntegratedRevision;
  RivuRepositoryMaterializationDescriptor descriptor;
};

struct MainChatCheckpointRequest {
  RivuRepositoryMaterializationDescriptor descriptor;
  RivuMainChatLaneState expectedState;
  RivuHostLaunchIdentity launchIdentity;
  RivuMainChatLaneDescriptor laneDescriptor;
  std::string message;
  bool push = false;
};

// The move of a Main Chat lane onto the next delivery generation (after an integration or a
// discard).
struct MainChatRealignRequest {
  // The lane of the integrated or discarded generation.
  RivuMainChatLaneDescriptor laneDescriptor;
  RivuRepositoryMaterializationDescriptor descriptor;
  RivuMainChatLaneState expectedState;
  RivuMainChatDeliveryGeneration nextGeneration;
  std::string verifiedDefaultRevision;
};

struct MainChatPullRequestMirror {
  RivuMainChatLaneState expectedState;
  std::string pullRequestHeadRevision;
  RivuMainChatLaneDescriptor laneDescriptor;
  std::string providerRepositoryId;
  std::int64_t pullRequestNumber = 0;
  std::string pullRequestUrl;
};

}  // namespace trevix
