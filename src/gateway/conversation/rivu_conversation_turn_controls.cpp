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
#include "backend/contract/conversation_turn_control_callables.h"
#include "backend/contract/failure_codes.h"
#include "base/error.h"
#include "base/field_reader.h"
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

// Each name goes with its call and with the errors raised here before the call, so a failure names
// the same operation wherever it arises.
constexpr std::string_view kRouteOperation = "route-project-conversation-turn";
constexpr std::string_view kSteerOperation = "steer-project-conversation-turn";
constexpr std::string_view kControlOperation = "control-project-conversation-ticket";
// The actions controlTicket lets through; it refuses anything else before the backend is called.
constexpr std::array<std::string_view, 7> kTicketActions = {"pause",  "resume",   "queue",  "start",
                                                            "cancel", "complete", "discard"};

// The lease's own fields under the routing keys: routing and ticket control name the turn this
// way. As the calls are defined, the lease's session is not compared with this launch's here; the
// backend refuses a lease that is not the turn's current one.
contract::ConversationTurnHold routingHold(const RivuHostLaunchIdentity& identity,
                                           const RivuProjectConversationTurnLease& lease) {
  // Host, session and proof come from the running launch, while the address, token and fence come
  // from the lease. The target ticket goes along, empty when the turn has none.
  return contract::ConversationTurnHold{.address = {.organizationId = lease.organizationId,
                                                    .projectId = lease.projectId,
                                                    .conversationId = lease.conversationId,
                                                    .messageId = lease.messageId},
                                        .launch = {.hostId = identity.hostId(),
                                                   .sessionId = identity.sessionId(),
                                                   .hostProof = identity.hostProof()},
                                        .leaseToken = lease.leaseToken,
                                        .fence = lease.fence,
                                        .conversationScopedLease = lease.conversationScopedLease,
                                        .targetTicketId = lease.targetTicketId};
}

}  // namespace

RivuConversationTurnControls::RivuConversationTurnControls(
    std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

// ---- routing, steering and ticket control ----

QCoro::Task<RivuProjectConversationTurnRoute> RivuConversationTurnControls::routeTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTurnRouteRequest request) const {
  // A given ticket id must pass the identifier check even where the route does not need one; a
  // missing id stays empty. The blank check on the instruction is left to normalizedOptional.
  std::optional<std::string> ticketId;
  if (request.ticketId) ticketId = RivuFoundationPaths::identifier(*request.ticketId, "ticketId");
  const std::optional<std::string> instruction =
      RivuConversationCalls::normalizedOptional(request.instruction);
  using Disposition = RivuProjectConversationTurnDisposition;
  // Steering and merging act on a ticket that must already be named. With any other disposition a
  // missing ticket id is accepted and goes to the backend as empty. The exception is thrown inside
  // a coroutine, so the caller sees it on awaiting the task.
  if ((request.disposition == Disposition::ticketSteering ||
       request.disposition == Disposition::ticketMerge) &&
      !ticketId) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument),
                                  std::string(kRouteOperation),
                                  "This conversation route requires a ticket.");
  }
  // Only the ticket id and the instruction are sent in their checked form. The title, description,
  // tier, capabilities and flags go on exactly as the request holds them.
  contract::RouteProjectConversationTurn::Request route{
      .hold = routingHold(identity, lease),
      .disposition = std::string(enumName(request.disposition)),
      .idempotencyKey = request.idempotencyKey,
      .ticketId = ticketId,
      .instruction = instruction,
      .ticketTitle = request.ticketTitle,
      .ticketDescription = request.ticketDescription,
      .workTier = request.workTier,
      .requestedHostCapabilities = request.requestedHostCapabilities,
      .mergeWhenReady = request.mergeWhenReady,
      .previewRequired = request.previewRequired};
  QCoro::Task<contract::ConversationRecordAnswer> routing =
      m_calls->call<contract::RouteProjectConversationTurn>(std::move(route),
                                                            std::string(kRouteOperation));
  // The route returned is read from the backend's record and not from the request, so callers
  // should act on this result rather than on the disposition they asked for.
  co_return RivuProjectConversationTurnRoute::fromMap((co_await std::move(routing)).record);
}

