#pragma once

namespace trevix {

class RivuRepositoryMaterializationDescriptor;
class RivuRepositoryLaneDescriptor;

// The checks every orchestrator operation runs on its descriptors before it starts a command.
// Each throws RivuPlatformFoundationException at the first broken rule.
class RivuRepositoryDescriptorSafety {
 public:
  static void validateRepository(const RivuRepositoryMaterializationDescriptor& repository);
  static void validateLane(const RivuRepositoryMaterializationDescriptor& repository,
                           const RivuRepositoryLaneDescriptor& lane);
};

}  // namespace trevix
