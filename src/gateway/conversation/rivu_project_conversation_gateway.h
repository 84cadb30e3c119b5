#pragma once

// The typed client of everything a project conversation exchanges with the backend:
// conversation documents and messages, message ingress and live runtime entries, and the
// conversation callables. Runs on the engine's event loop.
//
// The interface declares what the host side calls (turns, assistant history, turn controls, the
// live runtime, the Main Chat lane's lease), so that the conversation road and its test fakes
// depend on it rather than on the implementation. Calls keep what they use alive; the caller
// keeps the gateway only as long as it wants to start calls.

#include "base/async/stream.h"
#include "gateway/conversation/rivu_conversation_messages.h"
#include "gateway/conversation/rivu_conversation_runtime.h"
#include "gateway/conversation/rivu_conversation_turn_controls.h"
#include "gateway/conversation/rivu_main_chat_deliveries.h"
#include "gateway/conversation/rivu_main_chat_lane_lease.h"
#include "gateway/conversation/rivu_main_chat_results.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "gateway/conversation/rivu_project_conversation_message_page.h"
#include "gateway/conversation/rivu_project_conversation_turn_requests.h"
#include "gateway/conversation/rivu_project_conversation_turn_route.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/core/rivu_run_lease.h"
#include "models/rivu_assistant_message.h"
#include "models/rivu_attachment.h"
#include "models/rivu_main_chat_generation.h"
#include "models/rivu_main_chat_lane.h"
#include "models/rivu_project_conversation.h"
#include "models/rivu_project_conversation_message.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuProjectConversationGateway {
 public:
  virtual ~RivuProjectConversationGateway() = default;

  // ---- conversation documents and single messages ----
  // The conversation document, again at each change; none while it does not exist.
  virtual Stream<std::optional<RivuProjectConversation>> observeProjectConversation(
      std::string_view conversationId, std::string_view organizationId,
      std::string_view projectId) const = 0;
  // From the server only; with `waitForPersistence`, the first snapshot that exists and has no
  // pending local writes.
  virtual QCoro::Task<std::optional<RivuProjectConversationMessage>> readMessage(
      RivuConversationMessageAddress message, bool waitForPersistence = false) const = 0;

  // ---- message pages ----
  // The newest page of the conversation's messages, oldest first, again at each change; `limit`
  // is 1 to 100.
  virtual Stream<std::vector<RivuProjectConversationMessage>> observeLatestMessages(
      std::string_view conversationId, int limit, std::string_view organizationId,
      std::string_view projectId) const = 0;
  // The page of messages just before `cursor`, oldest first.
  virtual QCoro::Task<RivuProjectConversationMessagePage> loadOlderMessages(
      std::string conversationId, RivuProjectConversationCursor cursor, int limit,
      std::string organizationId, std::string projectId) const = 0;
  // The newest `limit` messages before the leased message (after `afterSequence` when given),
  // oldest first: the transcript context of a turn.
  virtual QCoro::Task<std::vector<RivuProjectConversationMessage>> loadContextMessages(
      std::optional<std::int64_t> afterSequence, RivuProjectConversationTurnLease lease,
      int limit) const = 0;

  // ---- the host's turns ----
  virtual Stream<std::string> observeConversationWorkSignal() const = 0;
  virtual QCoro::Task<std::optional<RivuProjectConversationTurnLease>> claimNextTurn(
      std::vector<std::string> excludedConversationScopes, RivuHostLaunchIdentity identity,
      std::optional<std::string> workSignal) const = 0;
  virtual QCoro::Task<RivuProjectConversationMessage> completeTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationTurnCompletion completion) const = 0;
  virtual QCoro::Task<void> completeQueuedTicketTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationQueuedTicketCompletion completion) const = 0;
  virtual QCoro::Task<void> completeProposalTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationProposalCompletion completion) const = 0;
  virtual QCoro::Task<void> failTurn(RivuHostLaunchIdentity identity,
                                     RivuProjectConversationTurnLease lease,
                                     RivuConversationTurnFailure failure) const = 0;
  virtual QCoro::Task<void> releaseTurn(RivuHostLaunchIdentity identity,
                                        RivuProjectConversationTurnLease lease,
                                        RivuConversationTurnRelease release) const = 0;

  // ---- assistant history ----
  virtual QCoro::Task<void> publishAssistantMessages(
      std::string executionId, RivuHostLaunchIdentity identity,
      std::vector<RivuAssistantMessage> messages, std::optional<std::string> provider,
      std::optional<RivuProjectConversationTurnLease> conversationLease,
      std::optional<RivuRunLease> runLease) const = 0;

  // ---- routing, steering, ticket control and receipts ----
  virtual QCoro::Task<RivuProjectConversationTurnRoute> routeTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationTurnRouteRequest request) const = 0;
  virtual QCoro::Task<void> steerTurn(RivuHostLaunchIdentity identity,
                                      RivuProjectConversationTurnLease lease,
                                      RivuConversationSteeringRequest request) const = 0;
  virtual QCoro::Task<Value> controlTicket(RivuHostLaunchIdentity identity,
                                           RivuProjectConversationTurnLease lease,
                                           RivuConversationTicketControlRequest request) const = 0;
  virtual QCoro::Task<void> recordActionOutcome(RivuHostLaunchIdentity identity,
                                                RivuProjectConversationTurnLease lease,
                                                RivuConversationActionOutcome outcome) const = 0;
  virtual QCoro::Task<std::vector<RivuAttachment>> acknowledgeMessageAttachments(
      RivuHostLaunchIdentity identity, RivuAttachmentReceipt receipt) const = 0;

  // ---- the live runtime ----
  virtual QCoro::Task<void> streamTurn(RivuHostLaunchIdentity identity,
                                       RivuProjectConversationTurnLease lease,
                                       RivuConversationTurnPublication publication) const = 0;
  virtual QCoro::Task<void> streamSourceTurn(std::int64_t executionEpoch, std::int64_t fence,
                                             RivuHostLaunchIdentity identity,
                                             RivuProjectConversationLiveTurn turn) const = 0;
  virtual QCoro::Task<void> finishRuntime(RivuRuntimeFinish finish) const = 0;
  virtual QCoro::Task<void> clearTurn(RivuProjectConversationTurnLease lease) const = 0;

  // ---- the Main Chat lane's lease ----
  virtual Stream<std::optional<RivuMainChatLane>> observeMainChatLane(
      std::string_view organizationId, std::string_view projectId) const = 0;
  virtual Stream<std::optional<RivuMainChatGeneration>> observeMainChatGeneration(
      std::string_view generationId, std::string_view organizationId,
      std::string_view projectId) const = 0;
  virtual QCoro::Task<std::optional<RivuMainChatLaneLease>> claimMainChatChange(
      RivuHostLaunchIdentity identity, std::string organizationId, std::string projectId,
      std::optional<std::string> stopCleanupGenerationId = std::nullopt,
      std::optional<std::int64_t> stopCleanupSequence = std::nullopt) const = 0;
  virtual QCoro::Task<RivuMainChatLaneLease> renewMainChatChange(
      RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease) const = 0;
  virtual QCoro::Task<void> releaseMainChatChange(RivuHostLaunchIdentity identity,
                                                  RivuMainChatLaneLease lease,
                                                  std::string reason) const = 0;
  virtual QCoro::Task<RivuMainChatGeneration> failMainChatChange(
      std::string failureCode, std::string failureMessage, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const = 0;

  // ---- the Main Chat lane's deliveries ----
  virtual QCoro::Task<RivuMainChatGeneration> recordMainChatCheckpoint(
      RivuMainChatCheckpoint checkpoint, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const = 0;
  virtual QCoro::Task<RivuMainChatGeneration> recordMainChatPullRequest(
      std::string checkpointId, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
      RivuMainChatPullRequest pullRequest) const = 0;
  virtual QCoro::Task<RivuMainChatMergeIntegrationResult> integrateMainChatMerge(
      RivuMainChatMergeIntegrationRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const = 0;
  virtual QCoro::Task<RivuMainChatMergeCompletion> completeMainChatMerge(
      RivuMainChatMergeCompletionRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const = 0;
  virtual QCoro::Task<RivuMainChatLocalIntegrationRollback> rollbackMainChatLocalIntegration(
      std::string idempotencyKey, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
      std::string localIntegrationAuthorizationId,
      std::string restoredDefaultBranchRevision) const = 0;
  virtual QCoro::Task<RivuMainChatDiscardPreparation> prepareMainChatDiscard(
      std::string discardAuthorizationId, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const = 0;
  virtual QCoro::Task<RivuMainChatDiscardCompletion> completeMainChatDiscard(
      RivuMainChatDiscardCompletionRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const = 0;
};

}  // namespace trevix
