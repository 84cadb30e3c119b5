/*
 * Lets a conversation turn reserve a new sketch or save a canvas, each in one store transaction
 * that does its reads, proves the turn's ownership and only then writes. For a session-bound
 * lease, listening for host reachability starts before the transaction, and the attempts share
 * that one future. The result leaves the transaction body through a shared optional that each
 * attempt clears first. A reservation marks the sketch as "creating" under the turn's message id,
 * and a save from the Sketches conversation looks for exactly those two marks, so there the
 * reservation has to come first.
 */
#include "gateway/foundation/sketches.h"

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"
#include "backend/api/transaction.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/core/rivu_sketch_edit.h"
#include "gateway/foundation/hosts.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace trevix {

namespace {

// The conversation id that permits reservations and selects the ownership rule used when saving.
constexpr std::string_view kSketchesConversation = "sketches";
// Counted in UTF-16 units after trimming, so a name of 120 units passes and one of 121 is refused.
constexpr std::size_t kMaximumSketchNameLength = 120;
// How long a session-bound check waits for the account's first host reachability.
constexpr Duration kReachabilityWait = std::chrono::seconds(10);

constexpr std::string_view kNameRefused = "Name a sketch in the project Sketches conversation.";
constexpr std::string_view kInactive = "The sketch conversation is no longer active.";
constexpr std::string_view kDeleted = "This sketch was deleted.";
constexpr std::string_view kReservationGone = "This reservation is no longer available.";
constexpr std::string_view kNoTarget = "This conversation does not target a sketch.";
constexpr std::string_view kNotOwned = "This turn does not own that sketch reservation.";
constexpr std::string_view kUnavailable = "The sketch is no longer available.";
constexpr std::string_view kCanvasChanged =
    "The canvas changed. Read it again and merge your edit.";

// In the transaction bodies each call comes before the write is staged, so a refused attempt
// changes nothing.
[[noreturn]] void refuse(std::string_view message) {
  throw Error("invalid_state", std::string(message));
}

// The pointer refers into the given data and is valid only as long as that data lives. Null means
// the field is absent, which differs from a stored null value.
const BackendValue* fieldOf(const DocumentData& data, std::string_view key) {
  const auto it = data.find(std::string(key));
  return it == data.end() ? nullptr : &it->second;
}

// A missing field and one of another type both read as empty text, so callers can compare without
// checking the kind.
std::string textOf(const DocumentData& data, std::string_view key) {
  const BackendValue* value = fieldOf(data, key);
  return value && value->kind() == BackendValue::Kind::String ? value->asString() : std::string();
}

// Not the opposite of isFalse: an absent field, or one that is not a boolean, is neither true nor
// false.
bool isTrue(const DocumentData& data, std::string_view key) {
  const BackendValue* value = fieldOf(data, key);
  return value && *value == BackendValue(true);
}

// Holds only for a stored false. The host check relies on this, since a device without
// sessionEligible counts as eligible.
bool isFalse(const DocumentData& data, std::string_view key) {
  const BackendValue* value = fieldOf(data, key);
  return value && *value == BackendValue(false);
}

// Documents without a generation count as generation 0, so a message and a conversation that both
// lack the field still match.
std::int64_t generationOf(const DocumentData& data) {
  const BackendValue* value = fieldOf(data, "conversationGeneration");
  return value && value->kind() == BackendValue::Kind::Integer ? value->asInteger() : 0;
}

// The lease's expiry: the stored timestamp, or its text twin where only that was written.
std::optional<Instant> leaseExpiryOf(const DocumentData& message) {
  if (const BackendValue* value = fieldOf(message, "leaseExpiresAt");
      value && value->kind() == BackendValue::Kind::Timestamp) {
    return value->asTimestamp();
  }
  return parseIso8601(textOf(message, "leaseExpiresAtIso8601"));
}

// A stored null means not archived; a value of any other kind means archived.
bool hasArchive(const DocumentData& sketch) {
  const BackendValue* value = fieldOf(sketch, "archivedAtIso8601");
  return value && value->kind() != BackendValue::Kind::Null;
}

// The four documents both transactions read. The deletion record sits in its own collection under
// the sketch's id, so a deletion can be recognised even when the sketch document is gone.
struct SketchTurnPlaces {
  DocumentReference conversation;
  DocumentReference message;
  DocumentReference sketch;
  DocumentReference deletion;
};

SketchTurnPlaces placesOf(const RivuProjectConversationTurnLease& lease,
                          const std::string& sketchId) {
  const DocumentReference project =
      RivuFoundationPaths::project(lease.organizationId, lease.projectId);
  const DocumentReference conversation =
      project.collection("conversations").document(lease.conversationId);
  return SketchTurnPlaces{
      .conversation = conversation,
      .message = conversation.collection("messages").document(lease.messageId),
      .sketch =
          RivuFoundationPaths::sketches(lease.organizationId, lease.projectId).document(sketchId),
      .deletion = project.collection("sketchDeletions").document(sketchId)};
}

// What the ownership check needs besides the documents.
struct TurnCheck {
  // The account's first host reachability, asked for only when the lease is session-bound.
  std::optional<Future<RivuHostReachabilityMap>> reachability;
  // The account signed in when the operation began. It selects the device document, must match the
  // message's leaseAccountId for a session-bound lease, and is recorded as the sketch's last
  // editor.
  std::string accountId;
  // A copy, so the transaction body keeps its own lease across suspensions and repeated attempts.
  RivuProjectConversationTurnLease lease;
  // Not owned; it must outlive the transaction.
  Clock* clock;
};

// Runs detached from the operation that started it, so it takes the stream and the completer by
// value. Success, timeout and stream errors all end in the completer, which keeps a waiting
// transaction from hanging.
QCoro::Task<void> takeFirstReachability(Stream<RivuHostReachabilityMap> stream, Clock* clock,
                                        Completer<RivuHostReachabilityMap> first) {
  // Accepts whatever arrives, so the first event decides even when its map is empty or lacks the
  // lease's host.
  std::function<bool(const RivuHostReachabilityMap&)> any = [](const RivuHostReachabilityMap&) {
    return true;
  };
  try {
    QCoro::Task<RivuHostReachabilityMap> waiting =
        stream.firstWhere(std::move(any), *clock, kReachabilityWait);
    first.tryComplete(co_await std::move(waiting));
  } catch (...) {
    first.tryCompleteError(std::current_exception());
  }
}

// Starts listening at once, so that the wait inside the transaction finds the value or waits
// for it; a retried transaction reuses it.
std::optional<Future<RivuHostReachabilityMap>> reachabilityFor(
    RivuFoundationHosts& hosts, const RivuProjectConversationTurnLease& lease, Clock& clock) {
  // Leases that live by an expiry time need no listener, and the empty optional later tells
  // hostServesSession that there is nothing to wait for.
  if (!lease.sessionBoundLease) return std::nullopt;
  Completer<RivuHostReachabilityMap> first;
  Future<RivuHostReachabilityMap> future = first.future();
  launch(takeFirstReachability(hosts.observeCurrentAccountHostReachability(), &clock, first),
         "host reachability for a sketch turn");
  return future;
}

// Whether the lease's host shows online for the lease's session. A lease that does not say it is
// session-bound while its message does is not this turn's; a host that shows nothing in time
// counts as offline.
QCoro::Task<bool> hostServesSession(const TurnCheck& check) {
  if (!check.reachability) co_return false;
  try {
    const RivuHostReachabilityMap hosts = co_await *check.reachability;
    const auto host = hosts.find(check.lease.hostId);
    // A host that is online for a different session does not count.
    co_return host != hosts.end() && host->second.isOnlineForSession(check.lease.sessionId);
  } catch (const Error&) {
    // Only Error is read as offline; any other exception goes on and fails the operation.
    co_return false;
  }
}

// Refuses unless the turn still owns its conversation: its lease is live and still this turn's,
// and the conversation has not moved on to another generation.
QCoro::Task<void> requireOwnedTurn(std::shared_ptr<Transaction> transaction,
                                   const DocumentData& message, const DocumentData& conversation,
                                   TurnCheck check) {
  // Refers to this coroutine's own copy of the check, so it stays valid across the waits below.
  // The two documents are the caller's locals, which live on because the caller awaits this task.
  const RivuProjectConversationTurnLease& lease = check.lease;
  bool live = false;
  // The message, not the lease, decides how liveness is judged: by the host's session, or by an
  // expiry time.
  if (isTrue(message, "sessionBoundLease")) {
    const DocumentReference device =
        RivuFoundationPaths::accountDevices(check.accountId).document(lease.hostId);
    // Read through the transaction, so the device's state belongs to the same consistent view as
    // the other documents. It also has to happen before the caller's write, because transactions
    // of this kind want their reads first.
    const DocumentSnapshot host = co_await transaction->get(device);
    const DocumentData stored = host.exists() ? host.data() : DocumentData{};
    const bool registered = host.exists() && textOf(message, "leaseAccountId") == check.accountId &&
                            textOf(stored, "activeSessionId") == lease.sessionId &&
                            textOf(stored, "status") == "active" &&
                            !isFalse(stored, "sessionEligible");
    // The wait for reachability, which can take up to ten seconds, is spent only when the device
    // document already agrees.
    if (registered) live = co_await hostServesSession(check);
  } else {
    const std::optional<Instant> expiry = leaseExpiryOf(message);
    // The expiry must lie strictly after now: a lease expiring at this very instant is over, and
    // one without an expiry is not live.
    live = expiry && *expiry > check.clock->now();
  }
  const BackendValue* fence = fieldOf(message, "leaseFence");
  // The fence separates successive claims by the same host and session: if the message now stores
  // 4, a turn still holding 3 is refused although everything else matches. A stop request also
  // ends ownership.
  const bool held =
      textOf(message, "dispatchState") == "claimed" && !isTrue(message, "stopRequested") &&
      textOf(message, "leaseHostId") == lease.hostId &&
      textOf(message, "leaseSessionId") == lease.sessionId && fence &&
      fence->kind() == BackendValue::Kind::Integer && fence->asInteger() == lease.fence &&
      generationOf(message) == generationOf(conversation);
  if (!live || !held) refuse(kInactive);
}

// Two update times are written. The sketch's own updatedAtIso8601 serves as the revision that
// later saves are compared with, while updatedAt is set by the server.
DocumentData sketchWrite(const RivuSketch& sketch, const std::string& accountId) {
  DocumentData data = documentDataFromValue(sketch.toMap());
  data["updatedByAccountId"] = BackendValue(accountId);
  data["updatedAt"] = BackendValue::serverTimestamp();
  return data;
}

}  // namespace

