/*
 * Turns the requests of a host's work on a conversation turn into Value maps and back. A claim
 * carries the launch and perhaps a signalled message; the calls that complete, fail, release or
 * publish under the turn's lease all start with a ConversationTurnHold, written through turnWriter
 * and read back before their own fields. Descriptive texts are cut to a limit, whereas lease
 * fields and assistant messages are refused when they break a rule. Both publications share
 * AssistantPublication and differ in the lease they carry. Parts write into one flat map, so their
 * keys must not collide.
 */
#include "backend/contract/conversation_turn_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

#include <cstddef>
#include <utility>

namespace trevix::contract {

namespace {

// Used in two ways: turnText cuts to this many UTF-16 code units, while message ids and execution
// ids longer than this many bytes are refused.
constexpr std::size_t kTurnTextLength = 200;  // provider, model, codes, ids
constexpr std::size_t kTurnSummaryLength = 12'000;
// A reply's body is cut to this length, but a longer text in an assistant message fails its whole
// list.
constexpr std::size_t kTurnAssistantTextLength = 100'000;
constexpr std::size_t kTurnAssistantMessages = 500;

// A text as sent (absent for null), cut to `limit` code units.
std::optional<std::string> turnText(const FieldReader& r, const char* key, std::size_t limit) {
  std::optional<std::string> given = r.optionalText(key);
  if (!given) return std::nullopt;
  return text::utf16Prefix(*given, limit);
}

// Anything that is not a text reads absent instead of failing the call. A text is returned as
// sent, neither trimmed nor cut, so it may be blank.
std::optional<std::string> lenientTurnText(const FieldReader& r, const char* key) {
  const Value& value = r.value(key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Null gives nullopt, while an empty list gives an empty vector, and callers rely on the
// difference. A list of 500 passes and one of 501 fails. The size is checked before the reserve,
// so the count sent cannot drive a larger allocation.
std::optional<std::vector<TurnAssistantMessage>> assistantMessagesOf(const FieldReader& r) {
  const Value& list = r.value("assistantMessages");
  if (list.is_null()) return std::nullopt;
  if (!list.is_array() || list.size() > kTurnAssistantMessages) {
    r.fail("a list of assistant messages", "assistantMessages");
  }
  std::vector<TurnAssistantMessage> messages;
  messages.reserve(list.size());
  for (const Value& item : list) messages.push_back(TurnAssistantMessage::readFrom(item, r));
  return messages;
}

Value assistantMessageList(const std::vector<TurnAssistantMessage>& messages) {
  // Starting from an array keeps an empty vector a list on the wire. A null there would be read
  // back as absent, which a publication refuses.
  Value list = Value::array();
  for (const TurnAssistantMessage& message : messages) list.push_back(message.toMap());
  return list;
}

// Starts a map with the lease already in it. The 11 is the hold's share: four address keys, four
// of its own (token, fence, scope flag, ticket) and the rest for the launch. Callers pass the
// number of keys they may add.
FieldWriter turnWriter(const ConversationTurnHold& hold, std::size_t extraKeys) {
  FieldWriter writer(11 + extraKeys);
  hold.writeTo(writer);
  return writer;
}

}  // namespace

void TurnMessageAddress::writeTo(FieldWriter& writer) const {
  writer.text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("conversationId", conversationId)
      .text("messageId", messageId);
}

TurnMessageAddress TurnMessageAddress::readFrom(const FieldReader& r) {
  return TurnMessageAddress{.organizationId = identifierField(r, "organizationId"),
                            .projectId = identifierField(r, "projectId"),
                            .conversationId = identifierField(r, "conversationId"),
                            .messageId = identifierField(r, "messageId")};
}

// Only the names of the token and fence keys vary. A hold written under the routing names must be
// read with the same pair, or readFrom looks for the lease under the default keys.
void ConversationTurnHold::writeTo(FieldWriter& writer, const char* tokenKey,
                                   const char* fenceKey) const {
  address.writeTo(writer);
  launch.writeTo(writer);
  writer.text(tokenKey, leaseToken)
      .integer(fenceKey, fence)
      .flag("conversationScopedLease", conversationScopedLease)
      .optionalText("targetTicketId", targetTicketId);
}

ConversationTurnHold ConversationTurnHold::readFrom(const FieldReader& r, const char* tokenKey,
                                                   const char* fenceKey) {
  TurnMessageAddress address = TurnMessageAddress::readFrom(r);
  HostLaunch launch = HostLaunch::readFrom(r);
  std::string leaseToken = nonEmptyText(r, tokenKey);
  // The fence must be an integer of at least 1: 1 passes, while 0, a negative number or a value
  // integerOf cannot read fails under the key the caller chose. Reading the fence after it relies
  // on fail not returning.
  const std::optional<std::int64_t> fence = fields::integerOf(r.value(fenceKey));
  if (!fence || *fence < 1) r.fail("a positive integer", fenceKey);
  return ConversationTurnHold{.address = std::move(address),
                              .launch = std::move(launch),
                              .leaseToken = std::move(leaseToken),
                              .fence = *fence,
                              .conversationScopedLease = r.trueTest("conversationScopedLease"),
                              .targetTicketId = lenientTurnText(r, "targetTicketId")};
}

Value TurnAssistantMessage::toMap() const {
  return FieldWriter(5)
      .text("id", id)
      .integer("sequence", sequence)
      .text("text", text)
      .text("phase", phase)
      .flag("completed", completed)
      .take();
}

TurnAssistantMessage TurnAssistantMessage::readFrom(const Value& item, const FieldReader& r) {
  // Folds three cases into a null pointer: the item is not a map, the key is missing, or its value
  // is null. The test below then needs only one check for each member.
  const auto member = [&item](const char* key) -> const Value* {
    if (!item.is_object()) return nullptr;
    const auto it = item.find(key);
    return it == item.end() || it->is_null() ? nullptr : &*it;
  };
  const Value* id = member("id");
  const Value* sequence = member("sequence");
  const Value* body = member("text");
  const Value* phase = member("phase");
  const Value* completed = member("completed");
  // The order within this condition matters, since each pointer and type is tested before the
  // value is read. The id is measured in bytes before trimming, so 199 letters and two spaces make
  // 201 and fail, although the trimmed id would fit. The text is measured in UTF-16 code units
  // instead, and may be empty; the phase may be any text.
  if (!id || !id->is_string() || text::isBlank(id->get_ref<const std::string&>()) ||
      id->get_ref<const std::string&>().size() > kTurnTextLength || !sequence ||
      !sequence->is_number_integer() || !body || !body->is_string() ||
      text::utf16Length(body->get_ref<const std::string&>()) > kTurnAssistantTextLength ||
      !phase || !phase->is_string() || !completed || !completed->is_boolean()) {
    r.fail("a list of assistant messages", "assistantMessages");
  }
  return TurnAssistantMessage{.id = text::trim(id->get<std::string>()),
                              .sequence = sequence->get<std::int64_t>(),
                              .text = body->get<std::string>(),
                              .phase = phase->get<std::string>(),
                              .completed = completed->get<bool>()};
}

Value ClaimedTurnSignal::toMap() const {
  FieldWriter writer(10);
  writeTo(writer);
  return writer.take();
}

void ClaimedTurnSignal::writeTo(FieldWriter& writer) const {
  address.writeTo(writer);
  // The ticket is written even when its Value is null, whereas attachments are left out when there
  // are none. The writer is shared with the claim request, whose map holds these keys beside its
  // own.
  writer.value("targetTicketId", targetTicketId).text("messageBody", messageBody);
  if (messageAttachments) writer.value("messageAttachments", *messageAttachments);
  writer.text("messageCreatedAtIso8601", messageCreatedAtIso8601)
      .integerIfPresent("expectedConversationGeneration", expectedConversationGeneration)
      .textIfPresent("requestedProvider", requestedProvider);
}

// Only the address and the generation can be refused by the checks made here: a generation that is
// present must be an integer of zero or more. Attachments that are not a list and a provider that
// is not a text read absent.
ClaimedTurnSignal ClaimedTurnSignal::readFrom(const FieldReader& r) {
  TurnMessageAddress address = TurnMessageAddress::readFrom(r);
  std::optional<std::int64_t> generation;
  if (!r.value("expectedConversationGeneration").is_null()) {
    generation = fields::integerOf(r.value("expectedConversationGeneration"));
    if (!generation || *generation < 0) r.fail("a count", "expectedConversationGeneration");
  }
  const Value& attachments = r.value("messageAttachments");
  return ClaimedTurnSignal{
      .address = std::move(address),
      .targetTicketId = r.value("targetTicketId"),
      .messageBody = r.lenientText("messageBody"),
      .messageAttachments =
          attachments.is_array() ? std::optional<Value>(attachments) : std::nullopt,
      .messageCreatedAtIso8601 = r.lenientText("messageCreatedAtIso8601"),
      .expectedConversationGeneration = generation,
      .requestedProvider = lenientTurnText(r, "requestedProvider")};
}

Value ClaimProjectConversationTurn::Request::toMap() const {
  // 17 covers a claim with a signal: three keys here, the launch's, the idempotency key and the
  // signal's ten. A claim without a signal writes fewer.
  FieldWriter writer(17);
  writer.flag("sessionBoundLease", sessionBoundLease)
      .flag("conversationScopedLease", conversationScopedLease)
      .textList("excludedConversationScopes", excludedConversationScopes);
  launch.writeTo(writer);
  writer.text("idempotencyKey", idempotencyKey);
  if (signal) signal->writeTo(writer);
  return writer.take();
}

ClaimProjectConversationTurn::Request ClaimProjectConversationTurn::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  Request request{
      .sessionBoundLease = r.optionalFlag("sessionBoundLease").value_or(false),
      .conversationScopedLease = r.optionalFlag("conversationScopedLease").value_or(false),
      .excludedConversationScopes =
          strictTextList(r, "excludedConversationScopes").value_or(std::vector<std::string>{}),
      .launch = HostLaunch::readFrom(r),
      .idempotencyKey = r.lenientText("idempotencyKey")};
  // The message's id alone decides whether there is a signal. Without it the other signal keys are
  // ignored; with it the whole address must be valid or the claim fails.
  if (!r.value("messageId").is_null()) request.signal = ClaimedTurnSignal::readFrom(r);
  return request;
}

Value CompleteProjectConversationTurn::Request::toMap() const {
  FieldWriter writer = turnWriter(hold, 6);
  // The outcome itself is not sent. Only the key of the chosen outcome is written, and fromMap
  // works the outcome out again from the keys it finds, so writing more than one could change what
  // the other side reads.
  switch (outcome) {
    case Outcome::reply:
      writer.optionalText("body", body);
      break;
    case Outcome::acceptedTicket:
      writer.optionalText("acceptedTicketId", acceptedTicketId);
      break;
    case Outcome::proposal:
      writer.optionalText("proposalDraftId", proposalDraftId);
      break;
  }
  writer.optionalText("provider", provider)
      .optionalText("model", model)
      .optionalText("reasoningLevel", reasoningLevel);
  // A handoff summary goes out only with a reply; for a ticket or a proposal it is dropped even if
  // the request holds one.
  if (outcome == Outcome::reply) writer.optionalText("handoffSummary", handoffSummary);
  return writer
      .value("assistantMessages",
             assistantMessages ? assistantMessageList(*assistantMessages) : Value(nullptr))
      .take();
}

CompleteProjectConversationTurn::Request CompleteProjectConversationTurn::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  Request request{.hold = ConversationTurnHold::readFrom(r),
                  .provider = turnText(r, "provider", kTurnTextLength),
                  .model = turnText(r, "model", kTurnTextLength),
                  .reasoningLevel = turnText(r, "reasoningLevel", kTurnTextLength)};
  request.acceptedTicketId = optionalIdentifierField(r, "acceptedTicketId");
  // A ticket wins over a proposal: with both ids sent, the draft id is not even read, so a
  // malformed one cannot fail the call.
  if (!request.acceptedTicketId) {
    request.proposalDraftId = optionalIdentifierField(r, "proposalDraftId");
  }
  request.body = turnText(r, "body", kTurnAssistantTextLength);
  request.outcome = request.acceptedTicketId  ? Outcome::acceptedTicket
                    : request.proposalDraftId ? Outcome::proposal
                                              : Outcome::reply;
  // Only a reply needs a body. With a ticket or draft id present, a missing or blank body is
  // accepted and stays in the request as it was read. The test sees the body after it was cut to
  // 100,000 code units.
  if (request.outcome == Outcome::reply && (!request.body || text::isBlank(*request.body))) {
    r.fail("a reply's text", "body");
  }
  request.handoffSummary = turnText(r, "handoffSummary", kTurnSummaryLength);
  request.assistantMessages = assistantMessagesOf(r);
  return request;
}

Value FailProjectConversationTurn::Request::toMap() const {
  return turnWriter(hold, 5)
      .optionalText("provider", provider)
      .optionalText("model", model)
      .optionalText("handoffSummary", handoffSummary)
      .optionalText("failureRivu", failureCode)
      .optionalText("failureMessage", failureMessage)
      .take();
}

FailProjectConversationTurn::Request FailProjectConversationTurn::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  Request request{.hold = ConversationTurnHold::readFrom(r),
                  .provider = turnText(r, "provider", kTurnTextLength),
                  .model = turnText(r, "model", kTurnTextLength),
                  .handoffSummary = turnText(r, "handoffSummary", kTurnSummaryLength),
                  .failureCode = turnText(r, "failureRivu", kTurnTextLength),
                  .failureMessage = turnText(r, "failureMessage", kTurnSummaryLength)};
  // The failure code is optional in the struct but required on the wire. It was already cut to 200
  // code units, so a code with 200 leading spaces is blank by now and fails. Trimming comes last,
  // which means leading spaces count towards the limit.
  if (!request.failureCode || text::isBlank(*request.failureCode)) {
    r.fail("a non-empty text", "failureRivu");
  }
  request.failureCode = text::trim(*request.failureCode);
  return request;
}

