// Sending a user message: the prediction, the write-once ingress entry, and the wait for the
// durable message that the backend makes of it.

#include "gateway/conversation/rivu_conversation_ingress.h"
#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_reference.h"
#include "backend/api/realtime_snapshot.h"
#include "backend/contract/conversation_callables.h"
#include "backend/contract/conversation_paths.h"
#include "backend/contract/failure_codes.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/conversation/realtime_list_p.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"

#include <utility>

namespace trevix {

namespace {

// Turns a send request into a predicted message that the caller can show at once, plus a future
// for the stored message. sendMessage validates, builds the prediction, then starts either the
// retry callable or persistConversationIngress. The latter writes one realtime entry under the
// account and message id, then waitForDurableConversationMessage listens to the message document
// until it agrees with the prediction, contradicts it or the deadline passes. The matching helpers
// decide whether a stored record is this same send, which makes repeating a send with the same
// message id workable. The coroutines hold shared pointers to the services they use, so they do
// not depend on the caller's lifetime.
constexpr std::string_view kSendOperation = "send-project-conversation-message";

// Treats a map that is not an object, a missing key and an explicit null alike, as null. The
// pointer leads into the map, so it is valid only while that map lives unchanged.
const Value* fieldOf(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// Exact equality of a stored value with an optional one; absent equals only absent (or null).
template <typename T>
bool sameOptional(const Value& map, std::string_view key, const std::optional<T>& expected) {
  const Value* stored = fieldOf(map, key);
  if (!expected) return stored == nullptr;
  return stored && *stored == Value(*expected);
}

// An absent field does not equal an empty expected text. A message with attachments only therefore
// has to be stored with an empty body, not without one, to match.
bool sameText(const Value& map, std::string_view key, std::string_view expected) {
  const Value* stored = fieldOf(map, key);
  return stored && stored->is_string() && stored->get_ref<const std::string&>() == expected;
}

// The message a retry answers with, once it has answered.
QCoro::Task<RivuProjectConversationMessage> retriedConversationMessage(
    QCoro::Task<contract::RetryProjectConversationMessage::Answer> calling) {
  // The task is taken by value, so this coroutine's frame owns the call until it has answered.
  const contract::RetryProjectConversationMessage::Answer answer = co_await std::move(calling);
  co_return RivuProjectConversationMessage::fromMap(answer.message);
}

// Timestamps are normalized while the data still has the backend's own types, before toValue
// converts it for fromMap.
RivuProjectConversationMessage decodeStored(const DocumentData& data) {
  return RivuProjectConversationMessage::fromMap(
      toValue(RivuConversationCalls::normalizeTimestamps(data)));
}

// A count below 1 means unknown, so a stored 0 and an absent count compare as equal, while 0 and 5
// do not.
std::optional<std::int64_t> byteCountOf(const RivuAttachment& attachment) {
  if (!attachment.byteCount || *attachment.byteCount < 1) return std::nullopt;
  return attachment.byteCount;
}

// An exception_ptr can be inspected only by rethrowing it. Errors of other types answer false and
// do not escape.
bool isBackendError(const std::exception_ptr& error, std::string_view code) {
  try {
    std::rethrow_exception(error);
  } catch (const BackendError& e) {
    return e.code() == code;
  } catch (...) {
    return false;
  }
}

}  // namespace

RivuConversationIngress::RivuConversationIngress(std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

// Compares in order, so the same attachments in another order do not match. Anything but an array
// counts as an empty list, which matches a prediction without attachments. Elements that cannot be
// decoded are dropped before the counts are compared: three stored elements with one undecodable
// are compared as two.
bool RivuConversationIngress::attachmentObjectsMatch(const Value& stored,
                                                     const std::vector<RivuAttachment>& predicted) {
  std::vector<RivuAttachment> decoded;
  if (stored.is_array()) {
    for (const Value& element : stored) {
      if (auto attachment = RivuAttachment::tryFromObject(element)) {
        decoded.push_back(std::move(*attachment));
      }
    }
  }
  // Equal sizes are also what keeps the index into predicted within bounds in the loop below.
  if (decoded.size() != predicted.size()) return false;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const RivuAttachment& a = decoded[i];
    const RivuAttachment& b = predicted[i];
    // These four properties decide whether two attachments are the same; differences in other
    // fields are ignored. Retention is normalized on both sides, so two spellings with one normal
    // form agree.
    if (a.id != b.id || a.resolvedChecksumSha256() != b.resolvedChecksumSha256() ||
        byteCountOf(a) != byteCountOf(b) ||
        RivuAttachmentRetention::normalize(a.retention) !=
            RivuAttachmentRetention::normalize(b.retention)) {
      return false;
    }
  }
  return true;
}

// Leaves the ticket and sketch targets out on purpose of its callers: the waiting listener uses it
// to tell a message whose targeting is still open from one that is really different.
bool RivuConversationIngress::conversationMessageContentMatchesPrediction(
    const Value& document, std::string_view messageId,
    const RivuProjectConversationMessage& prediction) {
  const Value* attachments = fieldOf(document, "attachments");
  return sameText(document, "id", messageId) &&
         sameText(document, "organizationId", prediction.organizationId) &&
         sameText(document, "projectId", prediction.projectId) &&
         sameText(document, "conversationId", prediction.conversationId) &&
         sameText(document, "author", "user") &&
         sameOptional(document, "createdByAccountId", prediction.createdByAccountId) &&
         sameText(document, "body", prediction.body) &&
         attachmentObjectsMatch(attachments ? *attachments : Value(), prediction.attachments);
}

// The full match: the same content, the same sketch target, and a ticket target that is either
// stored as predicted or has become steering.
bool RivuConversationIngress::existingConversationMessageMatchesPrediction(
    const Value& document, std::string_view messageId,
    const RivuProjectConversationMessage& prediction) {
  if (!conversationMessageContentMatchesPrediction(document, messageId, prediction) ||
      !sameOptional(document, "targetSketchId", prediction.targetSketchId)) {
    return false;
  }
  // For a prediction that targets ticket T1, a stored targetTicketId of T1 matches here. Without a
  // stored target, only the ticketSteering disposition with routedTicketId T1 matches below; a
  // routedTicketId of T2 does not.
  if (sameOptional(document, "targetTicketId", prediction.targetTicketId)) return true;
  // The backend turned the message into steering of the targeted ticket.
  return prediction.targetTicketId && !fieldOf(document, "targetTicketId") &&
         sameText(document, "workRoutingDisposition", "ticketSteering") &&
         sameText(document, "routedTicketId", *prediction.targetTicketId);
}

// An ordinary function, not a coroutine, so validation errors reach the caller directly and not
// through the persisted future.
RivuProjectConversationSendMutation RivuConversationIngress::sendMessage(
    RivuProjectConversationSendRequest request) {
  const std::string body = text::trim(request.body);
  std::vector<RivuAttachment> attachments;
  for (RivuAttachment& attachment : request.attachments) {
    // Attachments with a blank id are dropped before the emptiness check, so an empty body with
    // nothing but such attachments is rejected below.
    if (!text::isBlank(attachment.id)) attachments.push_back(std::move(attachment));
  }
  // The presence of a failure revision selects the retry path. Text checks are skipped for it
  // because the retry request carries no body or attachments, only the message id and the
  // revision.
  const bool retry = request.expectedFailureRevision.has_value();
  // The length is taken after trimming and in UTF-16 units: 12,000 units pass and 12,001 fail, and
  // a character outside the basic plane, such as most emoji, counts as two.
  if (!retry && ((body.empty() && attachments.empty()) ||
                 text::utf16Length(body) > static_cast<std::size_t>(kMaximumMessageLength))) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument),
                                  std::string(kSendOperation),
                                  "Write a message or attach media, up to 12,000 characters.");
  }
  const std::string organizationId =
      RivuFoundationPaths::identifier(request.organizationId, "organizationId");
  const std::string projectId = RivuFoundationPaths::identifier(request.projectId, "projectId");
  const std::string conversationId =
      RivuFoundationPaths::identifier(request.conversationId, "conversationId");
  const CollectionReference messages =
      RivuConversationCalls::messagesReference(conversationId, organizationId, projectId);
  // The id is fixed before anything is written, so the prediction, the ingress entry and the
  // awaited document share it. A caller that repeats a send must pass the earlier id to be
  // recognized.
  const std::string messageId =
      request.messageId ? RivuFoundationPaths::identifier(*request.messageId, "messageId")
                        : DocumentStore::newDocument(messages).id();

  const std::string accountId = m_calls->currentAccountId();
  const std::optional<std::string> provider =
      RivuConversationCalls::normalizedOptional(request.requestedProvider);
  std::optional<std::string> targetTicketId;
  std::optional<std::string> targetSketchId;
  if (request.targetTicketId) {
    targetTicketId = RivuFoundationPaths::identifier(*request.targetTicketId, "targetTicketId");
  }
  if (request.targetSketchId) {
    targetSketchId = RivuFoundationPaths::identifier(*request.targetSketchId, "targetSketchId");
  }
  if (targetTicketId && targetSketchId) {
    throw Error("invalid_argument", "A message cannot target both a ticket and a sketch.");
  }
  // Generation 0 is valid, and an absent one means that no generation is stated at all.
  if (request.expectedConversationGeneration && *request.expectedConversationGeneration < 0) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument),
                                  std::string(kSendOperation),
                                  "The conversation generation is invalid.");
  }

  // A given time that does not parse is not an error: the clock's current time takes its place, as
  // it does when none is given.
  const std::optional<Instant> given =
      request.createdAtIso8601 ? parseIso8601(*request.createdAtIso8601) : std::nullopt;
  const Instant createdAt = given.value_or(m_calls->registries()->clock.now());
  // The text is rendered again from the parsed instant, so the text and the milliseconds in the
  // entry describe the same moment.
  const std::string createdAtIso8601 = createdAt.toIso8601();

  // The matching functions compare the stored document with these values, so body and attachments
  // must be the trimmed and filtered ones that also go into the entry. The dispatch state,
  // provider and times are not part of that comparison.
  RivuProjectConversationMessage prediction{
      .id = messageId,
      .organizationId = organizationId,
      .projectId = projectId,
      .conversationId = conversationId,
      .author = "user",
      .body = body,
      .createdByAccountId = accountId,
      .dispatchState = "sending",
      .provider = provider,
      .conversationGeneration = request.expectedConversationGeneration,
      .targetTicketId = targetTicketId,
      .targetSketchId = targetSketchId,
      .attachments = attachments,
      .createdAtIso8601 = createdAtIso8601,
      .updatedAtIso8601 = createdAtIso8601,
  };

  // A retry writes no ingress entry. Its persisted result is the message in the callable's answer,
  // which is not compared with the prediction.
  if (retry) {
    contract::RetryProjectConversationMessage::Request retrial{
        .address = {.organizationId = organizationId,
                    .projectId = projectId,
                    .conversationId = conversationId},
        .messageId = messageId,
        .expectedFailureRevision = *request.expectedFailureRevision,
        .targetTicketId = targetTicketId,
        .expectedConversationGeneration = request.expectedConversationGeneration,
        .requestedProvider = provider};
    QCoro::Task<RivuProjectConversationMessage> retrying =
        retriedConversationMessage(m_calls->call<contract::RetryProjectConversationMessage>(
            std::move(retrial), "retry-project-conversation-message"));
    return RivuProjectConversationSendMutation{
        .message = std::move(prediction),
        .persisted = toFuture<RivuProjectConversationMessage>(std::move(retrying))};
  }

  // Optional fields are left out when they have no value instead of being stored as null;
  // sameOptional reads both forms as absent.
  Value entry = Value::object();
  entry["organizationId"] = organizationId;
  entry["projectId"] = projectId;
  entry["conversationId"] = conversationId;
  entry["messageId"] = messageId;
  entry["accountId"] = accountId;
  entry["body"] = body;
  if (!attachments.empty()) {
    Value list = Value::array();
    for (const RivuAttachment& attachment : attachments) list.push_back(attachment.toMap());
    entry["attachments"] = std::move(list);
  }
  entry["createdAtIso8601"] = createdAtIso8601;
  // Rounds down to whole milliseconds also before 1970, where integer division alone would round
  // towards zero. For -1500 microseconds the quotient is -1 and the remainder -500, so the result
  // is -2; for 1500 it is 1.
  entry["createdAtMillis"] = createdAt.microsecondsSinceEpoch() / 1000 -
                             (createdAt.microsecondsSinceEpoch() % 1000 < 0 ? 1 : 0);
  if (request.expectedConversationGeneration) {
    entry["conversationGeneration"] = *request.expectedConversationGeneration;
  }
  if (provider) entry["requestedProvider"] = *provider;
  if (targetSketchId) entry["targetSketchId"] = *targetSketchId;
  if (targetTicketId) entry["targetTicketId"] = *targetTicketId;

  // The coroutine receives its own copy of the prediction, so this call has to come before the
  // prediction is moved into the mutation below.
  QCoro::Task<RivuProjectConversationMessage> persisting = persistConversationIngress(
      accountId, std::move(entry), messageId, request.onlyIfMissing, prediction);
  return RivuProjectConversationSendMutation{
      .message = std::move(prediction),
      .persisted = toFuture<RivuProjectConversationMessage>(std::move(persisting))};
}

