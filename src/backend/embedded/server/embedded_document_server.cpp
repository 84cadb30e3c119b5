/*
 * Keeps documents in SQLite with an index row for each field value, answers reads and queries
 * under the access rules, and tells watches what changed. Writes meet in commitAs, which in one
 * transaction checks the reads the caller relied on, applies and checks the writes in order, and
 * stores documents and index rows; only then does it refresh the cache of recent documents, notify
 * the watches and call the observer. Queries collect candidates by index scans and leave the final
 * order and cut to QueryMatcher. m_version counts commits, and each document a commit writes
 * carries that commit's number.
 */
#include "backend/embedded/server/embedded_document_server.h"

#include "backend/api/backend_error.h"
#include "backend/api/document_write.h"
#include "backend/embedded/shared/query_matcher.h"
#include "backend/embedded/shared/sqlite_database.h"
#include "backend/embedded/shared/value_codec.h"
#include "backend/embedded/shared/write_application.h"
#include "base/clock.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace trevix {

namespace {

constexpr int kDocumentSchemaVersion = 1;
constexpr int kDocumentCompatibleSchemaVersion = 1;

// parent_path is the collection's full path and collection_id its last segment: rooms/a/messages/b
// is stored under rooms/a/messages and messages. path_key is the encoded path, whose byte order is
// the name order the scans return. version is the number of the last commit that wrote the row.
constexpr const char* kCreateDocuments =
    "CREATE TABLE documents ("
    " path TEXT NOT NULL PRIMARY KEY,"
    " parent_path TEXT NOT NULL,"
    " collection_id TEXT NOT NULL,"
    " path_key BLOB NOT NULL,"
    " data BLOB NOT NULL,"
    " create_time INTEGER NOT NULL,"
    " update_time INTEGER NOT NULL,"
    " version INTEGER NOT NULL)";
constexpr const char* kCreateDocumentsByParent =
    "CREATE INDEX documents_by_parent ON documents (parent_path, path_key)";
constexpr const char* kCreateDocumentsByGroup =
    "CREATE INDEX documents_by_group ON documents (collection_id, path_key)";
// One row per field value of every document (kind 0), and per distinct element of a list field
// (kind 1), in the order-preserving encoding: equality, ranges and orderings become index scans.
constexpr const char* kCreateFieldIndex =
    "CREATE TABLE field_index ("
    " path TEXT NOT NULL,"
    " field BLOB NOT NULL,"
    " kind INTEGER NOT NULL,"
    " value BLOB NOT NULL,"
    " parent_path TEXT NOT NULL,"
    " collection_id TEXT NOT NULL,"
    " path_key BLOB NOT NULL,"
    " PRIMARY KEY (path, field, kind, value)) WITHOUT ROWID";
// The columns follow the field scans: three equalities, a range on value, then path_key for ties.
// The index thus yields rows already sorted, forwards or backwards, and a scan that stops early
// reads no more than it needs.
constexpr const char* kCreateFieldIndexByParent =
    "CREATE INDEX field_index_by_parent ON field_index (parent_path, field, kind, value, path_key)";
constexpr const char* kCreateFieldIndexByGroup =
    "CREATE INDEX field_index_by_group ON field_index (collection_id, field, kind, value, "
    "path_key)";
// The null pointer marks the end of the list.
constexpr const char* kDocumentSchema[] = {kCreateDocuments,
                                   kCreateDocumentsByParent,
                                   kCreateDocumentsByGroup,
                                   kCreateFieldIndex,
                                   kCreateFieldIndexByParent,
                                   kCreateFieldIndexByGroup,
                                   nullptr};

// The batches clients named, each with its answer, kept for a bounded window: a batch sent
// again after its answer was lost with a connection is answered again, not applied twice.
constexpr const char* kCreateClientCommits =
    "CREATE TABLE IF NOT EXISTS client_commits ("
    " uid TEXT NOT NULL,"
    " commit_id TEXT NOT NULL,"
    " committed_at INTEGER NOT NULL,"
    " answer BLOB NOT NULL,"
    " PRIMARY KEY (uid, commit_id))";
constexpr const char* kCreateClientCommitsByTime =
    "CREATE INDEX IF NOT EXISTS client_commits_by_time ON client_commits (committed_at)";
// Within a user, in the order the commits were kept (the rowid).
constexpr const char* kCreateClientCommitsByUser =
    "CREATE INDEX IF NOT EXISTS client_commits_by_uid ON client_commits (uid)";
// The cutoff is exclusive here and inclusive in the delete below, so at one moment a row is either
// still answered or due for removal, never both.
constexpr const char* kSelectClientCommit =
    "SELECT answer FROM client_commits WHERE uid = ? AND commit_id = ? AND committed_at > ?";
// A row with the same id may still be there when it has expired but has not been swept yet.
// Replacing it gives it a new rowid, so it counts as the user's newest.
constexpr const char* kInsertClientCommit =
    "INSERT OR REPLACE INTO client_commits (uid, commit_id, committed_at, answer)"
    " VALUES (?, ?, ?, ?)";
constexpr const char* kDeleteExpiredClientCommits =
    "DELETE FROM client_commits WHERE committed_at <= ?";
// The user's commits before the newest kClientCommitsPerUser.
constexpr const char* kDeleteSurplusClientCommits =
    "DELETE FROM client_commits WHERE uid = ?1 AND rowid <= (SELECT rowid FROM client_commits"
    " WHERE uid = ?1 ORDER BY rowid DESC LIMIT 1 OFFSET ?2)";

// Kept as text: commits bind it through to_string and the constructor reads it back with stoll.
constexpr const char* kSelectCommitVersion = "SELECT value FROM meta WHERE key = 'commit_version'";
constexpr const char* kUpsertCommitVersion =
    "INSERT INTO meta (key, value) VALUES ('commit_version', ?) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
constexpr const char* kSynchronousNormal = "PRAGMA synchronous = NORMAL";
constexpr const char* kSynchronousFull = "PRAGMA synchronous = FULL";
constexpr const char* kSelectDocument = "SELECT data, version FROM documents WHERE path = ?";
constexpr const char* kSelectCreateTime = "SELECT create_time FROM documents WHERE path = ?";
// An update leaves create_time as it was. The parent, collection and key columns follow from the
// path, so they cannot differ on a conflict.
constexpr const char* kUpsertDocument =
    "INSERT INTO documents"
    " (path, parent_path, collection_id, path_key, data, create_time, update_time, version)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (path) DO UPDATE SET data = excluded.data, update_time = excluded.update_time,"
    " version = excluded.version";
constexpr const char* kDeleteDocument = "DELETE FROM documents WHERE path = ?";
constexpr const char* kDeleteFieldRows = "DELETE FROM field_index WHERE path = ?";
constexpr const char* kDeleteFieldRow =
    "DELETE FROM field_index WHERE path = ? AND field = ? AND kind = ? AND value = ?";
constexpr const char* kInsertFieldRow =
    "INSERT OR IGNORE INTO field_index"
    " (path, field, kind, value, parent_path, collection_id, path_key)"
    " VALUES (?, ?, ?, ?, ?, ?, ?)";

// Field scans. Parameters: scope, field, kind, low (inclusive), high (exclusive) and, for the
// joined forms, the field, kind and value of one more equality the rows must have.
#define TREVIX_FIELD_SCAN(scope, direction)          \
  "SELECT path, value FROM field_index WHERE " scope \
  " = ? AND field = ? AND kind = ?"                  \
  " AND value >= ? AND value < ? ORDER BY value " direction ", path_key " direction
#define TREVIX_FIELD_SCAN_JOINED(scope, direction)                                   \
  "SELECT path, value FROM field_index WHERE " scope                                 \
  " = ? AND field = ? AND kind = ?"                                                  \
  " AND value >= ? AND value < ? AND EXISTS (SELECT 1 FROM field_index AS e"         \
  " WHERE e.path = field_index.path AND e.field = ? AND e.kind = ? AND e.value = ?)" \
  " ORDER BY value " direction ", path_key " direction
// Document scans in name order. Parameters: scope, low (inclusive), high (exclusive).
#define TREVIX_DOCUMENT_SCAN(scope, direction)        \
  "SELECT path, path_key FROM documents WHERE " scope \
  " = ?"                                              \
  " AND path_key >= ? AND path_key < ? ORDER BY path_key " direction

// Indexed by scope (0 one collection, 1 a collection group), then by direction (0 ascending, 1
// descending). The texts are spelled out in full because SQL cannot bind a column name or a sort
// direction as a parameter.
constexpr const char* kFieldScan[2][2] = {
    {TREVIX_FIELD_SCAN("parent_path", "ASC"), TREVIX_FIELD_SCAN("parent_path", "DESC")},
    {TREVIX_FIELD_SCAN("collection_id", "ASC"), TREVIX_FIELD_SCAN("collection_id", "DESC")}};
constexpr const char* kFieldScanJoined[2][2] = {
    {TREVIX_FIELD_SCAN_JOINED("parent_path", "ASC"),
     TREVIX_FIELD_SCAN_JOINED("parent_path", "DESC")},
    {TREVIX_FIELD_SCAN_JOINED("collection_id", "ASC"),
     TREVIX_FIELD_SCAN_JOINED("collection_id", "DESC")}};
constexpr const char* kDocumentScan[2][2] = {
    {TREVIX_DOCUMENT_SCAN("parent_path", "ASC"), TREVIX_DOCUMENT_SCAN("parent_path", "DESC")},
    {TREVIX_DOCUMENT_SCAN("collection_id", "ASC"), TREVIX_DOCUMENT_SCAN("collection_id", "DESC")}};

#undef TREVIX_FIELD_SCAN
#undef TREVIX_FIELD_SCAN_JOINED
#undef TREVIX_DOCUMENT_SCAN

// The kind column: a value row holds a field's whole value, an element row one element of a list,
// which is what an array-contains filter looks up.
constexpr std::int64_t kValueRow = 0;
constexpr std::int64_t kElementRow = 1;

const std::string kLowest;
// The exclusive upper bound of a scan that nothing has narrowed. It holds as long as no encoded
// key begins with the byte FF.
const std::string kHighest = "\xFF";

// The smallest string greater than the key, used as an exclusive upper bound that still lets the
// key itself in: "ab" plus a zero byte sorts after "ab" and before "aba".
std::string justAbove(const std::string& key) {
  return key + std::string(1, '\0');
}

// The path up to its last slash: rooms/a gives rooms. A path without a slash comes back whole.
std::string parentOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// For rooms/a/messages/b the parent is rooms/a/messages and the result messages; for rooms/a the
// parent rooms has no slash and is the id itself.
std::string collectionIdOf(const std::string& path) {
  const std::string parent = parentOf(path);
  const std::size_t slash = parent.rfind('/');
  return slash == std::string::npos ? parent : parent.substr(slash + 1);
}

// The defaulted comparison goes by field, then kind, then value, in the order of declaration.
// Sorting the rows and merging them in store both rest on this one order.
struct IndexRow {
  std::string field;
  std::int64_t kind;
  std::string value;

