#pragma once

// Publishes the tip of a managed local repository's default branch: reads it from the object
// store, proves it descends from what the backend recorded, and asks the backend to record it,
// all under the repository's integration lock.
//
// Lifetime: callers make one per call; it keeps no state. A call copies the services before its
// first suspension. Runs on the event loop; the lock's file waits run off it.

#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class CallableFunctions;
class DocumentStore;
class RivuPlatformCommandRunner;

class RivuLocalManagedRepositoryTipGatewayImpl {
 public:
  static constexpr std::string_view kOperation = "reconcile-local-managed-repository-tip";

  struct Services {
    std::shared_ptr<DocumentStore> documents;
    std::shared_ptr<CallableFunctions> functions;
    std::shared_ptr<RivuPlatformCommandRunner> runner;
    RivuRepositoryIntegrationLock lock;
  };

  explicit RivuLocalManagedRepositoryTipGatewayImpl(Services services);

  QCoro::Task<std::string> reconcile(RivuRepositoryMaterializationDescriptor descriptor,
                                     std::optional<std::string> expectedRevision,
                                     RivuHostLaunchIdentity identity, std::string projectId,
                                     IntegrationLockContext context = {});
  // The same work; only while the integration lock is held.
  QCoro::Task<std::string> reconcileOwned(RivuRepositoryMaterializationDescriptor descriptor,
                                          std::optional<std::string> expectedRevision,
                                          RivuHostLaunchIdentity identity, std::string projectId);

 private:
  Services m_services;
};

}  // namespace trevix