QCoro::Task<RivuProjectConversationMessage> RivuConversationIngress::persistConversationIngress(
    std::string accountId, Value entry, std::string messageId, bool onlyIfMissing,
    RivuProjectConversationMessage prediction) const {
  // Everything the send needs is held here, not the gateway: the send finishes even when the
  // gateway goes first.
  const std::shared_ptr<DocumentStore> documents = m_calls->backend()->services().documents;
  const std::shared_ptr<RealtimeDatabase> realtime = m_calls->backend()->services().realtime;
  const std::shared_ptr<RivuProjectConversationRegistries> registries = m_calls->registries();
  // Needs this object to be owned by a std::shared_ptr already; otherwise shared_from_this throws.
  const std::shared_ptr<const RivuConversationIngress> self = shared_from_this();
  // Only a reference into the registries, kept valid by the shared pointer in the line above that
  // holds them.
  Clock& clock = registries->clock;
  const DocumentReference document =
      RivuConversationCalls::messagesReference(prediction.conversationId, prediction.organizationId,
                                               prediction.projectId)
          .document(messageId);

  // Looks for the finished message first, so a repeat of a completed send is answered without a
  // write. A missing or differing document falls through to the normal write.
  if (onlyIfMissing) {
    std::exception_ptr failed;
    std::optional<DocumentSnapshot> existing;
    try {
      // The read here, the write and the wait each get their own kPersistenceTimeout, so a whole
      // send can last longer than one of them.
      QCoro::Task<DocumentSnapshot> reading = documents->get(document, Source::Default);
      existing = co_await withTimeout<DocumentSnapshot>(
          clock, RivuConversationCalls::kPersistenceTimeout, std::move(reading));
    } catch (const BackendError& error) {
      failed = RivuConversationCalls::projectConversationError(
          error.code(), "read-project-conversation-message-for-retry", std::nullopt,
          std::current_exception());
    }
    if (failed) std::rethrow_exception(failed);
    if (existing->exists() && existingConversationMessageMatchesPrediction(
                                  toValue(existing->data()), messageId, prediction)) {
      co_return decodeStored(existing->data());
    }
  }

  // The path depends only on the account and the message id, so a repeated send meets the entry of
  // the first one.
  const RealtimeReference ingress(contract::conversationIngressEntryPath(accountId, messageId));
  // Carries the error out of the handler, because co_await is not allowed inside a catch block and
  // the check below has to read the entry.
  std::exception_ptr refused;
  try {
    QCoro::Task<void> writing = realtime->set(ingress, fromValue(entry));
    co_await withTimeout<void>(clock, RivuConversationCalls::kPersistenceTimeout,
                               std::move(writing));
    // The wait starts only after the write is acknowledged, so its deadline does not include the
    // time the write took.
    QCoro::Task<RivuProjectConversationMessage> waiting =
        self->waitForDurableConversationMessage(messageId, prediction);
    co_return co_await std::move(waiting);
  } catch (const BackendError&) {
    refused = std::current_exception();
  }

  // A repeated send after a lost acknowledgement: the entry may be ours already.
  if (isBackendError(refused, backend_code::kPermissionDenied)) {
    Value stored;
    try {
      QCoro::Task<RealtimeSnapshot> reading = realtime->get(RealtimeQuery(ingress));
      const RealtimeSnapshot snapshot = co_await std::move(reading);
      stored = toValue(snapshot.value());
    } catch (const BackendError&) {
      // Unreadable reads as not ours: the refusal stands.
    }
    const Value* storedAttachments = fieldOf(stored, "attachments");
    // The creation time and the requested provider are not compared, so a repeat that took a later
    // time from the clock still counts as the same send. Stored attachments go through
    // realtimeList first, since attachmentObjectsMatch reads anything but an array as empty.
    const bool ours =
        stored.is_object() && sameText(stored, "accountId", accountId) &&
        sameText(stored, "messageId", messageId) &&
        sameText(stored, "organizationId", prediction.organizationId) &&
        sameText(stored, "projectId", prediction.projectId) &&
        sameText(stored, "conversationId", prediction.conversationId) &&
        sameText(stored, "body", prediction.body) &&
        attachmentObjectsMatch(
            storedAttachments ? internal::realtimeList(*storedAttachments) : Value(),
            prediction.attachments) &&
        sameOptional(stored, "conversationGeneration", prediction.conversationGeneration) &&
        sameOptional(stored, "targetTicketId", prediction.targetTicketId) &&
        sameOptional(stored, "targetSketchId", prediction.targetSketchId);
    // An entry that is already ours is as good as a successful write, so the send goes on to the
    // same wait.
    if (ours) {
      QCoro::Task<RivuProjectConversationMessage> waiting =
          self->waitForDurableConversationMessage(messageId, prediction);
      co_return co_await std::move(waiting);
    }
  }
  // Rethrown to get back at the error code, which the stored pointer hides. The original error is
  // passed along with the translated one.
  try {
    std::rethrow_exception(refused);
  } catch (const BackendError& error) {
    std::rethrow_exception(RivuConversationCalls::projectConversationError(
        error.code(), std::string(kSendOperation), std::nullopt, refused));
  }
}