QCoro::Task<void> RivuConversationTurnControls::steerTurn(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationSteeringRequest request) const {
  // The reference stays valid across the suspension, because `request` is a by-value parameter and
  // lives in the coroutine's frame.
  const RivuProjectConversationMessage& message = request.message;
  // A request without an outcome counts as accepted, so the stricter rules for accepted messages
  // apply to it.
  const std::string outcome = request.outcome.value_or("accepted");
  const bool accepted = outcome == "accepted";
  // The message must be written by the user and share the lease's organization, project,
  // conversation and target ticket. The ticket comparison works both ways: a turn without a ticket
  // does not take a message aimed at one, and a ticket's turn does not take a message without one.
  const bool belongs = message.author == "user" && message.organizationId == lease.organizationId &&
                       message.projectId == lease.projectId &&
                       message.conversationId == lease.conversationId &&
                       message.targetTicketId == lease.targetTicketId;
  const bool hasContent = !message.body.empty() || !message.attachments.empty();
  // The message that started the turn cannot also steer it. Content is required only for an
  // accepted message, and an attachment is enough: an empty body with one attachment passes, an
  // empty body with none does not. With any other outcome the empty message can still be reported.
  if (!belongs || (accepted && !hasContent) || message.id == lease.messageId) {
    std::rethrow_exception(RivuConversationCalls::projectConversationError(
        std::string(backend_code::kInvalidArgument), std::string(kSteerOperation)));
  }
  // Uses the hold that RivuConversationTurns builds from the lease, unlike routing and ticket
  // control, which use routingHold. The two sequences are passed on unchanged.
  contract::SteerProjectConversationTurn::Request steering{
      .hold = RivuConversationTurns::leaseHold(identity, lease),
      .controlSequence = request.controlSequence,
      .afterAssistantSequence = request.afterAssistantSequence,
      .outcome = outcome,
      .outcomeDetail = request.outcomeDetail,
      .steeringMessageId = RivuFoundationPaths::identifier(message.id, "steeringMessageId")};
  // Body and creation time are sent only for an accepted message, and the creation time is then
  // mandatory. For other outcomes both fields keep their defaults, and the message is known by its
  // id alone.
  if (accepted) {
    steering.steeringMessageBody = message.body;
    steering.steeringMessageCreatedAtIso8601 = RivuConversationCalls::requiredValue(
        message.createdAtIso8601, "steeringMessageCreatedAtIso8601");
  }
  // The provider and generation come from the steering message, not from the lease, and are sent
  // whatever the outcome is.
  steering.requestedProvider = RivuConversationCalls::normalizedOptional(message.provider);
  steering.expectedConversationGeneration = message.conversationGeneration;
  QCoro::Task<contract::ConversationRecordAnswer> sending =
      m_calls->call<contract::SteerProjectConversationTurn>(std::move(steering),
                                                            std::string(kSteerOperation));
  // The returned record is not used; the await is there so that the caller learns of a failure and
  // does not go on before the backend has answered.
  co_await std::move(sending);
}

QCoro::Task<Value> RivuConversationTurnControls::controlTicket(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationTicketControlRequest request) const {
  // The same returned value is checked against the list and then sent, so the backend receives
  // exactly what passed the check.
  const std::string action = RivuConversationCalls::requiredValue(request.action, "action");
  // The match is exact and case-sensitive: "pause" is found, "Pause" is not.
  if (std::find(kTicketActions.begin(), kTicketActions.end(), action) == kTicketActions.end()) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument),
                                  std::string(kControlOperation), "This ticket action is invalid.");
  }
  // This request fills `turn` and leaves `run` unset; controlTicketFromRun does the reverse. The
  // quote, the idempotency key and the id of the message the directive came from are all mandatory
  // here, and a value that fails its check ends the method before the call.
  contract::ControlProjectConversationTicket::Request control{
      .turn = routingHold(identity, lease),
      .ticket = RivuConversationCalls::requiredValue(request.ticket, "ticket"),
      .action = action,
      .directiveQuote =
          RivuConversationCalls::requiredValue(request.directiveQuote, "directiveQuote"),
      .idempotencyKey =
          RivuConversationCalls::requiredValue(request.idempotencyKey, "idempotencyKey"),
      .directiveMessageId =
          RivuFoundationPaths::identifier(request.directiveMessageId, "directiveMessageId")};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::ControlProjectConversationTicket>(std::move(control),
                                                                std::string(kControlOperation));
  // The record is handed back as the backend gave it, without conversion to a type of its own.
  co_return (co_await std::move(calling)).record;
}

