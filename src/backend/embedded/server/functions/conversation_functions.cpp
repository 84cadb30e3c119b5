/*
 * Turns chat messages written to the realtime ingress into durable ones, and answers the callables
 * that open, control, clear, retry and backfill a project's conversations. Each callable runs
 * checkedCaller before it reads or writes conversation data. Handlers that change the realtime
 * feed commit the documents first, so the feed follows the durable state and a message entry lost
 * in between can be rebuilt by openConversationFeed. The conversation document holds what the
 * handlers share: the message sequence, the generation that a clear raises, the pending count and
 * the execution controls.
 */
#include "backend/embedded/server/functions/conversation_functions.h"

#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/query.h"
#include "backend/contract/conversation_callables.h"
#include "backend/contract/failure_codes.h"
#include "backend/embedded/server/access_rules.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/conversation_ingress_entry.h"
#include "backend/embedded/server/functions/conversation_records.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace trevix {

namespace {

// The pending counter stops here; further messages are still stored.
constexpr std::int64_t kMaximumPendingMessages = 1000;
// How many durable messages one feed call reads; a shorter result means the end has been reached.
constexpr std::int64_t kMaximumFeedBatch = 100;

// ---- stored fields ----

std::int64_t integerField(const DocumentData& data, std::string_view key) {
  // A missing field and one of another type both read as 0, so a counter that was never written
  // becomes 1 on its first increment.
  const auto it = data.find(key);
  return it != data.end() && it->second.kind() == BackendValue::Kind::Integer
             ? it->second.asInteger()
             : 0;
}

// An absent result is unequal to any text, so comparisons such as `textField(...) != "user"` also
// reject a missing or non-text field.
std::optional<std::string> textField(const DocumentData& data, std::string_view key) {
  const auto it = data.find(key);
  if (it == data.end() || it->second.kind() != BackendValue::Kind::String) return std::nullopt;
  return it->second.asString();
}

// Within this namespace the name means this struct, not the contract's; addressOf converts from
// one to the other.
struct ConversationAddress {
  std::string organizationId;
  std::string projectId;
  std::string conversationId;