QCoro::Task<RivuProjectConversationMessage>
RivuConversationIngress::waitForDurableConversationMessage(
    std::string messageId, RivuProjectConversationMessage prediction) const {
  // The listener and the deadline race to settle one completer. The try variants let the first
  // result stand, so a late snapshot or timer does no harm.
  const std::shared_ptr<DocumentStore> documents = m_calls->backend()->services().documents;
  const std::shared_ptr<RivuProjectConversationRegistries> registries = m_calls->registries();
  const DocumentReference document =
      RivuConversationCalls::messagesReference(prediction.conversationId, prediction.organizationId,
                                               prediction.projectId)
          .document(messageId);

  Completer<RivuProjectConversationMessage> outcome;
  const auto consider = [outcome, messageId, prediction](const DocumentSnapshot& snapshot) {
    // No document yet is the normal state right after the write, so the listener keeps waiting.
    if (!snapshot.exists()) return;
    const Value stored = toValue(snapshot.data());
    if (existingConversationMessageMatchesPrediction(stored, messageId, prediction)) {
      // A message that matches but cannot be decoded fails the send at once, through the future
      // and not out of the listener's callback.
      try {
        outcome.tryComplete(decodeStored(snapshot.data()));
      } catch (...) {
        outcome.tryCompleteError(std::current_exception());
      }
      return;
    }
    // The backend has not finished routing a ticket-targeted message yet.
    if (conversationMessageContentMatchesPrediction(stored, messageId, prediction) &&
        prediction.targetTicketId && !fieldOf(stored, "targetTicketId")) {
      return;
    }
    // Any other difference is final: with a predicted body of "a" and a stored "b", waiting longer
    // is not attempted and the send ends with data loss.
    outcome.tryCompleteError(RivuConversationCalls::projectConversationError(
        std::string(backend_code::kDataLoss), std::string(kSendOperation),
        "Trevix Rivu saved a different message at this position."));
  };
  // Backend errors from the listener are translated with a read operation's name, which sets them
  // apart from errors of the send; other errors pass unchanged.
  const auto fail = [outcome](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const BackendError& e) {
      outcome.tryCompleteError(RivuConversationCalls::projectConversationError(
          e.code(), "read-saved-project-conversation-message", std::nullopt, error));
    } catch (...) {
      outcome.tryCompleteError(error);
    }
  };
  // Running out of time ends only the wait. The ingress entry stays in place, so the message may
  // still be stored later.
  const std::unique_ptr<Timer> deadline =
      registries->clock.singleShot(RivuConversationCalls::kPersistenceTimeout, [outcome] {
        outcome.tryCompleteError(RivuConversationCalls::projectConversationError(
            std::string(backend_code::kDeadlineExceeded), std::string(kSendOperation),
            "Trevix Rivu is still saving this message. Retry it."));
      });
  // Ends with this frame, the deadline with it.
  const StreamSubscription listening = documents->snapshots(document).listen(consider, fail);
  // Awaiting here, inside this frame, keeps the subscription and the timer alive until the outcome
  // is settled.
  co_return co_await outcome.future();
}

}  // namespace trevix
