#pragma once

// The workspace client cache: one JSON document in the user's preferences that lets the screens
// show the workspace at once after a restart, the cached ticket boards of the last projects in
// it, and the outboxes of unsent conversation messages beside it. Every write of the document
// and of the outboxes waits its turn on one write chain, so that no two read-modify-writes of
// these preferences ever interleave; reads are not queued.
//
// Lifetime: one per engine (several engines share a process, and each has its own preferences
// handle), made by the engine's composition over its preferences store and shared by
// std::shared_ptr with everything that writes the cache. Runs on the engine's event loop. Writes
// already queued keep the preferences store alive and still land after the cache object is
// gone, so that an accepted write is never lost.

#include "base/async/future.h"
#include "base/async/serial_queue.h"
#include "base/value.h"
#include "models/rivu_conversation_feed_entry.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class PreferencesStore;

class RivuClientCache : public std::enable_shared_from_this<RivuClientCache> {
 public:
  static constexpr std::string_view kCacheKey = "trevix_rivu_workspace_cache_v1";
  static constexpr std::size_t kMaximumTicketBoards = 12;
  static constexpr std::string_view kOutboxKeyPrefix = "trevix_rivu_conversation_outbox_v1:";
  static constexpr std::string_view kRetiredSuffix = ":retired";

  // Answers whether the sketch was deleted.
  using SketchDeletedTest = std::function<QCoro::Task<bool>(std::string sketchId)>;

  // Over the engine's preferences store, which need not be loaded yet.
  static std::shared_ptr<RivuClientCache> create(std::shared_ptr<PreferencesStore> preferences);
  ~RivuClientCache();
  RivuClientCache(const RivuClientCache&) = delete;
  RivuClientCache& operator=(const RivuClientCache&) = delete;

  // ---- The workspace document ----

  // Loads the preferences once, then answers as readAvailable(). A failure to load passes on.
  QCoro::Task<std::optional<Value>> read();
  // The document as a map, or nothing before the cache first loaded the preferences (read() or
  // a write), when the key is absent or empty, or when its text is not a JSON object. Does not
  // see writes still queued.
  std::optional<Value> readAvailable() const;

  // Queued: puts the keys (a map; a null stays a null value) over the stored document. With a
  // project id, writes nothing unless the document's "selectedProjectId" is that id. Throws
  // Error "invalid_argument" for keys that are not a map, "preferences_write_failed" when the
  // preferences did not save.
  QCoro::Task<void> merge(Value keys, std::optional<std::string> projectId = std::nullopt);
  // Queued: stores the selection and resets every project-scoped key.
  QCoro::Task<void> selectProject(std::string projectId);

  // Queued: makes the board the account's most recently saved one, keeping at most 12 projects;
  // boards of another account are dropped. A save queued before clear() writes nothing.
  QCoro::Task<void> saveTicketBoard(std::string accountId, std::string projectId, Value board);
  // The project's cached board of that account, or nothing; not queued.
  std::optional<Value> readTicketBoardAvailable(const std::string& accountId,
                                                const std::string& projectId) const;

  // Drops every board save queued so far at once, then queues the removal of the document.
  QCoro::Task<void> clear();

  // ---- Conversation and sketch outboxes ----

  // "trevix_rivu_conversation_outbox_v1:<account>:<project>:<conversation>".
  static std::string conversationOutboxKey(std::string_view accountId,
                                           std::string_view conversationId,
                                           std::string_view projectId);

  // The user's unconfirmed messages, in stored order. Empty for a retired outbox and for an
  // unreadable one (not JSON, not a list, an entry of the wrong shape); not queued.
  QCoro::Task<std::vector<RivuConversationFeedEntry>> readConversationOutbox(
      std::string accountId, std::string conversationId, std::string projectId);
  // Queued: adds the entry, or replaces the one with its id in place. Nothing once retired.
  QCoro::Task<void> saveConversationOutboxEntry(std::string accountId, std::string conversationId,
                                                RivuConversationFeedEntry entry,
                                                std::string projectId);
  // Queued unless `ids` is empty: removes those entries; the key goes with the last one.
  QCoro::Task<void> removeConversationOutboxEntries(std::string accountId,
                                                    std::string conversationId,
                                                    std::set<std::string> ids,
                                                    std::string projectId);
  // Retires, one after another, the outbox of every sketch of the project that `isDeleted`
  // says was deleted. Stops quietly when the cache goes away meanwhile.
  QCoro::Task<void> recoverSketchOutboxes(std::string accountId, SketchDeletedTest isDeleted,
                                          std::string projectId);
  // Queued: marks the sketch conversation's outbox retired for good, then removes it.
  QCoro::Task<void> retireSketchOutbox(std::string accountId, std::string projectId,
                                       std::string sketchId);

  struct State;

 private:
  explicit RivuClientCache(std::shared_ptr<PreferencesStore> preferences);
  Future<void> queueRetirement(const std::string& accountId, const std::string& projectId,
                               const std::string& sketchId);

  std::shared_ptr<State> m;
  SerialQueue m_chain;
};

}  // namespace trevix
