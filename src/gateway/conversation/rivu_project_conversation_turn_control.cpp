// What the host reports while a conversation turn runs (the agent's routing decision, steering
// messages, ticket actions of the agent's tools) and what it gathers before the agent runs (the
// conversation's context, a run's source instructions, attachment receipts).

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "backend/api/query_snapshot.h"
#include "base/error.h"
#include "base/field_reader.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kRouteOperation = "route-project-conversation-turn";
constexpr std::string_view kSteerOperation = "steer-project-conversation-turn";
constexpr std::string_view kControlOperation = "control-project-conversation-ticket";
constexpr std::array<std::string_view, 7> kTicketActions = {"pause",  "resume",   "queue",  "start",
                                                            "cancel", "complete", "discard"};
constexpr std::string_view kMessagesPattern =
    "organizations/{organizationId}/projects/{projectId}/conversations/{conversationId}/messages";

Value optionalText(const std::optional<std::string>& value) {
  return value ? Value(*value) : Value(nullptr);
}

Value optionalFlag(const std::optional<bool>& value) {
  return value ? Value(*value) : Value(nullptr);
}

// The lease's own fields under their own keys: routing and ticket control name the turn this way
// rather than through the lease payload.
Value turnLeaseFields(const RivuHostLaunchIdentity& identity,
                      const RivuProjectConversationTurnLease& lease) {
  Value payload = Value::object();
  payload["organizationId"] = lease.organizationId;
  payload["projectId"] = lease.projectId;
  payload["conversationId"] = lease.conversationId;
  payload["messageId"] = lease.messageId;
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  payload["conversationLeaseToken"] = lease.leaseToken;
  payload["conversationFence"] = lease.fence;
  payload["conversationScopedLease"] = lease.conversationScopedLease;
  payload["targetTicketId"] = optionalText(lease.targetTicketId);
  return payload;
}

[[noreturn]] void stateError(std::string message) {
  throw PlatformStateError(std::move(message));
}

}  // namespace

// ---- routing, steering and ticket control ----

QCoro::Task<RivuProjectConversationTurnRoute> RivuProjectConversationGatewayImpl::routeTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnRouteRequest request) const {
  std::optional<std::string> ticketId;
  if (request.ticketId) ticketId = RivuFoundationPaths::identifier(*request.ticketId, "ticketId");
  const std::optional<std::string> instruction = normalizedOptional(request.instruction);
  using Disposition = RivuProjectConversationTurnDisposition;
  if ((request.disposition == Disposition::ticketSteering ||
       request.disposition == Disposition::ticketMerge) &&
      !ticketId) {
    throw RivuFoundationException("invalid-argument", std::string(kRouteOperation),
                                  "This conversation route requires a ticket.");
  }
  // As the call is defined, routing names the lease by its own fields and does not compare the
  // lease's session with this launch's: the backend refuses a lease that is not the current one.
  Value payload = turnLeaseFields(identity, lease);
  payload["disposition"] = std::string(enumName(request.disposition));
  payload["idempotencyKey"] = request.idempotencyKey;
  payload["ticketId"] = optionalText(ticketId);
  payload["generationId"] = nullptr;
  payload["scopeRevision"] = nullptr;
  payload["instruction"] = optionalText(instruction);
  if (request.ticketTitle) payload["ticketTitle"] = *request.ticketTitle;
  if (request.ticketDescription) payload["ticketDescription"] = *request.ticketDescription;
  if (request.workTier) payload["workTier"] = *request.workTier;
  if (request.requestedHostCapabilities) {
    payload["requestedHostCapabilities"] = *request.requestedHostCapabilities;
  }
  payload["mergeWhenReady"] = optionalFlag(request.mergeWhenReady);
  payload["previewRequired"] = optionalFlag(request.previewRequired);
  std::function<RivuProjectConversationTurnRoute(const Value&)> decode = [](const Value& answer) {
    return RivuProjectConversationTurnRoute::fromMap(answer);
  };
  QCoro::Task<RivuProjectConversationTurnRoute> routing =
      invoke(std::string("routeProjectConversationTurn"), std::move(decode),
             std::string(kRouteOperation), std::move(payload));
  co_return co_await std::move(routing);
}

