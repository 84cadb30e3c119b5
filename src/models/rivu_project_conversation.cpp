/*
 * Converts project conversations between their map form and a struct, and derives the view that a
 * single ticket has of the conversation. Decoding first insists on the three identity texts, then
 * reads the rest with defaults, checking the two nested maps entry by entry. The ticket view is
 * built through the map form: the conversation is encoded, its turn fields are cleared, the
 * ticket's stored overlay is laid on top and the result is decoded again. The key names used in
 * decoding, encoding and the ticket view therefore have to stay in step.
 */
#include "models/rivu_project_conversation.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "models/record_format_error.h"

#include <algorithm>

namespace trevix {
namespace {

// A map of maps, or absent; any other kind, or a value inside that is no map, fails the decode.
const Value* mapOfMaps(const FieldReader& r, const char* key) {
  // The result points at the value the reader returned and is not a copy, so callers copy what
  // they keep. An empty map gives a non-null pointer and so stays distinct from an absent one.
  const Value& map = r.value(key);
  if (map.is_null()) return nullptr;
  if (!map.is_object()) r.fail("map", key);
  const ValuePath mapPath = r.path().child(key);
  for (const auto& [entryKey, entry] : map.items()) {
    // The error path includes the entry's key, so a failure names the one bad entry and not just
    // the map around it.
    if (!entry.is_object()) throw RecordDecodeError("map", mapPath.child(entryKey));
  }
  return &map;
}

// Turns are copied undecoded, so a wrong kind of value inside one is noticed only when
// `forTicket()` merges it and decodes the result.
std::optional<RivuProjectConversation::KeyedMap<Value>> ticketTurnsOf(const FieldReader& r) {
  const Value* map = mapOfMaps(r, "ticketTurns");
  if (!map) return std::nullopt;
  RivuProjectConversation::KeyedMap<Value> turns;
  for (const auto& [ticketId, turn] : map->items()) turns.emplace(ticketId, Value(turn));
  return turns;
}

// Unlike the ticket turns, controls are decoded at once, and one that cannot be decoded fails the
// whole conversation. Each gets its own child path for error messages.
std::optional<RivuProjectConversation::KeyedMap<RivuConversationControl>> controlsOf(
    const FieldReader& r) {
  const Value* map = mapOfMaps(r, "executionControls");
  if (!map) return std::nullopt;
  const ValuePath mapPath = r.path().child("executionControls");
  RivuProjectConversation::KeyedMap<RivuConversationControl> controls;
  for (const auto& [key, control] : map->items()) {
    controls.emplace(key, RivuConversationControl::fromMap(control, mapPath.child(key)));
  }
  return controls;
}

// Trimming turns an id made only of spaces into an empty one, which the check in `fromMap()` then
// rejects.
std::string requiredIdentity(const FieldReader& r, const char* key) {
  return text::trim(r.text(key));
}

}  // namespace

RivuProjectConversation RivuProjectConversation::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  std::string id = requiredIdentity(r, "id");
  std::string organizationId = requiredIdentity(r, "organizationId");
  std::string projectId = requiredIdentity(r, "projectId");
  // The check has to come before the moves below, which leave these strings without their
  // contents.
  if (id.empty() || organizationId.empty() || projectId.empty()) {
    throw RecordFormatError("Project conversation identity is missing.");
  }
  // The pending count is forced into its range and not rejected: -3 becomes 0 and 5000 becomes
  // 1000. The error code is stored under "lastErrorRivu", a key that differs from the field's
  // name.
  return RivuProjectConversation{
      .id = std::move(id),
      .organizationId = std::move(organizationId),
      .projectId = std::move(projectId),
      .activeHostSessionId = r.optionalText("activeHostSessionId"),
      .lastExecutionSequence = r.optionalNumber("lastExecutionSequence"),
      .title = r.text("title", "Project chat"),
      .state = r.text("state", "idle"),
      .pendingMessageCount = std::clamp<std::int64_t>(r.number("pendingMessageCount"), 0, 1000),
      .createdByAccountId = r.text("createdByAccountId"),
      .createdByDisplayName = r.optionalText("createdByDisplayName"),
      .preferredAgentBackend = r.optionalText("preferredAgentBackend"),
      .workTier = r.text("workTier", "normal"),
      .reasoningLevel = r.text("reasoningLevel", "medium"),
      .serviceTier = r.optionalText("serviceTier"),
      .latestMessageId = r.optionalText("latestMessageId"),
      .latestMessageAuthor = r.optionalText("latestMessageAuthor"),
      .latestMessageAtIso8601 = r.optionalTime("latestMessageAtIso8601"),
      .activeTurnId = r.optionalText("activeTurnId"),
      .ticketTurns = ticketTurnsOf(r),
      .executionControls = controlsOf(r),
      .activeMessageId = r.optionalText("activeMessageId"),
      .activeHostId = r.optionalText("activeHostId"),
      .activeProvider = r.optionalText("activeProvider"),
      .lastProvider = r.optionalText("lastProvider"),
      .lastModel = r.optionalText("lastModel"),
      .lastHandoffSummary = r.optionalText("lastHandoffSummary"),
      .lastErrorCode = r.optionalText("lastErrorRivu"),
      .lastErrorMessage = r.optionalText("lastErrorMessage"),
      .conversationGeneration = r.optionalNumber("conversationGeneration"),
      .clearedAtIso8601 = r.optionalTime("clearedAtIso8601"),
      .clearedThroughMessageId = r.optionalText("clearedThroughMessageId"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
  };
}

Value RivuProjectConversation::toMap() const {
  FieldWriter w(33);
  w.text("id", id)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .textIfPresent("activeHostSessionId", activeHostSessionId)
      .integerIfPresent("lastExecutionSequence", lastExecutionSequence)
      .text("title", title)
      .text("state", state)
      .integer("pendingMessageCount", pendingMessageCount)
      .text("createdByAccountId", createdByAccountId)
      .optionalText("createdByDisplayName", createdByDisplayName)
      .optionalText("preferredAgentBackend", preferredAgentBackend)
      .text("workTier", workTier)
      .text("reasoningLevel", reasoningLevel)
      .optionalText("serviceTier", serviceTier)
      .optionalText("latestMessageId", latestMessageId)
      .optionalText("latestMessageAuthor", latestMessageAuthor)
      .optionalText("latestMessageAtIso8601", latestMessageAtIso8601)
      .optionalText("activeTurnId", activeTurnId);
  // An absent map leaves the key out, while an empty one is written as an empty object, so
  // decoding can tell the two apart again.
  if (ticketTurns) {
    Value turns = Value::object();
    for (const auto& [ticketId, turn] : *ticketTurns) turns[ticketId] = turn;
    w.value("ticketTurns", std::move(turns));
  }
  // Follows the same rule as the ticket turns, but each control has to be encoded because it is
  // held as a decoded record.
  if (executionControls) {
    Value controls = Value::object();
    for (const auto& [key, control] : *executionControls) controls[key] = control.toMap();
    w.value("executionControls", std::move(controls));
  }
  return w.optionalText("activeMessageId", activeMessageId)
      .optionalText("activeHostId", activeHostId)
      .optionalText("activeProvider", activeProvider)
      .optionalText("lastProvider", lastProvider)
      .optionalText("lastModel", lastModel)
      .optionalText("lastHandoffSummary", lastHandoffSummary)
      .optionalText("lastErrorRivu", lastErrorCode)
      .optionalText("lastErrorMessage", lastErrorMessage)
      .optionalInteger("conversationGeneration", conversationGeneration)
      .optionalText("clearedAtIso8601", clearedAtIso8601)
      .optionalText("clearedThroughMessageId", clearedThroughMessageId)
      .text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .take();
}

// Without a ticket id, without any turns or with a ticket that has no overlay, the result is an
// unchanged copy, including the project's own turn fields.
RivuProjectConversation RivuProjectConversation::forTicket(
    const std::optional<std::string>& ticketId) const {
  if (!ticketId || !ticketTurns) return *this;
  const auto overlay = ticketTurns->find(*ticketId);
  if (overlay == ticketTurns->end()) return *this;
  Value map = toMap();
  // Clearing comes before the overlay so that a field the ticket does not set reads as absent and
  // does not show the project's value. With activeHostId "h1" in the project and an overlay
  // holding only activeTurnId "t9", the result has turn "t9" and no active host. These are map
  // keys, not member names.
  for (const char* key : {"activeTurnId", "activeMessageId", "activeHostId", "activeHostSessionId",
                          "lastExecutionSequence", "activeProvider", "lastProvider", "lastModel",
                          "lastHandoffSummary", "lastErrorRivu", "lastErrorMessage"}) {
    map[key] = nullptr;
  }
  // The overlay is not limited to the keys cleared above: a "state" in it also replaces the
  // conversation's state and so changes `isActive()`. Without one, the project's state stays.
  for (const auto& [key, value] : overlay->second.items()) map[key] = value;
  // Decoding again applies the usual checks and defaults, so an overlay with a blank "id" throws
  // here.
  return fromMap(map);
}

}  // namespace trevix