RivuFoundationSketches::RivuFoundationSketches(std::shared_ptr<Backend> backend, Clock& clock,
                                               std::shared_ptr<RivuReadTelemetry> telemetry,
                                               RivuFoundationHosts& hosts)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)), m_hosts(hosts) {}

// Repeating the call for the same message is supported. A sketch still "creating" comes back as
// stored, without a write and without taking the new name; one that has left that state is put
// back into it.
QCoro::Task<RivuSketch> RivuFoundationSketches::reserveConversationSketch(
    RivuProjectConversationTurnLease lease, std::string name) {
  const std::string operation(kReserveSketchOperation);
  const std::string trimmed = text::trim(name);
  const std::size_t length = text::utf16Length(trimmed);
  if (lease.conversationId != kSketchesConversation || length == 0 ||
      length > kMaximumSketchNameLength) {
    // This refusal happens before the protected transaction, so it is mapped by hand to give the
    // caller the same kind of exception.
    const std::exception_ptr refused =
        std::make_exception_ptr(Error("invalid_argument", std::string(kNameRefused)));
    std::rethrow_exception(RivuFoundationCallables::exceptionFor(refused, operation));
  }
  const std::string accountId = currentAccountId();
  // The id is derived from the message id, so a repeated turn arrives at the same sketch instead
  // of making another.
  const std::string sketchId = RivuSketchConversationIdentity::reservedSketchId(lease.messageId);
  const SketchTurnPlaces places = placesOf(lease, sketchId);
  std::shared_ptr<DocumentStore> store = documents();
  const TurnCheck check{reachabilityFor(m_hosts, lease, m_clock), accountId, lease, &m_clock};
  // Shared with the body because the store runs its own copy of it; a plain captured optional
  // would leave the result in that copy.
  auto reserved = std::make_shared<std::optional<RivuSketch>>();
  TransactionBody body = [places, check, trimmed,
                          reserved](std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
    // A transaction may run its body again, and a result from an abandoned attempt must not
    // survive into the next.
    reserved->reset();
    const RivuProjectConversationTurnLease& held = check.lease;
    const DocumentSnapshot message = co_await transaction->get(places.message);
    const DocumentSnapshot conversation = co_await transaction->get(places.conversation);
    const DocumentSnapshot sketch = co_await transaction->get(places.sketch);
    const DocumentSnapshot deletion = co_await transaction->get(places.deletion);
    // Checked before ownership, so a deleted sketch is reported as deleted even to a turn that has
    // lost its lease.
    if (deletion.exists()) refuse(kDeleted);
    // A missing message or conversation is treated as empty data. The ownership check then refuses
    // it, since an empty message is not "claimed".
    const DocumentData messageData = message.exists() ? message.data() : DocumentData{};
    const DocumentData conversationData =
        conversation.exists() ? conversation.data() : DocumentData{};
    co_await requireOwnedTurn(transaction, messageData, conversationData, check);
    const std::string now = check.clock->now().toIso8601();
    RivuSketch result;
    if (sketch.exists()) {
      const DocumentData& stored = sketch.data();
      // The derived id alone is not enough: the stored sketch must name this message as its
      // creator and must not be archived.
      if (textOf(stored, "creationMessageId") != held.messageId || hasArchive(stored)) {
        refuse(kReservationGone);
      }
      result = RivuSketch::fromMap(toValue(stored));
      if (textOf(stored, "creationState") == "creating") {
        *reserved = std::move(result);
        co_return;
      }
    } else {
      result = RivuSketch::create(now, places.sketch.id(), held.projectId, trimmed);
    }
    // Applies to new sketches and to existing ones being reopened, and gives both the marks that
    // updateConversationSketch looks for.
    result = result.copyWith({.updatedAtIso8601 = now,
                              .creationState = std::string("creating"),
                              .creationMessageId = held.messageId});
    DocumentData data = sketchWrite(result, check.accountId);
    data["creationConversationId"] = BackendValue(held.conversationId);
    // The ownership check has already shown this to equal the conversation's generation.
    data["creationGeneration"] = BackendValue(generationOf(messageData));
    // Merging keeps stored fields that this write does not mention.
    transaction->set(places.sketch, std::move(data), SetMode::Merge);
    *reserved = std::move(result);
  };
  auto transact = [store, body] { return store->runTransaction(body); };
  QCoro::Task<void> transacting =
      RivuFoundationCallables::protectFuture(operation, std::move(transact));
  co_await std::move(transacting);
  // Both ways of finishing the body normally fill the result, so it is present once the
  // transaction has succeeded.
  co_return **reserved;
}

