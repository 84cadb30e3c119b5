#pragma once

// The preparation of a claimed run: where the project's repository comes from, the repository
// brought onto this machine, and the run's own git lane on its own branch.
//
// Lifetime: a component of the road, shared by std::shared_ptr; its tasks keep the services and
// the run they were given (its handle writes nothing) until they end. Runs on the engine's event
// loop.

#include "agents/runs/foundation_run_context.h"
#include "models/rivu_local_repository_attachment.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <qcoro/qcorotask.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AgentClient;
class FoundationRunHandle;
class RivuGitRepositoryOrchestrator;
class RivuLocalManagedRepositoryTipGatewayImpl;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;

// The prepared source of one ticket run; every step after preparation receives it.
struct FoundationPreparedRun {
  FoundationRunContext context;
  std::optional<RivuLocalRepositoryAttachment> attachment;
  RivuRepositoryMaterializationDescriptor descriptor;  // never carries a credential
  RivuRepositoryLaneDescriptor ticketLane;
  std::string baseRevision;
  std::string projectDirectory;
  std::shared_ptr<AgentClient> client;
  bool remoteConnected = false;
};

struct FoundationRepositoryPreparation {
  std::optional<RivuLocalRepositoryAttachment> attachment;
  RivuRepositoryMaterializationDescriptor descriptor;
  bool remoteConnected = false;
};

class FoundationRunPreparation {
 public:
  // The run it prepares; what it prepares, the road records.
  using Run = FoundationRunHandle;

  struct Services {
    std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments;
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage;
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<RivuLocalManagedRepositoryTipGatewayImpl> tipGateway;
  };

  explicit FoundationRunPreparation(Services services);
  const Services& services() const { return m_services; }

  QCoro::Task<FoundationRepositoryPreparation> resolveRepositoryPreparation(Run access);
  QCoro::Task<FoundationPreparedRun> prepare(Run access);

  // Both the provider's repository and installation are named.
  static bool remoteConnected(const RivuRepository& repository);
  // The run's draft branch without "trevix/" when it has one so named, else a new name.
  static std::string branchNameOf(const FoundationRunContext& context);
  // The base of the last checkpoint made on this branch, else the materialised revision.
  static std::string baseRevisionOf(const RivuRun& run, const std::string& branchName,
                                    const std::string& revisionRef,
                                    const std::string& materializedRevision);

 private:
  Services m_services;
};

}  // namespace trevix
