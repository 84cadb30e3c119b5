#pragma once

// The warm conversation cache: per account and project, the project and its Main Chat
// conversation as last shown, so that the chat can show them at once while the backend streams
// connect, and an index of the cached projects per account. It never holds messages or feed
// entries. No failure reaches the caller: each is written to the debug log and the operation
// ends (a failed read answers an empty map).
//
// Lifetime: one per engine, over the engine's preferences store and debug log. Its tasks hold
// the preferences store themselves; the log must outlive them. Runs on the engine's event loop.

#include "models/rivu_project_conversation_cache.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class DebugLog;
class PreferencesStore;

class RivuProjectConversationCacheStore {
 public:
  static constexpr std::string_view kKeyPrefix = "trevix-code-warm-cache";

  RivuProjectConversationCacheStore(std::shared_ptr<PreferencesStore> preferences, DebugLog& log);

  // Stores the record without "feedEntries" and "messages" and adds its project to the account's
  // index, keeping the order in which projects were first written. Blank ids store nothing.
  QCoro::Task<void> write(std::string accountId, RivuProjectConversationCache cache) const;
  // Every indexed project whose entry reads back as a record of that project. One unreadable
  // entry empties the whole answer. Entries still holding a transcript are rewritten without it.
  QCoro::Task<std::map<std::string, RivuProjectConversationCache>> readAll(
      std::string accountId) const;
  // Removes the project's entry and its place in the index.
  QCoro::Task<void> remove(std::string accountId, std::string projectId) const;
  // Removes every entry of the account, indexed or not, and its index.
  QCoro::Task<void> removeAccount(std::string accountId) const;

  // "trevix-code-warm-cache:<account>:<project>".
  static std::string cacheKey(std::string_view accountId, std::string_view projectId);
  // "trevix-code-warm-cache-index:<account>".
  static std::string indexKey(std::string_view accountId);

 private:
  std::shared_ptr<PreferencesStore> m_preferences;
  DebugLog& m_log;
};

}  // namespace trevix
