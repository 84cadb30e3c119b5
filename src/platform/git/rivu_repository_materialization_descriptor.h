#pragma once

#include "platform/git/rivu_repository_lane_descriptor.h"

#include "base/value.h"

#include <optional>
#include <string>

namespace trevix {

class RivuWorkspaceRootDescriptor;
class RivuMainChatLaneDescriptor;
class RivuMainChatDeliveryGeneration;

// Where one repository of one workspace lives on this Mac, the remote it talks to and its two
// warm lanes. Construction and decoding do not validate: every orchestrator operation runs
// RivuRepositoryDescriptorSafety first.
class RivuRepositoryMaterializationDescriptor {
 public:
  static constexpr std::string_view kLocalDefaultRef = "refs/heads/trevix/local-default";

  struct Fields {
    std::string workspaceId;
    std::string repositoryId;
    std::string remoteLocator;
    std::string remoteName;
    std::string defaultBranchName;
    std::string applicationSupportRootDirectory;
    std::string sourceWorkspaceRootDirectory;
    std::string cacheRootDirectory;
    std::string temporaryRootDirectory;
    std::string repositoryRootDirectory;
    std::string objectStoreDirectory;
    std::string ticketLaneRootDirectory;
    // Absent: derived from the ticket lane root and the application support root.
    std::optional<std::string> mainChatLaneRootDirectory;
    std::optional<std::string> mainChatStateRootDirectory;
    RivuRepositoryLaneDescriptor mainLane;
    RivuRepositoryLaneDescriptor validationLane;
    bool usesLocalDefaultBranch = false;
    std::optional<std::string> remoteAuthorizationHeader;
  };

  // Derives the missing Main Chat roots; throws when they cannot be derived.
  explicit RivuRepositoryMaterializationDescriptor(Fields fields);

  // The layout of one repository under a workspace root; validates its inputs.
  static RivuRepositoryMaterializationDescriptor create(
      const std::string& defaultBranchName, const std::string& remoteLocator,
      const std::string& repositoryId, bool usesLocalDefaultBranch,
      const RivuWorkspaceRootDescriptor& workspaceRoot);

  const std::string& workspaceId() const { return m.workspaceId; }
  const std::string& repositoryId() const { return m.repositoryId; }
  const std::string& remoteLocator() const { return m.remoteLocator; }
  const std::string& remoteName() const { return m.remoteName; }
  const std::string& defaultBranchName() const { return m.defaultBranchName; }
  const std::string& applicationSupportRootDirectory() const {
    return m.applicationSupportRootDirectory;
  }
  const std::string& sourceWorkspaceRootDirectory() const {
    return m.sourceWorkspaceRootDirectory;
  }
  const std::string& cacheRootDirectory() const { return m.cacheRootDirectory; }
  const std::string& temporaryRootDirectory() const { return m.temporaryRootDirectory; }
  const std::string& repositoryRootDirectory() const { return m.repositoryRootDirectory; }
  const std::string& objectStoreDirectory() const { return m.objectStoreDirectory; }
  const std::string& ticketLaneRootDirectory() const { return m.ticketLaneRootDirectory; }
  const std::string& mainChatLaneRootDirectory() const { return *m.mainChatLaneRootDirectory; }
  const std::string& mainChatStateRootDirectory() const { return *m.mainChatStateRootDirectory; }
  const RivuRepositoryLaneDescriptor& mainLane() const { return m.mainLane; }
  const RivuRepositoryLaneDescriptor& validationLane() const { return m.validationLane; }
  bool usesLocalDefaultBranch() const { return m.usesLocalDefaultBranch; }
  const std::optional<std::string>& remoteAuthorizationHeader() const {
    return m.remoteAuthorizationHeader;
  }

  // "refs/remotes/" + remote name + "/" + default branch.
  std::string upstreamRevisionRef() const;

  // A copy that carries the header for the next remote commands. It never reaches the map form.
  RivuRepositoryMaterializationDescriptor withRemoteAuthorizationHeader(
      std::optional<std::string> header) const;

  // The lane of one ticket run; `laneId` defaults to the ticket id. Validates its inputs.
  RivuRepositoryLaneDescriptor ticketLane(const std::string& branchName,
                                          const std::string& ticketId,
                                          const std::optional<std::string>& laneId = {}) const;

  // The Main Chat lane of a project for one delivery generation.
  RivuMainChatLaneDescriptor mainChatLane(const RivuMainChatDeliveryGeneration& generation,
                                          const std::string& laneId,
                                          const std::string& projectId) const;

  // The key order is part of the format: stored descriptors are compared as JSON text.
  Value toMap() const;
  // Does not validate; never carries an authorization header.
  static RivuRepositoryMaterializationDescriptor fromMap(const Value& map);

 private:
  Fields m;
};

}  // namespace trevix
