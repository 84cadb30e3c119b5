/*
 * Moves conversation state between the provider core and two caches: a client cache of the encoded
 * state, and warm records, one per project, kept in memory and in a store. Loading fills the
 * memory map, from which a first view of a project's own conversation can be made. A timer later
 * writes both caches from the core's current state. Work that finishes late goes through a guard,
 * so it does nothing once this object is gone.
 */
#include "chat/conversation/chat_conversation_caches.h"

#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "chat/conversation/chat_provider_core.h"
#include "chat/conversation/conversation_cache.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_project_conversation_cache_store.h"
#include "shell/adapters/chat_context_adapter.h"

#include <utility>

namespace trevix {

ChatConversationCaches::ChatConversationCaches(ChatProviderCore& core)
    : m_core(core), m_warmCacheTimer(core.clock(), kWarmCacheDelay) {}

bool ChatConversationCaches::isDisposed() const {
  return m_core.isDisposed();
}

void ChatConversationCaches::hydrateCache(const Value& cache, std::string selectedProjectId) {
  if (m_core.isDisposed()) return;
  m_core.states().reconcile(
      std::make_shared<const ConversationState>(ConversationCache::decodeOrEmpty(
          cache, m_core.context(), !m_core.cacheEnabled(), selectedProjectId, m_core.log())));
}

Value ChatConversationCaches::exportCache() const {
  return ConversationCache::encode(*m_core.state(), m_restoredOutboxIds);
}

QCoro::Task<bool> ChatConversationCaches::loadWarmCaches(std::string projectId,
                                                         Generation::Value binding) {
  const std::string accountId = m_core.context()->accountId();
  const auto store = m_core.services().warmCaches;
  // True means there is nothing to wait for: no account, no store, or the project's record is
  // already in memory.
  if (text::trim(accountId).empty() || !store || m_warmCaches.contains(projectId)) co_return true;
  // The guard must be taken before the wait, since this object may be gone when the read ends.
  const auto guard = m_core.guard(this);
  QCoro::Task<std::map<std::string, RivuProjectConversationCache>> reading =
      store->readAll(accountId);
  auto caches = co_await std::move(reading);
  auto self = guard.lock();
  // A binding that changed during the read makes its records outdated, so they are dropped and the
  // caller gets false.
  if (!self || !m_core.binding().isCurrent(binding)) co_return false;
  for (auto& [id, cache] : caches) m_warmCaches.insert_or_assign(id, std::move(cache));
  co_return true;
}

std::optional<RememberedConversationView> ChatConversationCaches::warmViewOf(
    const std::string& conversationId) const {
  const std::string& projectId = m_core.confirmed().selectedProjectId();
  // Records are kept for the project's own conversation only, so another conversation id gets no
  // view.
  if (projectId.empty() || conversationId != projectConversationIdFor(projectId)) {
    return std::nullopt;
  }
  const auto it = m_warmCaches.find(projectId);
  if (it == m_warmCaches.end()) return std::nullopt;
  // The view is marked as incomplete because the record carries no proof of being current; a
  // project record without a conversation still gives a view, with no conversation selected.
  RememberedConversationView view{.hasMoreMessages = true, .receivedLatestSnapshot = false};
  if (it->second.conversation) view.selectedConversation = *it->second.conversation;
  return view;
}

void ChatConversationCaches::scheduleWarmCacheWrite() {
  if (!m_core.cacheEnabled() || m_core.isDisposed()) return;
  const auto guard = m_core.guard(this);
  // The callback holds only the guard. The disposed state is checked again in both writers,
  // because it can change while the timer runs.
  m_warmCacheTimer.call([guard] {
    if (auto self = guard.lock()) {
      self->writeWarmCache();
      self->persistClientCache();
    }
  });
}

void ChatConversationCaches::writeWarmCache() {
  const std::string accountId = m_core.context()->accountId();
  if (m_core.isDisposed() || text::trim(accountId).empty()) return;
  const ChatProviderCore::StatePtr current = m_core.state();
  const std::optional<RivuProject> project = current->project();
  // With another conversation selected, the project's earlier record stays as it was.
  if (!project || current->selectedConversationId() != projectConversationIdFor(project->id)) {
    return;
  }
  RivuProjectConversationCache record{.project = *project};
  if (current->selectedConversation()) {
    record.conversation =
        std::make_shared<const RivuConversation>(*current->selectedConversation());
  }
  // There is no comparison of times: the last user message in feed order wins, and without one the
  // field keeps its default.
  for (const RivuConversationFeedEntry& entry : current->feedEntries()) {
    if (entry.kind == "message" && entry.author == RivuMessageAuthor::user) {
      record.lastUserMessageAtIso8601 = entry.createdAtIso8601;
    }
  }
  record.cachedAtIso8601 = m_core.clock().now().toIso8601();
  // The map takes a copy first, because the store write below moves the record away.
  m_warmCaches.insert_or_assign(project->id, record);
  if (const auto store = m_core.services().warmCaches) {
    launch(store->write(accountId, std::move(record)), "write the conversation's warm cache");
  }
}

void ChatConversationCaches::persistClientCache() {
  if (!m_core.cacheEnabled() || m_core.isDisposed() || !m_core.services().clientCache) return;
  // The error handler captures the log rather than this object, so a failed merge can be reported
  // after this object is gone; the log itself must outlive the merge.
  DebugLog* log = &m_core.log();
  launch(
      m_core.services().clientCache->merge(exportCache(), m_core.confirmed().selectedProjectId()),
      [log](std::exception_ptr error) { log->failure("Conversation cache failed", error); });
}

}  // namespace trevix
