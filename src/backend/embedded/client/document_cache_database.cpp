/*
 * Keeps a client's cached documents and its unsent write batches in one SQLite file, and turns a
 * batch into a single blob and back. A caller gets an instance from open(), which takes the lock
 * before it touches the database, then compares owner() with its user and either loads the content
 * or calls reset(). From there documents are upserted and deleted by path, while a batch is known
 * by the row number it got when it was added. The two kinds of content are treated differently
 * when they do not decode: a document row is deleted, a batch row stays.
 */
#include "backend/embedded/client/document_cache_database.h"

#include "backend/api/backend_error.h"
#include "backend/api/field_path.h"
#include "backend/embedded/shared/owner_only_file.h"
#include "backend/embedded/shared/sqlite_database.h"
#include "backend/embedded/shared/value_codec.h"

#include <utility>

namespace trevix {

namespace {

constexpr int kCacheSchemaVersion = 1;
constexpr int kCacheCompatibleSchemaVersion = 1;

// The primary key together with CHECK (id = 1) allows one row at most, so the file cannot name two
// owners.
constexpr const char* kCreateOwner =
    "CREATE TABLE cache_owner (id INTEGER PRIMARY KEY CHECK (id = 1), uid TEXT NOT NULL)";
// A document known not to exist has present = 0 and an empty blob, as data may not be NULL.
constexpr const char* kCreateCachedDocuments =
    "CREATE TABLE cached_documents (path TEXT PRIMARY KEY NOT NULL, present INTEGER NOT NULL, "
    "data BLOB NOT NULL, version INTEGER NOT NULL, last_used INTEGER NOT NULL)";
// AUTOINCREMENT keeps SQLite from giving a deleted batch's number out again. If rows 1 to 3 are
// sent and removed, the next batch is row 4, so row order stays the order of making.
constexpr const char* kCreateBatches =
    "CREATE TABLE pending_batches (row INTEGER PRIMARY KEY AUTOINCREMENT, writes BLOB NOT NULL)";
constexpr const char* kCacheSchema[] = {kCreateOwner, kCreateCachedDocuments, kCreateBatches,
                                        nullptr};

constexpr const char* kSelectOwner = "SELECT uid FROM cache_owner WHERE id = 1";
constexpr const char* kSetOwner = "INSERT OR REPLACE INTO cache_owner (id, uid) VALUES (1, ?)";
constexpr const char* kClearOwner = "DELETE FROM cache_owner";
constexpr const char* kClearDocuments = "DELETE FROM cached_documents";
constexpr const char* kClearBatches = "DELETE FROM pending_batches";
constexpr const char* kSelectDocuments =
    "SELECT path, present, data, version, last_used FROM cached_documents ORDER BY path";
constexpr const char* kUpsertCachedDocument =
    "INSERT OR REPLACE INTO cached_documents (path, present, data, version, last_used) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr const char* kDeleteCachedDocument = "DELETE FROM cached_documents WHERE path = ?";
constexpr const char* kSelectBatches = "SELECT row, writes FROM pending_batches ORDER BY row";
// RETURNING hands back the new row number from the insert itself, which is why addBatch() steps
// this statement instead of just running it.
constexpr const char* kInsertBatch =
    "INSERT INTO pending_batches (writes) VALUES (?) RETURNING row";
constexpr const char* kDeleteBatch = "DELETE FROM pending_batches WHERE row = ?";

// These words are written into the file and compared again in decodeBatch(), so a changed word no
// longer matches the batches already kept.
const char* kindName(DocumentWrite::Kind kind) {
  switch (kind) {
    case DocumentWrite::Kind::Set:
      return "set";
    case DocumentWrite::Kind::Update:
      return "update";
    case DocumentWrite::Kind::Delete:
      return "delete";
  }
  return "set";
}

// A batch is kept as {"commitId", "writes"}; one kept before batches had an id is its list of
// writes alone.
std::string encodeBatch(const std::vector<DocumentWrite>& writes, const std::string& commitId) {
  BackendValue::List list;
  for (const auto& write : writes) {
    BackendValue::Map entry;
    entry["kind"] = kindName(write.kind);
    entry["path"] = write.document.path();
    entry["merge"] = write.mode == SetMode::Merge;
    entry["data"] = BackendValue(write.data);
    BackendValue::List updates;
    for (const auto& [field, value] : write.updates) {
      // The path is kept as separate segments and paired with its value: setting field b inside a
      // to 5 becomes [["a", "b"], 5]. No separator is needed, so a segment may contain any
      // character.
      BackendValue::List segments(field.segments().begin(), field.segments().end());
      updates.push_back(BackendValue(BackendValue::List{BackendValue(std::move(segments)), value}));
    }
    entry["updates"] = BackendValue(std::move(updates));
    list.push_back(BackendValue(std::move(entry)));
  }
  BackendValue::Map batch;
  batch["commitId"] = commitId;
  batch["writes"] = BackendValue(std::move(list));
  return value_codec::encodeWriteValue(BackendValue(std::move(batch)));
}

// A missing key becomes a BackendError, which batches() catches for the one row concerned. The
// result refers into the map, so the decoded value has to outlive it.
const BackendValue& member(const BackendValue::Map& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end()) {
    throw backendError(backend_code::kDataLoss, "A kept write could not be decoded.");
  }
  return it->second;
}

DocumentCacheDatabase::QueuedBatch decodeBatch(std::int64_t row, std::string_view bytes) {
  DocumentCacheDatabase::QueuedBatch batch{.row = row, .writes = {}, .commitId = {}};
  const BackendValue decoded = value_codec::decodeWriteValue(bytes);
  // Points at the list of writes in either form: the decoded value itself, or its "writes" member
  // when the value is a map. It refers into `decoded`, which therefore stays alive to the end of
  // the function.
  const BackendValue* list = &decoded;
  if (decoded.kind() == BackendValue::Kind::Map) {
    batch.commitId = member(decoded.asMap(), "commitId").asString();
    list = &member(decoded.asMap(), "writes");
  }
  std::vector<DocumentWrite>& writes = batch.writes;
  for (const auto& element : list->asList()) {
    const auto& entry = element.asMap();
    const std::string& kind = member(entry, "kind").asString();
    DocumentWrite write{kind == "update"   ? DocumentWrite::Kind::Update
                        : kind == "delete" ? DocumentWrite::Kind::Delete
                                           : DocumentWrite::Kind::Set,
                        DocumentReference(member(entry, "path").asString()),
                        member(entry, "merge").asBool() ? SetMode::Merge : SetMode::Overwrite,
                        member(entry, "data").asMap(),
                        {}};
    for (const auto& update : member(entry, "updates").asList()) {
      const auto& pair = update.asList();
      // An update is exactly a path and a value; the check comes before pair[0] and pair[1] are
      // read.
      if (pair.size() != 2) {
        throw backendError(backend_code::kDataLoss, "A kept write could not be decoded.");
      }
      std::vector<std::string> segments;
      for (const auto& segment : pair[0].asList()) segments.push_back(segment.asString());
      write.updates.emplace_back(FieldPath(std::move(segments)), pair[1]);
    }
    writes.push_back(std::move(write));
  }
  return batch;
}

}  // namespace