QCoro::Task<void> RivuProjectConversationGatewayImpl::steerTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationSteeringRequest request) const {
  const RivuProjectConversationMessage& message = request.message;
  const std::string outcome = request.outcome.value_or("accepted");
  const bool accepted = outcome == "accepted";
  const bool belongs = message.author == "user" && message.organizationId == lease.organizationId &&
                       message.projectId == lease.projectId &&
                       message.conversationId == lease.conversationId &&
                       message.targetTicketId == lease.targetTicketId;
  const bool hasContent = !message.body.empty() || !message.attachments.empty();
  if (!belongs || (accepted && !hasContent) || message.id == lease.messageId) {
    std::rethrow_exception(
        projectConversationError("invalid-argument", std::string(kSteerOperation)));
  }
  Value payload = leasePayload(identity, lease);
  if (request.controlSequence) payload["controlSequence"] = *request.controlSequence;
  if (request.afterAssistantSequence) {
    payload["afterAssistantSequence"] = *request.afterAssistantSequence;
  }
  payload["outcome"] = outcome;
  if (request.outcomeDetail) payload["outcomeDetail"] = *request.outcomeDetail;
  payload["steeringMessageId"] = RivuFoundationPaths::identifier(message.id, "steeringMessageId");
  if (accepted) {
    payload["steeringMessageBody"] = message.body;
    payload["steeringMessageCreatedAtIso8601"] =
        requiredValue(message.createdAtIso8601, "steeringMessageCreatedAtIso8601");
  }
  if (const auto provider = normalizedOptional(message.provider)) {
    payload["requestedProvider"] = *provider;
  }
  if (message.conversationGeneration) {
    payload["expectedConversationGeneration"] = *message.conversationGeneration;
  }
  QCoro::Task<void> sending = sendUnderLease("steerProjectConversationTurn",
                                             std::string(kSteerOperation), std::move(payload));
  co_await std::move(sending);
}

