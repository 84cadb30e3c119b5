/*
 * Checks two ways in which opening or writing a SQLite file can go wrong: another connection holds
 * the write lock, or the file is no database. The first is tested through the document server,
 * with a raw connection standing in the way; the second opens the database class directly.
 */
#include "backend/embedded/shared/sqlite_database.h"

#include "backend/api/backend_error.h"
#include "backend/api/document_write.h"
#include "backend/embedded/open_test_rules.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

namespace trevix {
namespace {

// A second process's connection, reduced to what the test needs: it takes the write lock and
// gives it back from another thread a moment later.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &m_db), SQLITE_OK);
  }
  // The thread still uses the connection for its COMMIT, so it has to be joined before the close.
  // Destroying a thread that is still joinable would also end the process.
  ~OtherConnection() {
    if (m_release.joinable()) m_release.join();
    sqlite3_close(m_db);
  }

  void holdWriteLockBriefly(std::chrono::milliseconds hold) {
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write, so the lock is held by the time this method returns.
    ASSERT_EQ(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Use this once per object: assigning over a thread that is still joinable ends the process.
    m_release = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    });
  }

 private:
  sqlite3* m_db = nullptr;
  std::thread m_release;
};

TEST(SqliteDatabaseTest, AWriteWaitsOutAnotherConnectionsBriefLock) {
  test::TempDir dir;
  const std::string file = (dir / "documents.sqlite").string();
  ManualClock clock;
  EmbeddedDocumentServer server(file, clock);
  test::addOpenRules(server.rules());
  OtherConnection other(file);
  other.holdWriteLockBriefly(std::chrono::milliseconds(200));

  const DocumentReference target("ostrel/v2/items/one");
  DocumentWrite write{DocumentWrite::Kind::Set, target, SetMode::Overwrite, {{"v", 1}}, {}};
  // The commit starts while the other connection may still hold the lock for up to 200 ms, so it
  // has to wait and not fail on a busy database.
  EXPECT_NO_THROW(server.commit({write}, {}, std::nullopt));
  EXPECT_TRUE(server.getDocument(target.path(), std::nullopt).data);
}

TEST(SqliteDatabaseTest, AFileThatIsNoDatabaseIsRefusedClearly) {
  test::TempDir dir;
  // The file needs content that is not a SQLite header, as SQLite takes an empty file for a new
  // database.
  test::writeFile(dir / "garbage.sqlite", std::string(4096, 'x'));
  EXPECT_THAT([&] { SqliteDatabase database((dir / "garbage.sqlite").string()); },
              test::ThrowsCode<BackendError>("internal", ::testing::HasSubstr("not a database")));
}

}  // namespace
}  // namespace trevix
