#pragma once

// The document client's cache and queue of pending writes on disk: one owner-only SQLite file that
// belongs to one user at a time, held by one client at a time through a lock file beside it.
// Synchronous; used on the client's event loop. Failures throw BackendError.
//
// Lifetime: owned by its document store; the lock is released when it goes.

#include "backend/api/backend_value.h"
#include "backend/api/document_write.h"
#include "base/files.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class SqliteDatabase;

class DocumentCacheDatabase {
 public:
  struct CachedDocument {
    std::string path;
    std::optional<DocumentData> data;  // none: known not to exist
    std::int64_t version = 0;
    std::int64_t lastUsed = 0;
  };
  struct QueuedBatch {
    std::int64_t row = 0;  // increases in the order the batches were made
    std::vector<DocumentWrite> writes;
    std::string commitId;  // empty for a batch kept before batches had one
  };

  // Opens (creating owner-only) the file; none when another client holds it. Throws
  // "failed-precondition" for a file or folder others could reach, "internal" otherwise.
  static std::unique_ptr<DocumentCacheDatabase> open(const std::filesystem::path& file);
  ~DocumentCacheDatabase();

  // The user the content belongs to; none while empty.
  std::optional<std::string> owner();
  // Empties the file and gives it to `uid` (none: to nobody).
  void reset(const std::optional<std::string>& uid);

  // Rows that no longer decode are dropped (and left out).
  std::vector<CachedDocument> documents();
  std::vector<QueuedBatch> batches();

  void putDocuments(const std::vector<CachedDocument>& documents);
  void removeDocuments(const std::vector<std::string>& paths);
  std::int64_t addBatch(const std::vector<DocumentWrite>& writes, const std::string& commitId);
  void removeBatch(std::int64_t row);

  // The size a document takes in the file, for the cache's bound.
  static std::size_t storedSize(const std::string& path, const std::optional<DocumentData>& data);

 private:
  DocumentCacheDatabase(FileLock lock, std::unique_ptr<SqliteDatabase> db);

  FileLock m_lock;
  std::unique_ptr<SqliteDatabase> m_db;
};

}  // namespace trevix
