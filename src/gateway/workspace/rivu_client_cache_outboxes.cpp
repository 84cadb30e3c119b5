// The conversation and sketch outboxes of RivuClientCache: the user's messages that the backend
// has not confirmed yet, kept per conversation until the feed holds them.

#include "gateway/workspace/rivu_client_cache.h"

#include "backend/api/preferences_store.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/field_reader.h"
#include "gateway/workspace/rivu_client_cache_p.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using State = RivuClientCache::State;

// Goes into the error text of a failed write, which then reads "Trevix Rivu could not save the
// conversation outbox."
constexpr std::string_view kOutbox = "the conversation outbox";

// The marker is a key of its own beside the outbox, so it outlives the outbox's removal. It also
// shares the outbox's prefix, so a listing of keys by prefix returns both.
std::string retiredKey(const std::string& outboxKey) {
  return outboxKey + std::string(RivuClientCache::kRetiredSuffix);
}

// A missing marker counts as not retired.
bool isRetired(const PreferencesStore& preferences, const std::string& outboxKey) {
  return preferences.getBool(retiredKey(outboxKey)).value_or(false);
}

// Only the user's own messages with an id are resent; anything else in an outbox is noise.
bool isValidOutboxEntry(const RivuConversationFeedEntry& entry) {
  return entry.kind == "message" && entry.author == RivuMessageAuthor::user && !entry.id.empty();
}

// The outbox's valid entries in stored order; empty when retired or unreadable. Needs the
// preferences loaded.
std::vector<RivuConversationFeedEntry> outboxEntries(const PreferencesStore& preferences,
                                                     const std::string& outboxKey) {
  // The marker outranks a stored list, so an outbox whose marker was saved but whose removal
  // failed still reads as empty.
  if (isRetired(preferences, outboxKey)) return {};
  const std::optional<std::string> text = preferences.getString(outboxKey);
  if (!text || text->empty()) return {};
  const std::optional<Value> list = tryParseJson(*text);
  if (!list || !list->is_array()) return {};
  std::vector<RivuConversationFeedEntry> entries;
  try {
    for (const Value& element : *list) {
      // An element that is not an object is skipped alone, while an object that fromMap() rejects
      // empties the whole result through the catch below.
      if (!element.is_object()) continue;
      RivuConversationFeedEntry entry = RivuConversationFeedEntry::fromMap(element);
      if (isValidOutboxEntry(entry)) entries.push_back(std::move(entry));
    }
  } catch (const RecordDecodeError&) {
    // Written by another version or damaged: read as empty, overwritten by the next save.
    return {};
  }
  return entries;
}

// Rewrites the whole list under the key. The parameters are taken by value because the coroutine
// goes on using them after its caller's copies may be gone.
QCoro::Task<void> storeOutbox(std::shared_ptr<PreferencesStore> preferences, std::string outboxKey,
                              std::vector<RivuConversationFeedEntry> entries) {
  Value list = Value::array();
  for (const RivuConversationFeedEntry& entry : entries) list.push_back(entry.toMap());
  QCoro::Task<bool> saving = preferences->setString(std::move(outboxKey), toJson(list));
  internal::requireClientCacheSaved(co_await std::move(saving), kOutbox);
}

// The read-modify-write behind a save. It relies on running as a job of the write chain: two of
// these interleaving on one key would each write back a list without the other's entry.
QCoro::Task<void> saveEntryJob(std::shared_ptr<State> state, std::string outboxKey,
                               RivuConversationFeedEntry entry) {
  QCoro::Task<void> loading = internal::loadClientCachePreferences(state);
  co_await std::move(loading);
  std::shared_ptr<PreferencesStore> preferences = state->preferences;
  // Asked when the job runs, not when it is queued, so a retirement that was ahead in the chain is
  // already seen here.
  if (isRetired(*preferences, outboxKey)) co_return;
  std::vector<RivuConversationFeedEntry> entries = outboxEntries(*preferences, outboxKey);
  // A known id keeps its place: saving b again into a, b, c leaves a, b, c with the new b, while
  // an unknown d goes to the end.
  const auto same = std::find_if(entries.begin(), entries.end(),
                                 [&entry](const auto& held) { return held.id == entry.id; });
  if (same != entries.end()) {
    *same = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
  // The list written back holds what outboxEntries() accepted plus this entry, so invalid entries
  // vanish from the store with the first save after them.
  QCoro::Task<void> storing = storeOutbox(preferences, std::move(outboxKey), std::move(entries));
  co_await std::move(storing);
}

QCoro::Task<void> removeEntriesJob(std::shared_ptr<State> state, std::string outboxKey,
                                   std::set<std::string> ids) {
  QCoro::Task<void> loading = internal::loadClientCachePreferences(state);
  co_await std::move(loading);
  std::shared_ptr<PreferencesStore> preferences = state->preferences;
  std::vector<RivuConversationFeedEntry> entries = outboxEntries(*preferences, outboxKey);
  const std::size_t held = entries.size();
  std::erase_if(entries, [&ids](const auto& entry) { return ids.contains(entry.id); });
  // Without a match nothing is written. This also ends the job for a retired, unreadable or
  // missing outbox, which reads as empty: 0 entries before and 0 after.
  if (entries.size() == held) co_return;
  if (!entries.empty()) {
    QCoro::Task<void> storing = storeOutbox(preferences, std::move(outboxKey), std::move(entries));
    co_await std::move(storing);
    co_return;
  }
  // The last entry takes the key with it instead of leaving an empty list, so
  // recoverSketchOutboxes() no longer finds the conversation and asks nothing about its sketch.
  QCoro::Task<bool> removing = preferences->remove(std::move(outboxKey));
  internal::requireClientCacheSaved(co_await std::move(removing), kOutbox);
}

QCoro::Task<void> retireJob(std::shared_ptr<State> state, std::string outboxKey) {
  QCoro::Task<void> loading = internal::loadClientCachePreferences(state);
  co_await std::move(loading);
  std::shared_ptr<PreferencesStore> preferences = state->preferences;
  // The marker first: once it is stored, no later save can bring the outbox back.
  QCoro::Task<bool> marking = preferences->setBool(retiredKey(outboxKey), true);
  // A marker that did not save throws here, before the removal, so the messages are still in
  // place. If only the removal fails, the outbox is already hidden and its key stays to be found
  // by a later recovery.
  internal::requireClientCacheSaved(co_await std::move(marking), kOutbox);
  QCoro::Task<bool> removing = preferences->remove(std::move(outboxKey));
  internal::requireClientCacheSaved(co_await std::move(removing), kOutbox);
}

// Project p1 and sketch s1 give "sketch::p1::s1". An empty sketch id gives "sketch::p1::", which
// recoverSketchOutboxes() uses as the end of its key prefix.
std::string sketchConversationId(std::string_view projectId, std::string_view sketchId) {
  return "sketch::" + std::string(projectId) + "::" + std::string(sketchId);
}

}  // namespace

