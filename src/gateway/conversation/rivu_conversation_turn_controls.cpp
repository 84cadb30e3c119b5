// What the host reports while a conversation turn runs (the agent's routing decision, steering
// messages, ticket actions of the agent's tools, their outcomes) and the receipts of a message's
// attachments it gathers before the agent runs.

#include "gateway/conversation/rivu_conversation_turn_controls.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "backend/api/query_snapshot.h"
#include "backend/contract/failure_codes.h"
#include "base/error.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_conversation_turns.h"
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
  payload["targetTicketId"] = nullableText(lease.targetTicketId);
  return payload;
}

// The turn lease as every call under it starts.
Value turnLeasePayload(const RivuHostLaunchIdentity& identity,
                       const RivuProjectConversationTurnLease& lease) {
  FieldWriter writer(16);
  RivuConversationTurns::leaseHold(identity, lease).writeTo(writer);
  return writer.take();
}

}  // namespace

RivuConversationTurnControls::RivuConversationTurnControls(
    std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

// ---- routing, steering and ticket control ----

QCoro::Task<RivuProjectConversationTurnRoute> RivuConversationTurnControls::routeTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnRouteRequest request) const {
  std::optional<std::string> ticketId;
  if (request.ticketId) ticketId = RivuFoundationPaths::identifier(*request.ticketId, "ticketId");
  const std::optional<std::string> instruction =
      RivuConversationCalls::normalizedOptional(request.instruction);
  using Disposition = RivuProjectConversationTurnDisposition;
  if ((request.disposition == Disposition::ticketSteering ||
       request.disposition == Disposition::ticketMerge) &&
      !ticketId) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument),
                                  std::string(kRouteOperation),
                                  "This conversation route requires a ticket.");
  }
  // As the call is defined, routing names the lease by its own fields and does not compare the
  // lease's session with this launch's: the backend refuses a lease that is not the current one.
  Value payload = turnLeaseFields(identity, lease);
  payload["disposition"] = std::string(enumName(request.disposition));
  payload["idempotencyKey"] = request.idempotencyKey;
  payload["ticketId"] = nullableText(ticketId);
  payload["generationId"] = nullptr;
  payload["scopeRevision"] = nullptr;
  payload["instruction"] = nullableText(instruction);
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
      m_calls->invoke(std::string("routeProjectConversationTurn"), std::move(decode),
                      std::string(kRouteOperation), std::move(payload));
  co_return co_await std::move(routing);
}

QCoro::Task<void> RivuConversationTurnControls::steerTurn(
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
    std::rethrow_exception(RivuConversationCalls::projectConversationError(
        std::string(backend_code::kInvalidArgument), std::string(kSteerOperation)));
  }
  Value payload = turnLeasePayload(identity, lease);
  if (request.controlSequence) payload["controlSequence"] = *request.controlSequence;
  if (request.afterAssistantSequence) {
    payload["afterAssistantSequence"] = *request.afterAssistantSequence;
  }
  payload["outcome"] = outcome;
  if (request.outcomeDetail) payload["outcomeDetail"] = *request.outcomeDetail;
  payload["steeringMessageId"] = RivuFoundationPaths::identifier(message.id, "steeringMessageId");
  if (accepted) {
    payload["steeringMessageBody"] = message.body;
    payload["steeringMessageCreatedAtIso8601"] = RivuConversationCalls::requiredValue(
        message.createdAtIso8601, "steeringMessageCreatedAtIso8601");
  }
  if (const auto provider = RivuConversationCalls::normalizedOptional(message.provider)) {
    payload["requestedProvider"] = *provider;
  }
  if (message.conversationGeneration) {
    payload["expectedConversationGeneration"] = *message.conversationGeneration;
  }
  QCoro::Task<void> sending = m_calls->send("steerProjectConversationTurn",
                                            std::string(kSteerOperation), std::move(payload));
  co_await std::move(sending);
}