std::unique_ptr<DocumentCacheDatabase> DocumentCacheDatabase::open(
    const std::filesystem::path& file) {
  // The folder comes first, since both the lock file and the database are created in it.
  ensurePrivateFolder(file.parent_path());
  // The lock file holds nothing; it is created owner-only like everything beside it.
  const std::filesystem::path lockPath = file.string() + ".lock";
  createOwnerOnlyFile(lockPath, {});
  std::optional<FileLock> lock = FileLock::tryLock(lockPath);
  // Null tells the caller that the lock is held elsewhere, which is not an error. The database has
  // not been opened at this point, so the holder's file is left alone.
  if (!lock) return nullptr;
  auto db = std::make_unique<SqliteDatabase>(file.string());
  db->ensureSchema(kCacheSchemaVersion, kCacheCompatibleSchemaVersion, kCacheSchema);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DocumentCacheDatabase>(
      new DocumentCacheDatabase(std::move(*lock), std::move(db)));
}

DocumentCacheDatabase::DocumentCacheDatabase(FileLock lock, std::unique_ptr<SqliteDatabase> db)
    : m_lock(std::move(lock)), m_db(std::move(db)) {}

// Defined here because the header only declares SqliteDatabase, and unique_ptr needs the whole
// type to delete it. Members go in reverse order of declaration: the database closes first, then
// the lock is released.
DocumentCacheDatabase::~DocumentCacheDatabase() = default;

std::optional<std::string> DocumentCacheDatabase::owner() {
  auto select = m_db->prepare(kSelectOwner);
  if (!select.step()) return std::nullopt;
  return select.columnText(0);
}