QCoro::Task<Value> RivuProjectConversationGatewayImpl::controlTicket(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTicketControlRequest request) const {
  const std::string action = requiredValue(request.action, "action");
  if (std::find(kTicketActions.begin(), kTicketActions.end(), action) == kTicketActions.end()) {
    throw RivuFoundationException("invalid-argument", std::string(kControlOperation),
                                  "This ticket action is invalid.");
  }
  // As the call is defined, the lease's session is not compared with this launch's here; the
  // backend refuses a lease that is not the turn's current one.
  Value payload = turnLeaseFields(identity, lease);
  payload["ticket"] = requiredValue(request.ticket, "ticket");
  payload["action"] = action;
  payload["directiveQuote"] = requiredValue(request.directiveQuote, "directiveQuote");
  payload["idempotencyKey"] = requiredValue(request.idempotencyKey, "idempotencyKey");
  payload["directiveMessageId"] =
      RivuFoundationPaths::identifier(request.directiveMessageId, "directiveMessageId");
  std::function<Value(const Value&)> keep = [](const Value& answer) { return answer; };
  QCoro::Task<Value> calling =
      invoke(std::string("controlProjectConversationTicket"), std::move(keep),
             std::string(kControlOperation), std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<Value> RivuProjectConversationGatewayImpl::controlTicketFromRun(
    RivuHostLaunchIdentity identity, RivuRunLease runLease,
    RivuRunTicketControlRequest request) const {
  // The run lease's host and session are not compared with the identity: the backend checks the
  // lease against the run.
  Value payload = Value::object();
  payload["organizationId"] = runLease.organizationId;
  payload["projectId"] = runLease.projectId;
  payload["sourceRunId"] = runLease.runId;
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  payload["leaseToken"] = runLease.leaseToken;
  payload["fence"] = runLease.fence;
  payload["sourceScopeRevision"] = request.sourceScopeRevision;
  payload["ticket"] = requiredValue(request.ticket, "ticket");
  payload["action"] = requiredValue(request.action, "action");
  payload["directiveQuote"] = requiredValue(request.directiveQuote, "directiveQuote");
  payload["idempotencyKey"] = requiredValue(request.idempotencyKey, "idempotencyKey");
  if (request.instruction) payload["instruction"] = *request.instruction;
  std::function<Value(const Value&)> keep = [](const Value& answer) { return answer; };
  QCoro::Task<Value> calling =
      invoke(std::string("controlProjectConversationTicket"), std::move(keep),
             std::string("control-ticket-from-run"), std::move(payload));
  co_return co_await std::move(calling);
}

// ---- context and receipts ----

QCoro::Task<std::vector<RivuProjectConversationMessage>>
RivuProjectConversationGatewayImpl::loadContextMessages(std::optional<std::int64_t> afterSequence,
                                                        RivuProjectConversationTurnLease lease,
                                                        int limit) const {
  const std::optional<std::int64_t> sequence = lease.messageConversationSequence;
  if (sequence && *sequence <= 1) co_return std::vector<RivuProjectConversationMessage>{};
  if (sequence && afterSequence && *afterSequence + 1 >= *sequence) {
    co_return std::vector<RivuProjectConversationMessage>{};
  }
  Query query(messagesReference(lease.conversationId, lease.organizationId, lease.projectId));
  if (sequence) {
    if (afterSequence) {
      query = query.where("conversationSequence", FilterOperator::GreaterThan,
                          BackendValue(*afterSequence));
    }
    query = query.where("conversationSequence", FilterOperator::LessThan, BackendValue(*sequence))
                .orderBy("conversationSequence", Direction::Descending);
  } else {
    const std::optional<Instant> createdAt =
        parseIso8601(lease.messageCreatedAtIso8601.value_or(std::string()));
    if (!createdAt) stateError("The accepted message has no context cursor.");
    query = query.orderBy("createdAt", Direction::Descending)
                .orderBy(FieldPath::documentId(), Direction::Descending)
                .startAfter({BackendValue(*createdAt), BackendValue(RivuFoundationPaths::identifier(
                                                           lease.messageId, "messageId"))});
  }
  query = query.limit(limit);
  const std::string feed =
      afterSequence ? "conversation-context-updates" : "conversation-context-bootstrap";
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      m_backend->services().documents, m_registries->telemetry, std::move(query), feed,
      std::string(kMessagesPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  co_return messagesFromDocuments(lease.conversationId, snapshot.documents(), lease.organizationId,
                                  lease.projectId);
}

QCoro::Task<std::vector<RivuProjectConversationMessage>>
RivuProjectConversationGatewayImpl::loadRunSourceInstructions(RivuRunLease runLease) const {
  const std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  const CollectionReference runs = RivuFoundationPaths::runs(runLease.organizationId);
  std::vector<RivuProjectConversationMessage> result;
  std::set<std::string> visited;
  std::optional<std::string> current = runLease.runId;
  while (current) {
    const std::string runId = *current;
    if (!visited.insert(runId).second) stateError("The ticket source history contains a cycle.");
    const DocumentReference runReference = runs.document(runId);
    const DocumentSnapshot runSnapshot = co_await store->get(runReference, Source::Server);
    const Value run = runSnapshot.exists() ? toValue(runSnapshot.data()) : Value(nullptr);
    const auto textAt = [&run](const char* key) {
      const auto it = run.is_object() ? run.find(key) : run.end();
      return run.is_object() && it != run.end() && it->is_string() ? it->get<std::string>()
                                                                   : std::string();
    };
    const auto numberAt = [](const Value& map, const char* key) -> std::optional<std::int64_t> {
      if (!map.is_object()) return std::nullopt;
      const auto it = map.find(key);
      if (it == map.end() || !it->is_number()) return std::nullopt;
      return static_cast<std::int64_t>(it->get<double>());
    };
    if (!run.is_object() || textAt("projectId") != runLease.projectId ||
        textAt("ticketId") != runLease.ticketId) {
      stateError("The accepted ticket source history is unavailable.");
    }
    const Value checkpoint = run.value("latestCheckpoint", Value(nullptr));
    const std::int64_t checkpointRevision = numberAt(checkpoint, "sourceScopeRevision").value_or(0);
    std::int64_t highest = checkpointRevision;
    const CollectionReference instructions = runReference.collection("steeringInstructions");
    if (runId == runLease.runId && runLease.steeringInstructionId) {
      const DocumentSnapshot next = co_await store->get(
          instructions.document(*runLease.steeringInstructionId), Source::Default);
      if (!next.exists()) stateError("The next accepted ticket instruction is unavailable.");
      highest = numberAt(toValue(next.data()), "sequence").value_or(checkpointRevision);
    } else if (runId != runLease.runId) {
      highest = numberAt(run, "sourceScopeRevision").value_or(checkpointRevision);
    }
    const Query batchQuery =
        Query(instructions)
            .where("sequence", FilterOperator::LessThanOrEqual, BackendValue(highest))
            .orderBy("sequence", Direction::Ascending);
    const QuerySnapshot batch = co_await store->get(batchQuery, Source::Server);
    std::vector<RivuProjectConversationMessage> messages;
    for (const DocumentSnapshot& document : batch.documents()) {
      Value data = toValue(document.data());
      const auto text = [&data](const char* key) -> std::optional<std::string> {
        const auto it = data.find(key);
        if (it == data.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      const std::optional<std::string> sourceMessage = text("sourceMessageId");
      const std::optional<std::string> sourceConversation = text("sourceConversationId");
      data["id"] = sourceMessage.value_or(document.id());
      data["conversationId"] = sourceConversation.value_or("project");
      data["author"] = "user";
      data["body"] = text("instruction").value_or(std::string());
      data["targetTicketId"] = runLease.ticketId;
      messages.push_back(RivuProjectConversationMessage::fromMap(data));
    }
    result.insert(result.begin(), messages.begin(), messages.end());
    const std::string corrected = textAt("correctiveRunOf");
    current = corrected.empty() ? std::nullopt : std::optional<std::string>(corrected);
  }
  co_return result;
}

QCoro::Task<std::vector<RivuAttachment>>
RivuProjectConversationGatewayImpl::acknowledgeMessageAttachments(
    std::vector<RivuAttachment> attachments, std::string conversationId,
    RivuHostLaunchIdentity identity, std::string messageId, std::string organizationId,
    std::string projectId) const {
  Value receipts = Value::array();
  for (const RivuAttachment& attachment : attachments) {
    if (!attachment.isEphemeralInput()) continue;
    Value receipt = Value::object();
    receipt["id"] = RivuFoundationPaths::identifier(attachment.id, "attachmentId");
    receipt["checksumSha256"] = requiredValue(
        attachment.resolvedChecksumSha256().value_or(std::string()), "checksumSha256");
    receipt["byteCount"] = attachment.byteCount && *attachment.byteCount >= 1
                               ? Value(*attachment.byteCount)
                               : Value(nullptr);
    receipts.push_back(std::move(receipt));
  }
  Value payload = Value::object();
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  payload["organizationId"] = RivuFoundationPaths::identifier(organizationId, "organizationId");
  payload["projectId"] = RivuFoundationPaths::identifier(projectId, "projectId");
  payload["conversationId"] = RivuFoundationPaths::identifier(conversationId, "conversationId");
  payload["messageId"] = RivuFoundationPaths::identifier(messageId, "messageId");
  payload["receipts"] = std::move(receipts);
  std::function<std::vector<RivuAttachment>(const Value&)> decode = [](const Value& answer) {
    std::vector<RivuAttachment> acknowledged;
    const auto list = answer.find("attachments");
    if (list == answer.end() || !list->is_array()) return acknowledged;
    for (const Value& entry : *list) {
      if (auto attachment = RivuAttachment::tryFromObject(entry)) {
        acknowledged.push_back(std::move(*attachment));
      }
    }
    return acknowledged;
  };
  QCoro::Task<std::vector<RivuAttachment>> calling =
      invoke(std::string("acknowledgeProjectConversationAttachments"), std::move(decode),
             std::string("acknowledge-project-conversation-attachments"), std::move(payload));
  co_return co_await std::move(calling);
}

}  // namespace trevix
