// The durable messages of a conversation read directly: the newest page live, older pages
// behind a cursor, one message by id, and the context a host reads for a turn or a run.

#include "gateway/conversation/rivu_conversation_messages.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "backend/api/query_snapshot.h"
#include "backend/contract/failure_codes.h"
#include "base/clock.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/stream_relay_p.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <set>
#include <utility>

namespace trevix {

namespace {

// Reads stored conversation messages and hands them out oldest first, although the paged and
// context queries ask for the newest first so that a limit keeps the latest ones. The live page
// and the older pages share one ordering, and cursorFor turns a message into the point where the
// next older page starts. messagesFromDocuments and messageOf do the decoding for the query
// results and for single reads. For hosts, loadContextMessages reads what came before a leased
// message, while loadRunSourceInstructions follows a chain of corrective runs and presents their
// instructions as user messages.
constexpr std::string_view kPageOperation = "project-conversation-page";
// Handed to the measured reads next to the real query, with placeholders where the ids would be.
constexpr std::string_view kMessagesPattern =
    "organizations/{organizationId}/projects/{projectId}/conversations/{conversationId}/messages";
// The live page and the older pages use this conversation whatever id the caller passes;
// readMessage and loadContextMessages use the id they are given.
constexpr std::string_view kMainChat = "project";

bool validLimit(int limit) {
  return limit >= 1 && limit <= RivuConversationMessages::kMaximumPageSize;
}

// The text names the upper bound as a number, so it has to change together with kMaximumPageSize.
RivuFoundationException pageSizeError() {
  return RivuFoundationException(std::string(backend_code::kInvalidArgument),
                                 std::string(kPageOperation),
                                 "Project chat pages may contain 1 to 100 messages.");
}

// Newest first: by creation time, then by document id.
Query newestFirst(const CollectionReference& messages) {
  return Query(messages)
      .orderBy("createdAt", Direction::Descending)
      .orderBy(FieldPath::documentId(), Direction::Descending);
}

// The ids from the address replace the fields of the same name in the document, so the result
// belongs to the place it was read from whatever the document says. The data is taken by value
// because it is edited here.
RivuProjectConversationMessage messageOf(DocumentData data, const std::string& id,
                                         std::string_view conversationId,
                                         std::string_view organizationId,
                                         std::string_view projectId) {
  data["id"] = BackendValue(id);
  data["organizationId"] = BackendValue(std::string(organizationId));
  data["projectId"] = BackendValue(std::string(projectId));
  data["conversationId"] = BackendValue(std::string(conversationId));
  return RivuProjectConversationMessage::fromMap(
      toValue(RivuConversationCalls::normalizeTimestamps(std::move(data))));
}

[[noreturn]] void contextStateError(std::string message) {
  throw PlatformStateError(std::move(message));
}

}  // namespace

RivuConversationMessages::RivuConversationMessages(
    std::shared_ptr<const RivuConversationCalls> calls)
    : m_calls(std::move(calls)) {}

// Expects documents newest first and returns them oldest first: m3, m2, m1 becomes m1, m2, m3. A
// caller with an ascending query would get its messages backwards.
std::vector<RivuProjectConversationMessage> RivuConversationMessages::messagesFromDocuments(
    std::string_view conversationId, const std::vector<DocumentSnapshot>& documents,
    std::string_view organizationId, std::string_view projectId) {
  std::vector<RivuProjectConversationMessage> messages;
  messages.reserve(documents.size());
  for (const DocumentSnapshot& document : documents) {
    DocumentData data = document.data();
    // For message records the server's time always wins over a stored text.
    if (const auto createdAt = data.find("createdAt");
        createdAt != data.end() && createdAt->second.kind() == BackendValue::Kind::Timestamp) {
      // Only a value of the timestamp kind replaces the text; when createdAt is missing or of
      // another kind, the stored text stays.
      data["createdAtIso8601"] = BackendValue(createdAt->second.asTimestamp().toIso8601());
    }
    messages.push_back(
        messageOf(std::move(data), document.id(), conversationId, organizationId, projectId));
  }
  std::reverse(messages.begin(), messages.end());
  return messages;
}

Stream<std::vector<RivuProjectConversationMessage>> RivuConversationMessages::observeLatestMessages(
    std::string_view conversationId, int limit, std::string_view organizationId,
    std::string_view projectId) const {
  (void)conversationId;  // only the Main Chat is paged this way
  // Checked before the stream exists, so a bad limit or id is thrown to the caller and not
  // delivered as a stream error.
  if (!validLimit(limit)) throw pageSizeError();
  const std::string organization =
      RivuFoundationPaths::identifier(organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(projectId, "projectId");
  // The limit makes this a moving window: with a limit of 3 and messages m1 to m4, the list holds
  // m2, m3 and m4, and m1 is left to loadOlderMessages.
  const Query query =
      newestFirst(RivuConversationCalls::messagesReference(kMainChat, organization, project))
          .limit(limit);
  internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuProjectConversationMessage>>
      handlers;
  // Captures the services and the query by value, so opening the stream later does not need this
  // object.
  handlers.open = [documents = m_calls->backend()->services().documents,
                   telemetry = m_calls->registries()->telemetry, query] {
    return RivuMeasuredFirestoreQuery::measuredSnapshots(documents, telemetry, query,
                                                         "project-conversation-messages",
                                                         std::string(kMessagesPattern));
  };
  // Every snapshot yields the whole window again, not a change to the previous list. A message
  // that cannot be decoded turns that snapshot into a stream error instead of an exception in the
  // relay.
  handlers.data = [organization, project](
                      const QuerySnapshot& snapshot,
                      StreamController<std::vector<RivuProjectConversationMessage>>& out) {
    try {
      out.add(messagesFromDocuments(kMainChat, snapshot.documents(), organization, project));
    } catch (...) {
      out.addError(std::current_exception());
    }
  };
  return RivuConversationCalls::protectStream("observe-project-conversation-messages",
                                              internal::relayStream(std::move(handlers)));
}

QCoro::Task<RivuProjectConversationMessagePage> RivuConversationMessages::loadOlderMessages(
    std::string conversationId, RivuProjectConversationCursor cursor, int limit,
    std::string organizationId, std::string projectId) const {
  (void)conversationId;
  // Inside a coroutine this error reaches the caller through the task, unlike the direct throw of
  // observeLatestMessages.
  if (!validLimit(limit)) throw pageSizeError();
  const std::string organization =
      RivuFoundationPaths::identifier(organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(projectId, "projectId");
  const std::string after = RivuFoundationPaths::identifier(cursor.messageId, "messageId");
  // Starts strictly after the cursor, so the message it names is not repeated. One message more
  // than the limit is requested, to learn whether a further page exists.
  const Query query =
      newestFirst(RivuConversationCalls::messagesReference(kMainChat, organization, project))
          .startAfter({BackendValue(cursor.createdAt), BackendValue(after)})
          .limit(limit + 1);
  const std::shared_ptr<DocumentStore> documents = m_calls->backend()->services().documents;
  std::exception_ptr failed;
  std::optional<QuerySnapshot> snapshot;
  try {
    QCoro::Task<QuerySnapshot> reading = documents->get(query, Source::Default);
    snapshot = co_await std::move(reading);
  } catch (const BackendError& error) {
    failed = RivuConversationCalls::projectConversationError(
        error.code(), "load-older-project-conversation-messages", std::nullopt,
        std::current_exception());
  }
  if (failed) std::rethrow_exception(failed);
  std::vector<DocumentSnapshot> page = snapshot->documents();
  // With a limit of 50 the query asks for 51: getting 51 means there is more, while 50 or fewer
  // means this page reaches the beginning.
  const bool hasMore = page.size() > static_cast<std::size_t>(limit);
  // The extra document is the oldest one, at the end while the page is still newest first, so it
  // must go before messagesFromDocuments reverses the order.
  if (hasMore) page.erase(page.begin() + limit, page.end());
  RivuProjectConversationMessagePage result{
      .messages = messagesFromDocuments(kMainChat, page, organization, project),
      .hasMore = hasMore};
  // Called only for its check. The first message is the oldest and the natural cursor for the next
  // page, so a page that could not be continued fails here and not on the next request.
  if (!result.messages.empty()) cursorFor(result.messages.front());
  co_return result;
}

// Pairs the creation time with the message id, the two values that startAfter needs for the shared
// ordering. A message without a readable time is refused, since it has no place in that order.
RivuProjectConversationCursor RivuConversationMessages::cursorFor(
    const RivuProjectConversationMessage& message) {
  const std::optional<Instant> createdAt = parseIso8601(message.createdAtIso8601);
  if (message.createdAtIso8601.empty() || !createdAt) {
    throw RivuFoundationException(std::string(backend_code::kDataLoss),
                                  "project-conversation-cursor",
                                  "This message cannot be used to load earlier history.");
  }
  return RivuProjectConversationCursor{.createdAt = *createdAt, .messageId = message.id};
}

// Either asks the server once, or listens until the server has confirmed the message. An empty
// result can come only from the single read, because the wait accepts nothing but an existing
// document.
QCoro::Task<std::optional<RivuProjectConversationMessage>> RivuConversationMessages::readMessage(
    RivuConversationMessageAddress message, bool waitForPersistence) const {
  const std::string organization =
      RivuFoundationPaths::identifier(message.organizationId, "organizationId");
  const std::string project = RivuFoundationPaths::identifier(message.projectId, "projectId");
  const std::string conversation =
      RivuFoundationPaths::identifier(message.conversationId, "conversationId");
  const DocumentReference reference =
      RivuConversationCalls::messagesReference(conversation, organization, project)
          .document(RivuFoundationPaths::identifier(message.messageId, "messageId"));
  const std::shared_ptr<DocumentStore> documents = m_calls->backend()->services().documents;
  std::optional<DocumentSnapshot> snapshot;
  if (!waitForPersistence) {
    // Asks the server itself, so a cached copy does not answer in its place.
    QCoro::Task<DocumentSnapshot> reading = documents->get(reference, Source::Server);
    snapshot = co_await std::move(reading);
  } else {
    const std::shared_ptr<RivuProjectConversationRegistries> registries = m_calls->registries();
    // Metadata changes are needed because the confirmation of a local write may change nothing but
    // the metadata; without them the listener might not hear of it.
    Stream<DocumentSnapshot> snapshots =
        documents->snapshots(reference, ListenOptions{.includeMetadataChanges = true});
    // A copy from the cache or one with writes still pending shows only the local state, so
    // neither ends the wait.
    std::function<bool(const DocumentSnapshot&)> confirmed = [](const DocumentSnapshot& s) {
      return s.exists() && !s.metadata().fromCache && !s.metadata().hasPendingWrites;
    };
    QCoro::Task<DocumentSnapshot> waiting = snapshots.firstWhere(
        std::move(confirmed), registries->clock, RivuConversationCalls::kPersistenceTimeout);
    snapshot = co_await std::move(waiting);
  }
  if (!snapshot->exists()) co_return std::nullopt;
  co_return messageOf(snapshot->data(), snapshot->id(), conversation, organization, project);
}

// ---- the context a host reads for a turn or a run ----

QCoro::Task<std::vector<RivuProjectConversationMessage>>
RivuConversationMessages::loadContextMessages(std::optional<std::int64_t> afterSequence,
                                              RivuProjectConversationTurnLease lease,
                                              int limit) const {
  // The position of the leased message bounds the context: messages from it onwards are left out.
  // Its sequence is preferred, and its creation time with its id serves when there is none.
  const std::optional<std::int64_t> sequence = lease.messageConversationSequence;
  // The first message of a conversation has nothing before it, so no query is made.
  if (sequence && *sequence <= 1) co_return std::vector<RivuProjectConversationMessage>{};
  // With afterSequence 6 and a leased message at 7 nothing lies between, so the result is empty;
  // with 5 and 7, message 6 is still read.
  if (sequence && afterSequence && *afterSequence + 1 >= *sequence) {
    co_return std::vector<RivuProjectConversationMessage>{};
  }
  Query query(RivuConversationCalls::messagesReference(lease.conversationId, lease.organizationId,
                                                       lease.projectId));
  // Both bounds are exclusive, and the descending order makes the limit keep the messages nearest
  // to the leased one. For afterSequence 3, sequence 10 and a limit of 4 the query finds 9, 8, 7
  // and 6, returned as 6 to 9.
  if (sequence) {
    if (afterSequence) {
      query = query.where("conversationSequence", FilterOperator::GreaterThan,
                          BackendValue(*afterSequence));
    }
    query = query.where("conversationSequence", FilterOperator::LessThan, BackendValue(*sequence))
                .orderBy("conversationSequence", Direction::Descending);
  } else {
    // Without a sequence, afterSequence does not narrow the query. The creation time becomes the
    // only way to place the message, so one that cannot be parsed is an error.
    const std::optional<Instant> createdAt =
        parseIso8601(lease.messageCreatedAtIso8601.value_or(std::string()));
    if (!createdAt) contextStateError("The accepted message has no context cursor.");
    // Starting after the leased message's own time and id leaves that message out and also orders
    // messages of the same instant correctly.
    query = query.orderBy("createdAt", Direction::Descending)
                .orderBy(FieldPath::documentId(), Direction::Descending)
                .startAfter({BackendValue(*createdAt), BackendValue(RivuFoundationPaths::identifier(
                                                           lease.messageId, "messageId"))});
  }
  query = query.limit(limit);
  // The label depends only on whether the caller already has part of the context; it does not
  // alter the query.
  const std::string feed =
      afterSequence ? "conversation-context-updates" : "conversation-context-bootstrap";
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      m_calls->backend()->services().documents, m_calls->registries()->telemetry, std::move(query),
      feed, std::string(kMessagesPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  co_return messagesFromDocuments(lease.conversationId, snapshot.documents(), lease.organizationId,
                                  lease.projectId);
}

QCoro::Task<std::vector<RivuProjectConversationMessage>>
RivuConversationMessages::loadRunSourceInstructions(RivuRunLease runLease) const {
  // Walks from the leased run back through correctiveRunOf and collects the steering instructions
  // of each run up to a highest sequence. The result runs from the oldest run to the leased one,
  // in ascending sequence within each run.
  const std::shared_ptr<DocumentStore> store = m_calls->backend()->services().documents;
  const CollectionReference runs = RivuFoundationPaths::runs(runLease.organizationId);
  std::vector<RivuProjectConversationMessage> result;
  // Guards against a loop in the stored links: if A corrects B and B corrects A, meeting A again
  // raises an error instead of reading forever.
  std::set<std::string> visited;
  std::optional<std::string> current = runLease.runId;
  while (current) {
    const std::string runId = *current;
    if (!visited.insert(runId).second)
      contextStateError("The ticket source history contains a cycle.");
    const DocumentReference runReference = runs.document(runId);
    const DocumentSnapshot runSnapshot = co_await store->get(runReference, Source::Server);
    // A missing run becomes null, which the object check below then reports as unavailable
    // history.
    const Value run = runSnapshot.exists() ? toValue(runSnapshot.data()) : Value(nullptr);
    const auto textAt = [&run](const char* key) {
      const auto it = run.is_object() ? run.find(key) : run.end();
      return run.is_object() && it != run.end() && it->is_string() ? it->get<std::string>()
                                                                   : std::string();
    };
    // Missing and non-numeric values both give no number, which lets the callers choose a fallback
    // with value_or.
    const auto numberAt = [](const Value& map, const char* key) -> std::optional<std::int64_t> {
      if (!map.is_object()) return std::nullopt;
      const auto it = map.find(key);
      if (it == map.end() || !it->is_number()) return std::nullopt;
      return static_cast<std::int64_t>(it->get<double>());
    };
    // Each run in the chain must belong to the leased project and ticket, so a link into another
    // ticket stops the walk instead of mixing in its instructions.
    if (!run.is_object() || textAt("projectId") != runLease.projectId ||
        textAt("ticketId") != runLease.ticketId) {
      contextStateError("The accepted ticket source history is unavailable.");
    }
    // Read only after the check above has shown that run is an object. A run without a checkpoint
    // counts as revision 0.
    const Value checkpoint = run.value("latestCheckpoint", Value(nullptr));
    const std::int64_t checkpointRevision = numberAt(checkpoint, "sourceScopeRevision").value_or(0);
    std::int64_t highest = checkpointRevision;
    const CollectionReference instructions = runReference.collection("steeringInstructions");
    // The upper bound depends on the run. The leased run takes in its next instruction if the
    // lease names one, and otherwise stops at its checkpoint; an earlier run uses its own
    // sourceScopeRevision. With a checkpoint at 2 and a named instruction of sequence 3,
    // instructions up to 3 are read; without the name, up to 2.
    if (runId == runLease.runId && runLease.steeringInstructionId) {
      const DocumentSnapshot next = co_await store->get(
          instructions.document(*runLease.steeringInstructionId), Source::Default);
      if (!next.exists()) contextStateError("The next accepted ticket instruction is unavailable.");
      highest = numberAt(toValue(next.data()), "sequence").value_or(checkpointRevision);
    } else if (runId != runLease.runId) {
      highest = numberAt(run, "sourceScopeRevision").value_or(checkpointRevision);
    }
    // The bound is inclusive, so the named next instruction is part of the batch.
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
      // The id of the message that gave rise to the instruction is preferred, so the result can be
      // matched with the chat; the instruction's own document id stands in when there is none.
      data["id"] = sourceMessage.value_or(document.id());
      data["conversationId"] = sourceConversation.value_or("project");
      // Author, body and ticket are set here over whatever the document holds, so an instruction
      // reads like a user message aimed at the leased ticket.
      data["author"] = "user";
      data["body"] = text("instruction").value_or(std::string());
      data["targetTicketId"] = runLease.ticketId;
      messages.push_back(RivuProjectConversationMessage::fromMap(data));
    }
    // The walk goes from newer to older runs, so each batch is put in front. If R2 gives c and the
    // run it corrects, R1, gives a and b, the result is a, b, c.
    result.insert(result.begin(), messages.begin(), messages.end());
    // A run that corrects no other ends the walk.
    const std::string corrected = textAt("correctiveRunOf");
    current = corrected.empty() ? std::nullopt : std::optional<std::string>(corrected);
  }
  co_return result;
}

}  // namespace trevix