  std::string path() const { return conversationPath(organizationId, projectId, conversationId); }
};

ConversationAddress addressOf(const contract::ConversationAddress& given) {
  return ConversationAddress{given.organizationId, given.projectId, given.conversationId};
}

// The caller's account, once its membership and the project are checked.
std::string checkedCaller(ServerContext& context, const ConversationAddress& address) {
  // Membership comes before the project lookup, so a caller turned away here learns nothing about
  // whether the project exists.
  std::string uid = requireActiveMember(context, address.organizationId);
  if (!context.get(projectPath(address.organizationId, address.projectId))) {
    throw CallableError(std::string(backend_code::kNotFound),
                        "This project is no longer available.");
  }
  return uid;
}

// Unlike opening a conversation or storing a message, control and clear do not create a missing
// one.
DocumentData requiredConversation(ServerContext& context, const ConversationAddress& address) {
  std::optional<DocumentData> conversation = context.get(address.path());
  if (!conversation)
    throw CallableError(std::string(backend_code::kNotFound),
                        "This conversation is no longer available.");
  return *conversation;
}

// Writes the time twice, as an instant and as text: "updatedAt" also sets "updatedAtIso8601". Both
// must change together, as readers may use either.
void storeUpdateTime(FieldUpdates& updates, std::string_view key, Instant now) {
  updates.emplace_back(FieldPath({std::string(key)}), BackendValue(now));
  updates.emplace_back(FieldPath({std::string(key) + "Iso8601"}), BackendValue(now.toIso8601()));
}

// ---- the message pipeline ----

// The durable message of an admitted entry, written with its conversation's bookkeeping; absent
// when the id already holds a message (never overwritten) or the entry may no longer be stored.
std::optional<DocumentData> storeMessage(ServerContext& context,
                                         const ConversationIngressEntry& entry) {
  const std::string path =
      messagePath(entry.organizationId, entry.projectId, entry.conversationId, entry.messageId);
  // This check makes an entry that is delivered twice harmless: the second pass changes neither
  // the message nor the counters.
  if (context.get(path)) return std::nullopt;
  // Checked again at storing time, because the membership may have ended since the entry was
  // written.
  const auto membership =
      context.get(organizationMembershipPath(entry.organizationId, entry.accountId));
  if (!isActiveMembership(membership)) return std::nullopt;
  if (!context.get(projectPath(entry.organizationId, entry.projectId))) return std::nullopt;

  const Instant now = context.clock().now();
  const std::string conversationAt =
      conversationPath(entry.organizationId, entry.projectId, entry.conversationId);
  // The first message creates its conversation, with the sender as the account passed to
  // newConversation.
  DocumentData conversation =
      context.get(conversationAt)
          .value_or(newConversation(entry.organizationId, entry.projectId, entry.conversationId,
                                    entry.accountId, now));
  // With 7 stored, this message gets 8. The raised number is written back to the conversation
  // below along with the message; storing one without the other would let a later message reuse
  // it.
  const std::int64_t sequence = integerField(conversation, "lastConversationSequence") + 1;

  // The message starts out "queued" at revision "1". The revision is kept as text, which
  // retryProjectConversationMessage parses and counts up.
  DocumentData message{
      {"id", BackendValue(entry.messageId)},
      {"organizationId", BackendValue(entry.organizationId)},
      {"projectId", BackendValue(entry.projectId)},
      {"conversationId", BackendValue(entry.conversationId)},
      {"author", BackendValue("user")},
      {"body", BackendValue(entry.body)},
      {"createdByAccountId", BackendValue(entry.accountId)},
      {"dispatchState", BackendValue("queued")},
      {"dispatchRevision", BackendValue("1")},
      {"conversationSequence", BackendValue(sequence)},
      {"clientCreatedAtIso8601", BackendValue(entry.createdAtIso8601)},
      {"feedSortKey", BackendValue(feedSortKey(now, sequence))},
  };
  storeTime(message, "createdAt", now);
  storeTime(message, "updatedAt", now);
  // Optional fields are written only when given. A missing targetTicketId, for instance, is what
  // places a message in the Main Chat's own feed.
  if (!entry.attachments.empty()) message["attachments"] = fromValue(entry.attachments);
  if (entry.conversationGeneration) {
    message["conversationGeneration"] = BackendValue(*entry.conversationGeneration);
  }
  if (entry.requestedProvider) {
    message["requestedProvider"] = BackendValue(text::trim(*entry.requestedProvider));
  }
  if (entry.targetTicketId) message["targetTicketId"] = BackendValue(*entry.targetTicketId);
  if (entry.targetSketchId) message["targetSketchId"] = BackendValue(*entry.targetSketchId);
  context.set(path, message);

  conversation["lastConversationSequence"] = BackendValue(sequence);
  // At 999 pending messages this gives 1000, and it stays 1000 from then on.
  conversation["pendingMessageCount"] = BackendValue(
      std::min(integerField(conversation, "pendingMessageCount") + 1, kMaximumPendingMessages));
  conversation["latestMessageId"] = BackendValue(entry.messageId);
  conversation["latestMessageAuthor"] = BackendValue("user");
  storeTime(conversation, "latestMessageAt", now);
  storeTime(conversation, "updatedAt", now);
  context.set(conversationAt, conversation);
  return message;
}

// Runs in two stages: the durable message with its conversation in one commit, then the feed
// entry. An entry that cannot be stored ends the handler quietly, since a trigger has no caller to
// answer.
QCoro::Task<void> acceptIngressEntry(ServerContext& context, std::string path, BackendValue value) {
  const auto params = AccessRules::match(kConversationIngressPattern, path);
  // A null value means the entry was removed, which leaves nothing to store.
  if (!params || value.isNull()) co_return;
  // The rules admit no other entry; one written before they did stays unread.
  const std::optional<ConversationIngressEntry> entry =
      ConversationIngressEntry::read(value, params->at("accountId"), params->at("messageId"));
  if (!entry) co_return;
  std::optional<DocumentData> message = storeMessage(context, *entry);
  if (!message) co_return;
  // Committing first means a failed commit leaves no feed entry for a message that does not exist.
  context.commit();
  // Should this fail, the durable message stands and a backfill of the feed writes the entry.
  writeFeedEntry(context, *message);
}

// ---- callables ----

contract::ConversationRecordAnswer recordAnswer(const DocumentData& data) {
  return contract::ConversationRecordAnswer{answerOf(data)};
}

contract::ConversationRecordAnswer openProjectConversation(
    ServerContext& context, contract::OpenProjectConversation::Request request) {
  const ConversationAddress address = addressOf(request.address);
  // A sketch's conversation id is derived from the sketch: sketchId "abc" is accepted only with
  // conversation "sketch-abc".
  if (request.sketchId && address.conversationId != "sketch-" + *request.sketchId) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "The conversation identity is invalid.");
  }
  const std::string uid = checkedCaller(context, address);
  // Opening again returns the stored record unchanged, so clients may repeat the call.
  if (std::optional<DocumentData> stored = context.get(address.path())) {
    return recordAnswer(*stored);
  }
  DocumentData conversation = newConversation(address.organizationId, address.projectId,
                                              address.conversationId, uid, context.clock().now());
  context.set(address.path(), conversation);
  return recordAnswer(conversation);
}

