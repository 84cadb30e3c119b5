/*
 * Builds the rows of the conversation view in two passes over the feed. The first collects, per
 * conversation generation, the ids of messages held by visible collapsed iterations; the second
 * emits rows in feed order and skips a message entry whose id was collected under its own
 * generation. Presentation fields are untyped, so helpers check a field's type before use and
 * treat a wrong type much like a missing field. Nothing is kept between calls to build.
 */
#include "chat/timeline/conversation_feed_timeline.h"

#include "base/value.h"

#include <cmath>
#include <map>
#include <set>

namespace trevix {

namespace {

using AbsorbedMessageIds = std::map<std::int64_t, std::set<std::string>>;

// The pointer leads into the entry's own presentation, so it must not outlive the entry. A key
// that holds null still gives a non-null pointer, which is why callers test the type as well.
const Value* timelinePresentationField(const RivuConversationFeedEntry& entry, const char* key) {
  if (!entry.presentation || !entry.presentation->is_object()) return nullptr;
  const auto it = entry.presentation->find(key);
  return it == entry.presentation->end() ? nullptr : &*it;
}

// Only a boolean true counts; a missing field, the number 1 or the string "true" reads as false.
bool timelinePresentationIsTrue(const RivuConversationFeedEntry& entry, const char* key) {
  const Value* value = timelinePresentationField(entry, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool timelineHasItemMap(const RivuConversationFeedEntry& entry) {
  const Value* item = timelinePresentationField(entry, "item");
  return item != nullptr && item->is_object();
}

bool timelineMapIsDeleted(const Value& map) {
  const auto deleted = map.find("deleted");
  return deleted != map.end() && deleted->is_boolean() && deleted->get<bool>();
}

// Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2; non-numbers, NaN and infinities
// give no value.
std::optional<std::int64_t> timelineTruncatedNumber(const Value& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number)) return static_cast<std::int64_t>(std::trunc(number));
  }
  return std::nullopt;
}

// Works on the copies that presentationValues returns, so moving them out leaves the entry
// unchanged.
std::vector<Value> timelineIterationMessageMaps(const RivuConversationFeedEntry& entry) {
  std::vector<Value> maps;
  const Value* messages = timelinePresentationField(entry, "messages");
  if (messages == nullptr) return maps;
  for (Value& value : ConversationFeedTimeline::presentationValues(*messages)) {
    if (value.is_object() && !timelineMapIsDeleted(value)) maps.push_back(std::move(value));
  }
  return maps;
}

AbsorbedMessageIds absorbedMessageIdsOf(const std::vector<RivuConversationFeedEntry>& entries) {
  AbsorbedMessageIds absorbed;
  for (const auto& entry : entries) {
    // Must accept no iteration that build would leave out: without the item map there is no
    // iteration row, and absorbing its messages would make them vanish from the view.
    if (entry.kind != "iteration" || !ConversationFeedTimeline::isVisible(entry) ||
        !timelinePresentationIsTrue(entry, "collapsed") || !timelineHasItemMap(entry)) {
      continue;
    }
    const std::int64_t generation = entry.conversationGeneration.value_or(0);
    for (const Value& map : timelineIterationMessageMaps(entry)) {
      const auto id = map.find("id");
      if (id == map.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        continue;
      }
      const auto ownGeneration = map.find("conversationGeneration");
      const std::int64_t messageGeneration =
          ownGeneration != map.end() ? timelineTruncatedNumber(*ownGeneration).value_or(generation)
                                     : generation;
      // A message map without a usable generation takes the iteration's. One with its own must
      // match: under an iteration of generation 3, a map marked 2 absorbs nothing.
      if (messageGeneration == generation) absorbed[generation].insert(id->get<std::string>());
    }
  }
  return absorbed;
}

// Needs an entry that passed timelineHasItemMap, because the item field is dereferenced unchecked;
// build tests this first.
TicketConversationIteration iterationOfFeedEntry(const RivuConversationFeedEntry& entry,
                                                 const std::string& conversationId) {
  const Value* number = timelinePresentationField(entry, "number");
  std::vector<RivuMessage> messages;
  for (Value map : timelineIterationMessageMaps(entry)) {
    // The id of the conversation being built replaces any id the stored map carries.
    map["conversationId"] = conversationId;
    messages.push_back(RivuMessage::fromMap(map));
  }
  std::vector<std::string> legacySessions;
  if (const Value* sessions = timelinePresentationField(entry, "legacySessions")) {
    for (const Value& session : ConversationFeedTimeline::presentationValues(*sessions)) {
      if (session.is_string()) legacySessions.push_back(session.get<std::string>());
    }
  }
  return TicketConversationIteration{
      .item = RivuReviewItem::fromMap(*timelinePresentationField(entry, "item")),
      .number = number != nullptr ? timelineTruncatedNumber(*number).value_or(1) : 1,
      .messages = std::move(messages),
      .collapsed = timelinePresentationIsTrue(entry, "collapsed"),
      .legacySessions = std::move(legacySessions),
  };
}

ConversationTimelineEntry timelineRowOf(const RivuConversationFeedEntry& entry,
                                        ConversationTimelineEntryType type) {
  return ConversationTimelineEntry{
      .id = "feed:" + entry.id,
      .createdAtIso8601 = entry.createdAtIso8601,
      .type = type,
      .feedEntry = entry,
  };
}

}  // namespace

