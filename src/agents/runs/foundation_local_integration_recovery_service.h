#pragma once

// Settles this Mac's pending local integration records with the backend, one after the other:
// asks what became of each authorization and carries out the answer (roll the managed default
// branch back to its base, complete the integration that already happened, or forget a record
// whose outcome the backend already knows). A record is deleted only after the backend confirmed
// the exact outcome; the run ids whose records must wait are returned, and the first error ends
// the pass with the record in hand left on disk.
//
// Lifetime: keeps only its collaborators, built once per claim attempt; its tasks copy them
// before their first suspension and run on the engine's event loop.

#include "agents/runs/foundation_pending_local_integration.h"
#include "gateway/host/rivu_local_integration.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class FoundationPendingLocalIntegrationStoreImpl;
class RivuGitRepositoryOrchestrator;
class RivuHostGateway;
class RivuPlatformCommandRunner;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;

class FoundationLocalIntegrationRecoveryService {
 public:
  using Record = FoundationPendingLocalIntegration;
  using Intent = RivuLocalIntegrationRecoveryIntent;
  using Answer = RivuLocalIntegrationRecoveryResult;

  struct Services {
    std::shared_ptr<RivuHostGateway> hostGateway;
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments;
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage;
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<FoundationPendingLocalIntegrationStoreImpl> store;
    // Runs the two git checks of a recovery outside the orchestrator.
    std::shared_ptr<RivuPlatformCommandRunner> runner;
  };

  explicit FoundationLocalIntegrationRecoveryService(Services services);

  // The run ids whose records must still wait, in record order.
  QCoro::Task<std::set<std::string>> reconcile(RivuHostLaunchIdentity identity,
                                               std::vector<Record> records) const;

  // Nothing when the record carries no recoverable authority: no fence, no integrated revision,
  // unreadable times, or a record key of another authorization.
  static std::optional<Intent> recoveryIntent(const Record& record);
  QCoro::Task<void> rollback(RivuHostLaunchIdentity identity, Intent intent, Record record) const;
  // True when completed and deleted; false when the attached checkout does not hold it yet.
  QCoro::Task<bool> complete(RivuHostLaunchIdentity identity, Intent intent, Record record) const;
  QCoro::Task<void> verifyResolvedManagedRevision(std::string expectedRevision,
                                                  RivuHostLaunchIdentity identity,
                                                  Record record) const;
  QCoro::Task<RivuRepositoryMaterializationDescriptor> recoveryDescriptor(
      RivuHostLaunchIdentity identity, Record record) const;
  QCoro::Task<bool> attachedDefaultContains(RivuRepositoryMaterializationDescriptor descriptor,
                                            std::string revision) const;
  static void requireExpectedRevision(const std::string& revision, const Answer& answer);
  static void requireDiscoverableCompletionCleanup(const Answer& answer);
  void deleteResolved(const RivuHostLaunchIdentity& identity, const Record& record) const;

 private:
  Services m_services;
};

}  // namespace trevix
