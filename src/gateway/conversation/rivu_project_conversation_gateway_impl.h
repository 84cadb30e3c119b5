#pragma once

// The project conversation gateway over the engine's backend: the signed-in account, document
// stream keys, the conversation error vocabulary and its use on streams and callables, and the
// normalisation of stored timestamps and optional texts that all its operations share.
//
// Lifetime: held by std::shared_ptr by whoever made it (the screens' scope, a preview's stack,
// the run scheduler, the host coordinator); several live in one engine and share the engine's
// registries. A call in flight keeps the services it uses: a send's write and wait (`persisted`)
// and an open in flight finish even when the gateway goes first. Listeners of a conversation
// hold the engine's shared stream, not the gateway. A runtime publication in flight keeps the
// gateway's write cache and records its write there even when the gateway goes first. Runs on
// the engine's event loop.

#include "backend/api/backend_value.h"
#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_reference.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "base/value.h"
#include "gateway/conversation/rivu_conversation_runtime_patch.h"
#include "gateway/conversation/rivu_main_chat_lane_lease.h"
#include "gateway/conversation/rivu_main_chat_results.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "gateway/conversation/rivu_project_conversation_message_page.h"
#include "gateway/conversation/rivu_project_conversation_send_mutation.h"
#include "gateway/conversation/rivu_project_conversation_turn_requests.h"
#include "gateway/conversation/rivu_project_conversation_turn_route.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/core/translated_failures_p.h"
#include "gateway/host/rivu_run_lease.h"
#include "models/rivu_conversation_control.h"
#include "models/rivu_main_chat_lane.h"
#include "models/rivu_project_conversation.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

class Backend;
class DocumentSnapshot;
struct RivuProjectConversationRegistries;

// A change of a conversation's work settings; each absent value leaves the stored one untouched.
struct RivuConversationSettingsUpdate {
  std::string organizationId{};
  std::string projectId{};
  std::string conversationId{};
  std::optional<std::string> preferredAgentBackend{};
  bool clearPreferredAgentBackend = false;
  std::optional<std::string> serviceTier{};  // "priority" only
  bool clearServiceTier = false;
  std::optional<std::string> workTier{};
  std::optional<std::string> reasoningLevel{};
};

struct RivuConversationControlRequest {
  std::string action{};  // "stop", "resume"
  std::string conversationId{};
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> targetTicketId{};
  std::optional<std::int64_t> expectedSequence{};
};

// The confirmation of a Main Chat merge, with the message that reports it.
struct RivuMainChatMergeCompletionRequest {
  std::string checkpointId{};
  std::string completionMessage{};
  std::string integratedRevision{};
  std::string mainLaneRevision{};
  std::string mergeRecordId{};
  std::optional<std::string> model{};
  std::string provider{};
};

// The guidance a Mac leaves in a conversation when a project preview cannot be launched.
struct RivuPreviewLaunchIssue {
  std::string attemptId{};
  std::string conversationId{};
  std::optional<std::string> failureCode{};
  std::optional<std::string> failureMessage{};
  std::string issueCode{};
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> sourceRevision{};
};

