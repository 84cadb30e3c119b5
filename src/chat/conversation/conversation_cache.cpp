/*
 * Turns the chat's state into a cache value and back. Reading first settles one conversation id,
 * drops it unless the cache ties it to the given project, then rebuilds the conversation record
 * and filters the feed entries; with no id left, both come out empty. The small readers treat
 * missing or mistyped fields as absent, while decoding a whole record may throw, which
 * decodeOrEmpty turns into an empty state.
 */
#include "chat/conversation/conversation_cache.h"

#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "models/rivu_conversation_feed_cache.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace trevix {

namespace {

constexpr const char* kPendingInputsKey = "pendingConversationInputs";
constexpr const char* kLegacyFeedEntriesKey = "conversationFeedEntries";
constexpr const char* kLegacyMessagesKey = "messages";

// Missing, mistyped and empty fields all read as empty text, so callers can compare without checks
// but cannot tell these cases apart.
std::string cachedText(const Value& map, const char* key) {
  if (!map.is_object()) return {};
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// None means there is no array under the key, which differs from an empty array: decode falls back
// to the older key only on none. Items that are not objects are dropped.
std::optional<std::vector<Value>> cachedMaps(const Value& cache, const char* key) {
  const auto it = cache.find(key);
  if (it == cache.end() || !it->is_array()) return std::nullopt;
  std::vector<Value> maps;
  for (const Value& item : *it) {
    if (item.is_object()) maps.push_back(item);
  }
  return maps;
}

// "ticket::<project>::<ticket>" split into its two ids; none for any other form.
std::optional<std::pair<std::string, std::string>> ticketConversationParts(
    const std::string& conversationId) {
  constexpr std::string_view prefix = "ticket::";
  if (!conversationId.starts_with(prefix)) return std::nullopt;
  const std::string rest = conversationId.substr(prefix.size());
  // The first separator after the prefix splits, so "ticket::p1::a::b" gives "p1" and "a::b".
  // Either part may be empty, as in "ticket::p1::", so callers check the ticket part.
  const auto separator = rest.find("::");
  if (separator == std::string::npos) return std::nullopt;
  return std::pair{rest.substr(0, separator), rest.substr(separator + 2)};
}

std::vector<Value> cachedMapsOfProject(const Value& cache, const char* key,
                                       const std::string& projectId) {
  std::vector<Value> maps;
  // The loop runs over a fresh copy of the items, so moving them out leaves the cache untouched.
  for (Value& map : cachedMaps(cache, key).value_or(std::vector<Value>{})) {
    if (cachedText(map, "projectId") == projectId) maps.push_back(std::move(map));
  }
  return maps;
}

// Guards against restoring a conversation under the wrong project. The id must be the project's
// own, match one of its cached sketches or tickets, or come with a cached record that names the
// project.
bool cachedConversationBelongsToProject(const Value& cache, const std::string& conversationId,
                                        const std::string& projectId,
                                        const Value& conversationMap) {
  if (conversationId.empty() || projectId.empty()) return false;
  if (conversationId == projectConversationIdFor(projectId)) return true;
  for (const Value& sketch : cachedMapsOfProject(cache, "sketches", projectId)) {
    if (RivuSketchConversationIdentity::matches(conversationId, cachedText(sketch, "id"))) {
      return true;
    }
  }
  for (const Value& ticket : cachedMapsOfProject(cache, "tickets", projectId)) {
    const std::string ticketId = cachedText(ticket, "id");
    // For ticket "7" the older forms "ticket-7" and "ticket-7-x" match, while "ticket-70" does
    // not, because the longer form needs the dash.
    if (conversationId == ticketConversationIdFor(projectId, ticketId) ||
        conversationId == "ticket-" + ticketId ||
        conversationId.starts_with("ticket-" + ticketId + "-")) {
      return true;
    }
  }
  // Last resort for an id that nothing else recognises: the record's own word counts only when its
  // scope is "project", so a ticket or sketch record cannot vouch for itself.
  return cachedText(conversationMap, "projectId") == projectId &&
         cachedText(conversationMap, "scope") == "project";
}

std::optional<RivuConversation> cachedTicketConversation(const Value& cache,
                                                         const std::string& conversationId,
                                                         const std::string& projectId) {
  const auto parts = ticketConversationParts(conversationId);
  if (!parts || parts->first != projectId || parts->second.empty()) return std::nullopt;
  for (const Value& ticket : cachedMapsOfProject(cache, "tickets", projectId)) {
    if (cachedText(ticket, "id") != parts->second) continue;
    const std::string title = cachedText(ticket, "title");
    return RivuConversation{
        .id = conversationId,
        .projectId = projectId,
        .scope = RivuConversationScope::ticket,
        .scopeId = parts->second,
        .role = RivuAgentRole::worker,
        .title = title.empty() ? "Ticket" : title,
        .updatedAtIso8601 = cachedText(ticket, "updatedAtIso8601"),
    };
  }
  return std::nullopt;
}

// A ticket conversation takes only messages aimed at that ticket, and the project's conversation
// only those aimed at no ticket. Any other conversation accepts every message, since there is
// nothing here to compare with.
bool cachedMessageBelongsToScope(const RivuMessage& message, const std::string& conversationId,
                                 const std::string& projectId) {
  if (const auto parts = ticketConversationParts(conversationId); parts && !parts->second.empty()) {
    return message.targetTicketId == parts->second;
  }
  if (!projectId.empty() && conversationId == projectConversationIdFor(projectId)) {
    return !message.targetTicketId;
  }
  return true;
}

}  // namespace

Value ConversationCache::encode(const ConversationState& state,
                                const std::set<std::string>& excludedIds) {
  Value inputs = Value::array();
  for (const auto& entry : state.feedEntries()) {
    if (entry.kind != "message" || excludedIds.contains(entry.id)) continue;
    // The test for unacknowledged inputs works on messages, so the entry is converted for the test
    // alone; the entry itself is what gets written.
    if (!RivuConversationFeedCache::isUnacknowledgedInput(
            entry.toRivuMessage(state.selectedConversationId()))) {
      continue;
    }
    inputs.push_back(entry.toMap());
  }
  Value part = Value::object();
  part[kPendingInputsKey] = std::move(inputs);
  // The older keys are written as empty arrays. decode does not fall back to the entries key while
  // the pending inputs key holds an array, and empty messages offer no conversation id.
  part[kLegacyFeedEntriesKey] = Value::array();
  part[kLegacyMessagesKey] = Value::array();
  part["selectedConversationId"] = state.selectedConversationId();
  // A null here is read back as no record, which sends decode to the cached ticket instead.
  part["selectedConversation"] =
      state.selectedConversation() ? state.selectedConversation()->toMap() : Value();
  return part;
}

ConversationState ConversationCache::decode(const Value& cache,
                                            std::shared_ptr<ChatContext> context, bool snapshot,
                                            const std::string& projectId) {
  const Value empty = Value::object();
  // Both arms are const lvalues, so the cache is not copied, and the named local keeps the
  // reference valid for the whole function.
  const Value& source = cache.is_object() ? cache : empty;
  const auto conversationField = source.find("selectedConversation");
  const Value conversationMap = conversationField != source.end() && conversationField->is_object()
                                    ? *conversationField
                                    : Value();
  const auto messageMaps = cachedMaps(source, kLegacyMessagesKey);
  std::optional<std::vector<RivuConversationFeedEntry>> inputs;
  auto inputMaps = cachedMaps(source, kPendingInputsKey);
  // An empty array under the current key still counts as present, so older entries are not brought
  // back once the pending inputs have been written as empty.
  if (!inputMaps) inputMaps = cachedMaps(source, kLegacyFeedEntriesKey);
  if (inputMaps) {
    inputs.emplace();
    for (const Value& map : *inputMaps) inputs->push_back(RivuConversationFeedEntry::fromMap(map));
  }

  std::string conversationId;
  // The first candidate that is not blank wins: "  " followed by "c1" gives "c1". Only the winner
  // is checked against the project below; if it fails, the later candidates are not tried.
  for (const std::string& candidate :
       {cachedText(source, "selectedConversationId"), cachedText(conversationMap, "id"),
        messageMaps && !messageMaps->empty() ? cachedText(messageMaps->front(), "conversationId")
                                             : std::string()}) {
    conversationId = text::trim(candidate);
    if (!conversationId.empty()) break;
  }
  if (!cachedConversationBelongsToProject(source, conversationId, projectId, conversationMap)) {
    conversationId.clear();
  }

  std::optional<RivuConversation> conversation;
  if (conversationMap.is_object() && !conversationId.empty() && !projectId.empty()) {
    Value map = conversationMap;
    // The project id of the caller replaces whatever the record carries, so the restored
    // conversation and the state agree on the project.
    map["projectId"] = projectId;
    conversation = RivuConversation::fromMap(map, conversationId);
  } else {
    // Also reached with an empty id, for which the lookup returns none.
    conversation = cachedTicketConversation(source, conversationId, projectId);
  }
  if (conversation) {
    // Nothing restored shows as busy before the live record arrives.
    conversation->isResponding = false;
    conversation->activity = RivuConversationActivity::idle;
    conversation->activeTurnId.reset();
  }

  std::vector<RivuConversationFeedEntry> feed;
  if (!conversationId.empty()) {
    std::vector<RivuMessage> messages;
    for (Value map : messageMaps.value_or(std::vector<Value>{})) {
      // Each message is a copy, rewritten to the settled id so that it agrees with the
      // conversation being restored.
      map["conversationId"] = conversationId;
      messages.push_back(RivuMessage::fromMap(map));
    }
    for (auto& entry : RivuConversationFeedCache::restore(inputs, messages)) {
      const RivuMessage message = entry.toRivuMessage(conversationId);
      const bool kept = snapshot || (entry.kind == "message" &&
                                     RivuConversationFeedCache::isUnacknowledgedInput(message));
      // An entry with its own key skips the ticket check; the others must pass it, so a message
      // for another ticket does not show up here.
      const bool inScope = (entry.entryKey && !entry.entryKey->empty()) ||
                           cachedMessageBelongsToScope(message, conversationId, projectId);
      if (kept && inScope) feed.push_back(std::move(entry));
    }
  }

  // The project stays selected even when the conversation id was cleared, so the chat opens on the
  // project with an empty feed.
  return ConversationState(std::move(context),
                           {.selectedProjectId = projectId,
                            .selectedConversationId = conversationId,
                            .feedEntries = std::move(feed),
                            .selectedConversation = std::move(conversation),
                            .hasMoreMessages = !snapshot,
                            .isSynchronizing = !snapshot,
                            .syncStatus = snapshot ? SyncStatus::connected : SyncStatus::connecting});
}

ConversationState ConversationCache::decodeOrEmpty(const Value& cache,
                                                   std::shared_ptr<ChatContext> context,
                                                   bool snapshot, const std::string& projectId,
                                                   DebugLog& log) {
  try {
    // The context is passed as a copy, not moved, because the handler below still needs it if
    // decoding throws halfway.
    return decode(cache, context, snapshot, projectId);
  } catch (const std::exception&) {
    log.failure("Conversation cache failed", std::current_exception());
    return ConversationState(std::move(context), {.selectedProjectId = projectId});
  }
}

}  // namespace trevix