// Records a stop or resume request as a control entry on the conversation and answers with that
// entry, not with the conversation. The conversation's own "state" field is only read here.
contract::ConversationRecordAnswer controlProjectConversation(
    ServerContext& context, contract::ControlProjectConversation::Request request) {
  const ConversationAddress address = addressOf(request.address);
  checkedCaller(context, address);
  const std::string& action = request.action;
  if (action != "stop" && action != "resume") {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "The conversation control action is invalid.");
  }
  // Each ticket has its own control entry and sequence beside the project's, so stopping one
  // ticket does not disturb the numbers of another.
  const std::string controlKey = request.targetTicketId.value_or("project");
  DocumentData conversation = requiredConversation(context, address);

  Value controls = Value::object();
  if (const auto stored = conversation.find("executionControls");
      stored != conversation.end() && stored->second.kind() == BackendValue::Kind::Map) {
    controls = toValue(stored->second);
  }
  const Value previous = controls.value(controlKey, Value::object());
  const std::int64_t previousSequence = previous.value("sequence", std::int64_t{0});
  // Guards against acting on an outdated view: if the stored sequence is 3 and the caller expects
  // 2, someone else's control came in between and the call is refused. Without an expected number
  // the control applies unconditionally. A target with no control yet counts as 0.
  if (request.expectedSequence) {
    if (*request.expectedSequence != previousSequence) {
      throw CallableError(std::string(backend_code::kFailedPrecondition),
                          "This conversation's controls changed. Refresh and try again.");
    }
  }
  const std::string state = textField(conversation, "state").value_or("idle");
  const Instant now = context.clock().now();
  Value control = Value::object();
  control["operationId"] = request.idempotencyKey;
  control["sequence"] = previousSequence + 1;
  control["action"] = action;
  // A stop during an active response is only "stopping", because that response still has to end;
  // with nothing active it is "paused" at once. A resume gives "running" whatever the
  // conversation's state is.
  control["state"] = action == "resume" ? "running" : (state == "active" ? "stopping" : "paused");
  // Ties the stop to the message being answered right now, so it can be told apart from later
  // ones.
  if (const auto active = textField(conversation, "activeMessageId"); active && action == "stop") {
    control["targetMessageId"] = *active;
  }
  control["acknowledgedAtIso8601"] = now.toIso8601();
  controls[controlKey] = control;

  // The whole controls map is written back, including the entries of other targets read above; the
  // conversation's remaining fields are left alone.
  FieldUpdates updates{{FieldPath({"executionControls"}), fromValue(controls)}};
  storeUpdateTime(updates, "updatedAt", now);
  context.update(address.path(), std::move(updates));
  return contract::ConversationRecordAnswer{std::move(control)};
}