  friend bool operator==(const IndexRow&, const IndexRow&) = default;
  friend auto operator<=>(const IndexRow&, const IndexRow&) = default;
};

// Walks the fields depth first, with prefix holding the names down to the current one. A map gets
// a row for its whole value and rows for the fields within; a list gets its value row and one row
// per element, but maps inside its elements are not entered. For {a: {b: [1, 1]}} this gives a
// value row for a, a value row for a.b and two equal element rows for a.b.
void collectRows(const DocumentData& data, std::vector<std::string>& prefix,
                 std::vector<IndexRow>& rows) {
  for (const auto& [key, value] : data) {
    prefix.push_back(key);
    const std::string field = value_codec::fieldKey(prefix);
    if (value.kind() == BackendValue::Kind::List) {
      // A list's key is its elements' keys in a row: each element is encoded once, for both.
      std::vector<std::string> elementKeys;
      elementKeys.reserve(value.asList().size());
      for (const auto& element : value.asList()) {
        elementKeys.push_back(value_codec::sortKey(element));
      }
      rows.push_back(IndexRow{field, kValueRow, value_codec::listSortKey(elementKeys)});
      for (std::string& key : elementKeys) {
        rows.push_back(IndexRow{field, kElementRow, std::move(key)});
      }
    } else {
      rows.push_back(IndexRow{field, kValueRow, value_codec::sortKey(value)});
      if (value.kind() == BackendValue::Kind::Map) collectRows(value.asMap(), prefix, rows);
    }
    // Each level removes the name it added, so the caller finds prefix as it was.
    prefix.pop_back();
  }
}

// The document's rows, sorted and without repeats (a list may hold one element twice).
std::vector<IndexRow> indexRowsOf(const DocumentData& data) {
  std::vector<IndexRow> rows;
  std::vector<std::string> prefix;
  collectRows(data, prefix, rows);
  // Repeats must be neighbours for unique to drop them, and store needs both of its row lists in
  // this order.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Whether the stored encoding gives this data back exactly as it is.
bool decodesAsWritten(const DocumentData& data) {
  const auto exactReal = [](double value) {
    return !std::isnan(value) && !(value == 0 && std::signbit(value));
  };
  // A list of pending values in place of recursion, so deep nesting does not use up the stack. The
  // pointers lead into data, which does not change meanwhile.
  std::vector<const BackendValue*> pending;
  for (const auto& [key, value] : data) pending.push_back(&value);
  while (!pending.empty()) {
    const BackendValue& value = *pending.back();
    pending.pop_back();
    switch (value.kind()) {
      case BackendValue::Kind::Real:
        if (!exactReal(value.asReal())) return false;
        break;
      case BackendValue::Kind::GeoPoint:
        if (!exactReal(value.asGeoPoint().latitude) || !exactReal(value.asGeoPoint().longitude)) {
          return false;
        }
        break;
      case BackendValue::Kind::Reference:
        return false;
      case BackendValue::Kind::List:
        for (const BackendValue& element : value.asList()) pending.push_back(&element);
        break;
      case BackendValue::Kind::Map:
        for (const auto& [key, element] : value.asMap()) pending.push_back(&element);
        break;
      default:
        break;
    }
  }
  return true;
}

bool isRange(FilterOperator op) {
  return op == FilterOperator::LessThan || op == FilterOperator::LessThanOrEqual ||
         op == FilterOperator::GreaterThan || op == FilterOperator::GreaterThanOrEqual;
}

// Without a limit or a cursor, and in name order, a query's members change only by the
// documents a commit wrote: its new membership follows from the old one and those documents,
// with no scan and no document read back.
bool answersFromChanges(const QueryMatcher& matcher) {
  const Query& query = matcher.query();
  // With a limit, a document that leaves the result lets in one the commit never wrote. With
  // another order, placing the members would need their data, which a watch does not keep.
  return !query.limitCount() && !query.cursor() && matcher.order().size() == 1 &&
         matcher.order().front().field.isDocumentId();
}

// Starts from the old members, adds each changed document that now matches and drops each that is
// deleted or no longer does. With members a and b, a commit that deletes a and creates a matching
// c leaves b and c. Call it only for a query that answersFromChanges accepts.
template <typename Change>
std::vector<std::string> membershipAfter(const QueryMatcher& matcher,
                                         const std::vector<std::string>& before,
                                         const std::vector<Change>& changes) {
  // In a set, adding a member twice or removing a stranger does nothing, so changes that leave the
  // membership alone need no case of their own.
  std::set<std::string> members(before.begin(), before.end());
  for (const auto& change : changes) {
    if (change.after && matcher.matches(change.path, *change.after)) {
      members.insert(change.path);
    } else {
      members.erase(change.path);
    }
  }
  struct Keyed {
    std::vector<std::string> keys;
    std::string path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(members.size());
  const DocumentData none;
  // The sort keys are taken from the path and an empty document, and used without a check: this
  // holds only because the sole order key is the document's name.
  for (const std::string& path : members) keyed.push_back({*matcher.sortKeys(path, none), path});
  // The set is in plain string order, while the matcher compares encoded names and may run in
  // descending order.
  std::sort(keyed.begin(), keyed.end(), [&matcher](const Keyed& a, const Keyed& b) {
    return matcher.compare(a.keys, b.keys) < 0;
  });
  std::vector<std::string> membership;
  membership.reserve(keyed.size());
  for (Keyed& entry : keyed) membership.push_back(std::move(entry.path));
  return membership;
}

}  // namespace

// One listener, on either a document or a query; matcher and membership serve queries only.
// membership is the list of paths last sent, in result order, against which the next commit is
// compared. The uid is kept because each update is checked again for that reader.
struct EmbeddedDocumentServer::Watch {
  WatchTarget target;
  std::optional<std::string> uid;
  WatchSink sink;
  WatchFailure fail;
  std::unique_ptr<QueryMatcher> matcher;
  std::vector<std::string> membership;
};

EmbeddedDocumentServer::EmbeddedDocumentServer(const std::string& databasePath, Clock& clock)
    : m_onDisk(!databasePath.empty() && databasePath != ":memory:"),
      m_clock(clock),
      m_db(std::make_unique<SqliteDatabase>(databasePath)) {
  m_db->ensureSchema(kDocumentSchemaVersion, kDocumentCompatibleSchemaVersion, kDocumentSchema);
  m_db->execute(kCreateClientCommits);
  m_db->execute(kCreateClientCommitsByTime);
  m_db->execute(kCreateClientCommitsByUser);
  auto select = m_db->prepare(kSelectCommitVersion);
  // A new database has no such row, and m_version then keeps its initial value. Otherwise
  // numbering goes on from the last stored commit.
  if (select.step()) m_version = std::stoll(select.columnText(0));
  // The rules read other documents through this. It captures this, so the server must stay at its
  // address.
  m_lookup = [this](const std::string& path) { return load(path).data; };
}

EmbeddedDocumentServer::~EmbeddedDocumentServer() {
  // What was committed but not yet synced goes to disk with the server.
  if (hasUnsyncedWrites()) {
    // An exception that left a destructor would end the program.
    try {
      syncToDisk();
    } catch (const BackendError&) {
      // Still in the log file: the database takes it back when it is next opened.
    }
  }
}

// In WAL mode, a commit under synchronous=NORMAL is written to the log without waiting for the
// disk; one commit under FULL then syncs the log and with it every commit before it.
void EmbeddedDocumentServer::deferDurability() {
  // A second call must not get as far as the mark below: it would count writes that are still
  // waiting as synced.
  if (!m_onDisk || m_durabilityDeferred) return;
  m_db->execute(kSynchronousNormal);
  m_durabilityDeferred = true;
  // SQLite's running count of changed rows on this connection serves as the mark: while it stands
  // still, nothing has been written since the last sync.
  m_syncedChanges = sqlite3_total_changes64(m_db->handle());
}

bool EmbeddedDocumentServer::hasUnsyncedWrites() const {
  return m_durabilityDeferred && sqlite3_total_changes64(m_db->handle()) != m_syncedChanges;
}

// Writes the current commit version over itself, because the log is synced only by a commit that
// really writes something. Does nothing when no write is waiting.
void EmbeddedDocumentServer::syncToDisk() {
  if (!hasUnsyncedWrites()) return;
  // SQLite refuses to change the synchronous level inside a transaction, so it is raised before
  // this one begins and lowered after its scope has closed.
  m_db->execute(kSynchronousFull);
  {
    SqliteTransaction transaction(*m_db);
    m_db->prepare(kUpsertCommitVersion).bind(1, std::to_string(m_version)).run();
    transaction.commit();
  }
  m_db->execute(kSynchronousNormal);
  // Taken after the write above, which moves the count too; an earlier mark would make every sync
  // look like a new unsynced write.
  m_syncedChanges = sqlite3_total_changes64(m_db->handle());
}

// Answers from the recent documents when it can, else from the table. A missing document comes
// back without data and with version 0, and is not cached. It checks no rules, so callers that
// serve a client must do so themselves.
StoredDocument EmbeddedDocumentServer::load(const std::string& path) {
  if (const auto recent = m_recent.find(path); recent != m_recent.end()) {
    // A counter stands in for the time of last use, so two uses never tie when remember looks for
    // the oldest.
    recent->second.used = ++m_recentUses;
    return StoredDocument{path, recent->second.data, recent->second.version};
  }
  auto select = m_db->prepare(kSelectDocument);
  select.bind(1, path);
  if (!select.step()) return StoredDocument{path, std::nullopt, 0};
  return StoredDocument{path, value_codec::decodeStored(select.columnBlob(0)),
                        select.columnInt64(1)};
}

// Takes in a document's state after its commit. Calling it earlier would let load hand out data
// that a rollback then undoes.
void EmbeddedDocumentServer::remember(const std::string& path,
                                      const std::optional<DocumentData>& data,
                                      std::int64_t version) {
  // Only a state that reads back as it is: the stored form keeps neither -0.0 nor a NaN's bits,
  // and spells references anew.
  if (!data || !decodesAsWritten(*data)) {
    m_recent.erase(path);
    return;
  }
  // Only a path not yet held can make the cache grow. When it is full, the entry with the smallest
  // use count goes: of 4, 9 and 7, the one with 4.
  if (!m_recent.count(path) && m_recent.size() >= kRecentDocuments) {
    const auto oldest =
        std::min_element(m_recent.begin(), m_recent.end(), [](const auto& a, const auto& b) {
          return a.second.used < b.second.used;
        });
    m_recent.erase(oldest);
  }
  m_recent.insert_or_assign(path, Recent{*data, version, ++m_recentUses});
}

// Puts the document before the rules as a read by uid. A missing one is passed as a null pointer,
// so the rules also decide who may learn that it is absent. A refusal comes as an exception.
void EmbeddedDocumentServer::checkRead(const std::string& path, const StoredDocument& document,
                                       const std::optional<std::string>& uid) {
  m_rules.check(AccessRequest{AccessOperation::Read,
                              path,
                              {},
                              uid,
                              document.data ? &*document.data : nullptr,
                              nullptr,
                              nullptr,
                              &m_lookup});
}

void EmbeddedDocumentServer::checkQuery(const Query& query, const std::optional<std::string>& uid) {
  checkQueryBounds(query);
  m_rules.checkQuery(query, uid, &m_lookup);
}

// For the backend's own use, without rules. A missing document is stamped with the current commit
// version, which tells as of when it was absent.
StoredDocument EmbeddedDocumentServer::readTrusted(const std::string& path) {
  StoredDocument document = load(path);
  if (!document.data) document.version = m_version;
  return document;
}

std::vector<StoredDocument> EmbeddedDocumentServer::queryTrusted(const Query& query) {
  checkQueryBounds(query);
  return this->query(QueryMatcher(query));
}

void EmbeddedDocumentServer::setCommitObserver(
    std::function<void(const std::vector<CommittedChange>&)> observer) {
  m_commitObserver = std::move(observer);
}

StoredDocument EmbeddedDocumentServer::getDocument(const std::string& path,
                                                   const std::optional<std::string>& uid) {
  StoredDocument document = load(path);
  // Checked before anything is returned, for a missing document as well, so a refused reader
  // cannot tell the two apart by the result.
  checkRead(path, document, uid);
  if (!document.data) document.version = m_version;
  return document;
}

std::vector<StoredDocument> EmbeddedDocumentServer::runQuery(
    const Query& query, const std::optional<std::string>& uid) {
  // Decided from the constraints first, so that a refusal says nothing about stored values.
  checkQuery(query, uid);
  auto documents = this->query(QueryMatcher(query));
  // One document the reader may not see fails the whole query; it is not silently left out.
  for (const auto& document : documents) checkRead(document.path, document, uid);
  return documents;
}

// Unites the scans of all filter groups. Keying by path keeps a document that satisfies two groups
// from appearing twice, and finish then settles the result across the groups.
std::vector<StoredDocument> EmbeddedDocumentServer::query(const QueryMatcher& matcher) {
  std::map<std::string, StoredDocument> found;
  for (const auto& group : matcher.query().filterGroups()) scanGroup(matcher, group, found);
  std::vector<MatchedDocument> candidates;
  candidates.reserve(found.size());
  // The data is copied, since found must keep the full documents, versions included, for the
  // result below.
  for (auto& [path, document] : found) candidates.push_back(MatchedDocument{path, *document.data});
  std::vector<StoredDocument> result;
  for (auto& document : matcher.finish(std::move(candidates))) {
    result.push_back(std::move(found.at(document.path)));
  }
  return result;
}

// Collects at least the group's share of the query's result: every matching document, or with a
// limit, the first ones in the scan order (finishing the run of equal first keys, whose order
// the later keys decide).
void EmbeddedDocumentServer::scanGroup(const QueryMatcher& matcher,
                                       const std::vector<FieldFilter>& group,
                                       std::map<std::string, StoredDocument>& found) {
  const Query& query = matcher.query();
  // Decides whether a document belongs to the result, since the scans only narrow the choice. It
  // also answers true for one that an earlier group found, so that it counts towards this group's
  // limit.
  const auto take = [&](const std::string& path) {
    if (found.count(path)) return true;
    StoredDocument document = load(path);
    if (!document.data || !matcher.matches(path, *document.data)) return false;
    found.emplace(path, std::move(document));
    return true;
  };

  // Named documents need no scan.
  for (const auto& filter : group) {
    if (!filter.field.isDocumentId()) continue;
    // The group's other filters still apply, because take tests the document against the query. A
    // path outside the query's scope means the group has no match, hence the return in either
    // case.
    if (filter.op == FilterOperator::Equal) {
      if (query.coversPath(filter.value.asReference().path()))
        take(filter.value.asReference().path());
      return;
    }
    if (filter.op == FilterOperator::In) {
      for (const auto& element : filter.value.asList()) {
        if (query.coversPath(element.asReference().path())) take(element.asReference().path());
      }
      return;
    }
  }

  const std::vector<OrderKey>& order = matcher.order();
  const OrderKey& first = order.front();
  // The last entries of an order are the first ones met when walking it backwards: an ascending
  // query for its last 2 scans descending and can stop early.
  const bool reverse = query.limitType() == LimitType::Last;
  const bool ascending = (first.direction == Direction::Ascending) != reverse;
  const int scope = query.isCollectionGroup() ? 1 : 0;
  const int direction = ascending ? 0 : 1;
  const std::optional<int> limit = query.limitCount();

  // Only the cursor's first key bounds the scan. Documents equal in that key are still read, as
  // the later keys decide on which side of the cursor they fall.
  std::optional<std::string> cursorFirst;
  if (const auto& cursor = query.cursor()) {
    if (cursor->document) {
      auto keys = matcher.sortKeys(cursor->document->path(), *cursor->documentData);
      if (keys) cursorFirst = keys->front();
    } else if (!cursor->values.empty()) {
      BackendValue value = cursor->values.front();
      // A name given as a string becomes a reference, the form names are compared in. A collection
      // group takes it as a full path; within the collection rooms, the string a becomes rooms/a.
      if (first.field.isDocumentId() && value.kind() == BackendValue::Kind::String) {
        value = query.isCollectionGroup()
                    ? BackendValue(DocumentReference(value.asString()))
                    : BackendValue(DocumentReference(query.scope() + "/" + value.asString()));
      }
      cursorFirst = value_codec::sortKey(value);
    }
  }

  // One equality that every row must also have, to narrow the scan.
  std::optional<IndexRow> joined;
  // The first usable equality is taken and the rest are left to take. Filters on the first order
  // field are passed over because they set the bounds of the scan itself.
  for (const auto& filter : group) {
    if (filter.field.isDocumentId() || filter.field == first.field) continue;
    if (filter.op == FilterOperator::Equal) {
      joined = IndexRow{value_codec::fieldKey(filter.field.segments()), kValueRow,
                        value_codec::sortKey(filter.value)};
      break;
    }
    if (filter.op == FilterOperator::ArrayContains) {
      joined = IndexRow{value_codec::fieldKey(filter.field.segments()), kElementRow,
                        value_codec::sortKey(filter.value)};
      break;
    }
  }

  // count is the number of matches so far; boundary is set to the first key at which the limit was
  // reached.
  std::size_t count = 0;
  std::optional<std::string> boundary;
  // Returns false once the scan can stop.
  const auto visit = [&](const std::string& path, const std::string& firstKey) {
    // Past the limit, only rows tied with the boundary are still taken. With limit 2 and matching
    // rows keyed 1, 3, 3, 3, 5, the second match sets the boundary to 3, the other two 3s are
    // taken, and 5 ends the scan.
    if (boundary) {
      if (firstKey != *boundary) return false;
      take(path);
      return true;
    }
    // Only matches count, so rows that another filter turns away do not use up the limit.
    if (take(path)) ++count;
    if (limit && count >= std::size_t(*limit)) {
      if (first.field.isDocumentId()) return false;  // names never tie
      boundary = firstKey;
    }
    return true;
  };

  std::string low = kLowest;
  std::string high = kHighest;
  // Bounds only ever move inwards, so the cursor and several filters on one field add up to their
  // intersection. Strings compare by unsigned bytes, as SQLite compares blobs, so bounds worked
  // out here agree with the scan.
  const auto raiseLow = [&low](const std::string& key) { low = std::max(low, key); };
  const auto dropHigh = [&high](const std::string& key) { high = std::min(high, key); };
  if (cursorFirst) {
    // Goes by the order of the query, not of the scan: reading backwards for a limit to the last
    // entries does not change which side of the cursor is wanted. The descending bound lies just
    // above the key, so ties stay in.
    if (first.direction == Direction::Ascending) {
      raiseLow(*cursorFirst);
    } else {
      dropHigh(justAbove(*cursorFirst));
    }
  }

  if (!first.field.isDocumentId()) {
    const std::string field = value_codec::fieldKey(first.field.segments());
    for (const auto& filter : group) {
      if (filter.field != first.field) continue;
      const std::string key = value_codec::sortKey(filter.value);
      if (filter.op == FilterOperator::Equal) {
        raiseLow(key);
        dropHigh(justAbove(key));
      } else if (isRange(filter.op)) {
        // Keeps the range among keys that share the filter value's first byte: for a key beginning
        // with hex 20, the scan runs from 20 up to but not including 21. Without this, a less-than
        // filter would start at the lowest key of all.
        raiseLow(std::string(1, key.front()));
        dropHigh(std::string(1, static_cast<char>(key.front() + 1)));
        // Strict and inclusive comparisons get the same bounds. For a strict one, the rows equal
        // to the value are read and then turned away by take.
        if (filter.op == FilterOperator::GreaterThan ||
            filter.op == FilterOperator::GreaterThanOrEqual) {
          raiseLow(key);
        } else {
          dropHigh(justAbove(key));
        }
      }
    }
    // Filters that contradict each other, such as equal to 1 and equal to 2, leave no range, and
    // the group finds nothing.
    if (low >= high) return;
    auto scan =
        m_db->prepare(joined ? kFieldScanJoined[scope][direction] : kFieldScan[scope][direction]);
    // A document without the first order field has no row under it and so never comes up in this
    // scan.
    scan.bind(1, query.scope())
        .bindBlob(2, field)
        .bind(3, kValueRow)
        .bindBlob(4, low)
        .bindBlob(5, high);
    // Only the joined statement has parameters 6 to 8.
    if (joined) scan.bindBlob(6, joined->field).bind(7, joined->kind).bindBlob(8, joined->value);
    while (scan.step()) {
      if (!visit(scan.columnText(0), scan.columnBlob(1))) break;
    }
    return;
  }

  if (low >= high) return;
  if (joined) {
    // Rows of one field value come in name order.
    auto scan = m_db->prepare(kFieldScan[scope][direction]);
    // The bounds from the value to just above it admit exactly that one value, so the rows differ
    // only in path_key and arrive sorted by name.
    scan.bind(1, query.scope())
        .bindBlob(2, joined->field)
        .bind(3, joined->kind)
        .bindBlob(4, joined->value)
        .bindBlob(5, justAbove(joined->value));
    while (scan.step()) {
      const std::string path = scan.columnText(0);
      // The scan's second column is the joined field's value here, not the name, so the name's key
      // is worked out from the path.
      if (!visit(path, value_codec::pathKey(path))) break;
    }
    return;
  }
  // No index row can narrow this one: it walks the documents themselves between the two name
  // bounds.
  auto scan = m_db->prepare(kDocumentScan[scope][direction]);
  scan.bind(1, query.scope()).bindBlob(2, low).bindBlob(3, high);
  while (scan.step()) {
    if (!visit(scan.columnText(0), scan.columnBlob(1))) break;
  }
}

// Brings one document's row and index rows to the new state. It takes several statements and opens
// no transaction, so it must run inside the caller's. before has to be the stored state, or absent
// for a new document.
void EmbeddedDocumentServer::store(const std::string& path, const std::optional<DocumentData>& before,
                                   const std::optional<DocumentData>& data, std::int64_t version) {
  // Until the commit is through, the row is what a load reads.
  m_recent.erase(path);
  if (!data) {
    // Index rows carry no foreign key to the document, so they are deleted by hand; left behind,
    // they would keep turning up in scans.
    m_db->prepare(kDeleteFieldRows).bind(1, path).run();
    m_db->prepare(kDeleteDocument).bind(1, path).run();
    return;
  }
  const std::int64_t now = m_clock.now().microsecondsSinceEpoch();
  std::int64_t createTime = now;
  // An update keeps the first creation time. So does a document deleted and made again within one
  // batch, as before is its state ahead of the whole batch.
  if (before) {
    auto select = m_db->prepare(kSelectCreateTime);
    select.bind(1, path);
    if (select.step()) createTime = select.columnInt64(0);
  }
  const std::string parent = parentOf(path);
  const std::string collectionId = collectionIdOf(path);
  const std::string pathKey = value_codec::pathKey(path);
  m_db->prepare(kUpsertDocument)
      .bind(1, path)
      .bind(2, parent)
      .bind(3, collectionId)
      .bindBlob(4, pathKey)
      .bindBlob(5, value_codec::encodeStored(*data))
      .bind(6, createTime)
      .bind(7, now)
      .bind(8, version)
      .run();
  // The stored rows are those of the document before the write (stored values decode exactly):
  // only the rows that went or came are touched, as a large document mostly keeps its own.
  const std::vector<IndexRow> rows = indexRowsOf(*data);
  const std::vector<IndexRow> previous = before ? indexRowsOf(*before) : std::vector<IndexRow>{};
  std::vector<const IndexRow*> gone;
  std::vector<const IndexRow*> added;
  // Walks both sorted lists side by side. With old rows A, B and new rows B, C: A is smaller than
  // B and goes, B is in both and is passed over, C is left and is added.
  auto next = rows.begin();
  auto old = previous.begin();
  while (next != rows.end() || old != previous.end()) {
    if (old == previous.end() || (next != rows.end() && *next < *old)) {
      added.push_back(&*next++);
    } else if (next == rows.end() || *old < *next) {
      gone.push_back(&*old++);
    } else {
      ++next;
      ++old;
    }
  }
  for (const IndexRow* row : gone) {
    m_db->prepare(kDeleteFieldRow)
        .bind(1, path)
        .bindBlob(2, row->field)
        .bind(3, row->kind)
        .bindBlob(4, row->value)
        .run();
  }
  for (const IndexRow* row : added) {
    m_db->prepare(kInsertFieldRow)
        .bind(1, path)
        .bindBlob(2, row->field)
        .bind(3, row->kind)
        .bindBlob(4, row->value)
        .bind(5, parent)
        .bind(6, collectionId)
        .bindBlob(7, pathKey)
        .run();
  }
}

// The client's way in. It passes the address of uid even when nobody is signed in: commitAs takes
// a null pointer, not an empty uid, as leave to skip the rules.
std::vector<StoredDocument> EmbeddedDocumentServer::commit(
    const std::vector<DocumentWrite>& writes, const std::vector<ReadPrecondition>& reads,
    const std::optional<std::string>& uid, const std::optional<std::string>& commitId) {
  if (commitId && !isClientCommitId(*commitId)) {
    throw backendError(backend_code::kInvalidArgument, "The commit id is invalid.");
  }
  return commitAs(writes, reads, &uid, {}, commitId ? &*commitId : nullptr);
}

// The backend's way in, without rules or a commit id. inTransaction runs after the documents are
// stored and before the commit, so an exception from it stops the batch from being committed.
std::vector<StoredDocument> EmbeddedDocumentServer::commitTrusted(
    const std::vector<DocumentWrite>& writes, const std::vector<ReadPrecondition>& reads,
    const std::function<void()>& inTransaction) {
  return commitAs(writes, reads, nullptr, inTransaction, nullptr);
}

// Accepts ASCII letters, digits, hyphen and underscore, up to the maximum length. The ranges are
// spelled out so that the result does not depend on the locale.
bool EmbeddedDocumentServer::isClientCommitId(std::string_view id) {
  return !id.empty() && id.size() <= kMaximumClientCommitIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// Looks up the answer kept for a batch already committed under this owner and id. None means that
// the id is new or that its window has passed, and the batch is then applied.
std::optional<std::vector<StoredDocument>> EmbeddedDocumentServer::answeredCommit(
    const std::string& owner, const std::string& commitId, Instant now) {
  auto select = m_db->prepare(kSelectClientCommit);
  select.bind(1, owner)
      .bind(2, commitId)
      .bind(3, (now - kClientCommitWindow).microsecondsSinceEpoch());
  if (!select.step()) return std::nullopt;
  std::vector<StoredDocument> answer;
  const BackendValue decoded = value_codec::decodeWriteValue(select.columnBlob(0));
  for (const BackendValue& element : decoded.asList()) {
    const BackendValue::List& entry = element.asList();
    // Each entry is path, data, version, as rememberCommit writes it. Data that is not a map
    // stands for a document the batch deleted.
    StoredDocument document{entry.at(0).asString(), std::nullopt, entry.at(2).asInteger()};
    if (entry.at(1).kind() == BackendValue::Kind::Map) document.data = entry.at(1).asMap();
    answer.push_back(std::move(document));
  }
  return answer;
}

// Keeps a batch's answer and trims the table. It must run in the transaction of the batch itself,
// so that an answer is on record exactly when the writes are.
void EmbeddedDocumentServer::rememberCommit(const std::string& owner, const std::string& commitId,
                                            Instant now,
                                            const std::vector<StoredDocument>& answer) {
  BackendValue::List entries;
  for (const StoredDocument& document : answer) {
    entries.push_back(BackendValue(BackendValue::List{
        BackendValue(document.path), document.data ? BackendValue(*document.data) : BackendValue(),
        BackendValue(document.version)}));
  }
  m_db->prepare(kInsertClientCommit)
      .bind(1, owner)
      .bind(2, commitId)
      .bind(3, now.microsecondsSinceEpoch())
      .bindBlob(4, value_codec::encodeWriteValue(BackendValue(std::move(entries))))
      .run();
  // Sweeps the expired answers of every user, while the next statement trims only this owner's.
  m_db->prepare(kDeleteExpiredClientCommits)
      .bind(1, (now - kClientCommitWindow).microsecondsSinceEpoch())
      .run();
  // The offset skips the newest rows. Were the bound 3 and the owner's rowids 5, 6, 8 and 9, the
  // subquery would find 5 and only that row would go. With too few rows it finds nothing, and
  // nothing is deleted.
  m_db->prepare(kDeleteSurplusClientCommits)
      .bind(1, owner)
      .bind(2, static_cast<std::int64_t>(kClientCommitsPerUser))
      .run();
}

// uid has three states: a null pointer skips the rules, a pointer to none checks them for a caller
// who is not signed in, and a pointer to a name checks them for that user. An exception before the
// commit leaves m_version as it was and reaches no watch.
std::vector<StoredDocument> EmbeddedDocumentServer::commitAs(
    const std::vector<DocumentWrite>& writes, const std::vector<ReadPrecondition>& reads,
    const std::optional<std::string>* uid, const std::function<void()>& inTransaction,
    const std::string* commitId) {
  std::vector<Change> changes;
  std::vector<StoredDocument> result;
  // A named batch is the caller's: the signed-in user's, or nobody's.
  const std::string owner = uid && *uid ? **uid : std::string();
  const Instant committedAt = m_clock.now();
  {
    SqliteTransaction transaction(*m_db);
    // Comes before the preconditions: a batch sent again names the versions it read before its own
    // first run, and would now be refused as outdated. Returning here also leaves the watches and
    // the observer untouched, as they heard of the batch the first time.
    if (commitId) {
      if (std::optional<std::vector<StoredDocument>> answered =
              answeredCommit(owner, *commitId, committedAt)) {
        return std::move(*answered);
      }
    }
    for (const auto& read : reads) {
      const StoredDocument current = load(read.path);
      // A precondition tells whether the document changed: it is a read of its own.
      if (uid) checkRead(read.path, current, *uid);
      // For a document read as missing only its absence is compared. Its version is no guide, as
      // load gives 0 where the reader was given the commit version of that time.
      if (current.data.has_value() != read.exists ||
          (read.exists && current.version != read.version)) {
        throw backendError(backend_code::kAborted,
                           "A document read by the transaction changed before it committed.");
      }
    }
    const std::int64_t version = m_version + 1;
    const Instant now = m_clock.now();
    // Several writes to one document fold into a single change, with before from ahead of the
    // batch and after from the last write. It is thus stored once and reported once.
    std::map<std::string, std::size_t> changeOf;  // path -> index in changes
    for (const auto& write : writes) {
      const std::string& path = write.document.path();
      auto it = changeOf.find(path);
      if (it == changeOf.end()) {
        StoredDocument current = load(path);
        changes.push_back(Change{path, current.data, current.data, version});
        it = changeOf.emplace(path, changes.size() - 1).first;
      }
      // The reference is taken after the push above, which may move the vector's elements.
      Change& change = changes[it->second];
      std::optional<DocumentData> next = applyWrite(change.after, write, WriteContext{now, true});
      // Judged by the state that the batch's earlier writes left: if the first write makes a
      // document and the second alters it, the rules see a create and then an update. Deleting a
      // document that is not there still counts as a delete.
      const AccessOperation operation = !next          ? AccessOperation::Delete
                                        : change.after ? AccessOperation::Update
                                                       : AccessOperation::Create;
      if (uid) {
        m_rules.check(AccessRequest{operation,
                                    path,
                                    {},
                                    *uid,
                                    change.after ? &*change.after : nullptr,
                                    next ? &*next : nullptr,
                                    nullptr,
                                    &m_lookup});
      }
      change.after = std::move(next);
    }
    // Nothing is stored until every write has passed. Until then the rules' lookups read the state
    // before the batch, whatever the order of its writes.
    for (const auto& change : changes) {
      store(change.path, change.before, change.after, version);
      result.push_back(StoredDocument{change.path, change.after, change.version});
    }
    if (inTransaction) inTransaction();
    if (commitId) rememberCommit(owner, *commitId, committedAt, result);
    m_db->prepare(kUpsertCommitVersion).bind(1, std::to_string(version)).run();
    transaction.commit();
    // Moved on only after the commit, so a failed batch leaves the number in step with the
    // database and the next one uses it again.
    m_version = version;
    for (const auto& change : changes) remember(change.path, change.after, version);
  }
  // Outside the scope of the transaction, so that whatever a sink starts, such as another commit,
  // does not run inside this one.
  notify(changes);
  std::vector<CommittedChange> observed;
  for (const auto& change : changes) {
    observed.push_back(CommittedChange{change.path, change.before, change.after});
  }
  // A batch without writes changes nothing and is not reported.
  if (m_commitObserver && !observed.empty()) m_commitObserver(observed);
  return result;
}

// The first result goes out through initial, not through the sink. It is read before the watch is
// registered, so a refused read throws and leaves no watch behind.
std::int64_t EmbeddedDocumentServer::watch(const WatchTarget& target,
                                           const std::optional<std::string>& uid, WatchSink sink,
                                           WatchFailure fail, WatchUpdate& initial) {
  auto watch = std::make_unique<Watch>();
  watch->target = target;
  watch->uid = uid;
  watch->sink = std::move(sink);
  watch->fail = std::move(fail);
  if (target.documentPath) {
    initial = WatchUpdate{{getDocument(*target.documentPath, uid)}, std::nullopt};
  } else {
    watch->matcher = std::make_unique<QueryMatcher>(*target.query);
    auto documents = runQuery(*target.query, uid);
    std::vector<std::string> membership;
    for (const auto& document : documents) membership.push_back(document.path);
    watch->membership = membership;
    initial = WatchUpdate{std::move(documents), std::move(membership)};
  }
  const std::int64_t id = m_nextWatchId++;
  m_watches.emplace(id, std::move(watch));
  return id;
}

void EmbeddedDocumentServer::unwatch(std::int64_t id) {
  m_watches.erase(id);
}

void EmbeddedDocumentServer::notify(const std::vector<Change>& changes) {
  // The ids are copied first, because a callback may add or remove watches and so upset a loop
  // over the map. A watch added meanwhile is not told of this commit, as its first result already
  // includes it.
  std::vector<std::int64_t> ids;
  for (const auto& [id, watch] : m_watches) ids.push_back(id);
  for (const std::int64_t id : ids) {
    // The callback of an earlier watch may have ended this one.
    if (!m_watches.count(id)) continue;
    try {
      notifyWatch(id, changes);
    } catch (const BackendError& error) {
      // The reader lost access (or the rules refuse what would be sent): the watch ends.
      const auto it = m_watches.find(id);
      if (it == m_watches.end()) continue;
      // The callback is moved out and the watch removed before the call, so that the callback
      // finds it already gone and it gets nothing further.
      WatchFailure fail = std::move(it->second->fail);
      m_watches.erase(it);
      if (fail) fail(error);
    }
  }
}

// Sends one watch its share of a commit, or nothing if the commit does not concern it. A refused
// check throws from here before anything is sent, and notify then ends the watch.
void EmbeddedDocumentServer::notifyWatch(std::int64_t id, const std::vector<Change>& changes) {
  Watch& watch = *m_watches.at(id);
  if (watch.target.documentPath) {
    for (const auto& change : changes) {
      if (change.path != *watch.target.documentPath) continue;
      StoredDocument document{change.path, change.after, change.version};
      checkRead(document.path, document, watch.uid);
      // A deletion is sent too, as a document without data.
      watch.sink(WatchUpdate{{std::move(document)}, std::nullopt});
    }
    return;
  }
  const QueryMatcher& matcher = *watch.matcher;
  const std::set<std::string> previous(watch.membership.begin(), watch.membership.end());
  std::vector<StoredDocument> documents;
  for (const auto& change : changes) {
    // A change matters if the document was in the result or passed the filters before or after it.
    // Passing the filters is enough: one beyond the limit may move into the result.
    const bool relevant = previous.count(change.path) ||
                          (change.before && matcher.matchesFilters(change.path, *change.before)) ||
                          (change.after && matcher.matchesFilters(change.path, *change.after));
    if (relevant) documents.push_back(StoredDocument{change.path, change.after, change.version});
  }
  if (documents.empty()) return;
  // Asked again for each update, because the rules can depend on other documents, which may have
  // changed since the watch began.
  checkQuery(*watch.target.query, watch.uid);
  std::vector<std::string> membership;
  if (answersFromChanges(matcher)) {
    membership = membershipAfter(matcher, watch.membership, changes);
  } else {
    std::vector<StoredDocument> result = query(matcher);
    for (auto& document : result) {
      membership.push_back(document.path);
      // Adds documents that entered the result without being written: with limit 2 and members a
      // and b, deleting a brings in c, whose data the reader has not had. Earlier members that did
      // not change are named in the membership only.
      const bool known =
          previous.count(document.path) ||
          std::any_of(documents.begin(), documents.end(),
                      [&document](const StoredDocument& d) { return d.path == document.path; });
      if (!known) documents.push_back(std::move(document));
    }
  }
  // Every document sent is checked, not only the first result's.
  for (const auto& document : documents) {
    // A deleted document has no data left to show, so only its path and version go out.
    if (document.data) checkRead(document.path, document, watch.uid);
  }
  // Set only once all checks have passed, and before the sink runs: if the sink causes another
  // commit, that update must be compared with this result.
  watch.membership = membership;
  watch.sink(WatchUpdate{std::move(documents), std::move(membership)});
}

}  // namespace trevix
