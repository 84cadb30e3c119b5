/*
 * Gives screens and hosts one object for opening a project's conversation, sending and reading
 * messages, running assistant turns and carrying a Main Chat change to its merge or discard. A
 * call's values go to the service for that family, and the answer comes back as a model object, a
 * stream or a task. Host work runs on leases: a claim yields one, and the calls that complete,
 * fail or release the work take it back together with the host's launch identity. Conversation
 * turns and the Main Chat lane use separate lease types, so the compiler refuses one in place of
 * the other.
 */
#pragma once

// The project conversation gateway over the engine's backend: a thin front over one class per
// callable family (conversations, sending, message reads, turns, turn controls, the live
// runtime, Main Chat leases and deliveries), which share the signed-in account, the conversation
// error vocabulary and the engine's registries through RivuConversationCalls.
//
// Lifetime: held by std::shared_ptr by whoever made it (the screens' scope, a preview's stack,
// the run scheduler, the host coordinator); several live in one engine and share the engine's
// registries. A call in flight keeps the services it uses: a send's write and wait (`persisted`)
// and an open in flight finish even when the gateway goes first. Listeners of a conversation
// hold the engine's shared stream, not the gateway. A runtime publication in flight keeps the
// gateway's write cache and records its write there even when the gateway goes first. Runs on
// the engine's event loop.

#include "backend/api/backend_value.h"
#include "backend/api/document_reference.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "base/value.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_conversation_ingress.h"
#include "gateway/conversation/rivu_conversation_messages.h"
#include "gateway/conversation/rivu_conversation_runtime.h"
#include "gateway/conversation/rivu_conversation_turn_controls.h"
#include "gateway/conversation/rivu_conversation_turns.h"
#include "gateway/conversation/rivu_conversations.h"
#include "gateway/conversation/rivu_main_chat_deliveries.h"
#include "gateway/conversation/rivu_main_chat_lane_lease.h"
#include "gateway/conversation/rivu_main_chat_leases.h"
#include "gateway/conversation/rivu_main_chat_results.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "gateway/conversation/rivu_project_conversation_message_page.h"
#include "gateway/conversation/rivu_project_conversation_send_mutation.h"
#include "gateway/conversation/rivu_project_conversation_turn_requests.h"
#include "gateway/conversation/rivu_project_conversation_turn_route.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/core/rivu_run_lease.h"
#include "models/rivu_conversation_control.h"
#include "models/rivu_main_chat_lane.h"
#include "models/rivu_project_conversation.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// Incomplete types are enough here: Backend and the registries appear only inside shared_ptr, and
// DocumentSnapshot only in a reference to a vector. Code that builds that vector or calls into the
// backend must include the full definitions.
class Backend;
class DocumentSnapshot;
struct RivuProjectConversationRegistries;

// Methods marked override are checked against the base interface, so a changed parameter there
// breaks the build here. Those without the mark, such as sendMessage, openProjectConversation and
// the ticket run calls, get no such check, so change them together with their callers.
class RivuProjectConversationGatewayImpl : public RivuProjectConversationGateway {
 public:
  // These limits are aliases of the constants in the services that own them, so callers of the
  // gateway and the services work from the same numbers. Change a limit in its service, not here.
  static constexpr Duration kPersistenceTimeout = RivuConversationCalls::kPersistenceTimeout;
  static constexpr int kMaximumMessageLength = RivuConversationIngress::kMaximumMessageLength;
  static constexpr int kMaximumPageSize = RivuConversationMessages::kMaximumPageSize;

  RivuProjectConversationGatewayImpl(std::shared_ptr<Backend> backend,
                                     std::shared_ptr<RivuProjectConversationRegistries> registries);
  ~RivuProjectConversationGatewayImpl() override;

