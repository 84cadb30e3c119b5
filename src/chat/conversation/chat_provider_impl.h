#pragma once

// The chat's state holder for one signed-in account: the bound project's selected conversation,
// followed through the gateway's conversation record and latest feed page, older pages pulled in
// on request, the caches that let the chat survive a restart, and the user's messages from the
// optimistic row through the conversation outbox to the backend.
//
// Lifetime: made by create() and held by std::shared_ptr by the feature bindings, which call
// dispose() when the account goes. Its coroutines, stream callbacks and timers hold it through a
// WeakGuard and end quietly once it is disposed; a send in flight still completes for its caller.
// The clock and the debug log must outlive it. Runs on the engine's event loop.

#include "base/async/debounce.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "base/error.h"
#include "chat/conversation/conversation_outbox.h"
#include "chat/conversation/conversation_page_load_gate.h"
#include "chat/conversation/conversation_state.h"
#include "chat/conversation/pending_attachment.h"
#include "chat/proposals/plan_proposal_action_state.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "models/rivu_conversation_feed_page.h"
#include "models/rivu_message.h"
#include "models/rivu_project_conversation_cache.h"
#include "predicted_value/predicted_value_manager.h"
#include "shell/features/chat_provider.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class ChatContext;
class DebugLog;
class RivuClientCache;
class RivuGateway;
class RivuProposalActionOutbox;
class RivuProjectConversationCacheStore;

// What the gateway answers for a sketch's conversation: the ids it may have been cached under and
// the id to use.
struct ChatSketchResolution {
  std::vector<std::string> aliases{};
  std::string conversationId{};
};
using ChatSketchResolver =
    std::function<QCoro::Task<ChatSketchResolution>(std::string projectId, std::string sketchId)>;

// What a message is sent with besides its text.
struct ChatSendOptions {
  std::vector<PendingAttachment> attachmentUploads{};
  std::vector<RivuAttachment> attachments{};
  RivuMessageIntent intent = RivuMessageIntent::conversation;
  bool onlyIfMissing = false;
  bool replacesFailedMessage = false;
  std::optional<RivuMessage> retryingMessage{};
  std::optional<std::string> ticketId{};
};

