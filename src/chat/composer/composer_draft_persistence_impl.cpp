/*
 * Keeps the Main Chat and sketch texts in memory and writes them to the client cache. Each change
 * takes the next number of one store-wide counter and restarts a short delay, after which a write
 * joins a chain where each step awaits the one before. A step merges the whole store, and only if
 * its number is still the latest. After a send, the clear methods drop a text and write without
 * the delay, provided the text and its revision are unchanged.
 */
#include "chat/composer/composer_draft_persistence_impl.h"

#include "base/log.h"
#include "gateway/workspace/rivu_client_cache.h"

#include <utility>

namespace trevix {

std::shared_ptr<ComposerDraftPersistenceImpl> ComposerDraftPersistenceImpl::create(
    bool cachingEnabled, const Value& cache, Services services) {
  std::shared_ptr<ComposerDraftPersistenceImpl> persistence(
      new ComposerDraftPersistenceImpl(cachingEnabled, std::move(services)));
  // With caching off nothing is loaded and the update methods return early, so every text reads as
  // empty.
  if (cachingEnabled) persistence->load(cache);
  return persistence;
}

ComposerDraftPersistenceImpl::ComposerDraftPersistenceImpl(bool cachingEnabled, Services services)
    : m_cachingEnabled(cachingEnabled), m_services(std::move(services)) {}

ComposerDraftPersistenceImpl::~ComposerDraftPersistenceImpl() = default;

void ComposerDraftPersistenceImpl::load(const Value& cache) {
  if (!cache.is_object()) return;
  const auto part = cache.find("composerDrafts");
  if (part == cache.end() || !part->is_object()) return;
  if (const auto mainChat = part->find("mainChatByProject");
      mainChat != part->end() && mainChat->is_object()) {
    for (const auto& [projectId, text] : mainChat->items()) {
      // An empty Main Chat text means the same as no entry, so it is not loaded.
      if (text.is_string() && !text.get<std::string>().empty()) {
        m_mainChatByProject[projectId] = text.get<std::string>();
      }
    }
  }
  if (const auto sketches = part->find("sketchByScope");
      sketches != part->end() && sketches->is_object()) {
    for (const auto& [key, text] : sketches->items()) {
      // Empty sketch texts are kept, unlike those above: an existing entry, even an empty one,
      // stops sketchText() from moving the older single draft to that key.
      if (text.is_string()) m_sketchByScope[key] = text.get<std::string>();
    }
  }
  if (const auto legacy = part->find("sketch");
      legacy != part->end() && legacy->is_string() && !legacy->get<std::string>().empty()) {
    m_legacySketch = legacy->get<std::string>();
  }
}

std::string ComposerDraftPersistenceImpl::mainChatText(const std::string& projectId) const {
  const auto it = m_mainChatByProject.find(projectId);
  return it == m_mainChatByProject.end() ? std::string() : it->second;
}

std::string ComposerDraftPersistenceImpl::sketchText(const std::string& persistenceKey) {
  if (m_legacySketch && !m_sketchByScope.contains(persistenceKey)) {
    // The older draft is emptied as it is read, so it moves once. If it holds "cat" and key A is
    // asked for first, A gets "cat" and a later key B reads as empty.
    const std::string legacy = *std::exchange(m_legacySketch, std::nullopt);
    updateSketch(persistenceKey, legacy);
  }
  const auto it = m_sketchByScope.find(persistenceKey);
  return it == m_sketchByScope.end() ? std::string() : it->second;
}

void ComposerDraftPersistenceImpl::updateMainChat(const std::string& projectId,
                                                  const std::string& text) {
  if (!m_cachingEnabled || m_disposed || projectId.empty()) return;
  if (text.empty()) {
    m_mainChatByProject.erase(projectId);
  } else {
    m_mainChatByProject[projectId] = text;
  }
  // The revision moves even when the text was erased, so a clear still waiting on an earlier send
  // notices the change. Numbers come from the shared counter: edits to projects A, B and A again
  // give A revision 3 and B revision 2.
  m_mainChatRevisions[projectId] = ++m_storeRevision;
  scheduleWrite();
}

void ComposerDraftPersistenceImpl::updateSketch(const std::string& persistenceKey,
                                                const std::string& text) {
  if (!m_cachingEnabled || m_disposed) return;
  // An emptied sketch draft stays stored until a completed send clears it.
  m_sketchByScope[persistenceKey] = text;
  m_sketchRevisions[persistenceKey] = ++m_storeRevision;
  scheduleWrite();
}

std::int64_t ComposerDraftPersistenceImpl::mainChatRevision(const std::string& projectId) const {
  const auto it = m_mainChatRevisions.find(projectId);
  // Zero means unchanged since loading, so a restored draft that is sent without an edit still
  // matches in clearMainChatIfUnchanged().
  return it == m_mainChatRevisions.end() ? 0 : it->second;
}

std::int64_t ComposerDraftPersistenceImpl::sketchRevision(const std::string& persistenceKey) const {
  const auto it = m_sketchRevisions.find(persistenceKey);
  return it == m_sketchRevisions.end() ? 0 : it->second;
}

QCoro::Task<void> ComposerDraftPersistenceImpl::clearMainChatIfUnchanged(std::int64_t revision,
                                                                         std::string expectedText,
                                                                         std::string projectId) {
  // Both checks are needed: the revision catches a text that was changed and then typed back to
  // the same words, which counts as a new draft.
  if (!m_cachingEnabled || m_disposed || mainChatRevision(projectId) != revision ||
      mainChatText(projectId) != expectedText) {
    co_return;
  }
  m_mainChatByProject.erase(projectId);
  m_mainChatRevisions[projectId] = ++m_storeRevision;
  // The delayed write is dropped because the one enqueued below exports the whole store, including
  // any other edits it was waiting to save.
  m_writeTimer.reset();
  co_await enqueueWrite(m_storeRevision);
}

QCoro::Task<void> ComposerDraftPersistenceImpl::clearSketchIfUnchanged(std::int64_t revision,
                                                                       std::string expectedText,
                                                                       std::string persistenceKey) {
  if (!m_cachingEnabled || m_disposed || sketchRevision(persistenceKey) != revision ||
      sketchText(persistenceKey) != expectedText) {
    co_return;
  }
  m_sketchByScope.erase(persistenceKey);
  m_sketchRevisions[persistenceKey] = ++m_storeRevision;
  m_writeTimer.reset();
  co_await enqueueWrite(m_storeRevision);
}

Value ComposerDraftPersistenceImpl::exportCache() const {
  Value mainChat = Value::object();
  for (const auto& [projectId, text] : m_mainChatByProject) mainChat[projectId] = text;
  Value sketches = Value::object();
  for (const auto& [key, text] : m_sketchByScope) sketches[key] = text;
  // Once the older sketch draft has moved it is exported as null, which load() skips because it is
  // not a string.
  return Value{{"composerDrafts",
                {{"mainChatByProject", std::move(mainChat)},
                 {"sketchByScope", std::move(sketches)},
                 {"sketch", m_legacySketch ? Value(*m_legacySketch) : Value()}}}};
}

void ComposerDraftPersistenceImpl::dispose() {
  if (m_disposed) return;
  m_writeTimer.reset();
  // An immediate write takes the place of the pending delayed one.
  if (m_cachingEnabled) enqueueWrite(m_storeRevision);
  m_disposed = true;
}

void ComposerDraftPersistenceImpl::scheduleWrite() {
  const auto guard = weakGuard(this);
  // Replacing the timer restarts the delay: edits at 0, 200 and 400 ms lead to one write at about
  // 750 ms.
  m_writeTimer = m_services.clock->singleShot(kWriteDelay, [guard] {
    if (auto self = guard.lock()) self->enqueueWrite(self->m_storeRevision);
  });
}

Future<void> ComposerDraftPersistenceImpl::enqueueWrite(std::int64_t revision) {
  // Each step receives the previous step's future, so merges do not overlap and an older state
  // cannot land after a newer one.
  m_writeChain = toFuture<void>(writeStep(weakGuard(this), m_writeChain, revision));
  return m_writeChain;
}

QCoro::Task<void> ComposerDraftPersistenceImpl::writeStep(
    WeakGuard<ComposerDraftPersistenceImpl> guard, Future<void> previous, std::int64_t revision) {
  co_await previous;  // never fails: each step catches its own failure
  std::shared_ptr<RivuClientCache> cache;
  Value drafts;
  DebugLog* log = nullptr;
  {
    // The strong reference ends with this block, so a slow merge does not keep the object alive;
    // what the merge needs is copied out first. If step 5 waited while a change made revision 6,
    // it returns here without writing.
    auto self = guard.lock();
    // A later change has its own write coming.
    if (!self || self->m_storeRevision != revision || !self->m_services.clientCache) co_return;
    cache = self->m_services.clientCache;
    drafts = self->exportCache();
    log = self->m_services.log;
  }
  try {
    co_await cache->merge(std::move(drafts));
  } catch (...) {
    // The failure stops here so that later steps can still run. This write is not repeated, but
    // the next one exports the whole store again. The log is used only while the object can still
    // be locked.
    if (guard.lock() && log) log->failure("Composer draft cache failed", std::current_exception());
  }
}

}  // namespace trevix