  // The signed-in user's uid, trimmed; throws "unauthenticated" when nobody is signed in.
  std::string currentAccountId() const;
  // App name, database id, uid and the document's path joined with "/".
  std::string documentStreamKey(const DocumentReference& document) const;
  // The ids run conversation, organization, project here, while openProjectConversation takes
  // organization and project first. Each is a plain string, so a swapped pair compiles and
  // addresses a different document.
  DocumentReference conversationReference(std::string_view conversationId,
                                          std::string_view organizationId,
                                          std::string_view projectId) const;
  CollectionReference messagesReference(std::string_view conversationId,
                                        std::string_view organizationId,
                                        std::string_view projectId) const;
  // Both accessors return a reference to a shared_ptr, not a new owner. Copy the pointer if it
  // must outlast the gateway, for instance across a suspension point in a coroutine.
  const std::shared_ptr<Backend>& backend() const;
  const std::shared_ptr<RivuProjectConversationRegistries>& registries() const;

  static std::string_view defaultMessageFor(std::string_view code);
  // Returns the error as an exception_ptr and does not throw it, so it can be rethrown on the spot
  // or stored and delivered later through a task or stream. A null cause means there is no
  // underlying exception to carry along.
  static std::exception_ptr projectConversationError(std::string code, std::string operation,
                                                     std::optional<std::string> message = {},
                                                     std::exception_ptr cause = nullptr);
  static std::string requiredValue(std::string_view value, std::string_view name);
  // Takes the map by value and returns the result, so a caller that passes a copy keeps its own
  // data unchanged, and one that is done with it can move it in.
  static DocumentData normalizeTimestamps(DocumentData data);
  static std::optional<std::string> normalizedOptional(const std::optional<std::string>& value);

  // ---- conversations (RivuConversations) ----

  Stream<std::optional<RivuProjectConversation>> observeProjectConversation(
      std::string_view conversationId, std::string_view organizationId,
      std::string_view projectId) const override;
  // Leaving out conversationId opens the conversation with the id "project". The strings are taken
  // by value because the task can suspend, and a view could point at freed text by the time it
  // resumes.
  QCoro::Task<RivuProjectConversation> openProjectConversation(
      std::string organizationId, std::string projectId, std::string conversationId = "project",
      std::optional<std::string> sketchId = std::nullopt) const;
  QCoro::Task<RivuProjectConversation> updateConversationSettingsDocument(
      RivuConversationSettingsUpdate update) const;
  QCoro::Task<RivuConversationControl> controlConversation(
      RivuConversationControlRequest request) const;
  QCoro::Task<RivuProjectConversation> clearProjectConversation(std::string conversationId,
                                                                std::string organizationId,
                                                                std::string projectId) const;
  QCoro::Task<RivuProjectConversationMessage> recordPreviewLaunchIssue(
      RivuPreviewLaunchIssue issue, const RivuHostLaunchIdentity& identity) const;

  // ---- sending a message (RivuConversationIngress) ----

  RivuProjectConversationSendMutation sendMessage(RivuProjectConversationSendRequest request);
  // The account id is passed in and not looked up at write time, so the write can stay tied to the
  // account that began the send even if another user signs in meanwhile.
  QCoro::Task<RivuProjectConversationMessage> persistConversationIngress(
      std::string accountId, Value entry, std::string messageId, bool onlyIfMissing,
      RivuProjectConversationMessage prediction) const;
  // The prediction is the message as the sender expects it to be stored. It travels with the wait
  // so that a stored document can be compared with it, not just found under the same id.
  QCoro::Task<RivuProjectConversationMessage> waitForDurableConversationMessage(
      std::string messageId, RivuProjectConversationMessage prediction) const;
  static bool existingConversationMessageMatchesPrediction(
      const Value& document, std::string_view messageId,
      const RivuProjectConversationMessage& prediction);
  // Has the same parameters and result as existingConversationMessageMatchesPrediction, so using
  // one for the other compiles without complaint. Pick by the check that is needed, and look at
  // both when the shape of a stored message changes.
  static bool conversationMessageContentMatchesPrediction(
      const Value& document, std::string_view messageId,
      const RivuProjectConversationMessage& prediction);
  // The two sides come in different forms, a raw stored value and typed attachments. A new
  // attachment field that should count towards equality has to be considered here too.
  static bool attachmentObjectsMatch(const Value& stored,
                                     const std::vector<RivuAttachment>& predicted);

