/*
 * Turns typed requests and answers into flat wire maps and back, and checks a request as it is
 * read. Writing checks nothing, so the length limits and allowed values hold only for requests
 * that came through fromMap. Each request's fromMap makes one payload reader and hands it to the
 * bounded-text helpers here and to the shared hold, launch and address types, which pick their own
 * fields out of the same map. A failed check ends the reading, so the order of the reads decides
 * which fault a caller with several is told about.
 */
#include "backend/contract/conversation_turn_control_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace trevix::contract {

namespace {

// The text limits here count UTF-16 code units, not bytes or visible characters: an emoji outside
// the basic plane counts as two, so 100 of them fill this limit.
constexpr std::size_t kControlTextLength = 200;
constexpr std::size_t kControlInstructionLength = 12'000;
constexpr std::size_t kChecksumLength = 64;
constexpr std::size_t kTicketTitleLength = 500;
// Compared exactly, case included, after trimming: " queued " passes as "queued" while "Queued"
// fails.
constexpr std::array<std::string_view, 3> kSteeringOutcomes = {"accepted", "queued", "failed"};
constexpr std::array<std::string_view, 7> kDispositions = {
    "conversationOnly", "directChange",  "ticketSteering", "ticketMerge",
    "ticketMergeAll",   "mainChatMerge", "mainChatDiscard"};

// A text as sent, absent for null; longer than `limit` code units fails.
std::optional<std::string> boundedControlText(const FieldReader& r, const FieldKeys& keys,
                                              std::size_t limit) {
  // Blank text is kept and not trimmed here, so an optional field can arrive as "" or as spaces,
  // which differs from being absent.
  std::optional<std::string> given = r.optionalText(keys);
  if (given && text::utf16Length(*given) > limit) r.fail("a shorter text", keys);
  return given;
}

// As boundedControlText, not blank; trimmed.
std::string requiredControlText(const FieldReader& r, const FieldKeys& keys,
                                std::size_t limit = kControlTextLength) {
  // The limit applies to the text as sent, before trimming: with a limit of 200, 199 letters and
  // two spaces make 201 and fail, though the trimmed text would fit.
  const std::optional<std::string> given = boundedControlText(r, keys, limit);
  // The dereference in the return relies on fail not returning, as do the later checks of this
  // kind.
  if (!given || text::isBlank(*given)) r.fail("a non-empty text", keys);
  return text::trim(*given);
}

}  // namespace

// Writes generationId and scopeRevision as null whatever the request holds; fromMap does not read
// them back. The hold goes under the routing keys, which fromMap must name too or the lease would
// not be found.
Value RouteProjectConversationTurn::Request::toMap() const {
  FieldWriter writer(20);
  hold.writeTo(writer, ConversationTurnHold::kRoutingTokenKey,
               ConversationTurnHold::kRoutingFenceKey);
  return writer.text("disposition", disposition)
      .text("idempotencyKey", idempotencyKey)
      .optionalText("ticketId", ticketId)
      .null("generationId")
      .null("scopeRevision")
      .optionalText("instruction", instruction)
      .textIfPresent("ticketTitle", ticketTitle)
      .textIfPresent("ticketDescription", ticketDescription)
      .textIfPresent("workTier", workTier)
      .textListIfPresent("requestedHostCapabilities", requestedHostCapabilities)
      .optionalFlag("mergeWhenReady", mergeWhenReady)
      .optionalFlag("previewRequired", previewRequired)
      .take();
}

// Checks the disposition first, then the single fields, then the rule that ties the ticket to the
// disposition, and last the hold. A request with both an unknown disposition and a bad hold
// therefore fails on the disposition.
RouteProjectConversationTurn::Request RouteProjectConversationTurn::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  Request request;
  request.disposition = requiredControlText(r, "disposition");
  if (std::find(kDispositions.begin(), kDispositions.end(), request.disposition) ==
      kDispositions.end()) {
    r.fail("a disposition", "disposition");
  }
  request.ticketId = optionalIdentifierField(r, "ticketId");
  request.instruction = boundedControlText(r, "instruction", kControlInstructionLength);
  request.ticketTitle = boundedControlText(r, "ticketTitle", kTicketTitleLength);
  request.ticketDescription = boundedControlText(r, "ticketDescription", kControlInstructionLength);
  request.workTier = boundedControlText(r, "workTier", kControlTextLength);
  request.mergeWhenReady = r.optionalFlag("mergeWhenReady");
  request.previewRequired = r.optionalFlag("previewRequired");
  request.requestedHostCapabilities = strictTextList(r, "requestedHostCapabilities");
  // Needs both fields already read. Just these two dispositions demand a ticket here;
  // "ticketMergeAll" and the other four pass with ticketId absent.
  if ((request.disposition == "ticketSteering" || request.disposition == "ticketMerge") &&
      !request.ticketId) {
    r.fail("a ticket", "ticketId");
  }
  request.hold = ConversationTurnHold::readFrom(r, ConversationTurnHold::kRoutingTokenKey,
                                                ConversationTurnHold::kRoutingFenceKey);
  // Read leniently: a missing key becomes empty text here and does not fail the request.
  request.idempotencyKey = r.lenientText("idempotencyKey");
  return request;
}

