#pragma once

// The chat provider's caches: the chat part of the workspace cache, written after each quiet
// second of changes, and the per-project warm caches of the Main Chat, read when a project is
// bound and written while its Main Chat is shown.
//
// Lifetime: a member of ChatProviderImpl over its core, gone with the provider. The debounced
// write holds the provider through the core's guard; the writes it launches hold the stores
// themselves. Runs on the engine's event loop.

#include "base/async/debounce.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/value_fwd.h"
#include "models/rivu_project_conversation_cache.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace trevix {

class ChatProviderCore;
struct RememberedConversationView;

class ChatConversationCaches {
 public:
  static constexpr Duration kWarmCacheDelay = std::chrono::seconds(1);

  explicit ChatConversationCaches(ChatProviderCore& core);
  bool isDisposed() const;

  void hydrateCache(const Value& cache, std::string selectedProjectId);
  Value exportCache() const;
  // A user message held in a saved conversation outbox, which the chat part leaves out.
  void noteRestoredOutboxRow(const std::string& messageId) {
    m_restoredOutboxIds.insert(messageId);
  }

  // Reads the account's warm caches unless the project's is held; false when the binding
  // changed or the provider went meanwhile.
  QCoro::Task<bool> loadWarmCaches(std::string projectId, Generation::Value binding);
  // The view the project's warm cache gives its Main Chat, if it is that conversation.
  std::optional<RememberedConversationView> warmViewOf(const std::string& conversationId) const;

  void scheduleWarmCacheWrite();
  void persistClientCache();
  // Drops a pending write on dispose.
  void cancel() { m_warmCacheTimer.cancel(); }

 private:
  void writeWarmCache();

  ChatProviderCore& m_core;
  std::map<std::string, RivuProjectConversationCache> m_warmCaches;
  std::set<std::string> m_restoredOutboxIds;
  Debouncer m_warmCacheTimer;
};

}  // namespace trevix