  // ---- message reads and a turn's context (RivuConversationMessages) ----

  Stream<std::vector<RivuProjectConversationMessage>> observeLatestMessages(
      std::string_view conversationId, int limit, std::string_view organizationId,
      std::string_view projectId) const override;
  // Pages backwards from a cursor. Pass the oldest message already loaded through cursorFor to get
  // it: with messages 41 to 60 on screen, the cursor made from 41 asks for what came before 41.
  QCoro::Task<RivuProjectConversationMessagePage> loadOlderMessages(
      std::string conversationId, RivuProjectConversationCursor cursor, int limit,
      std::string organizationId, std::string projectId) const override;
  static RivuProjectConversationCursor cursorFor(const RivuProjectConversationMessage& message);
  // An empty result means no message and is separate from a failure, which reaches the caller as
  // an exception from the task. The default for waitForPersistence is picked by the static type of
  // the caller's pointer, so keep it equal to the one in the base interface, if that declares one.
  QCoro::Task<std::optional<RivuProjectConversationMessage>> readMessage(
      RivuConversationMessageAddress message, bool waitForPersistence = false) const override;
  static std::vector<RivuProjectConversationMessage> messagesFromDocuments(
      std::string_view conversationId, const std::vector<DocumentSnapshot>& documents,
      std::string_view organizationId, std::string_view projectId);
  // An empty afterSequence names no starting point and is not the same as 0, which is a real
  // value. Keep the two apart when passing it on.
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadContextMessages(
      std::optional<std::int64_t> afterSequence, RivuProjectConversationTurnLease lease,
      int limit) const override;
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadRunSourceInstructions(
      RivuRunLease runLease) const;

  // ---- the host's turns (RivuConversationTurns) ----

