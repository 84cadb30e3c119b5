/*
 * Turns one raw message entry into a typed ConversationIngressEntry, or refuses it whole with
 * nullopt at the first rule it breaks. The value is converted to a JSON map, its keys are held
 * against a closed list, and then the identifiers, body, attachments, times and optional fields
 * are read in turn. A null member counts as absent throughout, so it fails a required field and
 * skips an optional one.
 */
#include "backend/embedded/server/functions/conversation_ingress_entry.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/contract/identifiers.h"
#include "base/text.h"
#include "base/time.h"

#include <array>

namespace trevix {

namespace {

// A new field has to be added here as well as in read(), or each entry that carries it is refused.
// Keep the array size equal to the number of names: a spare slot would be an empty string and make
// the empty key known.
constexpr std::array<std::string_view, 13> kKeys = {
    "organizationId",    "projectId",
    "conversationId",    "messageId",
    "accountId",         "body",
    "attachments",       "createdAtIso8601",
    "createdAtMillis",   "conversationGeneration",
    "requestedProvider", "targetSketchId",
    "targetTicketId",
};

bool known(std::string_view key) {
  for (const std::string_view k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

// The pointer leads into the map itself, so the map must outlive it.
const Value* ingressMember(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// Missing, mistyped and malformed all give nullopt; a caller with an optional field has to test
// for its presence first.
std::optional<std::string> identifierOf(const Value& map, std::string_view key) {
  const Value* value = ingressMember(map, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  if (!isDocumentIdentifier(text)) return std::nullopt;
  return text;
}

}  // namespace

Value realtimeList(const Value& value) {
  if (value.is_array()) return value;
  if (!value.is_object()) return Value();
  // The realtime tree keeps a list as a map of its indexes.
  Value list = Value::array();
  // Looking up by number keeps the order, as "10" would come before "2" in text order. Keys "0"
  // and "2" make a size of 2, "1" is not found, and the result is null.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto it = value.find(std::to_string(i));
    if (it == value.end()) return Value();
    list.push_back(*it);
  }
  return list;
}

bool isDocumentIdentifier(std::string_view value) {
  return contract::isIdentifier(value);
}

std::optional<ConversationIngressEntry> ConversationIngressEntry::read(const BackendValue& value,
                                                                       std::string_view accountId,
                                                                       std::string_view messageId) {
  if (value.kind() != BackendValue::Kind::Map) return std::nullopt;
  const Value map = toValue(value);
  for (const auto& [key, item] : map.items()) {
    if (!known(key)) return std::nullopt;
  }
  ConversationIngressEntry entry;
  for (auto [key, field] :
       {std::pair{"organizationId", &entry.organizationId},
        std::pair{"projectId", &entry.projectId},
        std::pair{"conversationId", &entry.conversationId},
        std::pair{"messageId", &entry.messageId}, std::pair{"accountId", &entry.accountId}}) {
    std::optional<std::string> identifier = identifierOf(map, key);
    if (!identifier) return std::nullopt;
    *field = std::move(*identifier);
  }
  // The copies inside the entry must agree with the account and message the path names.
  if (entry.accountId != accountId || entry.messageId != messageId) return std::nullopt;

  const Value* body = ingressMember(map, "body");
  if (!body || !body->is_string()) return std::nullopt;
  entry.body = body->get<std::string>();
  if (text::utf16Length(entry.body) > kMaximumMessageBodyLength) return std::nullopt;

  if (const Value* given = ingressMember(map, "attachments")) {
    Value attachments = realtimeList(*given);
    // A gap in the indexes or a scalar arrives here as null. An empty list is refused too; a
    // message without attachments leaves the member out.
    if (!attachments.is_array() || attachments.empty()) return std::nullopt;
    for (const Value& attachment : attachments) {
      const Value* id = attachment.is_object() ? ingressMember(attachment, "id") : nullptr;
      if (!id || !id->is_string() || text::isBlank(id->get<std::string>())) return std::nullopt;
    }
    entry.attachments = std::move(attachments);
  }
  // An absent attachments member has left the default empty array, so a blank body fails here.
  if (text::isBlank(entry.body) && entry.attachments.empty()) return std::nullopt;

  const Value* createdAt = ingressMember(map, "createdAtIso8601");
  if (!createdAt || !createdAt->is_string() || !parseIso8601(createdAt->get<std::string>())) {
    return std::nullopt;
  }
  entry.createdAtIso8601 = createdAt->get<std::string>();
  const Value* millis = ingressMember(map, "createdAtMillis");
  if (!millis || !millis->is_number_integer()) return std::nullopt;
  entry.createdAtMillis = millis->get<std::int64_t>();

  if (const Value* generation = ingressMember(map, "conversationGeneration")) {
    if (!generation->is_number_integer() || generation->get<std::int64_t>() < 0) {
      return std::nullopt;
    }
    entry.conversationGeneration = generation->get<std::int64_t>();
  }
  if (const Value* provider = ingressMember(map, "requestedProvider")) {
    if (!provider->is_string() || text::isBlank(provider->get<std::string>())) {
      return std::nullopt;
    }
    entry.requestedProvider = provider->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"targetSketchId", &entry.targetSketchId},
                            std::pair{"targetTicketId", &entry.targetTicketId}}) {
    // Absent is skipped, but a target that is present and malformed refuses the whole entry.
    if (!ingressMember(map, key)) continue;
    std::optional<std::string> identifier = identifierOf(map, key);
    if (!identifier) return std::nullopt;
    *field = std::move(identifier);
  }
  if (entry.targetSketchId && entry.targetTicketId) return std::nullopt;
  return entry;
}

}  // namespace trevix