QCoro::Task<Value> RivuConversationTurnControls::controlTicket(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTicketControlRequest request) const {
  const std::string action = RivuConversationCalls::requiredValue(request.action, "action");
  if (std::find(kTicketActions.begin(), kTicketActions.end(), action) == kTicketActions.end()) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument),
                                  std::string(kControlOperation), "This ticket action is invalid.");
  }
  // As the call is defined, the lease's session is not compared with this launch's here; the
  // backend refuses a lease that is not the turn's current one.
  Value payload = turnLeaseFields(identity, lease);
  payload["ticket"] = RivuConversationCalls::requiredValue(request.ticket, "ticket");
  payload["action"] = action;
  payload["directiveQuote"] =
      RivuConversationCalls::requiredValue(request.directiveQuote, "directiveQuote");
  payload["idempotencyKey"] =
      RivuConversationCalls::requiredValue(request.idempotencyKey, "idempotencyKey");
  payload["directiveMessageId"] =
      RivuFoundationPaths::identifier(request.directiveMessageId, "directiveMessageId");
  std::function<Value(const Value&)> keep = [](const Value& answer) { return answer; };
  QCoro::Task<Value> calling =
      m_calls->invoke(std::string("controlProjectConversationTicket"), std::move(keep),
                      std::string(kControlOperation), std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<Value> RivuConversationTurnControls::controlTicketFromRun(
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
  payload["ticket"] = RivuConversationCalls::requiredValue(request.ticket, "ticket");
  payload["action"] = RivuConversationCalls::requiredValue(request.action, "action");
  payload["directiveQuote"] =
      RivuConversationCalls::requiredValue(request.directiveQuote, "directiveQuote");
  payload["idempotencyKey"] =
      RivuConversationCalls::requiredValue(request.idempotencyKey, "idempotencyKey");
  if (request.instruction) payload["instruction"] = *request.instruction;
  std::function<Value(const Value&)> keep = [](const Value& answer) { return answer; };
  QCoro::Task<Value> calling =
      m_calls->invoke(std::string("controlProjectConversationTicket"), std::move(keep),
                      std::string("control-ticket-from-run"), std::move(payload));
  co_return co_await std::move(calling);
}

QCoro::Task<void> RivuConversationTurnControls::recordActionOutcome(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationActionOutcome outcome) const {
  Value payload = turnLeasePayload(identity, lease);
  payload["actionId"] = nullableText(outcome.actionId);
  payload["outcome"] = outcome.outcome;
  payload["detail"] = nullableText(outcome.detail);
  QCoro::Task<void> sending =
      m_calls->send("recordProjectConversationActionOutcome",
                    "record-project-conversation-action-outcome", std::move(payload));
  co_await std::move(sending);
}

// ---- receipts ----

QCoro::Task<std::vector<RivuAttachment>>
RivuConversationTurnControls::acknowledgeMessageAttachments(RivuHostLaunchIdentity identity,
                                                            RivuAttachmentReceipt receipt) const {
  const std::vector<RivuAttachment>& attachments = receipt.attachments;
  Value receipts = Value::array();
  for (const RivuAttachment& attachment : attachments) {
    if (!attachment.isEphemeralInput()) continue;
    Value entry = Value::object();
    entry["id"] = RivuFoundationPaths::identifier(attachment.id, "attachmentId");
    entry["checksumSha256"] = RivuConversationCalls::requiredValue(
        attachment.resolvedChecksumSha256().value_or(std::string()), "checksumSha256");
    entry["byteCount"] = attachment.byteCount && *attachment.byteCount >= 1
                             ? Value(*attachment.byteCount)
                             : Value(nullptr);
    receipts.push_back(std::move(entry));
  }
  Value payload = Value::object();
  payload["hostId"] = identity.hostId();
  payload["sessionId"] = identity.sessionId();
  payload["hostProof"] = identity.hostProof();
  payload["organizationId"] =
      RivuFoundationPaths::identifier(receipt.organizationId, "organizationId");
  payload["projectId"] = RivuFoundationPaths::identifier(receipt.projectId, "projectId");
  payload["conversationId"] =
      RivuFoundationPaths::identifier(receipt.conversationId, "conversationId");
  payload["messageId"] = RivuFoundationPaths::identifier(receipt.messageId, "messageId");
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
  QCoro::Task<std::vector<RivuAttachment>> calling = m_calls->invoke(
      std::string("acknowledgeProjectConversationAttachments"), std::move(decode),
      std::string("acknowledge-project-conversation-attachments"), std::move(payload));
  co_return co_await std::move(calling);
}

}  // namespace trevix