// Requires a source to be set: without a run, turn is dereferenced unchecked. The reference points
// into this request, so it must not outlive it or a change of its source.
const std::string& ControlProjectConversationTicket::Request::organizationId() const {
  return run ? run->organizationId : turn->address.organizationId;
}

const std::string& ControlProjectConversationTicket::Request::projectId() const {
  return run ? run->projectId : turn->address.projectId;
}

// The run wins if both sources are set, here as in organizationId and projectId, so the three
// agree on where the action comes from.
Value ControlProjectConversationTicket::Request::toMap() const {
  FieldWriter writer(16);
  if (run) {
    writer.text("organizationId", run->organizationId)
        .text("projectId", run->projectId)
        .text("sourceRunId", run->sourceRunId);
    run->launch.writeTo(writer);
    writer.text("leaseToken", run->leaseToken)
        .integer("fence", run->fence)
        .integer("sourceScopeRevision", run->sourceScopeRevision);
  } else if (turn) {
    turn->writeTo(writer, ConversationTurnHold::kRoutingTokenKey,
                  ConversationTurnHold::kRoutingFenceKey);
  }
  writer.text("ticket", ticket)
      .text("action", action)
      .text("directiveQuote", directiveQuote)
      .text("idempotencyKey", idempotencyKey);
  // The last field depends on the source: a run may carry an instruction, a turn names the message
  // that holds the directive. The field of the other source is left out of the map.
  if (run) return writer.textIfPresent("instruction", instruction).take();
  return writer.text("directiveMessageId", directiveMessageId).take();
}

// Reads the fields common to both sources, then fills exactly one of run and turn, which is what
// the accessors and toMap rely on.
ControlProjectConversationTicket::Request ControlProjectConversationTicket::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  Request request;
  request.ticket = requiredControlText(r, "ticket");
  request.action = requiredControlText(r, "action");
  request.directiveQuote = requiredControlText(r, "directiveQuote", kControlInstructionLength);
  request.idempotencyKey = r.lenientText("idempotencyKey");
  // A sourceRunId that is not null selects the run, even if it is malformed: a number there goes
  // down this branch and is judged as an identifier, with no fallback to the turn. Null or missing
  // selects the turn.
  if (!r.value("sourceRunId").is_null()) {
    // Braced initializers run from left to right, so the identifiers are checked before the launch
    // and the lease token.
    RunSource source{.organizationId = identifierField(r, "organizationId"),
                     .projectId = identifierField(r, "projectId"),
                     .sourceRunId = identifierField(r, "sourceRunId"),
                     .launch = HostLaunch::readFrom(r),
                     .leaseToken = nonEmptyText(r, "leaseToken")};
    // Zero is a valid fence, so absence cannot be read as zero: a missing or non-integer value and
    // -1 fail alike, while 0 passes.
    const std::optional<std::int64_t> fence = fields::integerOf(r.value("fence"));
    if (!fence || *fence < 0) r.fail("a count", "fence");
    source.fence = *fence;
    const std::optional<std::int64_t> revision = r.optionalInteger("sourceScopeRevision");
    if (!revision || *revision < 0) r.fail("a count", "sourceScopeRevision");
    source.sourceScopeRevision = *revision;
    // Set only once the whole source is checked; source is moved from and must not be used after
    // this.
    request.run = std::move(source);
    request.instruction = boundedControlText(r, "instruction", kControlInstructionLength);
  } else {
    request.directiveMessageId = identifierField(r, "directiveMessageId");
    request.turn = ConversationTurnHold::readFrom(r, ConversationTurnHold::kRoutingTokenKey,
                                                  ConversationTurnHold::kRoutingFenceKey);
  }
  return request;
}

// This hold is written under its default keys, unlike the routing and ticket requests, and fromMap
// reads it the same way.
Value SteerProjectConversationTurn::Request::toMap() const {
  FieldWriter writer(20);
  hold.writeTo(writer);
  return writer.integerIfPresent("controlSequence", controlSequence)
      .integerIfPresent("afterAssistantSequence", afterAssistantSequence)
      .text("outcome", outcome)
      .textIfPresent("outcomeDetail", outcomeDetail)
      .text("steeringMessageId", steeringMessageId)
      .textIfPresent("steeringMessageBody", steeringMessageBody)
      .textIfPresent("steeringMessageCreatedAtIso8601", steeringMessageCreatedAtIso8601)
      .textIfPresent("requestedProvider", requestedProvider)
      .integerIfPresent("expectedConversationGeneration", expectedConversationGeneration)
      .take();
}