Value ReleaseProjectConversationTurn::Request::toMap() const {
  return turnWriter(hold, 3)
      .optionalText("provider", provider)
      .optionalText("model", model)
      .optionalText("handoffSummary", handoffSummary)
      .take();
}

ReleaseProjectConversationTurn::Request ReleaseProjectConversationTurn::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  // Giving a turn back needs only a valid hold. No reason is asked for, and overlong texts are
  // shortened instead of blocking the release.
  return Request{.hold = ConversationTurnHold::readFrom(r),
                 .provider = turnText(r, "provider", kTurnTextLength),
                 .model = turnText(r, "model", kTurnTextLength),
                 .handoffSummary = turnText(r, "handoffSummary", kTurnSummaryLength)};
}

void AssistantPublication::writeTo(FieldWriter& writer) const {
  writer.text("executionId", executionId)
      .optionalText("provider", provider)
      .value("assistantMessages", assistantMessageList(assistantMessages));
}

AssistantPublication AssistantPublication::readFrom(const FieldReader& r) {
  // Cutting one unit past the limit keeps an overlong id recognisable: 250 ASCII letters become
  // 201 and fail the size test. A cut at 200 would let them pass as a different, shortened id. The
  // size is in bytes, so 101 two-byte characters fail as well.
  const std::optional<std::string> id = turnText(r, "executionId", kTurnTextLength + 1);
  if (!id || text::isBlank(*id) || id->size() > kTurnTextLength) {
    r.fail("an execution id", "executionId");
  }
  std::optional<std::vector<TurnAssistantMessage>> messages = assistantMessagesOf(r);
  // A publication must carry its list, unlike a completed turn, where it may be absent. An empty
  // list is accepted.
  if (!messages) r.fail("a list of assistant messages", "assistantMessages");
  return AssistantPublication{.executionId = *id,
                              .provider = turnText(r, "provider", kTurnTextLength),
                              .assistantMessages = std::move(*messages)};
}

Value PublishProjectConversationMessages::Request::toMap() const {
  FieldWriter writer = turnWriter(hold, 3);
  publication.writeTo(writer);
  return writer.take();
}

PublishProjectConversationMessages::Request PublishProjectConversationMessages::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  // The lease is read first, so a bad hold is reported ahead of a bad publication.
  // PublishRunMessages reads the two the other way round.
  ConversationTurnHold hold = ConversationTurnHold::readFrom(r);
  return Request{.hold = std::move(hold), .publication = AssistantPublication::readFrom(r)};
}

Value PublishRunMessages::Request::toMap() const {
  // Three of the 10 keys belong to the publication; the rest are left for the run's lease, which
  // takes the place of the turn's hold here.
  FieldWriter writer(10);
  hold.writeTo(writer);
  publication.writeTo(writer);
  return writer.take();
}

PublishRunMessages::Request PublishRunMessages::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // The publication is checked before the lease, as the run's own calls do.
  AssistantPublication publication = AssistantPublication::readFrom(r);
  return Request{.hold = RunLeaseHold::readFrom(r), .publication = std::move(publication)};
}

}  // namespace trevix::contract
