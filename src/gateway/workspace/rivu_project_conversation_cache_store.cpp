/*
 * Keeps a warm cache of project conversations in the preferences, as one JSON entry per project
 * and an index of project ids per account. Writing saves the entry before listing it, reading
 * follows the index, and removal deletes the entry before unlisting it, so an interruption leaves
 * a state the other methods cope with. Transcript fields are stripped on the way in and again on
 * the way out. Failures are logged and not thrown, so callers carry on without the cache.
 */
#include "gateway/workspace/rivu_project_conversation_cache_store.h"

#include "backend/api/preferences_store.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// The transcript comes from the backend and the outboxes, never from this cache.
constexpr std::string_view kFeedEntries = "feedEntries";
constexpr std::string_view kMessages = "messages";

// Turns the store's false result into an exception, so a refused write ends in the same catch
// block as any other failure.
void requireSaved(bool saved) {
  if (!saved) {
    throw Error("preferences_write_failed", "The project warm cache could not be saved.");
  }
}

// Reports whether either field was present, which lets readAll() rewrite only the entries that
// held one.
bool dropTranscript(Value& map) {
  const bool held = map.contains(kFeedEntries) || map.contains(kMessages);
  map.erase(std::string(kFeedEntries));
  map.erase(std::string(kMessages));
  return held;
}

}  // namespace

// The log is held by reference and used by pending tasks, so it must outlive them as well as this
// store.
RivuProjectConversationCacheStore::RivuProjectConversationCacheStore(
    std::shared_ptr<PreferencesStore> preferences, DebugLog& log)
    : m_preferences(std::move(preferences)), m_log(log) {}

// Account a1 and project p7 give the prefix followed by ":a1:p7". An empty project leaves ":a1:",
// which removeAccount() uses to scan for the account's entries.
std::string RivuProjectConversationCacheStore::cacheKey(std::string_view accountId,
                                                        std::string_view projectId) {
  std::string key(kKeyPrefix);
  key.append(":").append(accountId).append(":").append(projectId);
  return key;
}

// The "-index" part sits where an entry key has its first ":", so a scan for entries does not pick
// up the index.
std::string RivuProjectConversationCacheStore::indexKey(std::string_view accountId) {
  std::string key(kKeyPrefix);
  key.append("-index:").append(accountId);
  return key;
}

QCoro::Task<void> RivuProjectConversationCacheStore::write(
    std::string accountId, RivuProjectConversationCache cache) const {
  // Held by the coroutine so that nothing after a wait goes through this object.
  std::shared_ptr<PreferencesStore> preferences = m_preferences;
  DebugLog& log = m_log;
  const std::string account = text::trim(accountId);
  const std::string project = text::trim(cache.project.id);
  if (account.empty() || project.empty()) co_return;
  try {
    QCoro::Task<void> loading = preferences->load();
    co_await std::move(loading);
    Value map = cache.toMap();
    dropTranscript(map);
    // Saved ahead of the index: if indexing then fails, the entry is merely unlisted, and the next
    // write of the same project lists it.
    QCoro::Task<bool> saving = preferences->setString(cacheKey(account, project), toJson(map));
    requireSaved(co_await std::move(saving));

    // Read after the entry is saved, since the list may have changed during that wait.
    std::vector<std::string> index =
        preferences->getStringList(indexKey(account)).value_or(std::vector<std::string>{});
    // Keeps ids unique in the index; a rewrite of a known project ends here.
    if (std::find(index.begin(), index.end(), project) != index.end()) co_return;
    index.push_back(project);
    QCoro::Task<bool> indexing = preferences->setStringList(indexKey(account), std::move(index));
    requireSaved(co_await std::move(indexing));
  } catch (...) {
    log.couldNot("write the project warm cache", std::current_exception());
  }
}

