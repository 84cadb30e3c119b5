/*
 * Converts feed entries to and from maps and messages. Message fields are decoded and encoded by
 * RivuMessage, while the feed's own fields are handled here, so a change to the message format
 * reaches entries through that type. Decoding first maps older keys to the current ones on a copy.
 * A pending entry is built by layering maps, with defaults first, then the previous entry, then
 * the message, and decoding the result, so later layers win.
 */
#include "models/rivu_conversation_feed_entry.h"

#include "base/field_reader.h"
#include "base/text.h"

namespace trevix {

namespace {

// Null counts as missing, so an older key can still fill a current key that was written as null.
bool isMissingOrNull(const Value& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null();
}

// Older feed writers used other keys and the author "assistant".
Value withLegacyKeysMapped(const Value& map) {
  // The caller's map stays untouched; only this copy gets the current names.
  Value copy = map;
  const auto author = copy.find("author");
  if (author != copy.end() && author->is_string() &&
      author->get_ref<const std::string&>() == "assistant") {
    *author = "planner";
  }
  const std::pair<const char*, const char*> fallbacks[] = {
      {"inReplyToMessageId", "replyToMessageId"},
      {"agentBackend", "provider"},
      {"agentModel", "model"},
      {"agentReasoningEffort", "reasoningLevel"},
  };
  for (const auto& [key, older] : fallbacks) {
    // A current key with a value wins. For example, "provider": "codex" fills "agentBackend" when
    // that is absent or null, but is ignored when "agentBackend" is already set. The older key
    // stays in the copy.
    if (isMissingOrNull(copy, key) && copy.contains(older)) copy[key] = copy[older];
  }
  return copy;
}

}  // namespace

RivuConversationFeedEntry RivuConversationFeedEntry::fromMap(
    const Value& map, const std::optional<std::string>& entryKey) {
  return fromMap(map, entryKey, ValuePath("feedEntry"));
}

RivuConversationFeedEntry RivuConversationFeedEntry::fromMap(
    const Value& map, const std::optional<std::string>& entryKey, const ValuePath& path) {
  const FieldReader r(map, path);  // checks that `map` is a map before it is copied
  // Only the message fields need the mapped copy; the feed fields below are read from the original
  // map through `r`. Both use the same path.
  const RivuMessage m = RivuMessage::fromMap(withLegacyKeysMapped(map), path);
  return RivuConversationFeedEntry{
      .id = m.id,
      .author = m.author,
      .body = m.body,
      .createdAtIso8601 = m.createdAtIso8601,
      .conversationGeneration = m.conversationGeneration,
      .conversationSequence = m.conversationSequence,
      .assistantMessageId = m.assistantMessageId,
      .assistantSequence = m.assistantSequence,
      .inReplyToMessageId = m.inReplyToMessageId,
      .jobId = m.jobId,
      .dispatchState = m.dispatchState,
      .dispatchRevision = m.dispatchRevision,
      .failureMessage = m.failureMessage,
      .failureCode = m.failureCode,
      .agentOutputKind = m.agentOutputKind,
      .notificationKind = m.notificationKind,
      .lifecycleKind = m.lifecycleKind,
      .attachments = m.attachments,
      .deliveryState = m.deliveryState,
      .deliveredAtIso8601 = m.deliveredAtIso8601,
      .readAtIso8601 = m.readAtIso8601,
      .isStreaming = m.isStreaming,
      .senderId = m.senderId,
      .senderDisplayName = m.senderDisplayName,
      .agentBackend = m.agentBackend,
      .agentModel = m.agentModel,
      .agentReasoningEffort = m.agentReasoningEffort,
      .targetTicketId = m.targetTicketId,
      .projectId = m.projectId,
      .actionReceipts = m.actionReceipts,
      .intent = m.intent,
      .sketchContext = m.sketchContext,
      .sketchFeedbackStatus = m.sketchFeedbackStatus,
      .sketchRequestMessageId = m.sketchRequestMessageId,
      .kind = r.text("kind", "message"),
      .sortKey = r.text("sortKey"),
      .entryKey = entryKey ? entryKey : r.optionalText("entryKey"),
      .updatedAtIso8601 = r.optionalTime("updatedAtIso8601"),
      .organizationId = r.optionalText("organizationId"),
      .presentation = r.optionalMap("presentation"),
      .deleted = r.trueTest("deleted"),
  };
}

// The message conversion drops the feed fields, so they are added back here. Kind, sort key and
// the deleted flag are written each time, while the other feed fields are left out when unset.
Value RivuConversationFeedEntry::toMap() const {
  Value map = toRivuMessage(std::string()).toMap();
  // Written even when unset, as an explicit null that replaces whatever the message map holds
  // under this key.
  map["dispatchState"] = dispatchState ? Value(*dispatchState) : Value();
  map["kind"] = kind;
  map["sortKey"] = sortKey;
  map["deleted"] = deleted;
  if (organizationId) map["organizationId"] = *organizationId;
  if (entryKey) map["entryKey"] = *entryKey;
  if (updatedAtIso8601) map["updatedAtIso8601"] = *updatedAtIso8601;
  if (presentation) map["presentation"] = *presentation;
  return map;
}

// The caller supplies the conversation id because an entry has none. Kind, sort key and the other
// feed fields are lost on this way, so turning the result back into an entry needs the old one as
// `previous` to keep them. The initializers must stay in the declaration order of RivuMessage.
RivuMessage RivuConversationFeedEntry::toRivuMessage(const std::string& conversationId) const {
  return RivuMessage{
      .id = id,
      .conversationId = conversationId,
      .author = author,
      .body = body,
      .createdAtIso8601 = createdAtIso8601,
      .jobId = jobId,
      .codexThreadId = std::nullopt,
      .codexTurnId = std::nullopt,
      .codexItemId = std::nullopt,
      .inReplyToMessageId = inReplyToMessageId,
      .conversationSequence = conversationSequence,
      .assistantSequence = assistantSequence,
      .assistantMessageId = assistantMessageId,
      .dispatchState = dispatchState,
      .dispatchRevision = dispatchRevision,
      .failureMessage = failureMessage,
      .failureCode = failureCode,
      .actionReceipts = actionReceipts,
      .agentOutputKind = agentOutputKind,
      .sequence = 0,
      .conversationGeneration = conversationGeneration,
      .notificationKind = notificationKind,
      .lifecycleKind = lifecycleKind,
      .attachments = attachments,
      .isStreaming = isStreaming,
      .deliveryState = deliveryState,
      .deliveredAtIso8601 = deliveredAtIso8601,
      .readAtIso8601 = readAtIso8601,
      .intent = intent,
      .targetTicketId = targetTicketId,
      .sketchContext = sketchContext,
      .sketchFeedbackStatus = sketchFeedbackStatus,
      .sketchRequestMessageId = sketchRequestMessageId,
      .agentBackend = agentBackend,
      .agentModel = agentModel,
      .agentReasoningEffort = agentReasoningEffort,
      .senderId = senderId,
      .senderDisplayName = senderDisplayName,
      .projectId = projectId,
  };
}

RivuConversationFeedEntry RivuConversationFeedEntry::fromRivuMessage(
    const RivuMessage& message, const RivuConversationFeedEntry* previous) {
  Value map = Value::object();
  map["kind"] = "message";
  // A message "client-message-7" created at T gets "z-pending:T:client-message-7". In plain byte
  // order the leading z puts it after keys that begin with a digit, a capital or an earlier small
  // letter.
  map["sortKey"] = "z-pending:" + message.createdAtIso8601 + ":" + message.id;
  if (previous != nullptr) {
    // Its map always holds a kind and a sort key, so both defaults above give way and an entry
    // that already has a place keeps it. An entry key, when set, is carried over as well.
    const Value previousMap = previous->toMap();
    for (const auto& [key, value] : previousMap.items()) map[key] = value;
  }
  const Value messageMap = message.toMap();
  // Runs after the previous entry so that the message's values win for keys both maps hold.
  for (const auto& [key, value] : messageMap.items()) map[key] = value;
  std::string entryId = message.id;
  if (message.author != RivuMessageAuthor::user && message.assistantMessageId &&
      !text::isBlank(*message.assistantMessageId)) {
    // An agent message goes by its assistant message id when that is not blank: id "m1" with
    // assistant id " a9 " becomes entry "a9". User messages keep their own id.
    entryId = text::trim(*message.assistantMessageId);
  }
  // Must follow the merge, which would otherwise put the message's own id back.
  map["id"] = entryId;
  // Set outright so that a message without a state clears the one left by the previous entry.
  map["dispatchState"] = message.dispatchState ? Value(*message.dispatchState) : Value();
  return fromMap(map);
}

}  // namespace trevix