// Clearing raises the generation and marks how far the old messages reach; it deletes no message
// document. The feed is then reset to a single marker entry.
contract::ConversationRecordAnswer clearProjectConversation(
    ServerContext& context, contract::ClearProjectConversation::Request request) {
  const ConversationAddress address = addressOf(request.address);
  const std::string& clearRequestId = request.clearRequestId;
  checkedCaller(context, address);
  DocumentData conversation = requiredConversation(context, address);
  // A repeated request (a retry after a lost answer) clears nothing more.
  if (textField(conversation, "lastClearRequestId") == clearRequestId) {
    return recordAnswer(conversation);
  }
  // This comes after the repeat check, so a retried clear still gets its answer when a new
  // response has begun in the meantime.
  if (textField(conversation, "state") == "active") {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "Stop the current response before clearing this conversation.");
  }
  const Instant now = context.clock().now();
  // A conversation that was never cleared counts as generation 0, so its first clear gives 1.
  conversation["conversationGeneration"] =
      BackendValue(integerField(conversation, "conversationGeneration") + 1);
  conversation["clearedAtIso8601"] = BackendValue(now.toIso8601());
  // An empty conversation has no latest message and gets no such mark.
  if (const auto latest = textField(conversation, "latestMessageId")) {
    conversation["clearedThroughMessageId"] = BackendValue(*latest);
  }
  conversation["lastClearRequestId"] = BackendValue(clearRequestId);
  // Messages still waiting belong to the cleared generation and no longer count as pending.
  conversation["pendingMessageCount"] = BackendValue(std::int64_t{0});
  storeTime(conversation, "updatedAt", now);
  context.set(address.path(), conversation);
  context.commit();
  // The timeline starts again empty; the durable messages stay. Its one entry marks the new
  // generation, which tells the clients that the clear is done.
  const std::string feed =
      feedEntriesPath(address.organizationId, address.projectId, address.conversationId);
  // Writing null removes the whole feed. It must come before the marker, which lives below the
  // same path and would be removed with it.
  context.realtimeSet(feed, BackendValue());
  const std::int64_t generation = integerField(conversation, "conversationGeneration");
  BackendValue::Map presentation{{"internal", BackendValue(true)},
                                 {"generation", BackendValue(generation)},
                                 {"clearedGeneration", BackendValue(generation)}};
  BackendValue::Map marker{{"id", BackendValue("feed-generation")},
                           {"kind", BackendValue("generation")},
                           {"author", BackendValue("system")},
                           {"body", BackendValue("")},
                           {"createdAtIso8601", BackendValue(now.toIso8601())},
                           {"conversationGeneration", BackendValue(generation)},
                           {"sortKey", BackendValue("0")},
                           {"deleted", BackendValue(false)},
                           {"presentation", BackendValue(std::move(presentation))}};
  context.realtimeSet(feed + "/feed-generation", BackendValue(std::move(marker)));
  return recordAnswer(conversation);
}

// Queues a failed message again under the next revision. If revision "1" failed, a retry expecting
// "1" stores revision "2" and remembers "1" as the failure it answered; the same request sent
// again while the message is queued finds that "1" and gets the message back without a further
// revision.
contract::RetryProjectConversationMessage::Answer retryProjectConversationMessage(
    ServerContext& context, contract::RetryProjectConversationMessage::Request request) {
  const ConversationAddress address = addressOf(request.address);
  const std::string& messageId = request.messageId;
  const std::string uid = checkedCaller(context, address);
  const std::string path =
      messagePath(address.organizationId, address.projectId, address.conversationId, messageId);
  std::optional<DocumentData> message = context.get(path);
  if (!message)
    throw CallableError(std::string(backend_code::kNotFound),
                        "This message is no longer available.");
  // A message without a sender account fails here too, as an absent field never equals the
  // caller's id.
  if (textField(*message, "author") != "user" || textField(*message, "createdByAccountId") != uid) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "Only its sender can send this message again.");
  }
  const Value& expected = request.expectedFailureRevision;
  // Compared as a value with its type: the text "2" does not match the number 2. A message without
  // a revision gives null.
  const Value revision = toValue(
      message->count("dispatchRevision") ? message->at("dispatchRevision") : BackendValue());
  // A repeated retry of the same failure answers with the message it already queued.
  if (textField(*message, "dispatchState") != "errors") {
    // The null test matters: a message that was never retried has no retriedFailureRevision, which
    // would otherwise equal a null expectation and pass for a repeat.
    if (toValue(message->count("retriedFailureRevision") ? message->at("retriedFailureRevision")
                                                         : BackendValue()) == expected &&
        !expected.is_null()) {
      return {.message = answerOf(*message)};
    }
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "This message is not waiting to be sent again.");
  }
  // The message may have been retried and failed again since the caller saw it; a retry then has
  // to name the newer failure.
  if (expected != revision) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "This message changed since it failed.");
  }
  const Instant now = context.clock().now();
  std::int64_t nextRevision = 2;
  if (revision.is_string()) {
    // "4" becomes 5. A revision that is not text, or is text that does not parse as a number,
    // leaves the 2 set above, the number that follows a first attempt.
    try {
      nextRevision = std::stoll(revision.get<std::string>()) + 1;
    } catch (const std::exception&) {
    }
  }
  (*message)["dispatchState"] = BackendValue("queued");
  (*message)["dispatchRevision"] = BackendValue(std::to_string(nextRevision));
  (*message)["retriedFailureRevision"] = fromValue(expected);
  // The old failure must not stay on a message that is queued again.
  message->erase("failureRivu");
  message->erase("failureMessage");
  // The overrides that follow replace a field only when the request names it; otherwise the
  // message keeps its earlier target, generation and provider.
  if (request.targetTicketId) {
    (*message)["targetTicketId"] = BackendValue(*request.targetTicketId);
  }
  if (request.expectedConversationGeneration) {
    (*message)["conversationGeneration"] = BackendValue(*request.expectedConversationGeneration);
  }
  if (request.requestedProvider) {
    (*message)["requestedProvider"] = BackendValue(*request.requestedProvider);
  }
  // conversationSequence and feedSortKey are not touched, so the message keeps its place in the
  // timeline.
  storeTime(*message, "updatedAt", now);
  context.set(path, *message);
  context.commit();
  writeFeedEntry(context, *message);
  return {.message = answerOf(*message)};
}