QCoro::Task<RivuSketch> RivuFoundationSketches::updateConversationSketch(
    Value canvas, std::string expectedRevision, RivuProjectConversationTurnLease lease) {
  const std::string operation(kUpdateSketchOperation);
  const bool gallery = lease.conversationId == kSketchesConversation;
  std::string target = lease.targetSketchId.value_or(std::string());
  // A target named by the lease wins. Without one, the Sketches conversation falls back to the id
  // that reserveConversationSketch derives from the same message; other conversations are left
  // without a target and refused below.
  if (!lease.targetSketchId && gallery) {
    target = RivuSketchConversationIdentity::reservedSketchId(lease.messageId);
  }
  // A slash would change the depth of the document path, so such an id is refused before any path
  // is built.
  if (target.empty() || target.find('/') != std::string::npos) {
    const std::exception_ptr refused =
        std::make_exception_ptr(Error("invalid_state", std::string(kNoTarget)));
    std::rethrow_exception(RivuFoundationCallables::exceptionFor(refused, operation));
  }
  const std::string accountId = currentAccountId();
  const SketchTurnPlaces places = placesOf(lease, target);
  std::shared_ptr<DocumentStore> store = documents();
  const TurnCheck check{reachabilityFor(m_hosts, lease, m_clock), accountId, lease, &m_clock};
  auto saved = std::make_shared<std::optional<RivuSketch>>();
  TransactionBody body = [places, check, gallery, target, canvas, expectedRevision,
                          saved](std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
    saved->reset();
    const RivuProjectConversationTurnLease& held = check.lease;
    const DocumentSnapshot message = co_await transaction->get(places.message);
    const DocumentSnapshot sketch = co_await transaction->get(places.sketch);
    const DocumentSnapshot deletion = co_await transaction->get(places.deletion);
    if (deletion.exists()) refuse(kDeleted);
    const DocumentSnapshot conversation = co_await transaction->get(places.conversation);
    const DocumentData messageData = message.exists() ? message.data() : DocumentData{};
    const DocumentData conversationData =
        conversation.exists() ? conversation.data() : DocumentData{};
    co_await requireOwnedTurn(transaction, messageData, conversationData, check);
    const DocumentData stored = sketch.exists() ? sketch.data() : DocumentData{};
    // In the Sketches conversation the turn must have reserved this sketch and it must still be
    // "creating". Elsewhere the stored message must name the same target, so the lease's word is
    // not enough.
    const bool owned = gallery ? textOf(stored, "creationMessageId") == held.messageId &&
                                     textOf(stored, "creationState") == "creating"
                               : textOf(messageData, "targetSketchId") == target;
    if (!owned) refuse(kNotOwned);
    // In the Sketches conversation a missing sketch has already failed the ownership test, so its
    // absence is reported here only for targeted turns.
    if (!sketch.exists() || hasArchive(stored)) refuse(kUnavailable);
    // The caller passes the updatedAtIso8601 it read. If it read 10:00:00 and another save stored
    // 10:00:05, this one is refused instead of overwriting it. The texts are compared exactly, so
    // the value must be passed back unchanged.
    if (textOf(stored, "updatedAtIso8601") != expectedRevision) refuse(kCanvasChanged);
    RivuSketch edited = RivuSketchEdit::decode(canvas, toValue(stored));
    // This time becomes the next revision, so a further save has to use the value in the returned
    // sketch.
    edited = edited.copyWith({.updatedAtIso8601 = check.clock->now().toIso8601()});
    transaction->set(places.sketch, sketchWrite(edited, check.accountId), SetMode::Merge);
    *saved = std::move(edited);
  };
  auto transact = [store, body] { return store->runTransaction(body); };
  QCoro::Task<void> transacting =
      RivuFoundationCallables::protectFuture(operation, std::move(transact));
  co_await std::move(transacting);
  co_return **saved;
}

}  // namespace trevix
