/*
 * Builds the paths and documents of project conversations and mirrors messages and ticket drafts
 * into a realtime feed. Both feed writers work the same way: they take the identifiers from the
 * record, derive the feed's path from them, and set an entry that carries a sort key. A message
 * brings its key along in its own fields, while a draft's key is computed here from its creation
 * time. A record whose identifiers cannot form a path is skipped without an error.
 */
#include "backend/embedded/server/functions/conversation_records.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/functions/stored_paths.h"
#include "backend/embedded/server/server_context.h"

#include <cstdio>
#include <utility>

namespace trevix {

namespace {

// Treats a null field like a missing one. The pointer leads into the document, so it is valid only
// while the document is unchanged.
const BackendValue* recordFieldOf(const DocumentData& data, std::string_view key) {
  const auto it = data.find(std::string(key));
  return it == data.end() || it->second.isNull() ? nullptr : &it->second;
}

}  // namespace

std::string conversationPath(std::string_view organizationId, std::string_view projectId,
                             std::string_view conversationId) {
  return projectPath(organizationId, projectId) + "/conversations/" + std::string(conversationId);
}

std::string messagePath(std::string_view organizationId, std::string_view projectId,
                        std::string_view conversationId, std::string_view messageId) {
  return conversationPath(organizationId, projectId, conversationId) + "/messages/" +
         std::string(messageId);
}

std::string feedEntriesPath(std::string_view organizationId, std::string_view projectId,
                            std::string_view feedScope) {
  return storedPath({"conversation_feed", organizationId, projectId, feedScope, "entries"});
}

// A message aimed at a ticket goes to that ticket's feed instead of the conversation's: ticket
// "t1" gives "ticket-t1", no ticket gives the conversation id as it is.
std::string feedScopeOf(std::string_view conversationId,
                        const std::optional<std::string>& targetTicketId) {
  return targetTicketId ? "ticket-" + *targetTicketId : std::string(conversationId);
}

// For 1700000000000000 microseconds and sequence 7 the key is "01700000000000000:000000000007".
// The sequence decides only between entries of the same microsecond.
std::string feedSortKey(Instant createdAt, std::int64_t conversationSequence) {
  // Fixed widths, so that the text order is the order of time and sequence.
  char key[48];
  // The widths are minimums, so a sequence of more than 12 digits would lengthen the text and
  // break the order. Two 64-bit numbers take at most 41 characters with the colon, which fits the
  // buffer.
  std::snprintf(key, sizeof key, "%017lld:%012lld",
                static_cast<long long>(createdAt.microsecondsSinceEpoch()),
                static_cast<long long>(conversationSequence));
  return key;
}

// Only builds the document; storing it is up to the caller. Both counters start at 0, and each
// time is held as an instant and as text, taken from the same `now` so that the two agree.
DocumentData newConversation(std::string_view organizationId, std::string_view projectId,
                             std::string_view conversationId, std::string_view createdBy,
                             Instant now) {
  const std::string iso = now.toIso8601();
  return DocumentData{
      {"id", BackendValue(std::string(conversationId))},
      {"organizationId", BackendValue(std::string(organizationId))},
      {"projectId", BackendValue(std::string(projectId))},
      {"title", BackendValue("Project chat")},
      {"state", BackendValue("idle")},
      {"pendingMessageCount", BackendValue(std::int64_t{0})},
      {"createdByAccountId", BackendValue(std::string(createdBy))},
      {"workTier", BackendValue("normal")},
      {"reasoningLevel", BackendValue("medium")},
      {"conversationGeneration", BackendValue(std::int64_t{0})},
      {"lastConversationSequence", BackendValue(std::int64_t{0})},
      {"createdAt", BackendValue(now)},
      {"createdAtIso8601", BackendValue(iso)},
      {"updatedAt", BackendValue(now)},
      {"updatedAtIso8601", BackendValue(iso)},
  };
}

Value answerOf(const DocumentData& data) {
  return toValue(data);
}

// Copies just the fields the message has, so an absent or null one leaves no key in the entry.
// Three fields change their name on the way: createdByAccountId to senderId, requestedProvider to
// agentBackend and feedSortKey to sortKey. The sort key is not computed here, so the message must
// already hold feedSortKey for its entry to have a place in the order.
BackendValue feedEntryOf(const DocumentData& message) {
  BackendValue::Map entry;
  for (const char* key : {"id", "author", "body", "createdAtIso8601", "updatedAtIso8601",
                          "conversationSequence", "conversationGeneration", "dispatchState",
                          "dispatchRevision", "failureMessage", "failureRivu", "attachments",
                          "targetTicketId", "targetSketchId", "projectId", "organizationId"}) {
    if (const BackendValue* value = recordFieldOf(message, key)) entry[key] = *value;
  }
  // What an assistant message of a turn adds.
  for (const char* key :
       {"assistantMessageId", "assistantSequence", "inReplyToMessageId", "jobId", "isStreaming"}) {
    if (const BackendValue* value = recordFieldOf(message, key)) entry[key] = *value;
  }
  if (const BackendValue* sender = recordFieldOf(message, "createdByAccountId")) {
    entry["senderId"] = *sender;
  }
  if (const BackendValue* provider = recordFieldOf(message, "requestedProvider")) {
    entry["agentBackend"] = *provider;
  }
  if (const BackendValue* sortKey = recordFieldOf(message, "feedSortKey")) {
    entry["sortKey"] = *sortKey;
  }
  entry["kind"] = BackendValue("message");
  entry["deleted"] = BackendValue(false);
  return BackendValue(std::move(entry));
}

// The entry's path ends in the message id, so writing the same message again addresses the same
// entry. The scope depends on targetTicketId: if that changed between two writes, the second would
// go to another feed and leave the first entry where it was.
void writeFeedEntry(ServerContext& context, const DocumentData& message) {
  const BackendValue* organizationId = recordFieldOf(message, "organizationId");
  const BackendValue* projectId = recordFieldOf(message, "projectId");
  const BackendValue* conversationId = recordFieldOf(message, "conversationId");
  const BackendValue* id = recordFieldOf(message, "id");
  for (const BackendValue* field : {organizationId, projectId, conversationId, id}) {
    if (!field || field->kind() != BackendValue::Kind::String) return;
  }
  // A ticket id that is not a string counts as none, and the message then goes to the
  // conversation's feed.
  const BackendValue* ticket = recordFieldOf(message, "targetTicketId");
  const std::optional<std::string> ticketId = ticket && ticket->kind() == BackendValue::Kind::String
                                                  ? std::optional<std::string>(ticket->asString())
                                                  : std::nullopt;
  const std::string scope = feedScopeOf(conversationId->asString(), ticketId);
  context.realtimeSet(feedEntriesPath(organizationId->asString(), projectId->asString(), scope) +
                          "/" + id->asString(),
                      feedEntryOf(message));
}

namespace {

// Null stands for a missing or non-string field, which lets the caller leave a key out or fall
// back to another value.
Value draftText(const Value& draft, const char* key) {
  const auto it = draft.find(key);
  return it != draft.end() && it->is_string() ? *it : Value();
}

}  // namespace

// Presents a draft as a proposal with a single "createTicket" mutation. The draft's id serves as
// the id of the proposal, of the mutation and of the canonical action. An accepted draft "d1"
// gives the entry "proposal-d1" with status "accepted" and applied mutations ["d1"]; a dismissed
// one becomes "rejected", and any other state reads as "proposed" with no applied mutations.
BackendValue proposalFeedEntryOf(const Value& draft, std::string_view sortKey) {
  const std::string id = storedText(draft, "id");
  const std::string state = storedText(draft, "state");
  Value data = Value::object();
  // Under the names a ticket's mutation data carries: the card and its acceptance read the work
  // tier as "workerModel" and the reasoning level as "workerReasoningEffort".
  for (const auto& [from, to] : {std::pair{"title", "title"},
                                 std::pair{"description", "description"},
                                 std::pair{"needsPreview", "needsPreview"},
                                 std::pair{"workTier", "workerModel"},
                                 std::pair{"reasoningLevel", "workerReasoningEffort"},
                                 std::pair{"agentBackend", "agentBackend"},
                                 std::pair{"requestImages", "requestImages"},
                                 std::pair{"requestExcerpt", "requestExcerpt"},
                                 std::pair{"requestExcerptAuthor", "requestExcerptAuthor"},
                                 std::pair{"revision", "revision"}}) {
    // Values are copied with the type they have; null ones are dropped.
    if (const auto it = draft.find(from); it != draft.end() && !it->is_null()) data[to] = *it;
  }
  const Value created = draftText(draft, "createdAtIso8601");
  const Value updated = draftText(draft, "updatedAtIso8601");
  Value proposal{{"id", id},
                 {"conversationId", storedText(draft, "sourceConversationId")},
                 {"summary", storedText(draft, "title")},
                 {"mutations", Value::array({Value{{"id", id},
                                                   {"kind", "createTicket"},
                                                   {"data", std::move(data)}}})},
                 {"status", state == "accepted"    ? "accepted"
                            : state == "dismissed" ? "rejected"
                                                   : "proposed"},
                 {"createdAtIso8601", created},
                 {"updatedAtIso8601", updated.is_null() ? created : updated},
                 {"appliedMutationIds", state == "accepted" ? Value::array({id}) : Value::array()},
                 {"canonicalActionId", id}};
  if (const Value mode = draftText(draft, "approvalMode"); !mode.is_null()) {
    proposal["approvalMode"] = mode;
  }
  if (const Value ticket = draftText(draft, "acceptedTicketId"); !ticket.is_null()) {
    proposal["canonicalTicketIds"] = Value::array({ticket});
  }
  // The braces are evaluated from left to right, so `body` and `updatedAtIso8601` are copied out
  // of the proposal before `presentation` moves it away. Keep `presentation` after them.
  Value entry{{"id", "proposal-" + id},
              {"kind", "proposal"},
              {"author", "planner"},
              {"body", proposal["summary"]},
              {"createdAtIso8601", created},
              {"updatedAtIso8601", proposal["updatedAtIso8601"]},
              {"sortKey", std::string(sortKey)},
              {"organizationId", storedText(draft, "organizationId")},
              {"projectId", storedText(draft, "projectId")},
              {"presentation", std::move(proposal)},
              {"deleted", false}};
  return fromValue(entry);
}

// Takes the draft's state on both sides of a change. With `after` the entry is written anew, with
// only `before` it is marked as deleted.
void writeProposalFeedEntry(ServerContext& context, const std::optional<Value>& before,
                            const std::optional<Value>& after) {
  // The conditional yields a copy, which the const reference keeps alive until the function ends.
  const Value& draft = after ? *after : before ? *before : Value();
  std::string parts[4];
  const char* keys[] = {"organizationId", "projectId", "sourceConversationId", "id"};
  for (int i = 0; i < 4; ++i) {
    parts[i] = storedText(draft, keys[i]);
    // Each part has to stay within one level of the path: an id "a/b" would otherwise write below
    // "proposal-a".
    if (parts[i].empty() || parts[i].find_first_of(".#$[]/") != std::string::npos) return;
  }
  const std::string path =
      feedEntriesPath(parts[0], parts[1], parts[2]) + "/proposal-" + parts[3];
  if (!after) {
    // Names only the `deleted` flag, so the entry stays in the feed as a marker instead of being
    // removed.
    context.realtimeUpdate(path, {{"deleted", BackendValue(true)}});
    return;
  }
  // Ordered where the draft was first written: a revision keeps the card in its place.
  const Value& first = before ? *before : *after;
  const std::optional<Instant> created =
      parseIso8601(storedText(first, "createdAtIso8601"));
  // A draft whose creation time is missing or does not parse is placed at the server's current
  // time.
  const Instant at = created.value_or(context.clock().now());
  // The content comes from `after` while the position comes from the first version. Sequence 0
  // puts the card ahead of a message created in the same microsecond with sequence 1 or higher.
  context.realtimeSet(path, proposalFeedEntryOf(*after, feedSortKey(at, 0)));
}

}  // namespace trevix
