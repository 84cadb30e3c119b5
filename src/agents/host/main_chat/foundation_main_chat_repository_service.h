#pragma once

// Connects one claimed Main Chat generation to git on this host: where the project's repository
// comes from, its materialisation, the generation's delivery generation, the recovery of the
// persistent Main Chat lane (including the two realignments a crash can interrupt) and the
// advance of the managed main lane. All git work is the orchestrator's; this service chooses its
// inputs and checks its outputs. Names that come from the backend (branches, pull request fields)
// pass the platform's git name rules before any git command runs.
//
// Credentials: a GitHub installation token is minted for each remote call and lives only in the
// descriptor handed to that one orchestrator call; it never enters a prepared change, a log line
// or a failure text.
//
// Lifetime: one per claimed change, held by std::shared_ptr by the active change, which keeps it
// alive until each task it started has finished. Holds no state beyond its collaborators; runs on
// the event loop. The clock must outlive the service.

#include "agents/host/main_chat/foundation_main_chat_context.h"
#include "gateway/conversation/rivu_main_chat_lane_lease.h"
#include "gateway/foundation/rivu_git_hub_installation_token.h"
#include "models/rivu_local_repository_attachment.h"
#include "platform/git/git_lane_requests.h"
#include "platform/git/rivu_main_chat_delivery_generation.h"
#include "platform/git/rivu_main_chat_lane_descriptor.h"
#include "platform/git/rivu_main_chat_lane_result.h"
#include "platform/git/rivu_main_chat_lane_state.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class RivuFoundationGateway;
class RivuGitRepositoryOrchestrator;
class RivuLocalManagedRepositoryTipGatewayImpl;
class RivuPlatformCommandRunner;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;

// Where a project's repository lives on this host; the descriptor never carries a credential.
struct FoundationMainChatResolvedSource {
  std::optional<RivuLocalRepositoryAttachment> attachment;
  RivuRepositoryMaterializationDescriptor descriptor;
  bool remoteConnected = false;
};

// The prepared worktree of one change. Replaced, never changed, after each lane operation.
struct FoundationPreparedMainChatChange {
  FoundationMainChatContext context;
  std::optional<RivuLocalRepositoryAttachment> attachment;
  RivuRepositoryMaterializationDescriptor descriptor;  // never carries a credential
  RivuMainChatLaneDescriptor laneDescriptor;
  RivuMainChatLaneState laneState;
  std::string projectDirectory;
  bool remoteConnected = false;

  FoundationPreparedMainChatChange copyWith(
      RivuMainChatLaneState nextState,
      std::optional<RivuMainChatLaneDescriptor> nextLaneDescriptor = std::nullopt) const;
};

class FoundationMainChatRepositoryService {
 public:
  using MintToken =
      std::function<QCoro::Task<RivuGitHubInstallationToken>(RivuGitHubInstallationTokenRequest)>;

  struct Services {
    std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments;
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage;
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<RivuLocalManagedRepositoryTipGatewayImpl> tipGateway;  // may be absent
    std::shared_ptr<RivuPlatformCommandRunner> runner;
    MintToken mintToken;
  };

  FoundationMainChatRepositoryService(Services services, RivuHostLaunchIdentity identity,
                                      Clock& clock);

  // The foundation gateway's token operation, for Services::mintToken.
  static MintToken mintThrough(std::shared_ptr<RivuFoundationGateway> foundation);

  QCoro::Task<FoundationPreparedMainChatChange> prepare(FoundationMainChatContext context,
                                                        RivuMainChatLaneLease lease);
  RivuMainChatDeliveryGeneration deliveryGeneration(const FoundationMainChatContext& context,
                                                    const std::string& materializedRevision,
                                                    const RivuMainChatLaneLease& lease) const;
  static RivuMainChatDeliveryGeneration discardDeliveryGeneration(
      const RivuMainChatDiscardPreparation& preparation);
  QCoro::Task<std::string> advanceManagedMain(std::string mainLaneRevision,
                                              FoundationPreparedMainChatChange prepared);
  QCoro::Task<std::string> refreshDefaultRevision(FoundationPreparedMainChatChange prepared);

  QCoro::Task<FoundationMainChatResolvedSource> resolveDescriptor(
      FoundationMainChatContext context);
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticatedDescriptor(
      FoundationMainChatContext context, RivuRepositoryMaterializationDescriptor descriptor);
  QCoro::Task<RivuGitHubInstallationToken> freshToken(FoundationMainChatContext context);
  QCoro::Task<std::string> resolveLaneProjectDirectory(
      std::string laneSourceDirectory, std::string pathInRepository,
      std::optional<RivuLocalRepositoryAttachment> attachment = std::nullopt,
      std::optional<std::string> conversationSnapshotDirectory = std::nullopt,
      bool importLinkedSource = false);

  QCoro::Task<RivuMainChatLaneResult> recoverPreparedDiscardRealignment(
      FoundationMainChatContext context, std::string materializedRevision,
      RivuRepositoryMaterializationDescriptor descriptor, RivuMainChatLaneLease lease,
      RivuMainChatLaneResult failed);
  QCoro::Task<RivuMainChatLaneResult> recoverInterruptedGenerationRealignment(
      FoundationMainChatContext context, std::string materializedRevision,
      RivuRepositoryMaterializationDescriptor descriptor, RivuMainChatLaneLease lease,
      RivuMainChatDeliveryGeneration current, RivuMainChatLaneResult latest);

  // The delivery generation of a lease at `now` (unparsable times read as `now`).
  static RivuMainChatDeliveryGeneration deliveryGenerationAt(
      const std::string& projectId, const std::string& materializedRevision,
      const RivuMainChatLaneLease& lease, Instant now);
  // The generation's branch as a full reference, or the host's default for the generation.
  static std::string branchReferenceOf(const std::string& branch, const std::string& projectId,
                                       const std::string& generationId);
  // Fails with a state error, before any git command, when a name from the backend breaks the
  // platform's git name rules.
  static void requireSafeBackendNames(const RivuMainChatLaneLease& lease,
                                      const std::string& projectId);
  static bool isRemoteConnected(const RivuRepository& repository);
  static bool validRevision(const std::optional<std::string>& revision);

 private:
  QCoro::Task<RivuRepositoryMaterializationDescriptor> descriptorForRemote(
      FoundationMainChatContext context, RivuRepositoryMaterializationDescriptor descriptor,
      bool remoteConnected);
  QCoro::Task<RivuMainChatLaneResult> realignAfter(
      FoundationMainChatContext context, RivuRepositoryMaterializationDescriptor descriptor,
      MainChatRealignRequest request, bool discard);

  Services m_services;
  RivuHostLaunchIdentity m_identity;
  Clock& m_clock;
};

}  // namespace trevix