class ChatProviderImpl final : public ChatProvider,
                               public std::enable_shared_from_this<ChatProviderImpl> {
 public:
  using StatePtr = std::shared_ptr<const ConversationState>;

  static constexpr int kFeedPageSize = 20;
  static constexpr int kMaximumRetries = 5;
  static constexpr Duration kWarmCacheDelay = std::chrono::seconds(1);
  static constexpr Duration kOlderPageWait = std::chrono::seconds(8);
  static constexpr Duration kResumeWait = std::chrono::seconds(90);
  static constexpr Duration kDetachWait = std::chrono::seconds(2);
  static constexpr Duration kStopWait = std::chrono::seconds(30);
  static constexpr std::string_view kLoadErrorText =
      "Conversation could not load. Check the connection and try again.";

  struct Services {
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
    // The engine's client cache: the chat part of the workspace cache and the outboxes.
    std::shared_ptr<RivuClientCache> clientCache;
    // The per-project warm caches of the Main Chat; none keeps them in memory only.
    std::shared_ptr<RivuProjectConversationCacheStore> warmCaches{};
    // The workspace gateway's sketch conversation resolution; none answers the sketch's own id.
    ChatSketchResolver resolveSketchConversation{};
  };

  // Hooks of the conversation's clear and the sketch conversations, filled by their owners; until
  // then every row survives and a conversation needs no preparation.
  struct Hooks {
    std::function<bool(const ConversationState& state, const RivuMessage& row)> survivesClear;
    std::function<QCoro::Task<void>()> prepareSelectedConversationForSend;
  };

  static std::shared_ptr<ChatProviderImpl> create(bool cacheEnabled,
                                                  std::shared_ptr<ChatContext> context,
                                                  std::shared_ptr<RivuGateway> gateway,
                                                  Services services, Hooks hooks = {});
  ~ChatProviderImpl() override;

  // The confirmed state with the pending predictions applied.
  StatePtr state() const;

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
  bool isDisposed() const { return m_disposed; }

  std::optional<RivuTicket> ticketById(std::string ticketId) const;
  QCoro::Task<void> dismissProjectFailure(std::string projectId);

  // ---- Older pages
  QCoro::Task<void> loadOlderMessages();
  void releaseOlderMessages();

  // ---- Caches
  void hydrateCache(const Value& cache, std::string selectedProjectId);
  Value exportCache() const;

  // ---- Sending
  // The delivery state the message reached; failed when it could not be sent. Fails only when a
  // precondition does not hold, before anything is shown or saved.
  QCoro::Task<RivuMessageDeliveryState> sendMessage(std::string text, ChatSendOptions options = {});
  // Sends a failed row again; repeated calls for one row join one retry.
  QCoro::Task<RivuMessageDeliveryState> retryMessage(RivuMessage row);

  // The control word of a message ("pause", "resume", "cancel"), if the whole text is one.
  static std::optional<std::string> explicitPipelineControl(const std::string& text);

  // ---- Live turn and Stop
  // The key under which the runtime publishes a conversation's live turn.
  static std::string runtimeConversationIdFor(const std::string& conversationId);
  // Read from the feed's activity entries on every call.
  std::optional<RivuProjectConversationLiveTurn> effectiveSelectedConversationLiveTurn() const;
  bool selectedConversationIsPaused() const;
  bool selectedConversationIsStopping() const;
  bool selectedConversationHasLiveResponse() const;
  // The user's messages the backend holds that wait for the agent.
  std::vector<RivuMessage> selectedPendingMessages() const;
  bool canCancelSelectedResponse() const;
  // Shows the stop at once; fails when the backend refuses it or does not answer in time, and
  // the conversation then shows its previous control again.
  QCoro::Task<void> cancelSelectedResponse();
  QCoro::Task<void> reconcileSelectedConversationActivity();
  void settleConversationActivityLocally(const std::string& conversationId);
  // The host's live turns of this device; the chat shows the feed's alone, so these only empty
  // their slots.
  using LocalLiveTurnSource = std::function<std::vector<RivuProjectConversationLiveTurn>()>;
  void attachLocalConversationLiveTurns(LocalLiveTurnSource source);
  void attachLocalTicketLiveTurns(LocalLiveTurnSource source);

  // ---- Clearing and settings
  // Empties the timeline at once; the prediction holds until the backend's generation marker
  // reaches the new generation. Clears of one conversation run one after another.
  QCoro::Task<void> clearSelectedConversation();
  void rememberConversationClearCutoff(const std::optional<RivuConversation>& conversation);
  bool messageSurvivesConversationClear(const RivuMessage& message) const;
  // None clears a value. The Main Chat's changed settings go to every project's Main Chat.
  QCoro::Task<void> updateConversationSettings(std::optional<std::string> model,
                                               std::optional<std::string> reasoningEffort,
                                               std::optional<std::string> serviceTier);
  QCoro::Task<void> updateWorkspaceAgentBackend(std::string backend);
  QCoro::Task<void> retrySelectedConversation();

  // ---- Sketch conversations
  // Whether a conversation id is settled with respect to the sketch conversations' resolution.
  bool isResolvedSketchConversation(const std::string& conversationId) const;
  // Resolves a sketch's conversation and selects it; the latest resolution wins.
  QCoro::Task<void> selectSketchConversationIdentity(std::string projectId, std::string sketchId);
  // Succeeds when a send may go to the selected conversation; else a state error.
  QCoro::Task<void> prepareSelectedConversationForSend();
  void setVisibleSketchEditor(RivuSketch sketch);
  void clearVisibleSketchEditor();
  void openSketchMessages();
  void closeSketchMessages();
  bool sketchMessagesVisible() const;
  std::optional<RivuSketchContext> visibleSketchContext() const;
  std::optional<std::string> selectedSketchId() const;
  std::string sketchConversationId(const std::string& sketchId) const;
  std::optional<std::string> resolvedSketchConversationFor(const RivuSketchContext& sketch) const;

  // ---- Plan proposals
  // The journal of the gateway decides; an edit shows until the backend delivers a newer one.
  PlanProposalActionState planProposalActionState(const RivuPlanProposal& proposal) const;
  RivuPlanProposal effectivePlanProposal(const RivuPlanProposal& proposal) const;
  QCoro::Task<void> applyPlanProposal(
      RivuPlanProposal proposal,
      std::optional<RivuPlanProposalApprovalMode> approvalMode = std::nullopt,
      bool queueCreatedTickets = false);
  QCoro::Task<void> rejectPlanProposal(RivuPlanProposal proposal);
  // Completes once this edit is stored; fails with its save's error.
  QCoro::Task<void> saveEditedPlanProposal(RivuPlanProposal proposal);
  static std::optional<RivuTicket> materializedTicketForPlanProposal(
      const RivuPlanProposal& proposal, const std::vector<RivuTicket>& tickets);

  // ---- Agent backends and the active job
  bool showsAgentBackendChoice() const;
  bool showsWorkspaceAgentBackendChoice() const { return true; }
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

 private:
  struct RememberedView {
    bool hasMoreMessages = true;
    bool receivedLatestSnapshot = false;
    std::optional<RivuConversation> selectedConversation{};
  };
  // Who a selection was made by; its late events are dropped once any part changes.
  struct SelectionIdentity {
    Generation::Value selection = 0;
    Generation::Value binding = 0;
    std::string projectId;
    std::string conversationId;
  };
  struct SendContext;

  ChatProviderImpl(bool cacheEnabled, std::shared_ptr<ChatContext> context,
                   std::shared_ptr<RivuGateway> gateway, Services services, Hooks hooks);
  void start();

  const ConversationState& confirmed() const { return *m_manager.confirmedValue(); }
  void updateConfirmed(const std::function<ConversationState(const ConversationState&)>& change);
  void setConfirmed(ConversationState::Changes changes);

  // Selection and the live streams.
  QCoro::Task<void> runSelection(std::string conversationId, bool force);
  bool isCurrent(const SelectionIdentity& identity) const;
  void rememberCurrentView();
  void detachSubscriptions();
  void cancelInBackground(StreamSubscription subscription, std::string label);
  void subscribe(const SelectionIdentity& identity);
  void onConversation(const SelectionIdentity& identity,
                      const std::optional<RivuConversation>& value);
  void onLatestPage(const SelectionIdentity& identity, const RivuConversationFeedPage& page);
  void clearLoadErrorIfReady(const SelectionIdentity& identity);
  void reportLoadFailure(const std::string& conversationId, const std::string& error,
                         const std::string& operation, const std::string& detail = {});
  void scheduleRetry(const std::string& conversationId);
  QCoro::Task<void> restoreOutbox(SelectionIdentity identity);
  std::int64_t feedGenerationOf(const std::string& conversationId) const;

  // Pages.
  void applyPage(const std::string& conversationId, const RivuConversationFeedPage& page,
                 bool latest);
  QCoro::Task<void> runOlderPageLoad();
  void removeSavedConversationOutbox(const std::string& conversationId, std::set<std::string> ids);
  void recoverConversationFeedOutbox(const std::string& conversationId,
                                     const RivuConversationFeedPage& page);

  // Caches.
  void scheduleWarmCacheWrite();
  void writeWarmCache();
  void persistClientCache();
  std::optional<RememberedView> warmViewOf(const std::string& conversationId) const;

  // Sending.
  bool survivesClear(const ConversationState& state, const RivuMessage& row) const;
  QCoro::Task<std::pair<std::vector<RivuAttachment>, RivuMessageDeliveryState>> commitSend(
      std::shared_ptr<SendContext> send);
  QCoro::Task<std::pair<std::vector<RivuAttachment>, RivuMessageDeliveryState>> retainFailedSend(
      std::shared_ptr<SendContext> send);
  QCoro::Task<void> persistOutgoingRow(std::shared_ptr<SendContext> send, RivuMessage row);
  // The row to show for a send, over the state's row with its id (or none).
  static RivuMessage projectMessage(const SendContext& send, const RivuMessage* stateRow);
  QCoro::Task<void> resumeIfPaused(std::shared_ptr<SendContext> send);

  // Live turn.
  std::optional<RivuProjectConversationLiveTurn> liveTurnOf(const ConversationState& state) const;

  // Sketch conversations.
  struct PendingSketchResolution {
    std::string key;
    Future<void> resolution;
  };
  static QCoro::Task<void> resolveAndSelectSketchConversationIdentity(
      WeakGuard<ChatProviderImpl> guard, std::string projectId, std::string key,
      std::string sketchId);
  bool isCurrentSketchConversationResolution(Generation::Value binding,
                                             const std::string& projectId,
                                             std::uint64_t resolution,
                                             const std::string& sketchId) const;
  void migrateCachedSketchConversationView(const std::vector<std::string>& aliases,
                                           const std::string& newId,
                                           const std::string& projectId);

  // Plan proposals.
  void startProposalActions();
  void stopProposalActions();
  static QCoro::Task<void> persistEditedPlanProposal(WeakGuard<ChatProviderImpl> guard,
                                                     RivuPlanProposal edited,
                                                     std::int64_t revision, Future<void> previous);
  static QCoro::Task<RivuPlanProposal> commitEditedPlanProposal(
      std::shared_ptr<RivuGateway> gateway, RivuPlanProposal edited, Future<void> previous);
  void settleUnavailablePlanProposal(const RivuPlanProposal& proposal,
                                     const std::optional<RivuPlanProposalStatus>& status);

  // Clearing and settings.
  static Error sketchStillResolvingError();
  // `generation` is the one the clear starts.
  Future<void> clearConversationAndCodexTask(std::string conversationId, std::string projectId,
                                             std::int64_t generation);
  static QCoro::Task<void> runClearAfter(WeakGuard<ChatProviderImpl> guard, Future<void> previous,
                                         std::string conversationId, std::string projectId,
                                         std::int64_t generation);
  static QCoro::Task<void> commitConversationSettings(
      std::shared_ptr<RivuGateway> gateway, std::shared_ptr<ChatContext> context,
      Future<void> previous, bool acrossProjects, std::string conversationId,
      std::string projectId, std::vector<std::string> projectIds, std::optional<std::string> model,
      std::optional<std::string> reasoningEffort, std::optional<std::string> serviceTier);

  bool m_cacheEnabled;
  std::shared_ptr<ChatContext> m_context;
  std::shared_ptr<RivuGateway> m_gateway;
  Services m_services;
  Hooks m_hooks;
  ConversationOutbox m_outbox;
  PredictedValueManager<StatePtr> m_manager;
  bool m_disposed = false;
  Listenable::ListenerId m_contextListener = 0;

  Generation m_binding;
  Generation m_selection;
  StreamSubscription m_conversationSubscription;
  StreamSubscription m_feedSubscription;
  std::unique_ptr<Timer> m_retryTimer;
  int m_retryAttempts = 0;
  bool m_receivedLatestSnapshot = false;
  bool m_conversationReceived = false;
  bool m_feedReceived = false;

  std::map<std::string, std::int64_t> m_feedGenerations;
  std::map<std::string, std::vector<RivuConversationFeedEntry>> m_rememberedFeeds;
  std::map<std::string, std::optional<RivuConversationFeedCursor>> m_rememberedCursors;
  std::map<std::string, RememberedView> m_rememberedViews;
  std::map<std::string, RivuProjectConversationCache> m_warmCaches;
  std::set<std::string> m_restoredOutboxIds;

  std::optional<RivuConversationFeedCursor> m_olderCursor;
  std::map<std::string, bool> m_olderHasMore;
  StreamSubscription m_olderSubscription;
  std::optional<RivuConversationFeedCursor> m_olderSubscriptionCursor;
  std::string m_olderSubscriptionConversation;
  std::optional<Completer<void>> m_olderWait;
  ConversationPageLoadGate m_pageGate;

  Debouncer m_warmCacheTimer;

  std::map<std::string, Future<void>> m_sendChains;
  std::set<std::string> m_dispatchedMessageIds;
  std::map<std::string, Future<RivuMessageDeliveryState>> m_retriesInFlight;

  std::map<std::string, RivuProjectConversationLiveTurn> m_stoppedLiveTurns;
  std::set<std::string> m_strandedActivityClears;
  LocalLiveTurnSource m_localConversationLiveTurns;
  LocalLiveTurnSource m_localTicketLiveTurns;

  std::map<std::string, Instant> m_clearCutoffs;
  std::map<std::string, std::int64_t> m_clearGenerations;
  std::map<std::string, Future<void>> m_clearOperations;
  // The generation this client's last completed clear of a conversation started.
  std::map<std::string, std::int64_t> m_clearedIntoGenerations;
  Future<void> m_pendingSettingsWrite;

  // Sketch key ("<project>::<sketch>") to the conversation its last resolution gave.
  std::map<std::string, std::string> m_resolvedSketchConversationIds;
  std::uint64_t m_sketchResolutionGeneration = 0;
  std::optional<PendingSketchResolution> m_pendingSketchResolution;
  std::optional<std::string> m_sketchMessagesConversationId;

  std::shared_ptr<RivuProposalActionOutbox> m_proposalOutbox;
  Listenable::ListenerId m_proposalOutboxListener = 0;
  std::map<std::string, RivuFailure> m_planProposalActionFailures;
  std::set<std::string> m_planProposalPersistenceErrorIds;
  std::map<std::string, std::int64_t> m_planProposalSaveRevisions;
  std::map<std::string, RivuPlanProposal> m_pendingPlanProposalEdits;
  std::map<std::string, RivuPlanProposal> m_savedPlanProposals;
  std::map<std::string, Future<void>> m_planProposalSaves;
};

}  // namespace trevix