  Stream<std::string> observeConversationWorkSignal() const override;
  // Reads the text form of a work signal, the same optional string that claimNextTurn accepts. The
  // empty result gives callers a way to go on without a signal.
  static std::optional<Value> decodeWorkSignal(const std::optional<std::string>& workSignal);
  // Finding no turn to claim is a normal outcome and gives an empty optional, so a polling host
  // must check for it before using the lease. Scopes in excludedConversationScopes are those the
  // host does not want a turn from.
  QCoro::Task<std::optional<RivuProjectConversationTurnLease>> claimNextTurn(
      std::vector<std::string> excludedConversationScopes, RivuHostLaunchIdentity identity,
      std::optional<std::string> workSignal) const override;
  static std::optional<RivuProjectConversationTurnLease> decodeOptionalLease(const Value& answer);
  // This ending yields the resulting message, whereas completeQueuedTicketTurn and
  // completeProposalTurn return nothing. Code that needs a message to show after those two has to
  // read it separately.
  QCoro::Task<RivuProjectConversationMessage> completeTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationTurnCompletion completion) const override;
  QCoro::Task<void> completeQueuedTicketTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationQueuedTicketCompletion completion) const override;
  QCoro::Task<void> completeProposalTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationProposalCompletion completion) const override;
  QCoro::Task<void> failTurn(RivuHostLaunchIdentity identity,
                             RivuProjectConversationTurnLease lease,
                             RivuConversationTurnFailure failure) const override;
  QCoro::Task<void> releaseTurn(RivuHostLaunchIdentity identity,
                                RivuProjectConversationTurnLease lease,
                                RivuConversationTurnRelease release) const override;
  // The conversation lease and the run lease are both optional, and the signature allows both or
  // neither. The caller must therefore choose deliberately which piece of work the messages belong
  // to.
  QCoro::Task<void> publishAssistantMessages(
      std::string executionId, RivuHostLaunchIdentity identity,
      std::vector<RivuAssistantMessage> messages, std::optional<std::string> provider,
      std::optional<RivuProjectConversationTurnLease> conversationLease,
      std::optional<RivuRunLease> runLease) const override;

  // ---- routing, steering, ticket control and receipts (RivuConversationTurnControls) ----

  QCoro::Task<RivuProjectConversationTurnRoute> routeTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationTurnRouteRequest request) const override;
  QCoro::Task<void> steerTurn(RivuHostLaunchIdentity identity,
                              RivuProjectConversationTurnLease lease,
                              RivuConversationSteeringRequest request) const override;
  QCoro::Task<Value> controlTicket(RivuHostLaunchIdentity identity,
                                   RivuProjectConversationTurnLease lease,
                                   RivuConversationTicketControlRequest request) const override;
  // The run counterpart of controlTicket: it takes a run lease and its own request type, for work
  // that holds no conversation turn.
  QCoro::Task<Value> controlTicketFromRun(RivuHostLaunchIdentity identity, RivuRunLease runLease,
                                          RivuRunTicketControlRequest request) const;
  QCoro::Task<void> recordActionOutcome(RivuHostLaunchIdentity identity,
                                        RivuProjectConversationTurnLease lease,
                                        RivuConversationActionOutcome outcome) const override;
  // Returns attachments where the other acknowledgements of a turn's progress return nothing, so
  // use the returned list afterwards and not the one the receipt was built from.
  QCoro::Task<std::vector<RivuAttachment>> acknowledgeMessageAttachments(
      RivuHostLaunchIdentity identity, RivuAttachmentReceipt receipt) const override;

  // ---- live runtime (RivuConversationRuntime) ----

  QCoro::Task<void> writeRuntime(std::int64_t executionEpoch, std::int64_t leaseFence,
                                 std::string sessionId, std::string streamKind,
                                 RivuProjectConversationLiveTurn turn) const;
  QCoro::Task<void> streamTurn(RivuHostLaunchIdentity identity,
                               RivuProjectConversationTurnLease lease,
                               RivuConversationTurnPublication publication) const override;
  QCoro::Task<void> streamTicketRun(RivuHostLaunchIdentity identity,
                                    RivuTicketRunPublication publication) const;
  // Takes the epoch and fence as bare numbers in place of a lease, which lets a caller publish a
  // turn without holding a lease object. The order matches writeRuntime: epoch, then fence.
  QCoro::Task<void> streamSourceTurn(std::int64_t executionEpoch, std::int64_t fence,
                                     RivuHostLaunchIdentity identity,
                                     RivuProjectConversationLiveTurn turn) const override;
  QCoro::Task<void> finishRuntime(RivuRuntimeFinish finish) const override;
  QCoro::Task<void> clearTurn(RivuProjectConversationTurnLease lease) const override;
  QCoro::Task<void> clearTicketRun(RivuTicketRunRuntime run) const;
  static Value runtimeEntryValue(const std::string& accountId, const std::string& sessionId,
                                 const std::string& streamKind, std::int64_t executionEpoch,
                                 std::int64_t leaseFence,
                                 const RivuProjectConversationLiveTurn& turn);
  static Value boundedAssistantMessages(const std::vector<RivuAssistantMessage>& messages);
  // Looks at the patch alone: being static, it has no access to the gateway's write cache, so
  // whatever it needs to tell a repeat must already be in the patch.
  static bool runtimePatchIsRepeat(const RivuConversationRuntimePatch& patch);

  // ---- the Main Chat lane's lease (RivuMainChatLeases) ----

  Stream<std::optional<RivuMainChatLane>> observeMainChatLane(
      std::string_view organizationId, std::string_view projectId) const override;
  Stream<std::optional<RivuMainChatGeneration>> observeMainChatGeneration(
      std::string_view generationId, std::string_view organizationId,
      std::string_view projectId) const override;
  // The two stop cleanup values default to empty, which makes an ordinary claim. They describe one
  // stopped generation together, so pass them as a pair. An empty result means no lease was
  // granted.
  QCoro::Task<std::optional<RivuMainChatLaneLease>> claimMainChatChange(
      RivuHostLaunchIdentity identity, std::string organizationId, std::string projectId,
      std::optional<std::string> stopCleanupGenerationId = std::nullopt,
      std::optional<std::int64_t> stopCleanupSequence = std::nullopt) const override;
  // The host identity and project ids come in beside the answer, so the lease can be tied to the
  // host and project that asked for it.
  static std::optional<RivuMainChatLaneLease> decodeOptionalMainChatLease(
      const Value& answer, const RivuHostLaunchIdentity& identity,
      const std::string& organizationId, const std::string& projectId);
  // The lease is passed by value, so the caller's copy is not updated. Keep the returned lease and
  // use it for later calls.
  QCoro::Task<RivuMainChatLaneLease> renewMainChatChange(
      RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease) const override;
  QCoro::Task<void> releaseMainChatChange(RivuHostLaunchIdentity identity,
                                          RivuMainChatLaneLease lease,
                                          std::string reason) const override;
  // Ends the change with a failure and returns the resulting generation, while
  // releaseMainChatChange returns nothing and takes only a reason. The code and the message are
  // adjacent strings, code first.
  QCoro::Task<RivuMainChatGeneration> failMainChatChange(
      std::string failureCode, std::string failureMessage, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const override;
  static RivuMainChatGeneration mainChatGenerationFromResult(const Value& answer,
                                                             const RivuMainChatLaneLease& lease);

  // ---- the Main Chat lane's deliveries (RivuMainChatDeliveries) ----

  QCoro::Task<RivuMainChatGeneration> recordMainChatCheckpoint(RivuMainChatCheckpoint checkpoint,
                                                               RivuHostLaunchIdentity identity,
                                                               RivuMainChatLaneLease lease) const override;
  QCoro::Task<RivuMainChatGeneration> recordMainChatPullRequest(
      std::string checkpointId, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
      RivuMainChatPullRequest pullRequest) const override;
  // Integration and completion are separate calls with separate requests. A host can stop between
  // them, and rollbackMainChatLocalIntegration exists for taking a local integration back.
  QCoro::Task<RivuMainChatMergeIntegrationResult> integrateMainChatMerge(
      RivuMainChatMergeIntegrationRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const override;
  QCoro::Task<RivuMainChatMergeCompletion> completeMainChatMerge(
      RivuMainChatMergeCompletionRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const override;
  // Use the same idempotencyKey when retrying the same rollback and a new one for a different
  // rollback, which is how such a key tells a repeat from new work.
  QCoro::Task<RivuMainChatLocalIntegrationRollback> rollbackMainChatLocalIntegration(
      std::string idempotencyKey, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
      std::string localIntegrationAuthorizationId, std::string restoredDefaultBranchRevision) const override;
  // The first half of a discard: it returns a preparation, and completeMainChatDiscard follows
  // with its own request under the same kind of lease.
  QCoro::Task<RivuMainChatDiscardPreparation> prepareMainChatDiscard(
      std::string discardAuthorizationId, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const override;
  QCoro::Task<RivuMainChatDiscardCompletion> completeMainChatDiscard(
      RivuMainChatDiscardCompletionRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const override;

 private:
  // Declared first, so it is initialized before the services below and destroyed after them. Keep
  // it there if their initializers use it. The pointee is const, so nobody can alter the shared
  // calls object through this pointer.
  std::shared_ptr<const RivuConversationCalls> m_calls;
  // The services are shared and not uniquely owned, so work in flight can hold its own reference
  // past the gateway's end. Const gateway methods can still change a service's state, because
  // const covers the pointer and not the object behind it.
  std::shared_ptr<RivuConversations> m_conversations;
  std::shared_ptr<RivuConversationIngress> m_ingress;
  std::shared_ptr<RivuConversationMessages> m_messages;
  std::shared_ptr<RivuConversationTurns> m_turns;
  std::shared_ptr<RivuConversationTurnControls> m_turnControls;
  std::shared_ptr<RivuConversationRuntime> m_runtime;
  std::shared_ptr<RivuMainChatLeases> m_mainChatLeases;
  std::shared_ptr<RivuMainChatDeliveries> m_mainChatDeliveries;
};

}  // namespace trevix