QCoro::Task<Value> RivuConversationTurnControls::controlTicketFromRun(
    RivuHostLaunchIdentity identity, RivuRunLease runLease,
    RivuRunTicketControlRequest request) const {
  // The run lease's host and session are not compared with the identity: the backend checks the
  // lease against the run.
  using Control = contract::ControlProjectConversationTicket;
  // A run has no conversation turn to hold, so the request names the run, its lease token and
  // fence, and the scope revision the caller worked from. The launch is again that of the running
  // host.
  Control::RunSource source{.organizationId = runLease.organizationId,
                            .projectId = runLease.projectId,
                            .sourceRunId = runLease.runId,
                            .launch = {.hostId = identity.hostId(),
                                       .sessionId = identity.sessionId(),
                                       .hostProof = identity.hostProof()},
                            .leaseToken = runLease.leaseToken,
                            .fence = runLease.fence,
                            .sourceScopeRevision = request.sourceScopeRevision};
  // Compared with controlTicket, this form has no directive message id but can carry an
  // instruction, which is passed on as given. The kTicketActions check belongs to controlTicket;
  // here the action goes on as requiredValue returns it.
  Control::Request control{
      .run = std::move(source),
      .ticket = RivuConversationCalls::requiredValue(request.ticket, "ticket"),
      .action = RivuConversationCalls::requiredValue(request.action, "action"),
      .directiveQuote =
          RivuConversationCalls::requiredValue(request.directiveQuote, "directiveQuote"),
      .idempotencyKey =
          RivuConversationCalls::requiredValue(request.idempotencyKey, "idempotencyKey"),
      .instruction = request.instruction};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<Control>(std::move(control), "control-ticket-from-run");
  co_return (co_await std::move(calling)).record;
}

QCoro::Task<void> RivuConversationTurnControls::recordActionOutcome(
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    RivuConversationActionOutcome outcome) const {
  // Outcome and detail are passed on unchanged, under the same kind of hold that steerTurn uses.
  // The answer's record is dropped, so the caller learns only of success or failure.
  contract::RecordProjectConversationActionOutcome::Request request{
      .hold = RivuConversationTurns::leaseHold(identity, lease),
      .actionId = outcome.actionId,
      .outcome = outcome.outcome,
      .detail = outcome.detail};
  QCoro::Task<contract::ConversationRecordAnswer> sending =
      m_calls->call<contract::RecordProjectConversationActionOutcome>(
          std::move(request), "record-project-conversation-action-outcome");
  co_await std::move(sending);
}

// ---- receipts ----

QCoro::Task<std::vector<RivuAttachment>>
RivuConversationTurnControls::acknowledgeMessageAttachments(RivuHostLaunchIdentity identity,
                                                            RivuAttachmentReceipt receipt) const {
  using Acknowledgement = contract::AcknowledgeProjectConversationAttachments;
  // Receipts are made only for attachments that are ephemeral inputs; the others are passed over
  // and do not appear in the request. The order of the attachments is kept.
  std::vector<Acknowledgement::Receipt> receipts;
  for (const RivuAttachment& attachment : receipt.attachments) {
    if (!attachment.isEphemeralInput()) continue;
    // A checksum is mandatory for each receipt: a missing one reaches requiredValue as an empty
    // string. One attachment that fails its id or checksum check ends the whole method, so no
    // partial set of receipts is sent. The byte count is optional and is sent only from 1 upwards:
    // 2048 goes along, while 0 is left out.
    receipts.push_back(Acknowledgement::Receipt{
        .id = RivuFoundationPaths::identifier(attachment.id, "attachmentId"),
        .checksumSha256 = RivuConversationCalls::requiredValue(
            attachment.resolvedChecksumSha256().value_or(std::string()), "checksumSha256"),
        .byteCount = attachment.byteCount && *attachment.byteCount >= 1
                         ? attachment.byteCount
                         : std::nullopt});
  }
  // The call is made even when no attachment needed a receipt, and the list is then empty. All
  // four ids of the message's address must pass the identifier check first.
  Acknowledgement::Request request{
      .launch = {.hostId = identity.hostId(),
                 .sessionId = identity.sessionId(),
                 .hostProof = identity.hostProof()},
      .address = {.organizationId =
                      RivuFoundationPaths::identifier(receipt.organizationId, "organizationId"),
                  .projectId = RivuFoundationPaths::identifier(receipt.projectId, "projectId"),
                  .conversationId =
                      RivuFoundationPaths::identifier(receipt.conversationId, "conversationId"),
                  .messageId = RivuFoundationPaths::identifier(receipt.messageId, "messageId")},
      .receipts = std::move(receipts)};
  QCoro::Task<Acknowledgement::Answer> calling = m_calls->call<Acknowledgement>(
      std::move(request), "acknowledge-project-conversation-attachments");
  const Acknowledgement::Answer answer = co_await std::move(calling);
  std::vector<RivuAttachment> acknowledged;
  // Entries that cannot be read as an attachment are skipped without an error. The result can
  // therefore be shorter than the list that was sent, so match the two by attachment id and not by
  // position.
  for (const Value& entry : answer.attachments) {
    if (auto attachment = RivuAttachment::tryFromObject(entry)) {
      acknowledged.push_back(std::move(*attachment));
    }
  }
  co_return acknowledged;
}

}  // namespace trevix
