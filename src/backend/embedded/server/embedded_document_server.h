#pragma once

// The authoritative side of the embedded document store: documents, their field index and the
// commit counter in one SQLite database (a file, or memory for tests), the access rules, and the
// watches of connected clients. Synchronous and single-threaded: it lives on the event loop, and
// the transport in front of it makes every call asynchronous for the clients. Watch sinks are
// called from inside commit().
//
// Lifetime: owned by the backend server and by the transports in front of it; a watch lives until
// unwatch() or the server's end, and its sink must not keep the transport that registered it alive.

#include "backend/api/query.h"
#include "backend/embedded/server/access_rules.h"
#include "backend/embedded/shared/document_exchange.h"
#include "base/time.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class SqliteDatabase;
struct DocumentWrite;
struct MatchedDocument;
class QueryMatcher;

class BackendError;

using WatchSink = std::function<void(WatchUpdate)>;
// Ends a watch the server stopped (its reader lost access); the watch is gone when it runs.
using WatchFailure = std::function<void(const BackendError&)>;

// One document a commit changed: its state before and after (none when missing).
struct CommittedChange {
  std::string path;
  std::optional<DocumentData> before;
  std::optional<DocumentData> after;
};

class EmbeddedDocumentServer {
 public:
  // `databasePath` ":memory:" keeps everything in memory. The clock gives server timestamps.
  EmbeddedDocumentServer(const std::string& databasePath, Clock& clock);
  ~EmbeddedDocumentServer();

  AccessRules& rules() { return m_rules; }

  StoredDocument getDocument(const std::string& path, const std::optional<std::string>& uid);
  std::vector<StoredDocument> runQuery(const Query& query, const std::optional<std::string>& uid);

  // A batch a client names with a commit id is applied once: the same user sending the id again
  // within the window (its answer lost with a connection) gets the first answer, and nothing is
  // written. The window keeps each user's newest kClientCommitsPerUser ids for as long as
  // kClientCommitWindow. A client has one batch on its way at a time, so the window need only
  // outlast what the user's other clients commit meanwhile.
  static constexpr std::size_t kMaximumClientCommitIdLength = 128;
  static constexpr std::size_t kClientCommitsPerUser = 256;
  static constexpr Duration kClientCommitWindow = std::chrono::hours(24);

  // Applies the writes atomically after checking the reads (each also checked as a read of
  // the caller); returns the written documents' new states. Throws BackendError ("aborted",
  // "not-found", "permission-denied", "invalid-argument" for a commit id that is not 1 to 128
  // characters of A-Z a-z 0-9 - _, ...).
  std::vector<StoredDocument> commit(const std::vector<DocumentWrite>& writes,
                                     const std::vector<ReadPrecondition>& reads,
                                     const std::optional<std::string>& uid,
                                     const std::optional<std::string>& commitId = std::nullopt);

  // Starts a watch and returns its id with the target's current state in `initial`. Every
  // later update is checked against the rules again; a refusal ends the watch through `fail`
  // with "permission-denied".
  std::int64_t watch(const WatchTarget& target, const std::optional<std::string>& uid,
                     WatchSink sink, WatchFailure fail, WatchUpdate& initial);
  void unwatch(std::int64_t id);

  // The backend's own access, past the rules. `inTransaction` runs inside the commit's
  // transaction on this server's database, after the writes (it may write rows of its own,
  // which then commit or roll back with the documents).
  StoredDocument readTrusted(const std::string& path);
  std::vector<StoredDocument> queryTrusted(const Query& query);
  std::vector<StoredDocument> commitTrusted(const std::vector<DocumentWrite>& writes,
                                            const std::vector<ReadPrecondition>& reads,
                                            const std::function<void()>& inTransaction = {});

  // Told of every commit's changes after it committed and its watches were told.
  void setCommitObserver(std::function<void(const std::vector<CommittedChange>&)> observer);

  // The server's own database, for server parts that commit with its documents.
  SqliteDatabase& database() { return *m_db; }

  // Group commit, for a server that acknowledges writes itself: commits on this database stop
  // waiting for the disk one by one, and syncToDisk() makes every commit so far durable with one
  // sync. Whoever acknowledges a write made since the last sync must call it first. A database
  // in memory has nothing to sync.
  void deferDurability();
  bool hasUnsyncedWrites() const;
  void syncToDisk();

 private:
  struct Watch;
  struct Change {
    std::string path;
    std::optional<DocumentData> before;
    std::optional<DocumentData> after;
    std::int64_t version = 0;
  };

  // A recently committed document state, as a read of its row would decode it.
  struct Recent {
    DocumentData data;
    std::int64_t version = 0;
    std::uint64_t used = 0;
  };
  static constexpr std::size_t kRecentDocuments = 32;

  bool m_onDisk = false;
  bool m_durabilityDeferred = false;
  std::int64_t m_syncedChanges = 0;

  StoredDocument load(const std::string& path);
  // Keeps the committed state of a document for the next load (none forgets it).
  void remember(const std::string& path, const std::optional<DocumentData>& data,
                std::int64_t version);
  std::vector<StoredDocument> query(const QueryMatcher& matcher);
  void scanGroup(const QueryMatcher& matcher, const std::vector<FieldFilter>& group,
                 std::map<std::string, StoredDocument>& found);
  // Writes the document's new state (none deletes it) over `before`, the state now stored.
  void store(const std::string& path, const std::optional<DocumentData>& before,
             const std::optional<DocumentData>& data, std::int64_t version);
  void checkRead(const std::string& path, const StoredDocument& document,
                 const std::optional<std::string>& uid);
  void checkQuery(const Query& query, const std::optional<std::string>& uid);
  // A null `uid` is the backend's own, trusted commit.
  std::vector<StoredDocument> commitAs(const std::vector<DocumentWrite>& writes,
                                       const std::vector<ReadPrecondition>& reads,
                                       const std::optional<std::string>* uid,
                                       const std::function<void()>& inTransaction,
                                       const std::string* commitId);
  static bool isClientCommitId(std::string_view id);
  // The first answer to the user's commit id, while the window keeps it.
  std::optional<std::vector<StoredDocument>> answeredCommit(const std::string& owner,
                                                            const std::string& commitId,
                                                            Instant now);
  // Keeps the answer in the commit's transaction, and lets go of what left the window.
  void rememberCommit(const std::string& owner, const std::string& commitId, Instant now,
                      const std::vector<StoredDocument>& answer);
  void notify(const std::vector<Change>& changes);
  void notifyWatch(std::int64_t id, const std::vector<Change>& changes);

  Clock& m_clock;
  std::unique_ptr<SqliteDatabase> m_db;
  AccessRules m_rules;
  DocumentLookup m_lookup;
  std::function<void(const std::vector<CommittedChange>&)> m_commitObserver;
  std::int64_t m_version = 0;
  std::map<std::int64_t, std::unique_ptr<Watch>> m_watches;
  // The documents written last: a large document written again is not read back and decoded,
  // and its old state, shared with those who were sent it, is not rebuilt only to be dropped.
  std::map<std::string, Recent, std::less<>> m_recent;
  std::uint64_t m_recentUses = 0;
  std::int64_t m_nextWatchId = 1;
};

}  // namespace trevix