std::vector<ConversationTimelineEntry> ConversationFeedTimeline::build(
    const std::string& conversationId, const std::vector<RivuConversationFeedEntry>& entries,
    bool hasMoreMessages, bool isLoadingOlderMessages) {
  // Collected over the whole feed beforehand, so a message is also left out when its iteration
  // comes later in the feed.
  const AbsorbedMessageIds absorbed = absorbedMessageIdsOf(entries);
  std::vector<ConversationTimelineEntry> rows;
  if (hasMoreMessages || isLoadingOlderMessages) {
    rows.push_back(ConversationTimelineEntry{
        .id = "00-paging:" + conversationId,
        .type = ConversationTimelineEntryType::paging,
        .isLoadingOlderMessages = isLoadingOlderMessages,
        .hasMoreMessages = hasMoreMessages,
    });
  }
  // An index stays valid when later insertions reallocate rows, which a pointer or iterator would
  // not.
  std::optional<std::size_t> lastActivityRow;
  for (const auto& entry : entries) {
    if (!isVisible(entry)) continue;
    if (entry.kind == "message") {
      // An entry without a generation is looked up under 0, the same default absorbedMessageIdsOf
      // uses for iterations.
      const auto generation = absorbed.find(entry.conversationGeneration.value_or(0));
      if (generation != absorbed.end() && generation->second.contains(entry.id)) continue;
      auto row = timelineRowOf(entry, ConversationTimelineEntryType::message);
      row.message = entry.toRivuMessage(conversationId);
      row.conversationSequence = entry.conversationSequence;
      rows.push_back(std::move(row));
    } else if (entry.kind == "proposal") {
      // A proposal with no object presentation still gets a row, parsed from a map that holds only
      // the conversation id.
      Value map = entry.presentation && entry.presentation->is_object() ? *entry.presentation
                                                                         : Value::object();
      map["conversationId"] = conversationId;
      auto row = timelineRowOf(entry, ConversationTimelineEntryType::proposal);
      row.proposal = RivuPlanProposal::fromMap(map);
      rows.push_back(std::move(row));
    } else if (entry.kind == "iteration") {
      if (!timelineHasItemMap(entry)) continue;
      auto row = timelineRowOf(entry, ConversationTimelineEntryType::activity);
      row.iteration = iterationOfFeedEntry(entry, conversationId);
      rows.push_back(std::move(row));
    } else if (entry.kind == "activity") {
      const Value* visible = timelinePresentationField(entry, "visible");
      // Only an explicit false hides the row; a missing or non-boolean field leaves it shown.
      if (visible != nullptr && visible->is_boolean() && !visible->get<bool>()) continue;
      lastActivityRow = rows.size();
      rows.push_back(timelineRowOf(entry, ConversationTimelineEntryType::activity));
    }
  }
  // Only the newest activity row takes the conversation's activity key, so the live activity keeps
  // its place across rebuilds while older activity rows stay distinct.
  if (lastActivityRow) rows[*lastActivityRow].id = "99-activity:" + conversationId;
  return rows;
}

// Deletion wins over every other field. An internal entry shows only as a collapsed iteration that
// has both collapseAuthority and an item map.
bool ConversationFeedTimeline::isVisible(const RivuConversationFeedEntry& entry) {
  if (entry.deleted) return false;
  if (!timelinePresentationIsTrue(entry, "internal")) return true;
  return entry.kind == "iteration" && timelinePresentationIsTrue(entry, "collapseAuthority") &&
         timelinePresentationIsTrue(entry, "collapsed") && timelineHasItemMap(entry);
}

std::vector<Value> ConversationFeedTimeline::presentationValues(const Value& value) {
  std::vector<Value> values;
  if (value.is_array()) {
    values.assign(value.begin(), value.end());
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) values.push_back(item);
  }
  return values;
}

}  // namespace trevix
