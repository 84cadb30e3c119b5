/*
 * Joins a feed page to the held feed in two passes. The first pass filters the held entries by
 * generation and by the page's window; the second lays the page's entries over what is left,
 * replacing by id or appending. Along the way both passes collect the ids whose saved outbox rows
 * can go. The generation passed to merge acts as a floor, and feedGeneration derives such a value
 * from the markers in the entries.
 */
#include "chat/conversation/conversation_page_merge.h"

#include "base/time.h"
#include "base/value.h"
#include "chat/conversation/conversation_delivery.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace trevix {

namespace {

// The outbox rule is written for messages, so the entry is converted first; entries of another
// kind are ruled out before that.
bool pageEntryIsLocalOutbox(const RivuConversationFeedEntry& entry) {
  return entry.kind == "message" &&
         ConversationDelivery::isLocalOutboxMessage(entry.toRivuMessage(std::string()));
}

std::int64_t pageEntryGeneration(const RivuConversationFeedEntry& entry) {
  return entry.conversationGeneration.value_or(0);
}

const std::string& pageEntryTime(const RivuConversationFeedEntry& entry) {
  return entry.updatedAtIso8601 ? *entry.updatedAtIso8601 : entry.createdAtIso8601;
}

// Compares as instants when both sides parse; if either does not, plain text order decides.
bool pageEntryTimeIsEarlier(const std::string& a, const std::string& b) {
  const auto first = parseIso8601(a);
  const auto second = parseIso8601(b);
  if (first && second) return *first < *second;
  return a < b;
}

}  // namespace

// Starting from the remembered value means that markers can only raise the result: with 4
// remembered, markers of 2 and 5.9 give 5, since fractions are cut off.
std::int64_t ConversationPageMerge::feedGeneration(
    const std::vector<RivuConversationFeedEntry>& entries, std::int64_t remembered) {
  std::int64_t generation = remembered;
  for (const auto& entry : entries) {
    if (!entry.presentation || !entry.presentation->is_object()) continue;
    const Value& presentation = *entry.presentation;
    const auto internal = presentation.find("internal");
    const auto marker = presentation.find("generation");
    if (internal == presentation.end() || !internal->is_boolean() || !internal->get<bool>() ||
        marker == presentation.end() || !marker->is_number()) {
      continue;
    }
    const double value = marker->get<double>();
    if (std::isfinite(value)) {
      generation = std::max(generation, static_cast<std::int64_t>(std::trunc(value)));
    }
  }
  return generation;
}

ConversationPageMerge::Result ConversationPageMerge::merge(
    const std::vector<RivuConversationFeedEntry>& held, const RivuConversationFeedPage& page,
    bool latest, std::int64_t generation) {
  Result result;
  std::set<std::string> pageIds;
  for (const auto& entry : page.entries) pageIds.insert(entry.id);
  const std::optional<std::string> cursorSortKey =
      page.olderCursor ? std::optional(page.olderCursor->sortKey) : std::nullopt;

  std::vector<RivuConversationFeedEntry> feed;
  for (const auto& entry : held) {
    // With a generation of 3, an entry of generation 2 or of none (read as 0) leaves the feed,
    // local rows included, and its id is reported as settled.
    if (pageEntryGeneration(entry) < generation) {
      result.settledIds.insert(entry.id);
      continue;
    }
    // A complete latest page drops what its window no longer holds, except local rows and rows
    // loaded from older pages.
    const bool keep = !latest || !page.isLoaded || pageEntryIsLocalOutbox(entry) ||
                      pageIds.contains(entry.id) ||
                      (page.hasOlderEntries && cursorSortKey && entry.sortKey < *cursorSortKey);
    if (keep) feed.push_back(entry);
  }

  // Maps each id to its index in the feed. Entries are flagged in `removed` rather than erased,
  // because erasing would shift the indexes stored here.
  std::unordered_map<std::string, std::size_t> positions;
  for (std::size_t index = 0; index < feed.size(); ++index) positions[feed[index].id] = index;
  std::vector<bool> removed(feed.size(), false);
  for (const auto& incoming : page.entries) {
    const auto heldAt = positions.find(incoming.id);
    const bool isHeld = heldAt != positions.end() && !removed[heldAt->second];
    // A page that is not complete may carry an older copy than the held one. That copy is skipped
    // altogether and settles nothing. Equal times still replace, and a held local row gives way
    // whatever its time.
    if (!page.isLoaded && isHeld && !pageEntryIsLocalOutbox(feed[heldAt->second]) &&
        pageEntryTimeIsEarlier(pageEntryTime(incoming), pageEntryTime(feed[heldAt->second]))) {
      continue;
    }
    if (pageEntryGeneration(incoming) < generation) {
      // Once flagged, the id no longer counts as held, so a later entry with the same id is
      // appended and its position updated.
      if (isHeld) removed[heldAt->second] = true;
      result.settledIds.insert(incoming.id);
      continue;
    }
    if (isHeld) {
      feed[heldAt->second] = incoming;
    } else {
      positions[incoming.id] = feed.size();
      feed.push_back(incoming);
      // Must grow together with `feed`, as both are read by the same index.
      removed.push_back(false);
    }
    // A user message with a sequence has been ordered by the backend, and a deleted entry needs no
    // sending, so neither needs its saved row.
    if (incoming.deleted || (incoming.kind == "message" &&
                             incoming.author == RivuMessageAuthor::user &&
                             incoming.conversationSequence)) {
      result.settledIds.insert(incoming.id);
    }
  }

  for (std::size_t index = 0; index < feed.size(); ++index) {
    if (!removed[index]) result.feed.push_back(std::move(feed[index]));
  }
  // Stable, so entries with equal sort keys keep their order: held ones first, then new ones as
  // the page listed them.
  std::stable_sort(result.feed.begin(), result.feed.end(),
                   [](const auto& a, const auto& b) { return a.sortKey < b.sortKey; });
  return result;
}

}  // namespace trevix
