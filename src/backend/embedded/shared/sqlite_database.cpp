/*
 * Wraps a SQLite connection with a statement cache, a transaction guard and a schema version
 * check. The connection owns its compiled statements; callers borrow one, bind, step and read
 * columns, and the borrowing object resets it at the end of its life. A borrowed statement must
 * therefore end before the same SQL is prepared again and before the connection closes. Failed
 * calls become exceptions, and an unfinished transaction rolls back while the exception passes
 * through.
 */
#include "backend/embedded/shared/sqlite_database.h"

#include "backend/api/backend_error.h"

#include <sqlite3.h>

namespace trevix {

namespace {

constexpr const char* kCreateMeta =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* kSelectMeta = "SELECT value FROM meta WHERE key = ?";
constexpr const char* kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?, ?) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
// Takes the write lock at the start, so what a transaction reads can't be changed by another
// writer before it writes.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

}  // namespace

SqliteStatement::SqliteStatement(SqliteDatabase& database, sqlite3_stmt* statement)
    : m_database(database), m_statement(statement) {}

// Only resets: the compiled statement stays in the connection's cache. Without the reset the next
// user couldn't bind to it, and old parameters would carry over.
SqliteStatement::~SqliteStatement() {
  sqlite3_reset(m_statement);
  sqlite3_clear_bindings(m_statement);
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK) m_database.fail("bind");
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may go away before
  // step().
  if (sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    m_database.fail("bind");
  }
  return *this;
}

SqliteStatement& SqliteStatement::bindBlob(int index, std::string_view bytes) {
  // A zero-length blob must still be a blob, not NULL: pass a valid pointer.
  static constexpr char kEmpty = 0;
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(m_statement, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    m_database.fail("bind");
  }
  return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
  if (sqlite3_bind_null(m_statement, index) != SQLITE_OK) m_database.fail("bind");
  return *this;
}

bool SqliteStatement::step() {
  const int rc = sqlite3_step(m_statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail() never returns, so no value is needed after it.
  m_database.fail("step");
}

void SqliteStatement::run() {
  while (step()) {
  }
}

std::int64_t SqliteStatement::columnInt64(int column) const {
  return sqlite3_column_int64(m_statement, column);
}

std::string SqliteStatement::columnText(int column) const {
  const auto* text = sqlite3_column_text(m_statement, column);
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its length. Passing the size keeps embedded zero bytes.
  const int size = sqlite3_column_bytes(m_statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
              : std::string();
}

std::string SqliteStatement::columnBlob(int column) const {
  const void* blob = sqlite3_column_blob(m_statement, column);
  const int size = sqlite3_column_bytes(m_statement, column);
  // SQLite gives a null pointer for an empty blob as well as for NULL, so both come back as an
  // empty string; columnIsNull() tells them apart.
  return blob ? std::string(static_cast<const char*>(blob), static_cast<std::size_t>(size))
              : std::string();
}

bool SqliteStatement::columnIsNull(int column) const {
  // Ask before reading the column as another type: after a conversion SQLite leaves the reported
  // type undefined.
  return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

SqliteDatabase::SqliteDatabase(const std::string& path) {
  // NOMUTEX drops the connection's own locking, so two threads must not use it at the same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that holds the message. The text is copied first
    // because closing frees it.
    const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    m_db = nullptr;
    throw backendError(backend_code::kUnavailable,
                       "The database \"" + path + "\" could not be opened: " + message + ".");
  }
  sqlite3_extended_result_codes(m_db, 1);
  // Another process of the same profile may hold the file briefly.
  sqlite3_busy_timeout(m_db, 5000);
  // Off by default in SQLite and set per connection; it has no effect inside a transaction, so it
  // comes before any.
  execute("PRAGMA foreign_keys = ON");
  if (path != ":memory:") execute("PRAGMA journal_mode = WAL");
}

SqliteDatabase::~SqliteDatabase() {
  // Statements go first: sqlite3_close refuses to close a connection that still has some.
  for (auto& [sql, statement] : m_statements) sqlite3_finalize(statement);
  sqlite3_close(m_db);
}

void SqliteDatabase::execute(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown failure";
    sqlite3_free(error);
    throw backendError(backend_code::kInternal, "The database failed: " + message + ".");
  }
}

SqliteStatement SqliteDatabase::prepare(const char* sql) {
  // Looks up the pointer, not the text. A buffer refilled with other SQL at the same address would
  // get the old statement back.
  auto it = m_statements.find(sql);
  if (it == m_statements.end()) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
      fail("prepare");
    }
    it = m_statements.emplace(sql, statement).first;
  }
  return SqliteStatement(*this, it->second);
}

void SqliteDatabase::ensureSchema(int version, int compatibleVersion,
                                  const char* const* createStatements) {
  // Opened before the version is read, so two processes can't both find a new database and create
  // its tables. Any exception below rolls everything back.
  SqliteTransaction transaction(*this);
  execute(kCreateMeta);
  std::optional<int> stored;
  std::optional<int> storedCompatible;
  {
    // Both lookups share one cached statement, so each has its own block: the first must be reset
    // before the second binds.
    auto select = prepare(kSelectMeta);
    select.bind(1, std::string_view("version"));
    if (select.step()) stored = std::stoi(select.columnText(0));
  }
  {
    auto select = prepare(kSelectMeta);
    select.bind(1, std::string_view("compatible_version"));
    if (select.step()) storedCompatible = std::stoi(select.columnText(0));
  }
  // Example with `version` 3: a database at version 4, compatible 3, opens; one at version 5,
  // compatible 4, is refused. Without a compatible version the stored version itself counts.
  if (stored && storedCompatible.value_or(*stored) > version) {
    throw backendError(backend_code::kFailedPrecondition,
                       "The database was written by a newer version of Trevix Rivu.");
  }
  if (!stored) {
    // The array must end with a null pointer.
    for (const char* const* statement = createStatements; *statement; ++statement) {
      execute(*statement);
    }
  }
  // A newer but compatible database keeps its own numbers, so opening it here doesn't mark it as
  // older.
  if (!stored || *stored < version) {
    prepare(kUpsertMeta)
        .bind(1, std::string_view("version"))
        .bind(2, std::to_string(version))
        .run();
    prepare(kUpsertMeta)
        .bind(1, std::string_view("compatible_version"))
        .bind(2, std::to_string(compatibleVersion))
        .run();
  }
  transaction.commit();
}

// Reads the connection's latest error, so call it right after the failing call, before another one
// replaces the message.
void SqliteDatabase::fail(std::string_view what) const {
  throw backendError(backend_code::kInternal, "The database failed (" + std::string(what) +
                                                  "): " + sqlite3_errmsg(m_db) + ".");
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& database) : m_database(database) {
  // SQLite rejects a BEGIN inside an open transaction, so these objects can't be nested.
  m_database.execute(kBegin);
}

SqliteTransaction::~SqliteTransaction() {
  // Bypasses execute(), which throws: an exception from here during unwinding would end the
  // program.
  if (!m_done) sqlite3_exec(m_database.handle(), kRollback, nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
  m_database.execute(kCommit);
  // Set only after COMMIT succeeds, so a failed commit is still rolled back.
  m_done = true;
}

}  // namespace trevix
