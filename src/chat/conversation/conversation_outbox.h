#pragma once

// Saves and removes the rows of the conversation outbox: the user's messages the backend has not
// accepted yet, kept in the client cache before any network call so that none is lost.
//
// Lifetime: held by the chat provider, over the engine's client cache and debug log. Its tasks
// hold the cache themselves; the log must outlive them. Runs on the engine's event loop. Failures
// never reach the caller: they are written to the debug log.

#include "models/rivu_message.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace trevix {

class DebugLog;
class RivuClientCache;

class ConversationOutbox {
 public:
  struct OutgoingRow {
    std::string accountId;
    std::string projectId;
    std::string conversationId;
    RivuMessage row;
    // The conversation's feed generation (0 when none).
    std::int64_t feedGeneration = 0;
    // Whether the row survives the conversation's clear.
    bool survivesClear = true;
  };

  ConversationOutbox(std::shared_ptr<RivuClientCache> cache, DebugLog& log);

  // Saves the row while the backend has not ordered it and it belongs to the current generation;
  // otherwise removes it. True when it was saved. Nothing without an account.
  QCoro::Task<bool> persistOutgoingRow(OutgoingRow row) const;
  // Removes the rows the feed shows settled. Nothing without ids or account.
  QCoro::Task<void> removeSaved(std::string accountId, std::string projectId,
                                std::string conversationId, std::set<std::string> ids) const;

 private:
  std::shared_ptr<RivuClientCache> m_cache;
  DebugLog& m_log;
};

}  // namespace trevix
