#pragma once

// What every family of the host coordinator shares and none changes after the coordinator was
// made: the account, its gateways and adapters, the coordinator's services, the agent clients
// and the platform services the schedulers and cleanups are built over.
//
// Lifetime: made and owned by the coordinator, which hands its families a reference; it ends
// with the coordinator, after the families and the schedulers. Runs on the engine's event loop.

#include "agents/host/agent_host_services.h"

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class AgentClient;
class AgentPreviewAdapter;
class AgentVersionAccess;
class FoundationSourceWorkCoordinator;
class RivuFoundationGatewayImpl;
class RivuGitRepositoryOrchestrator;
class RivuHostGatewayImpl;
class RivuParentWatchedProcess;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;

struct AgentHostContext {
  std::shared_ptr<RivuHostGatewayImpl> hostGateway;
  std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway;
  std::string hostAccountId;
  AgentHostServices services;
  // Kept before the clients: they start their programs through it.
  std::unique_ptr<RivuParentWatchedProcess> agentProcesses;
  std::vector<std::shared_ptr<AgentClient>> agentClients;
  std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments;
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage;
  std::shared_ptr<AgentPreviewAdapter> previewAdapter;
  std::shared_ptr<AgentVersionAccess> versionAdapter;
  // The host-wide reservations of source work: ticket runs, the Main Chat and cleanups.
  std::shared_ptr<FoundationSourceWorkCoordinator> sourceWorkCoordinator;
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
};

}  // namespace trevix