class RivuProjectConversationGatewayImpl
    : public RivuProjectConversationGateway,
      public std::enable_shared_from_this<RivuProjectConversationGatewayImpl> {
 public:
  static constexpr std::array<std::string_view, 12> kTimestampKeys = {
      "createdAt", "updatedAt", "latestMessageAt", "claimedAt",  "respondedAt", "failedAt",
      "openedAt",  "closedAt",  "authorizedAt",    "consumedAt", "revokedAt",   "mergedAt"};

  static constexpr Duration kPersistenceTimeout = std::chrono::seconds(15);
  static constexpr int kMaximumMessageLength = 12'000;  // UTF-16 code units
  static constexpr int kMaximumPageSize = 100;

  RivuProjectConversationGatewayImpl(std::shared_ptr<Backend> backend,
                                     std::shared_ptr<RivuProjectConversationRegistries> registries);
  ~RivuProjectConversationGatewayImpl() override;

  // The signed-in user's uid, trimmed; throws "unauthenticated" under "project-conversation",
  // "Sign in to use project chat.", when nobody (or a blank uid) is signed in.
  std::string currentAccountId() const;
  // App name, database id, uid and the document's path joined with "/".
  std::string documentStreamKey(const DocumentReference& document) const;
  DocumentReference conversationReference(std::string_view conversationId,
                                          std::string_view organizationId,
                                          std::string_view projectId) const;
  CollectionReference messagesReference(std::string_view conversationId,
                                        std::string_view organizationId,
                                        std::string_view projectId) const;

  const std::shared_ptr<Backend>& backend() const { return m_backend; }
  const std::shared_ptr<RivuProjectConversationRegistries>& registries() const {
    return m_registries;
  }

  // The default user text of a backend code.
  static std::string_view defaultMessageFor(std::string_view code);
  // A RivuFoundationException with the code and operation, the message or else the code's
  // default text, and the cause.
  static std::exception_ptr projectConversationError(std::string code, std::string operation,
                                                     std::optional<std::string> message = {},
                                                     std::exception_ptr cause = nullptr);

  // Every backend client error becomes projectConversationError of its code under `operation`;
  // data and every other error (already converted ones included) pass unchanged.
  template <typename T>
  static Stream<T> protectStream(std::string operation, Stream<T> stream);

  // Calls the callable for the signed-in account (a signed-out caller fails before anything is
  // sent) and decodes the answer, which must be a map ("data-loss" otherwise). A callable's
  // failure becomes projectConversationError of its code, or of the details' reason when that
  // is "selected-agent-backend-unavailable" or "ticket-handoff", with its trimmed message when
  // not blank. Anything else, a decoder's failure included, passes unchanged.
  template <typename T>
  QCoro::Task<T> invoke(std::string name, std::function<T(const Value&)> decode,
                        std::string operation, Value payload) const;

  // ---- sending a message ----

  // Validates the request and builds the prediction before it returns (a validation failure is
  // thrown and nothing is written); the ingress write (or, for a failed message, the retry
  // callable) and the wait for the stored message start at once and report through `persisted`.
  RivuProjectConversationSendMutation sendMessage(RivuProjectConversationSendRequest request);
  // The ingress path of a send; completes with the stored message.
  QCoro::Task<RivuProjectConversationMessage> persistConversationIngress(
      std::string accountId, Value entry, std::string messageId, bool onlyIfMissing,
      RivuProjectConversationMessage prediction) const;
  // Completes with the stored message once it exists and matches, within 15 s.
  QCoro::Task<RivuProjectConversationMessage> waitForDurableConversationMessage(
      std::string messageId, RivuProjectConversationMessage prediction) const;
  static bool existingConversationMessageMatchesPrediction(
      const Value& document, std::string_view messageId,
      const RivuProjectConversationMessage& prediction);
  static bool conversationMessageContentMatchesPrediction(
      const Value& document, std::string_view messageId,
      const RivuProjectConversationMessage& prediction);
  static bool attachmentObjectsMatch(const Value& stored,
                                     const std::vector<RivuAttachment>& predicted);

  // ---- conversations ----

  // The record, or absent while the document does not exist; one document listener per
  // conversation and account in the engine, shared by every listener.
  Stream<std::optional<RivuProjectConversation>> observeProjectConversation(
      std::string_view conversationId, std::string_view organizationId,
      std::string_view projectId) const;
  // The existing record, or the one the backend creates; equal opens in flight share one.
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

  // ---- durable message pages and reads ----

  // The newest `limit` (1 to 100) messages of the Main Chat "project", oldest first.
  Stream<std::vector<RivuProjectConversationMessage>> observeLatestMessages(
      std::string_view conversationId, int limit, std::string_view organizationId,
      std::string_view projectId) const;
  QCoro::Task<RivuProjectConversationMessagePage> loadOlderMessages(
      std::string conversationId, RivuProjectConversationCursor cursor, int limit,
      std::string organizationId, std::string projectId) const;
  static RivuProjectConversationCursor cursorFor(const RivuProjectConversationMessage& message);
  // From the server only; with `waitForPersistence`, the first snapshot that exists and the
  // server has confirmed, within 15 s. Backend errors and the time-out pass unchanged.
  QCoro::Task<std::optional<RivuProjectConversationMessage>> readMessage(
      std::string conversationId, std::string messageId, std::string organizationId,
      std::string projectId, bool waitForPersistence = false) const;
  // The records of newest-first query documents, oldest first; the server's creation time
  // replaces a stored text.
  static std::vector<RivuProjectConversationMessage> messagesFromDocuments(
      std::string_view conversationId, const std::vector<DocumentSnapshot>& documents,
      std::string_view organizationId, std::string_view projectId);

  // ---- the host's turns ----

  // The signed-in account's message ingress entries, each as JSON text, oldest first
  // ("createdAtMillis", then "messageId"); every emission repeats every entry still present.
  // Fails at once with "unauthenticated" when nobody is signed in.
  Stream<std::string> observeConversationWorkSignal() const;
  // The claim fields of a work signal, or absent when it is absent, blank or malformed.
  static std::optional<Value> decodeWorkSignal(const std::optional<std::string>& workSignal);
  // Claims the turn that the signal announced, or, without a decodable signal, whichever turn the
  // backend chooses; absent when it has none for this host now.
  QCoro::Task<std::optional<RivuProjectConversationTurnLease>> claimNextTurn(
      std::vector<std::string> excludedConversationScopes, RivuHostLaunchIdentity identity,
      std::optional<std::string> workSignal) const;
  static std::optional<RivuProjectConversationTurnLease> decodeOptionalLease(const Value& answer);
  // What every call under a turn lease starts with. Throws "lease-session-mismatch" for a lease
  // of another launch, and the identity's state error for an empty proof.
  static Value leasePayload(const RivuHostLaunchIdentity& identity,
                            const RivuProjectConversationTurnLease& lease);

  QCoro::Task<RivuProjectConversationMessage> completeTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationTurnCompletion completion) const;
  QCoro::Task<void> completeQueuedTicketTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationQueuedTicketCompletion completion) const;
  QCoro::Task<void> completeProposalTurn(RivuHostLaunchIdentity identity,
                                         RivuProjectConversationTurnLease lease,
                                         RivuConversationProposalCompletion completion) const;
  QCoro::Task<void> failTurn(RivuHostLaunchIdentity identity,
                             RivuProjectConversationTurnLease lease,
                             RivuConversationTurnFailure failure) const;
  QCoro::Task<void> releaseTurn(RivuHostLaunchIdentity identity,
                                RivuProjectConversationTurnLease lease,
                                RivuConversationTurnRelease release) const;
  QCoro::Task<void> recordActionOutcome(RivuHostLaunchIdentity identity,
                                        RivuProjectConversationTurnLease lease,
                                        RivuConversationActionOutcome outcome) const;
  // Under exactly one of the two leases (an argument error otherwise, nothing sent). The run
  // lease's host and session are not compared with the identity: the backend checks them.
  QCoro::Task<void> publishAssistantMessages(
      std::string executionId, RivuHostLaunchIdentity identity,
      std::vector<RivuAssistantMessage> messages, std::optional<std::string> provider,
      std::optional<RivuProjectConversationTurnLease> conversationLease,
      std::optional<RivuRunLease> runLease) const;

  // ---- routing, steering and ticket control (host side) ----

  // Reports the agent's decision and answers with the backend's routing. The lease's session is
  // not compared with the identity here (as the backend defines the call); the backend checks the
  // lease itself.
  QCoro::Task<RivuProjectConversationTurnRoute> routeTurn(
      RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
      RivuConversationTurnRouteRequest request) const;
  // Reports a steering message and the outcome the host gave it; the message is checked first.
  QCoro::Task<void> steerTurn(RivuHostLaunchIdentity identity,
                              RivuProjectConversationTurnLease lease,
                              RivuConversationSteeringRequest request) const;
  // The answer map, for the agent's tool as it is. The lease's session is not compared here.
  QCoro::Task<Value> controlTicket(RivuHostLaunchIdentity identity,
                                   RivuProjectConversationTurnLease lease,
                                   RivuConversationTicketControlRequest request) const;
  QCoro::Task<Value> controlTicketFromRun(RivuHostLaunchIdentity identity, RivuRunLease runLease,
                                          RivuRunTicketControlRequest request) const;

  // ---- context of a turn and attachment receipts (host side) ----

  // The newest `limit` messages before the leased message (after `afterSequence` when given),
  // oldest first; nothing is read when the lease shows nothing lies between.
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadContextMessages(
      std::optional<std::int64_t> afterSequence, RivuProjectConversationTurnLease lease,
      int limit) const;
  // The accepted instructions of the run and of the runs it corrects, earliest run first.
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadRunSourceInstructions(
      RivuRunLease runLease) const;
  // Acknowledges receipt of the message's short-lived input attachments; the backend's records.
  QCoro::Task<std::vector<RivuAttachment>> acknowledgeMessageAttachments(
      std::vector<RivuAttachment> attachments, std::string conversationId,
      RivuHostLaunchIdentity identity, std::string messageId, std::string organizationId,
      std::string projectId) const;

  // ---- live runtime (host side) ----

  static constexpr Duration kRuntimeKeepAlive = std::chrono::seconds(30);
  static constexpr std::size_t kRuntimeCachedPaths = 32;
  static constexpr int kRuntimeTextBudget = 16'000;  // UTF-16 code units
  static constexpr std::size_t kRuntimeMessageCount = 32;
  static constexpr int kRuntimeFinishAttempts = 3;

  // Writes the live entry: whole on the first write of an execution, else only what changed;
  // clock-only changes at most every 30 s.
  QCoro::Task<void> writeRuntime(std::int64_t executionEpoch, std::int64_t leaseFence,
                                 std::string sessionId, std::string streamKind,
                                 RivuProjectConversationLiveTurn turn) const;
  QCoro::Task<void> streamTurn(RivuHostLaunchIdentity identity,
                               RivuProjectConversationTurnLease lease,
                               RivuConversationTurnPublication publication) const;
  QCoro::Task<void> streamTicketRun(RivuHostLaunchIdentity identity,
                                    RivuTicketRunPublication publication) const;
  QCoro::Task<void> streamSourceTurn(std::int64_t executionEpoch, std::int64_t fence,
                                     RivuHostLaunchIdentity identity,
                                     RivuProjectConversationLiveTurn turn) const;
  // Marks the entry terminal when it still names the message and fence; a newer execution's
  // entry written meanwhile is left as it is.
  QCoro::Task<void> finishRuntime(std::string conversationId, std::int64_t fence,
                                  std::string messageId, std::string organizationId,
                                  std::string projectId, std::string streamKind) const;
  QCoro::Task<void> clearTurn(RivuProjectConversationTurnLease lease) const;
  QCoro::Task<void> clearTicketRun(std::int64_t fence, std::string organizationId,
                                   std::string projectId, std::string runId,
                                   std::string ticketId) const;
  // The entry's value as the gateway writes it.
  static Value runtimeEntryValue(const std::string& accountId, const std::string& sessionId,
                                 const std::string& streamKind, std::int64_t executionEpoch,
                                 std::int64_t leaseFence,
                                 const RivuProjectConversationLiveTurn& turn);
  static Value boundedAssistantMessages(const std::vector<RivuAssistantMessage>& messages);
  static bool runtimePatchIsRepeat(const RivuConversationRuntimePatch& patch);

  // ---- the Main Chat lane (host side) ----

  // The lane document, or absent while it does not exist; one listener per lane in the engine.
  Stream<std::optional<RivuMainChatLane>> observeMainChatLane(std::string_view organizationId,
                                                              std::string_view projectId) const;
  // One generation document; a listener of its own per call.
  Stream<std::optional<RivuMainChatGeneration>> observeMainChatGeneration(
      std::string_view generationId, std::string_view organizationId,
      std::string_view projectId) const;
  // The lane's current generation under a session-bound lease, or absent when there is none to
  // take. With a stop-cleanup generation, the lease of that stopped generation, only when this
  // host held it when it stopped at that sequence (otherwise absent and nothing is sent).
  QCoro::Task<std::optional<RivuMainChatLaneLease>> claimMainChatChange(
      RivuHostLaunchIdentity identity, std::string organizationId, std::string projectId,
      std::optional<std::string> stopCleanupGenerationId = std::nullopt,
      std::optional<std::int64_t> stopCleanupSequence = std::nullopt) const;
  static std::optional<RivuMainChatLaneLease> decodeOptionalMainChatLease(
      const Value& answer, const RivuHostLaunchIdentity& identity,
      const std::string& organizationId, const std::string& projectId);
  // The payload every call under the lease starts with; "lease-session-mismatch" for a lease of
  // another launch, before anything is sent.
  static Value mainChatLeasePayload(const RivuHostLaunchIdentity& identity,
                                    const RivuMainChatLaneLease& lease);
  QCoro::Task<RivuMainChatLaneLease> renewMainChatChange(RivuHostLaunchIdentity identity,
                                                         RivuMainChatLaneLease lease) const;
  QCoro::Task<void> releaseMainChatChange(RivuHostLaunchIdentity identity,
                                          RivuMainChatLaneLease lease, std::string reason) const;
  // The generation after the failure.
  QCoro::Task<RivuMainChatGeneration> failMainChatChange(std::string failureCode,
                                                         std::string failureMessage,
                                                         RivuHostLaunchIdentity identity,
                                                         RivuMainChatLaneLease lease) const;
  // The generation an answer carries, over the lease's own.
  static RivuMainChatGeneration mainChatGenerationFromResult(const Value& answer,
                                                             const RivuMainChatLaneLease& lease);
  // Progress and ends of a generation under its lease. Each checks its arguments after the lease
  // payload (integration: before it) and sends nothing when one fails.
  QCoro::Task<RivuMainChatGeneration> recordMainChatCheckpoint(RivuMainChatCheckpoint checkpoint,
                                                               RivuHostLaunchIdentity identity,
                                                               RivuMainChatLaneLease lease) const;
  QCoro::Task<RivuMainChatGeneration> recordMainChatPullRequest(
      std::string checkpointId, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
      RivuMainChatPullRequest pullRequest) const;
  // A local integration (both revisions and the authorization's id) or a remote one (none).
  QCoro::Task<RivuMainChatMergeIntegrationResult> integrateMainChatMerge(
      std::string checkpointId, RivuHostLaunchIdentity identity,
      std::optional<std::string> integratedRevision, RivuMainChatLaneLease lease,
      std::optional<std::string> localIntegrationAuthorizationId,
      std::optional<std::string> mainLaneRevision) const;
  QCoro::Task<RivuMainChatMergeCompletion> completeMainChatMerge(
      RivuMainChatMergeCompletionRequest request, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const;
  // The key the active change uses: "main-local-rollback:" + authorization id + ":" + revision.
  QCoro::Task<RivuMainChatLocalIntegrationRollback> rollbackMainChatLocalIntegration(
      std::string idempotencyKey, RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease,
      std::string localIntegrationAuthorizationId, std::string restoredDefaultBranchRevision) const;
  QCoro::Task<RivuMainChatDiscardPreparation> prepareMainChatDiscard(
      std::string discardAuthorizationId, RivuHostLaunchIdentity identity,
      RivuMainChatLaneLease lease) const;
  QCoro::Task<RivuMainChatDiscardCompletion> completeMainChatDiscard(
      std::string discardAuthorizationId, std::string discardRecordId,
      RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease, std::string mainLaneRevision,
      std::string previewRevision) const;

  // The value trimmed; "invalid-argument" under "validate-<name>" when blank.
  static std::string requiredValue(std::string_view value, std::string_view name);

  // A copy in which each stored timestamp whose text twin ("<key>Iso8601") holds no text or an
  // empty one gets the twin as ISO-8601 UTC text; a twin with text stays as it is.
  static DocumentData normalizeTimestamps(DocumentData data);
  // The trimmed text, or absent for an absent or blank one.
  static std::optional<std::string> normalizedOptional(const std::optional<std::string>& value);

 private:
  // A call under a lease whose answer (a map) is not used.
  QCoro::Task<void> sendUnderLease(std::string callable, std::string operation,
                                   Value payload) const;
  static std::exception_ptr translateBackendError(const std::exception_ptr& error,
                                                  const std::string& operation);
  static std::exception_ptr translateCallableError(const CallableError& error,
                                                   std::exception_ptr cause, std::string operation);

  std::shared_ptr<Backend> m_backend;
  std::shared_ptr<RivuProjectConversationRegistries> m_registries;
  std::shared_ptr<CallableFunctions> m_functions;
  // This gateway's own last runtime writes; never shared with another gateway.
  std::shared_ptr<RivuConversationRuntimeWriteCache> m_runtimeWrites;
};

template <typename T>
Stream<T> RivuProjectConversationGatewayImpl::protectStream(std::string operation,
                                                            Stream<T> stream) {
  return internal::translatedStream<T>(
      std::move(stream), [operation = std::move(operation)](const std::exception_ptr& e) {
        return translateBackendError(e, operation);
      });
}

template <typename T>
QCoro::Task<T> RivuProjectConversationGatewayImpl::invoke(std::string name,
                                                          std::function<T(const Value&)> decode,
                                                          std::string operation,
                                                          Value payload) const {
  currentAccountId();
  const std::shared_ptr<CallableFunctions> functions = m_functions;
  std::exception_ptr refused;
  Value data;
  try {
    QCoro::Task<Value> calling =
        functions->call(std::move(name), std::move(payload), CallOptions{});
    data = co_await std::move(calling);
  } catch (const CallableError& error) {
    refused = translateCallableError(error, std::current_exception(), operation);
  }
  if (refused) std::rethrow_exception(refused);
  if (!data.is_object()) std::rethrow_exception(projectConversationError("data-loss", operation));
  co_return decode(data);
}

}  // namespace trevix
