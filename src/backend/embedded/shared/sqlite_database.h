#pragma once

// One SQLite connection, owned and used on the event loop's thread. Statements are prepared once
// per SQL constant and reused. Failures throw BackendError "internal" (or "unavailable" when the
// file cannot be opened) with SQLite's message.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace trevix {

class SqliteDatabase;

// A prepared statement borrowed from the connection's cache; reset and unbound when it goes away.
// Bind indexes start at 1, column indexes at 0.
class SqliteStatement {
 public:
  SqliteStatement(SqliteDatabase& database, sqlite3_stmt* statement);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bindBlob(int index, std::string_view bytes);
  SqliteStatement& bindNull(int index);

  // True while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::int64_t columnInt64(int column) const;
  std::string columnText(int column) const;
  std::string columnBlob(int column) const;
  bool columnIsNull(int column) const;

 private:
  SqliteDatabase& m_database;
  sqlite3_stmt* m_statement;
};

class SqliteDatabase {
 public:
  // `path` ":memory:" opens a private in-memory database.
  explicit SqliteDatabase(const std::string& path);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // For schema statements without parameters (constants only).
  void execute(const char* sql);
  // `sql` must be a constant that lives as long as the connection: statements are cached by it.
  SqliteStatement prepare(const char* sql);

  // Creates or checks the schema through a "meta" table: a database whose compatible version is
  // newer than `version` cannot be used (BackendError "failed-precondition"). `create` runs for a
  // new database inside the same transaction.
  void ensureSchema(int version, int compatibleVersion, const char* const* createStatements);

  [[noreturn]] void fail(std::string_view what) const;
  sqlite3* handle() const { return m_db; }

 private:
  sqlite3* m_db = nullptr;
  std::map<const char*, sqlite3_stmt*> m_statements;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless commit() was called.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& database);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  void commit();

 private:
  SqliteDatabase& m_database;
  bool m_done = false;
};

}  // namespace trevix