// The parameter order differs from the key order: account a1, conversation c1 and project p1 give
// the prefix followed by "a1:p1:c1". The three share one type, so swapped arguments compile and
// silently address another outbox.
std::string RivuClientCache::conversationOutboxKey(std::string_view accountId,
                                                   std::string_view conversationId,
                                                   std::string_view projectId) {
  std::string key(kOutboxKeyPrefix);
  key.append(accountId).append(":").append(projectId).append(":").append(conversationId);
  return key;
}

QCoro::Task<std::vector<RivuConversationFeedEntry>> RivuClientCache::readConversationOutbox(
    std::string accountId, std::string conversationId, std::string projectId) {
  // A local share of the state, so nothing after the wait touches the cache object, which may be
  // gone by then.
  std::shared_ptr<State> state = m;
  QCoro::Task<void> loading = internal::loadClientCachePreferences(state);
  co_await std::move(loading);
  co_return outboxEntries(*state->preferences,
                          conversationOutboxKey(accountId, conversationId, projectId));
}

QCoro::Task<void> RivuClientCache::saveConversationOutboxEntry(std::string accountId,
                                                               std::string conversationId,
                                                               RivuConversationFeedEntry entry,
                                                               std::string projectId) {
  auto job = [state = m, key = conversationOutboxKey(accountId, conversationId, projectId),
              entry = std::move(entry)]() mutable {
    // The job coroutine takes its arguments by value and so owns them once started; it does not
    // depend on this lambda staying alive. The lambda holds the state, not the cache.
    return saveEntryJob(state, std::move(key), std::move(entry));
  };
  Future<void> written = m_chain.enqueue(std::move(job));
  co_await written;
}

QCoro::Task<void> RivuClientCache::removeConversationOutboxEntries(std::string accountId,
                                                                   std::string conversationId,
                                                                   std::set<std::string> ids,
                                                                   std::string projectId) {
  // Returns without queueing, so this case does not wait for earlier writes either.
  if (ids.empty()) co_return;
  auto job = [state = m, key = conversationOutboxKey(accountId, conversationId, projectId),
              ids = std::move(ids)]() mutable {
    return removeEntriesJob(state, std::move(key), std::move(ids));
  };
  Future<void> written = m_chain.enqueue(std::move(job));
  co_await written;
}

QCoro::Task<void> RivuClientCache::recoverSketchOutboxes(std::string accountId,
                                                         SketchDeletedTest isDeleted,
                                                         std::string projectId) {
  const auto guard = weakGuard(this);
  std::shared_ptr<State> state = m;
  QCoro::Task<void> loading = internal::loadClientCachePreferences(state);
  co_await std::move(loading);
  // Up to and including the two colons after the project id: the rest of a key is a sketch id.
  const std::string prefix =
      conversationOutboxKey(accountId, sketchConversationId(projectId, ""), projectId);
  for (const std::string& key : state->preferences->keys(prefix)) {
    // Marker keys match the prefix too. Without this check, the marker of sketch s1 would be taken
    // for the outbox of a sketch named "s1:retired".
    if (key.ends_with(kRetiredSuffix)) continue;
    std::string sketchId = key.substr(prefix.size());
    QCoro::Task<bool> asking = isDeleted(sketchId);
    const bool deleted = co_await std::move(asking);
    if (!deleted) continue;
    Future<void> retired;
    {
      // The cache may have gone while the deletion test ran. The strong reference lasts for the
      // queueing alone, so waiting for the write below does not keep the cache alive.
      const auto self = guard.lock();
      if (!self) co_return;
      retired = self->queueRetirement(accountId, projectId, sketchId);
    }
    // Waits before asking about the next sketch. A failed retirement ends the loop with its error
    // and leaves the remaining outboxes for another call.
    co_await retired;
  }
}

QCoro::Task<void> RivuClientCache::retireSketchOutbox(std::string accountId, std::string projectId,
                                                      std::string sketchId) {
  Future<void> retired = queueRetirement(accountId, projectId, sketchId);
  co_await retired;
}

// Not a coroutine: the key is built and the job is in the chain before this returns, so the
// references need to last no longer than the call.
Future<void> RivuClientCache::queueRetirement(const std::string& accountId,
                                              const std::string& projectId,
                                              const std::string& sketchId) {
  auto job = [state = m, key = conversationOutboxKey(
                             accountId, sketchConversationId(projectId, sketchId),
                             projectId)]() mutable { return retireJob(state, std::move(key)); };
  return m_chain.enqueue(std::move(job));
}

}  // namespace trevix