// Stores a system message about a preview that failed to launch and adds it to the feed. The
// caller must pass as a member and the launch as a registered host; the host's id is recorded on
// the message.
contract::ConversationRecordAnswer recordProjectPreviewLaunchIssue(
    ServerContext& context, contract::RecordProjectPreviewLaunchIssue::Request request) {
  const ConversationAddress address = addressOf(request.address);
  const std::string& attemptId = request.attemptId;
  const std::string uid = checkedCaller(context, address);
  // Only a launch of one of the account's enrolled hosts, in its registered session, speaks for
  // a host here.
  const std::string hostId = requireRegisteredHost(context, request.launch).hostId;
  const std::string& issue = request.issueCode;
  const std::optional<std::string>& failureCode = request.failureCode;
  const std::optional<std::string>& failureMessage = request.failureMessage;
  const std::optional<std::string>& sourceRevision = request.sourceRevision;

  // One guidance message per launch attempt: a repeat answers with the stored one.
  const std::string messageId = "preview-launch-" + attemptId;
  // The attempt id comes from the request, so the combined id is checked before it becomes part of
  // a document path.
  if (!isDocumentIdentifier(messageId)) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "The conversation identity is invalid.");
  }
  const std::string path =
      messagePath(address.organizationId, address.projectId, address.conversationId, messageId);
  if (std::optional<DocumentData> stored = context.get(path)) return recordAnswer(*stored);

  const Instant now = context.clock().now();
  // A launch can fail before anyone has written in the conversation, so it is created here if
  // needed.
  DocumentData conversation =
      context.get(address.path())
          .value_or(newConversation(address.organizationId, address.projectId,
                                    address.conversationId, uid, now));
  const std::int64_t sequence = integerField(conversation, "lastConversationSequence") + 1;
  // Issue "timeout" with the failure message "Port in use." reads "The project preview could not
  // be launched (timeout). Port in use."
  std::string body = "The project preview could not be launched (" + issue + ").";
  if (failureMessage) body += " " + *failureMessage;
  // It shares the sequence with the users' messages but has no dispatchState, and the pending
  // count below stays as it is: nothing here waits to be dispatched.
  DocumentData message{
      {"id", BackendValue(messageId)},
      {"organizationId", BackendValue(address.organizationId)},
      {"projectId", BackendValue(address.projectId)},
      {"conversationId", BackendValue(address.conversationId)},
      {"author", BackendValue("system")},
      {"body", BackendValue(body)},
      {"createdByHostId", BackendValue(hostId)},
      {"notificationKind", BackendValue("previewLaunchIssue")},
      {"conversationSequence", BackendValue(sequence)},
      {"feedSortKey", BackendValue(feedSortKey(now, sequence))},
  };
  if (failureCode) message["failureRivu"] = BackendValue(*failureCode);
  if (failureMessage) message["failureMessage"] = BackendValue(*failureMessage);
  if (sourceRevision) message["sourceRevision"] = BackendValue(*sourceRevision);
  storeTime(message, "createdAt", now);
  storeTime(message, "updatedAt", now);
  context.set(path, message);
  conversation["lastConversationSequence"] = BackendValue(sequence);
  conversation["latestMessageId"] = BackendValue(messageId);
  conversation["latestMessageAuthor"] = BackendValue("system");
  storeTime(conversation, "latestMessageAt", now);
  storeTime(conversation, "updatedAt", now);
  context.set(address.path(), conversation);
  context.commit();
  writeFeedEntry(context, message);
  return recordAnswer(message);
}

// The durable messages a feed scope shows: "project" the Main Chat without ticket targets,
// "ticket-<id>" the Main Chat's messages to that ticket, any other scope its own conversation.
struct FeedSource {
  std::string conversationId;
  // Set for a ticket scope; only messages with exactly this target are shown.
  std::optional<std::string> ticketId;
  // Set for "project" alone; messages with any ticket target are left out.
  bool mainChatOnly = false;
};

