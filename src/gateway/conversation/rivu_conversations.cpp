// Observing and opening project conversations, and the conversation-level changes a client makes:
// work settings, execution controls, clearing, and the preview launch guidance.

#include "gateway/conversation/rivu_conversations.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/field_path.h"
#include "backend/contract/conversation_callables.h"
#include "backend/contract/failure_codes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_document.h"
#include "gateway/core/stream_relay_p.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <utility>

namespace trevix {

namespace {

// The message a call answers with, once it has answered (the call was made by value).
QCoro::Task<RivuProjectConversationMessage> recordedConversationMessage(
    QCoro::Task<contract::ConversationRecordAnswer> calling) {
  const contract::ConversationRecordAnswer answer = co_await std::move(calling);
  co_return RivuProjectConversationMessage::fromMap(answer.record);
}

// The document path with its ids left as placeholders, handed to the measured listener beside the
// real reference.
constexpr std::string_view kConversationPattern =
    "organizations/{organizationId}/projects/{projectId}/conversations/{conversationId}";

// Builds the model from a snapshot for both the listener and the read-back after a settings
// update. The three ids are written over fields of the same name in the stored data, so the record
// names the document it was read from whatever the document itself says. Both callers check
// exists() first; a decoding error is left to them.
RivuProjectConversation decodeConversation(const DocumentSnapshot& snapshot,
                                           const std::string& organizationId,
                                           const std::string& projectId) {
  DocumentData data = snapshot.data();
  data["id"] = BackendValue(snapshot.id());
  data["organizationId"] = BackendValue(organizationId);
  data["projectId"] = BackendValue(projectId);
  return RivuProjectConversation::fromMap(
      toValue(RivuConversationCalls::normalizeTimestamps(std::move(data))));
}

}  // namespace

RivuConversations::RivuConversations(std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

// Gives the registry a key and a callable that builds the stream, not a stream already built, so
// observers of the same document can share one listener. The key comes from the document
// reference, and openProjectConversation derives its own key the same way.
Stream<std::optional<RivuProjectConversation>> RivuConversations::observeProjectConversation(
    std::string_view conversationId, std::string_view organizationId,
    std::string_view projectId) const {
  const DocumentReference reference =
      RivuConversationCalls::conversationReference(conversationId, organizationId, projectId);
  const std::string key = m_calls->documentStreamKey(reference);
  // The source captures the services, the reference and the ids by value, and neither this object
  // nor the string_view parameters, because it may run after both are gone. Both ids pass through
  // identifier while the capture is built, so an error from it is thrown by the call itself and
  // does not arrive later as a stream event.
  auto source = [documents = m_calls->backend()->services().documents,
                 telemetry = m_calls->registries()->telemetry, reference,
                 organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId"),
                 projectId = RivuFoundationPaths::identifier(projectId, "projectId")] {
    internal::StreamRelayHandlers<DocumentSnapshot, std::optional<RivuProjectConversation>>
        handlers;
    handlers.open = [documents, telemetry, reference] {
      return RivuMeasuredFirestoreDocument::measuredSnapshots(documents, telemetry, reference,
                                                              "project-conversation",
                                                              std::string(kConversationPattern));
    };
    handlers.data = [organizationId, projectId](
                        const DocumentSnapshot& snapshot,
                        StreamController<std::optional<RivuProjectConversation>>& out) {
      // A missing document is a value, not an error: openProjectConversation reads the absent
      // record as the sign that the backend has to create one.
      if (!snapshot.exists()) {
        out.add(std::nullopt);
        return;
      }
      // A document that cannot be decoded reaches the listeners as an error event; without the
      // catch the exception would escape into the relay that called this handler.
      try {
        out.add(decodeConversation(snapshot, organizationId, projectId));
      } catch (...) {
        out.addError(std::current_exception());
      }
    };
    return internal::relayStream(std::move(handlers));
  };
  return RivuConversationCalls::protectStream(
      "observe-project-conversation",
      m_calls->registries()->conversationStreams.observe(key, std::move(source)));
}

// Joins an open already pending under the same key, or starts one, registers it and waits for it.
// The open itself looks at the stored record first and calls the backend only when there is none,
// so opening an existing conversation costs a read and no call.
QCoro::Task<RivuProjectConversation> RivuConversations::openProjectConversation(
    std::string organizationId, std::string projectId, std::string conversationId,
    std::optional<std::string> sketchId) const {
  std::optional<std::string> sketch;
  if (sketchId) sketch = RivuFoundationPaths::identifier(*sketchId, "sketchId");
  // A sketch has a conversation of its own and takes precedence: sketch id "a1" gives "sketch-a1",
  // and conversationId is then neither used nor checked. Without a sketch the given conversationId
  // applies, which the declaration defaults to "project".
  const std::string conversation =
      sketch ? "sketch-" + *sketch
             : RivuFoundationPaths::identifier(conversationId, "conversationId");
  const std::string organization =
      RivuFoundationPaths::identifier(organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(projectId, "projectId");
  // The key is built from the values identifier returned, not from the raw arguments, so that
  // opens which end up at the same document also meet in pendingOpens.
  const std::string key = m_calls->documentStreamKey(
      RivuConversationCalls::conversationReference(conversation, organization, project));
  const std::shared_ptr<RivuProjectConversationRegistries> registries = m_calls->registries();
  // This coroutine has no co_await between this lookup and the emplace further down. Keep it so:
  // if it suspended in between, two opens with the same key could both find nothing and both
  // start.
  if (const auto pending = registries->pendingOpens.find(key);
      pending != registries->pendingOpens.end()) {
    // The future is copied out of the map before waiting, because the entry is erased when the
    // open settles and the iterator would then be invalid.
    const Future<RivuProjectConversation> joined = pending->second;
    co_return co_await joined;
  }

  // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
  // the new coroutine's own frame, while captures would stay in the closure, which lives in the
  // outer frame and can be gone before the open finishes. The self pointer keeps this object, and
  // with it m_calls, alive until then.
  auto open = [](std::shared_ptr<const RivuConversations> self, std::string organizationKey,
                 std::string projectKey, std::string conversationKey,
                 std::optional<std::string> sketchKey) -> QCoro::Task<RivuProjectConversation> {
    Stream<std::optional<RivuProjectConversation>> records =
        self->observeProjectConversation(conversationKey, organizationKey, projectKey);
    QCoro::Task<std::optional<RivuProjectConversation>> first = records.first();
    // The first value of the stream decides: a record is returned as it stands, and an absent one
    // leads on to the backend call.
    std::optional<RivuProjectConversation> existing = co_await std::move(first);
    if (existing) co_return std::move(*existing);
    contract::OpenProjectConversation::Request request{
        .address = {.organizationId = organizationKey,
                    .projectId = projectKey,
                    .conversationId = conversationKey},
        .sketchId = sketchKey};
    QCoro::Task<contract::ConversationRecordAnswer> calling =
        self->m_calls->call<contract::OpenProjectConversation>(std::move(request),
                                                               "open-project-conversation");
    const contract::ConversationRecordAnswer answer = co_await std::move(calling);
    co_return RivuProjectConversation::fromMap(answer.record);
  };
  const Future<RivuProjectConversation> opening = toFuture<RivuProjectConversation>(
      open(shared_from_this(), organization, project, conversation, sketch));
  // The entry goes in before the completion callback is attached. If the open had already finished
  // and the callback ran at once, the reverse order would find nothing to erase and then leave a
  // settled open in the map for later callers to join.
  registries->pendingOpens.emplace(key, opening);
  // The registries hold the future and the future holds its callback, so a strong pointer here
  // would keep the registries alive until the open settles. When they are gone first, there is no
  // entry left to remove.
  const std::weak_ptr<RivuProjectConversationRegistries> weakRegistries = registries;
  opening.whenDone([weakRegistries, key, opening] {
    const auto owner = weakRegistries.lock();
    if (!owner) return;
    const auto it = owner->pendingOpens.find(key);
    // The entry is erased only while it still belongs to this open, so another open registered
    // under the same key is left alone. The callback runs after a failure too, which lets the next
    // caller try afresh instead of receiving the old error.
    if (it != owner->pendingOpens.end() && it->second == opening) owner->pendingOpens.erase(it);
  });
  co_return co_await opening;
}

// Collects only the fields that are to change, writes them in one update and reads the document
// again. The returned record is therefore what the store gives after the write, including changes
// others made meanwhile, and not a local merge of the request.
QCoro::Task<RivuProjectConversation> RivuConversations::updateConversationSettingsDocument(
    RivuConversationSettingsUpdate update) const {
  constexpr std::string_view kOperation = "update-project-conversation-settings";
  const std::string organizationId =
      RivuFoundationPaths::identifier(update.organizationId, "organizationId");
  const std::string projectId = RivuFoundationPaths::identifier(update.projectId, "projectId");
  const DocumentReference reference = RivuConversationCalls::conversationReference(
      update.conversationId, organizationId, projectId);
  // The tier is checked before anything is written, and also when clearServiceTier is set: a
  // request with the tier "fast" and the clear flag still throws, although the tier would not have
  // been used.
  const std::optional<std::string> serviceTier =
      RivuConversationCalls::normalizedOptional(update.serviceTier);
  if (serviceTier && *serviceTier != "priority") {
    throw Error("invalid_argument", "The serviceTier must be \"priority\".");
  }
  // These two fields are written on every update, even one that changes no setting. The first is
  // filled in by the server and the second from the engine's clock, so they need not show the same
  // instant.
  FieldUpdates updates{{FieldPath({"updatedAt"}), BackendValue::serverTimestamp()},
                       {FieldPath({"updatedAtIso8601"}),
                        BackendValue(m_calls->registries()->clock.now().toIso8601())}};
  // The clear flag wins over a value given with it. Clearing writes an empty BackendValue into the
  // field; with neither flag nor value the field is not in the update at all, which is what leaves
  // the stored setting untouched.
  if (update.clearPreferredAgentBackend) {
    updates.emplace_back(FieldPath({"preferredAgentBackend"}), BackendValue());
  } else if (auto backend =
                 RivuConversationCalls::normalizedOptional(update.preferredAgentBackend)) {
    updates.emplace_back(FieldPath({"preferredAgentBackend"}), BackendValue(*backend));
  }
  if (update.clearServiceTier) {
    updates.emplace_back(FieldPath({"serviceTier"}), BackendValue());
  } else if (serviceTier) {
    updates.emplace_back(FieldPath({"serviceTier"}), BackendValue(*serviceTier));
  }
  // The work tier and the reasoning level have no clear flag, so this method can set or keep them
  // but not empty them.
  if (auto workTier = RivuConversationCalls::normalizedOptional(update.workTier)) {
    updates.emplace_back(FieldPath({"workTier"}), BackendValue(*workTier));
  }
  if (auto reasoning = RivuConversationCalls::normalizedOptional(update.reasoningLevel)) {
    updates.emplace_back(FieldPath({"reasoningLevel"}), BackendValue(*reasoning));
  }

  const std::shared_ptr<DocumentStore> documents = m_calls->backend()->services().documents;
  // Write and read share one translation, so a read that fails after a successful write is
  // reported as a failed settings update although the new values are already stored. Only
  // BackendError is translated; other exceptions leave the coroutine unchanged.
  std::exception_ptr failed;
  std::optional<DocumentSnapshot> stored;
  try {
    QCoro::Task<void> writing = documents->update(reference, std::move(updates));
    co_await std::move(writing);
    QCoro::Task<DocumentSnapshot> reading = documents->get(reference, Source::Default);
    stored = co_await std::move(reading);
  } catch (const BackendError& error) {
    failed = RivuConversationCalls::projectConversationError(
        error.code(), std::string(kOperation), std::nullopt, std::current_exception());
  }
  if (failed) std::rethrow_exception(failed);
  // The document can disappear between the update and the read. The access to stored is valid here
  // because a failure that would have left it empty has been rethrown just above.
  if (!stored->exists()) {
    throw RivuFoundationException(std::string(backend_code::kNotFound), std::string(kOperation),
                                  "The project conversation is no longer available.");
  }
  co_return decodeConversation(*stored, organizationId, projectId);
}

// Copies the request field by field without checking or normalizing it. The idempotency key is the
// caller's, so repeating the same control means passing the same key again.
QCoro::Task<RivuConversationControl> RivuConversations::controlConversation(
    RivuConversationControlRequest request) const {
  contract::ControlProjectConversation::Request control{
      .address = {.organizationId = request.organizationId,
                  .projectId = request.projectId,
                  .conversationId = request.conversationId},
      .action = request.action,
      .idempotencyKey = request.idempotencyKey,
      .targetTicketId = request.targetTicketId,
      .expectedSequence = request.expectedSequence};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::ControlProjectConversation>(std::move(control),
                                                          "control-project-conversation");
  const contract::ConversationRecordAnswer answer = co_await std::move(calling);
  co_return RivuConversationControl::fromMap(answer.record);
}

QCoro::Task<RivuProjectConversation> RivuConversations::clearProjectConversation(
    std::string conversationId, std::string organizationId, std::string projectId) const {
  // The messages collection serves only to draw a new document id, which becomes the clear
  // request's id; no message is written here. Each call draws its own, so calling this method
  // again makes a separate clear request.
  const CollectionReference messages =
      RivuConversationCalls::messagesReference(conversationId, organizationId, projectId);
  contract::ClearProjectConversation::Request request{
      .address = {.organizationId =
                      RivuFoundationPaths::identifier(organizationId, "organizationId"),
                  .projectId = RivuFoundationPaths::identifier(projectId, "projectId"),
                  .conversationId =
                      RivuFoundationPaths::identifier(conversationId, "conversationId")},
      .clearRequestId = DocumentStore::newDocument(messages).id()};
  QCoro::Task<contract::ConversationRecordAnswer> calling =
      m_calls->call<contract::ClearProjectConversation>(std::move(request),
                                                        "clear-project-conversation");
  const contract::ConversationRecordAnswer answer = co_await std::move(calling);
  co_return RivuProjectConversation::fromMap(answer.record);
}

// Not a coroutine itself: the checks run during the call and throw straight to the caller, before
// there is a task to await. For the same reason the identity reference is read in full before this
// method returns and need not outlive it.
QCoro::Task<RivuProjectConversationMessage> RivuConversations::recordPreviewLaunchIssue(
    RivuPreviewLaunchIssue issue, const RivuHostLaunchIdentity& identity) const {
  // The address, the attempt and the launch are built as locals so that their checks run in this
  // order, ahead of the issue code; the first one that fails decides which error the caller sees.
  contract::ConversationAddress address{
      .organizationId = RivuFoundationPaths::identifier(issue.organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(issue.projectId, "projectId"),
      .conversationId = RivuFoundationPaths::identifier(issue.conversationId, "conversationId")};
  std::string attemptId = RivuFoundationPaths::identifier(issue.attemptId, "attemptId");
  contract::HostLaunch launch{
      .hostId = RivuFoundationPaths::identifier(identity.hostId(), "hostId"),
      .sessionId = RivuFoundationPaths::identifier(identity.sessionId(), "sessionId"),
      .hostProof = identity.hostProof()};  // a state error when the launch has none
  // The issue code is the one text of the guidance that must be present. A code of spaces alone is
  // refused, while " abc " passes and is sent as "abc"; the failure code, failure message and
  // source revision may be absent.
  if (text::isBlank(issue.issueCode)) {
    throw RivuFoundationException(std::string(backend_code::kInvalidArgument), "validate-issueRivu",
                                  "issueRivu is required.");
  }
  contract::RecordProjectPreviewLaunchIssue::Request request{
      .address = std::move(address),
      .attemptId = std::move(attemptId),
      .launch = std::move(launch),
      .issueCode = text::trim(issue.issueCode),
      .failureCode = RivuConversationCalls::normalizedOptional(issue.failureCode),
      .failureMessage = RivuConversationCalls::normalizedOptional(issue.failureMessage),
      .sourceRevision = RivuConversationCalls::normalizedOptional(issue.sourceRevision)};
  return recordedConversationMessage(m_calls->call<contract::RecordProjectPreviewLaunchIssue>(
      std::move(request), "record-project-preview-launch-issue"));
}

}  // namespace trevix
