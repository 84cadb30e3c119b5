#pragma once

// The stored texts of the composer's Main Chat and sketch drafts for one account, kept in the
// client cache's "composerDrafts" part so an unsent message survives a restart. Ticket drafts and
// attachments are never stored.
//
// Lifetime: made once per account by the feature bindings and held by std::shared_ptr by them and
// by every draft provider of that account; dispose() writes once more and makes it inert. Its
// write chain holds it through a WeakGuard. The clock, the log and the client cache must outlive
// it. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "base/value.h"
#include "shell/features/composer_draft_persistence.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class DebugLog;
class RivuClientCache;

class ComposerDraftPersistenceImpl final
    : public ComposerDraftPersistence,
      public std::enable_shared_from_this<ComposerDraftPersistenceImpl> {
 public:
  static constexpr Duration kWriteDelay = std::chrono::milliseconds(350);

  struct Services {
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
    std::shared_ptr<RivuClientCache> clientCache;
  };

  // Reads the stored part of `cache` when caching is on; malformed entries are skipped.
  static std::shared_ptr<ComposerDraftPersistenceImpl> create(bool cachingEnabled,
                                                              const Value& cache,
                                                              Services services);
  ~ComposerDraftPersistenceImpl() override;

  std::string mainChatText(const std::string& projectId) const;
  // Moves an older single sketch draft to the first key asked for that has none.
  std::string sketchText(const std::string& persistenceKey);
  void updateMainChat(const std::string& projectId, const std::string& text);
  void updateSketch(const std::string& persistenceKey, const std::string& text);
  std::int64_t mainChatRevision(const std::string& projectId) const;
  std::int64_t sketchRevision(const std::string& persistenceKey) const;
  // Remove the stored text and write at once, only when nobody changed it since `revision`.
  QCoro::Task<void> clearMainChatIfUnchanged(std::int64_t revision, std::string expectedText,
                                             std::string projectId);
  QCoro::Task<void> clearSketchIfUnchanged(std::int64_t revision, std::string expectedText,
                                           std::string persistenceKey);
  Value exportCache() const;
  void dispose() override;

 private:
  ComposerDraftPersistenceImpl(bool cachingEnabled, Services services);
  void load(const Value& cache);
  void scheduleWrite();
  Future<void> enqueueWrite(std::int64_t revision);
  static QCoro::Task<void> writeStep(WeakGuard<ComposerDraftPersistenceImpl> guard,
                                     Future<void> previous, std::int64_t revision);

  bool m_cachingEnabled;
  Services m_services;
  std::map<std::string, std::string> m_mainChatByProject;
  std::map<std::string, std::int64_t> m_mainChatRevisions;
  std::map<std::string, std::string> m_sketchByScope;
  std::map<std::string, std::int64_t> m_sketchRevisions;
  std::optional<std::string> m_legacySketch;
  std::unique_ptr<Timer> m_writeTimer;
  Future<void> m_writeChain = Future<void>::ready();
  std::int64_t m_storeRevision = 0;
  bool m_disposed = false;
};

}  // namespace trevix