SteerProjectConversationTurn::Request SteerProjectConversationTurn::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  // The outcome and the message id are read ahead of the other fields, so their faults are
  // reported first.
  std::string outcome = requiredControlText(r, "outcome");
  if (std::find(kSteeringOutcomes.begin(), kSteeringOutcomes.end(), outcome) ==
      kSteeringOutcomes.end()) {
    r.fail("a steering outcome", "outcome");
  }
  std::string steeringMessageId = identifierField(r, "steeringMessageId");
  Request request{
      .outcome = std::move(outcome),
      .outcomeDetail = boundedControlText(r, "outcomeDetail", kControlInstructionLength),
      .steeringMessageId = std::move(steeringMessageId),
      .steeringMessageBody = r.optionalText("steeringMessageBody"),
      .steeringMessageCreatedAtIso8601 = r.optionalText("steeringMessageCreatedAtIso8601"),
      .requestedProvider = r.optionalText("requestedProvider")};
  // The three numbers are taken as sent, with no range check here; absent stays absent and is not
  // turned into zero.
  request.controlSequence = r.optionalInteger("controlSequence");
  request.afterAssistantSequence = r.optionalInteger("afterAssistantSequence");
  request.expectedConversationGeneration = r.optionalInteger("expectedConversationGeneration");
  request.hold = ConversationTurnHold::readFrom(r);
  // Must follow the reading of the hold, which supplies the turn's own message id. A turn started
  // by message "m1" can be steered by "m2" but not by "m1" itself.
  if (request.steeringMessageId == request.hold.address.messageId) {
    r.fail("another message than the turn's", "steeringMessageId");
  }
  return request;
}

Value RecordProjectConversationActionOutcome::Request::toMap() const {
  FieldWriter writer(14);
  hold.writeTo(writer);
  return writer.optionalText("actionId", actionId)
      .text("outcome", outcome)
      .optionalText("detail", detail)
      .take();
}

// actionId is optional in the struct yet required here, so a request that was read has one,
// trimmed and not blank.
RecordProjectConversationActionOutcome::Request
RecordProjectConversationActionOutcome::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  std::string actionId = requiredControlText(r, "actionId");
  std::string outcome = requiredControlText(r, "outcome");
  // The single outcome accepted: " rejected " passes once trimmed, "accepted" fails.
  if (outcome != "rejected") r.fail("a rejection", "outcome");
  std::optional<std::string> detail = boundedControlText(r, "detail", kControlInstructionLength);
  return Request{.hold = ConversationTurnHold::readFrom(r),
                 .actionId = std::move(actionId),
                 .outcome = std::move(outcome),
                 .detail = std::move(detail)};
}

Value AcknowledgeProjectConversationAttachments::Receipt::toMap() const {
  return FieldWriter(3)
      .text("id", id)
      .text("checksumSha256", checksumSha256)
      .optionalInteger("byteCount", byteCount)
      .take();
}

Value AcknowledgeProjectConversationAttachments::Request::toMap() const {
  FieldWriter writer(8);
  launch.writeTo(writer);
  address.writeTo(writer);
  return writer.recordList("receipts", receipts).take();
}

// Receipts have no fromMap of their own; they are read in the loop below, in the order sent and
// without removing duplicates.
AcknowledgeProjectConversationAttachments::Request
AcknowledgeProjectConversationAttachments::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  Request request{.launch = HostLaunch::readFrom(r), .address = TurnMessageAddress::readFrom(r)};
  const Value& receipts = r.value("receipts");
  // A missing list fails, but an empty one passes and gives a request with no receipts.
  if (!receipts.is_array()) r.fail("list", "receipts");
  const ValuePath listPath = r.pathOf("receipts");
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    // Each item gets its own reader whose path includes the index, so a fault in the second
    // receipt is reported under index 1 of receipts and not just under the list.
    const FieldReader item(receipts[i], listPath.index(i), kPayloadReading);
    request.receipts.push_back(
        Receipt{.id = identifierField(item, "id"),
                .checksumSha256 = requiredControlText(item, "checksumSha256", kChecksumLength),
                .byteCount = item.optionalInteger("byteCount")});
  }
  return request;
}

Value AcknowledgeProjectConversationAttachments::Answer::toMap() const {
  return FieldWriter(2).text("messageId", messageId).value("attachments", attachments).take();
}

// Never fails over the attachments' form: anything but an array gives an empty list, and the
// elements are copied as they are, whatever their type.
AcknowledgeProjectConversationAttachments::Answer
AcknowledgeProjectConversationAttachments::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  const Value& attachments = r.value("attachments");
  return Answer{.messageId = r.lenientText("messageId"),
                .attachments = attachments.is_array()
                                   ? std::vector<Value>(attachments.begin(), attachments.end())
                                   : std::vector<Value>{}};
}

}  // namespace trevix::contract