// One transaction covers the three tables and the new owner, so an interruption cannot leave one
// user's documents under another user's name. Without a uid the owner row stays absent and owner()
// returns none.
void DocumentCacheDatabase::reset(const std::optional<std::string>& uid) {
  SqliteTransaction transaction(*m_db);
  m_db->prepare(kClearDocuments).run();
  m_db->prepare(kClearBatches).run();
  m_db->prepare(kClearOwner).run();
  if (uid) m_db->prepare(kSetOwner).bind(1, *uid).run();
  transaction.commit();
}

std::vector<DocumentCacheDatabase::CachedDocument> DocumentCacheDatabase::documents() {
  std::vector<CachedDocument> documents;
  std::vector<std::string> unreadable;
  {
    // The inner block ends the SELECT before removeDocuments() deletes from the same table.
    auto select = m_db->prepare(kSelectDocuments);
    while (select.step()) {
      CachedDocument document;
      document.path = select.columnText(0);
      try {
        // With present = 0 the blob is not decoded and data stays empty, which means "known not to
        // exist".
        if (select.columnInt64(1) != 0) {
          document.data = value_codec::decodeStored(select.columnBlob(2));
        }
      } catch (const BackendError&) {
        unreadable.push_back(document.path);  // a cache entry: the server has it again
        continue;
      }
      document.version = select.columnInt64(3);
      document.lastUsed = select.columnInt64(4);
      documents.push_back(std::move(document));
    }
  }
  // Deleted now, so that the next load does not meet the same rows again. With nothing unreadable
  // this returns without starting a transaction.
  removeDocuments(unreadable);
  return documents;
}

std::vector<DocumentCacheDatabase::QueuedBatch> DocumentCacheDatabase::batches() {
  std::vector<QueuedBatch> batches;
  auto select = m_db->prepare(kSelectBatches);
  while (select.step()) {
    // A batch that does not decode stays in the file rather than being lost; it is not sent.
    try {
      batches.push_back(decodeBatch(select.columnInt64(0), select.columnBlob(1)));
    } catch (const BackendError&) {
    }
  }
  return batches;
}

// All rows go in under one transaction, so the set is kept as a whole or not at all, and SQLite
// commits once rather than once per document.
void DocumentCacheDatabase::putDocuments(const std::vector<CachedDocument>& documents) {
  if (documents.empty()) return;
  SqliteTransaction transaction(*m_db);
  for (const auto& document : documents) {
    m_db->prepare(kUpsertCachedDocument)
        .bind(1, document.path)
        .bind(2, std::int64_t{document.data ? 1 : 0})
        .bindBlob(3, document.data ? value_codec::encodeStored(*document.data) : std::string())
        .bind(4, document.version)
        .bind(5, document.lastUsed)
        .run();
  }
  transaction.commit();
}

void DocumentCacheDatabase::removeDocuments(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  SqliteTransaction transaction(*m_db);
  for (const auto& path : paths) m_db->prepare(kDeleteCachedDocument).bind(1, path).run();
  transaction.commit();
}

// Keeps the batch and returns its row, the handle that removeBatch() takes later. Rows start at 1,
// which leaves 0 free for callers to mean "not in the file".
std::int64_t DocumentCacheDatabase::addBatch(const std::vector<DocumentWrite>& writes,
                                             const std::string& commitId) {
  auto insert = m_db->prepare(kInsertBatch);
  insert.bindBlob(1, encodeBatch(writes, commitId));
  // A successful insert yields one row through RETURNING, so a step without a row counts as a
  // failure.
  if (!insert.step()) m_db->fail("keep a pending write");
  return insert.columnInt64(0);
}

// A row that is no longer there matches nothing, and the call changes nothing.
void DocumentCacheDatabase::removeBatch(std::int64_t row) {
  m_db->prepare(kDeleteBatch).bind(1, row).run();
}

// Counts the path and the encoded data: a 3-byte path with 40 encoded bytes gives 43, and a
// missing document gives 3. The other columns and SQLite's own overhead are left out, so the sum
// is below the real file size. It encodes the document just to measure it.
std::size_t DocumentCacheDatabase::storedSize(const std::string& path,
                                              const std::optional<DocumentData>& data) {
  return path.size() + (data ? value_codec::encodeStored(*data).size() : 0);
}

}  // namespace trevix