QCoro::Task<std::map<std::string, RivuProjectConversationCache>>
RivuProjectConversationCacheStore::readAll(std::string accountId) const {
  std::shared_ptr<PreferencesStore> preferences = m_preferences;
  DebugLog& log = m_log;
  const std::string account = text::trim(accountId);
  std::map<std::string, RivuProjectConversationCache> caches;
  if (account.empty()) co_return caches;
  try {
    QCoro::Task<void> loading = preferences->load();
    co_await std::move(loading);
    const std::vector<std::string> index =
        preferences->getStringList(indexKey(account)).value_or(std::vector<std::string>{});
    for (const std::string& projectId : index) {
      const std::string key = cacheKey(account, projectId);
      // An id can be listed without an entry when remove() deleted the entry but did not get to
      // update the index.
      if (!preferences->containsKey(key)) continue;
      const std::optional<std::string> stored = preferences->getString(key);
      // A value that is not text abandons the whole read, whereas JSON that is not an object skips
      // only its own project.
      if (!stored) {
        throw Error("invalid_record", "The warm cache entry of a project is not text.");
      }
      Value map = parseJson(*stored);
      if (!map.is_object()) continue;
      if (dropTranscript(map)) {
        // Older versions kept the transcript here; it is not read back, so it goes for good.
        QCoro::Task<bool> reducing = preferences->setString(key, toJson(map));
        // The result is not checked: the map in hand is already stripped, and an entry left as it
        // was is stripped again at the next read.
        co_await std::move(reducing);
      }
      std::optional<RivuProjectConversationCache> cache =
          RivuProjectConversationCache::fromMap(map);
      // The index and the key hold the trimmed id, as write() stores them; the record keeps the
      // id as it was given.
      if (!cache || text::trim(cache->project.id) != projectId) continue;
      caches.insert_or_assign(projectId, std::move(*cache));
    }
  } catch (...) {
    log.couldNot("read the project warm cache", std::current_exception());
    // All or nothing: entries decoded before the failure are dropped too, so the caller sees an
    // empty cache and not a partial one.
    caches.clear();
  }
  co_return caches;
}

QCoro::Task<void> RivuProjectConversationCacheStore::remove(std::string accountId,
                                                            std::string projectId) const {
  std::shared_ptr<PreferencesStore> preferences = m_preferences;
  DebugLog& log = m_log;
  // Trimmed as write() trims them, or an id with blanks around it would never be found.
  const std::string account = text::trim(accountId);
  const std::string project = text::trim(projectId);
  if (account.empty() || project.empty()) co_return;
  try {
    QCoro::Task<void> loading = preferences->load();
    co_await std::move(loading);
    // Entry first, then index. Stopping in between leaves a listed id without an entry, which
    // readAll() skips.
    QCoro::Task<bool> removing = preferences->remove(cacheKey(account, project));
    requireSaved(co_await std::move(removing));

    std::vector<std::string> index =
        preferences->getStringList(indexKey(account)).value_or(std::vector<std::string>{});
    // Erases every occurrence of the id; with none found the index is unchanged and needs no
    // write.
    if (std::erase(index, project) == 0) co_return;
    QCoro::Task<bool> indexing = preferences->setStringList(indexKey(account), std::move(index));
    requireSaved(co_await std::move(indexing));
  } catch (...) {
    log.couldNot("prune the project warm cache", std::current_exception());
  }
}

QCoro::Task<void> RivuProjectConversationCacheStore::removeAccount(std::string accountId) const {
  std::shared_ptr<PreferencesStore> preferences = m_preferences;
  DebugLog& log = m_log;
  const std::string account = text::trim(accountId);
  if (account.empty()) co_return;
  try {
    QCoro::Task<void> loading = preferences->load();
    co_await std::move(loading);
    // The indexed entries, and any left out of the index; a remainder holding ":" may be
    // another account's ("<account>:<more>"), unless the index names it.
    const std::string prefix = cacheKey(account, "");
    std::vector<std::string> keys;
    for (const std::string& projectId :
         preferences->getStringList(indexKey(account)).value_or(std::vector<std::string>{})) {
      keys.push_back(cacheKey(account, projectId));
    }
    // For account a, a key ending in ":a:p1" is taken, while ":a:b:p2" could be project p2 of
    // account "a:b" and is left alone unless the index listed "b:p2". Keys already gathered are
    // passed over, so none is removed twice through this scan.
    for (std::string& key : preferences->keys(prefix)) {
      if (key.find(':', prefix.size()) == std::string::npos &&
          std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.push_back(std::move(key));
      }
    }
    // The index goes last: the loop stops at the first failed removal, and a later call can then
    // still find the remaining entries by it, including those whose ids hold a ":".
    keys.push_back(indexKey(account));
    for (std::string& key : keys) {
      QCoro::Task<bool> removing = preferences->remove(std::move(key));
      requireSaved(co_await std::move(removing));
    }
  } catch (...) {
    log.couldNot("clear the account's warm caches", std::current_exception());
  }
}

}  // namespace trevix
