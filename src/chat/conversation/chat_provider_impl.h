#pragma once

// The chat's state holder for one signed-in account: a thin front over one class per family of
// its operations, which share the core (the predicted conversation state, the generations and
// one slot per conversation): the live feed and pages, the caches, sending and the outbox, the
// live turn and Stop, clearing and settings, the sketch conversations and the plan proposals.
//
// Lifetime: made by create() and held by std::shared_ptr by the feature bindings, which call
// dispose() when the account goes. The families are members; their coroutines, stream callbacks
// and timers hold the provider through a WeakGuard that locks it whole, and end quietly once it
// is disposed; a send in flight still completes for its caller. The clock and the debug log must
// outlive it. Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "base/error.h"
#include "chat/conversation/chat_conversation_caches.h"
#include "chat/conversation/chat_conversation_clearing.h"
#include "chat/conversation/chat_conversation_feed.h"
#include "chat/conversation/chat_live_turn.h"
#include "chat/conversation/chat_message_sending.h"
#include "chat/conversation/chat_provider_core.h"
#include "chat/conversation/chat_sketch_conversations.h"
#include "chat/proposals/plan_proposal_actions.h"
#include "shell/features/chat_provider.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatProviderImpl final : public ChatProvider,
                               public std::enable_shared_from_this<ChatProviderImpl> {
 public:
  using StatePtr = ChatProviderCore::StatePtr;
  using Services = ChatProviderServices;
  using Hooks = ChatProviderHooks;

  static std::shared_ptr<ChatProviderImpl> create(bool cacheEnabled,
                                                  std::shared_ptr<ChatContext> context,
                                                  std::shared_ptr<RivuGateway> gateway,
                                                  Services services, Hooks hooks = {});
  ~ChatProviderImpl() override;

  // The confirmed state with the pending predictions applied.
  StatePtr state() const { return m_core.state(); }

  // ---- ChatProvider
  QCoro::Task<void> bindProject(std::string projectId) override;
  void warmFromCache(const Value& cache, std::string projectId) override;
  QCoro::Task<void> selectConversation(std::string conversationId, bool force) override;
  QCoro::Task<void> selectSketchGalleryConversation() override;
  QCoro::Task<void> selectSketchConversation(RivuSketch sketch) override;
  bool isSketchConversation(std::string conversationId) const override;
  std::string projectConversationId(std::string projectId) const override;
  std::string selectedProjectId() const override;
  std::string selectedConversationId() const override;
  std::optional<RivuConversation> selectedConversation() const override;
  std::vector<RivuMessage> messages() const override;
  bool isSynchronizing() const override;
  std::exception_ptr conversationLoadError() const override;
  void dispose() override;
  bool isDisposed() const { return m_core.isDisposed(); }

  std::optional<RivuTicket> ticketById(std::string ticketId) const;
  QCoro::Task<void> dismissProjectFailure(std::string projectId);

  // ---- The live feed, pages and caches
  QCoro::Task<void> loadOlderMessages();
  void releaseOlderMessages() { m_feed.releaseOlderMessages(); }
  void hydrateCache(const Value& cache, std::string selectedProjectId);
  Value exportCache() const;

  // ---- Sending (see ChatMessageSending)
  QCoro::Task<RivuMessageDeliveryState> sendMessage(std::string text, ChatSendOptions options = {});
  QCoro::Task<RivuMessageDeliveryState> retryMessage(RivuMessage row);

  // ---- The live turn and Stop (see ChatLiveTurn)
  std::optional<RivuProjectConversationLiveTurn> effectiveSelectedConversationLiveTurn() const;
  bool selectedConversationIsPaused() const;
  bool selectedConversationIsStopping() const;
  bool selectedConversationHasLiveResponse() const;
  std::vector<RivuMessage> selectedPendingMessages() const;
  bool canCancelSelectedResponse() const;
  QCoro::Task<void> cancelSelectedResponse();
  // The host's own live turns, handed over once by the account bindings.
  void attachLocalConversationLiveTurns(ChatLiveTurn::LocalLiveTurnSource source);
  void attachLocalTicketLiveTurns(ChatLiveTurn::LocalLiveTurnSource source);

  // ---- Clearing, settings, agent backends and the active job (see ChatConversationClearing)
  QCoro::Task<void> clearSelectedConversation();
  bool messageSurvivesConversationClear(const RivuMessage& message) const;
  QCoro::Task<void> updateConversationSettings(std::optional<std::string> model,
                                               std::optional<std::string> reasoningEffort,
                                               std::optional<std::string> serviceTier);
  QCoro::Task<void> updateWorkspaceAgentBackend(std::string backend);
  QCoro::Task<void> retrySelectedConversation();
  bool showsAgentBackendChoice() const;
  bool agentBackendUsesUsageReserve(std::string backend) const;
  bool managerChatMayUseUsageReserve() const;
  std::string currentAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) const;
  std::optional<std::string> currentAgentBackendForTicket(const RivuTicket& ticket) const;
  std::vector<std::string> unavailableAgentBackends() const;
  QCoro::Task<void> cancelActiveJob();
  QCoro::Task<void> resumeActiveJob();
  bool isChangingTicketProvider(std::string ticketId) const;
  std::exception_ptr ticketProviderChangeError(std::string ticketId) const;
  QCoro::Task<void> retryTicketProviderChange(std::string ticketId);

  // ---- Sketch conversations (see ChatSketchConversations)
  bool isResolvedSketchConversation(const std::string& conversationId) const;
  QCoro::Task<void> selectSketchConversationIdentity(std::string projectId, std::string sketchId);
  QCoro::Task<void> prepareSelectedConversationForSend();
  void setVisibleSketchEditor(RivuSketch sketch);
  void clearVisibleSketchEditor();
  void openSketchMessages();
  void closeSketchMessages();
  bool sketchMessagesVisible() const;
  std::optional<RivuSketchContext> visibleSketchContext() const;
  std::optional<std::string> selectedSketchId() const;
  std::optional<std::string> resolvedSketchConversationFor(const RivuSketchContext& sketch) const;

  // ---- Plan proposals (see PlanProposalActions): the proposals as the chat shows them and the
  // state of the action on each, read from the family itself
  const PlanProposalActions& planProposals() const { return m_proposals; }
  QCoro::Task<void> applyPlanProposal(
      RivuPlanProposal proposal,
      std::optional<RivuPlanProposalApprovalMode> approvalMode = std::nullopt,
      bool queueCreatedTickets = false);
  QCoro::Task<void> rejectPlanProposal(RivuPlanProposal proposal);
  QCoro::Task<void> saveEditedPlanProposal(RivuPlanProposal proposal);

 private:
  ChatProviderImpl(bool cacheEnabled, std::shared_ptr<ChatContext> context,
                   std::shared_ptr<RivuGateway> gateway, Services services, Hooks hooks);
  void start();

  // The core first: every family is made over it.
  ChatProviderCore m_core;
  ChatConversationCaches m_caches;
  ChatConversationFeed m_feed;
  ChatMessageSending m_sending;
  ChatLiveTurn m_liveTurn;
  ChatConversationClearing m_clearing;
  ChatSketchConversations m_sketches;
  PlanProposalActions m_proposals;
  Listenable::ListenerId m_contextListener = 0;
};

}  // namespace trevix
