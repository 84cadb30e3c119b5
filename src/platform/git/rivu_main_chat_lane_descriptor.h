#pragma once

#include "platform/git/rivu_main_chat_delivery_generation.h"
#include "platform/git/rivu_repository_lane_descriptor.h"

#include <string>

namespace trevix {

// The Main Chat lane of one project and one delivery generation, with the location of its
// lane-state file. Construction validates that lane, generation and paths agree.
class RivuMainChatLaneDescriptor {
 public:
  struct Fields {
    std::string workspaceId;
    std::string repositoryId;
    std::string projectId;
    std::string laneId;
    std::string stateRootDirectory;
    std::string stateDirectory;
    std::string stateFilePath;
    RivuRepositoryLaneDescriptor lane;
    RivuMainChatDeliveryGeneration generation;
  };

  explicit RivuMainChatLaneDescriptor(Fields fields);

  const std::string& workspaceId() const { return m.workspaceId; }
  const std::string& repositoryId() const { return m.repositoryId; }
  const std::string& projectId() const { return m.projectId; }
  const std::string& laneId() const { return m.laneId; }
  const std::string& stateRootDirectory() const { return m.stateRootDirectory; }
  const std::string& stateDirectory() const { return m.stateDirectory; }
  const std::string& stateFilePath() const { return m.stateFilePath; }
  const RivuRepositoryLaneDescriptor& lane() const { return m.lane; }
  const RivuMainChatDeliveryGeneration& generation() const { return m.generation; }

 private:
  Fields m;
};

}  // namespace trevix