// "ticket-42" reads the messages of conversation "project" and keeps those for ticket "42", while
// "sketch-7" reads its own conversation unfiltered.
FeedSource feedSourceOf(const std::string& scope) {
  constexpr std::string_view kTicket = "ticket-";
  if (scope.starts_with(kTicket)) return FeedSource{"project", scope.substr(kTicket.size())};
  return FeedSource{scope, std::nullopt, scope == "project"};
}

// Fills gaps in a scope's realtime feed from the durable messages, one batch per call. The client
// calls again with the returned cursor until backfillComplete is true.
contract::OpenConversationFeed::Answer openConversationFeed(
    ServerContext& context, contract::OpenConversationFeed::Request request) {
  const ConversationAddress address = addressOf(request.address);
  checkedCaller(context, address);
  const std::int64_t limit = request.limit;
  if (limit < 1 || limit > kMaximumFeedBatch) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "A feed page holds 1 to 100 entries.");
  }
  const FeedSource source = feedSourceOf(address.conversationId);
  // The document id breaks ties between equal creation times, so a cursor marks one exact position
  // and no message is skipped or read twice at a batch border.
  Query query =
      Query(CollectionReference(
                conversationPath(address.organizationId, address.projectId, source.conversationId) +
                "/messages"))
          .orderBy("createdAt")
          .orderBy(FieldPath::documentId())
          .limit(static_cast<int>(kMaximumFeedBatch));
  // The cursor values follow the order of the two orderBy calls, time and then id; the message
  // they name is itself excluded.
  if (request.backfillCursor) {
    const contract::ConversationFeedCursor cursor =
        contract::ConversationFeedCursor::fromPayload(*request.backfillCursor);
    query = query.startAfter({BackendValue(cursor.createdAt), BackendValue(cursor.messageId)});
  }
  const std::vector<StoredDocument> documents = context.query(query);
  const std::string entries =
      feedEntriesPath(address.organizationId, address.projectId, address.conversationId);
  for (const StoredDocument& document : documents) {
    if (!document.data) continue;
    const DocumentData& message = *document.data;
    const std::optional<std::string> target = textField(message, "targetTicketId");
    // The filter runs after the read, so a batch may add few entries or none and still not be the
    // last.
    if (source.ticketId ? target != source.ticketId : (source.mainChatOnly && target)) continue;
    const auto id = textField(message, "id");
    // Without an id there is no key to store the entry under, and without a sort key it has no
    // place in the feed.
    if (!id || !textField(message, "feedSortKey")) continue;
    // Entries the backend wrote as messages arrived stay as they are.
    if (context.realtimeGet(entries + "/" + *id).isNull()) {
      context.realtimeSet(entries + "/" + *id, feedEntryOf(message));
    }
  }
  // Counts the documents read, not the entries shown. Exactly 100 remaining messages still return
  // a cursor; the next call then reads none and reports completion.
  if (static_cast<std::int64_t>(documents.size()) < kMaximumFeedBatch) {
    return {.backfillComplete = true};
  }
  // Points at the last document read, even one the filter left out, so that the next call does not
  // go over it again.
  const DocumentData& last = *documents.back().data;
  const Value cursor{{"createdAtIso8601", textField(last, "createdAtIso8601").value_or("")},
                     {"messageId", textField(last, "id").value_or("")}};
  return {.backfillComplete = false, .backfillCursor = cursor};
}

}  // namespace

// The handlers are free functions that get their state through the context, so the module captures
// nothing.
FunctionModule conversationFunctions() {
  return [](FunctionRegistry& registry) {
    registry.onRealtimeWrite(std::string(kConversationIngressPattern), &acceptIngressEntry);
    registry.addCallable<contract::OpenProjectConversation>(&openProjectConversation);
    // Running this handler twice would raise the control's sequence twice when no expected number
    // is given, hence the idempotent option here.
    registry.addCallable<contract::ControlProjectConversation>(
        &controlProjectConversation, CallableOptions{.idempotent = true});
    registry.addCallable<contract::ClearProjectConversation>(&clearProjectConversation);
    registry.addCallable<contract::RetryProjectConversationMessage>(
        &retryProjectConversationMessage);
    registry.addCallable<contract::RecordProjectPreviewLaunchIssue>(
        &recordProjectPreviewLaunchIssue);
    registry.addCallable<contract::OpenConversationFeed>(&openConversationFeed);
  };
}

}  // namespace trevix
