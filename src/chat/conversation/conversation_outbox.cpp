/*
 * Keeps the saved outbox in step with what the backend has taken, through two coroutines over one
 * shared client cache. persistOutgoingRow decides for a single row whether it is saved or removed,
 * and removeSaved drops a set of ids at once. Both end without touching the cache when the account
 * is empty, and both turn an exception into a log entry.
 */
#include "chat/conversation/conversation_outbox.h"

#include "base/log.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "models/rivu_conversation_feed_entry.h"

#include <exception>
#include <utility>

namespace trevix {

ConversationOutbox::ConversationOutbox(std::shared_ptr<RivuClientCache> cache, DebugLog& log)
    : m_cache(std::move(cache)), m_log(log) {}

QCoro::Task<bool> ConversationOutbox::persistOutgoingRow(OutgoingRow row) const {
  // Taken into the coroutine's own frame, so what runs after the await needs no member of this
  // object.
  std::shared_ptr<RivuClientCache> cache = m_cache;
  DebugLog& log = m_log;
  if (row.accountId.empty()) co_return false;
  // A row without a generation counts as 0: it can be saved while the feed generation is 0, but is
  // removed once that reaches 1.
  const bool save = !row.row.conversationSequence &&
                    row.row.conversationGeneration.value_or(0) >= row.feedGeneration &&
                    row.survivesClear;
  try {
    if (save) {
      QCoro::Task<void> saving = cache->saveConversationOutboxEntry(
          row.accountId, row.conversationId, RivuConversationFeedEntry::fromRivuMessage(row.row),
          row.projectId);
      co_await std::move(saving);
    } else {
      // The backend holds it, or it fell behind a clear.
      QCoro::Task<void> removing = cache->removeConversationOutboxEntries(
          row.accountId, row.conversationId, {row.row.id}, row.projectId);
      co_await std::move(removing);
    }
  } catch (...) {
    log.failure("Conversation outbox could not be saved", std::current_exception());
    co_return false;
  }
  // False covers a missing account, a removed row and a failure alike, so only true says that the
  // row is stored.
  co_return save;
}

QCoro::Task<void> ConversationOutbox::removeSaved(std::string accountId, std::string projectId,
                                                  std::string conversationId,
                                                  std::set<std::string> ids) const {
  std::shared_ptr<RivuClientCache> cache = m_cache;
  DebugLog& log = m_log;
  if (ids.empty() || accountId.empty()) co_return;
  try {
    QCoro::Task<void> removing = cache->removeConversationOutboxEntries(
        std::move(accountId), std::move(conversationId), std::move(ids), std::move(projectId));
    co_await std::move(removing);
  } catch (...) {
    log.failure("Conversation outbox cleanup failed", std::current_exception());
  }
}

}  // namespace trevix
