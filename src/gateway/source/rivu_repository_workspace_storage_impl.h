#pragma once

// The managed workspace folders of an organization for this launch, and whether this host can
// materialise repositories at all. Stateless; resolves synchronously behind its tasks.

#include "platform/git/rivu_workspace_root_descriptor.h"

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

class RivuHostLaunchIdentity;

class RivuRepositoryWorkspaceStorageImpl {
 public:
  QCoro::Task<RivuWorkspaceRootDescriptor> resolveWorkspaceDescriptor(
      RivuHostLaunchIdentity identity, std::string organizationId, std::string repositoryId);
  QCoro::Task<bool> canMaterializeRepository();
};

}  // namespace trevix
