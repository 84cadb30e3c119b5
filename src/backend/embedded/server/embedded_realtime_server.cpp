/*
 * Keeps the realtime tree in SQLite as one row per leaf and rebuilds a subtree from its rows
 * whenever a read, a rule or a watch needs it. Writes of every origin end in apply, which checks
 * them against the rules, stores them in one transaction, and only after the commit tells the
 * watches and then the write observer. Writes armed for a disconnect are held twice, in
 * m_connections and in their table: closeConnection runs the entries in memory,
 * runLeftoverArmedWrites the rows an earlier server left. The latter takes every row in the table,
 * so it has to run before any connection arms a write.
 */
#include "backend/embedded/server/embedded_realtime_server.h"

#include "backend/api/backend_error.h"
#include "backend/api/realtime_value.h"
#include "backend/embedded/shared/sqlite_database.h"
#include "backend/embedded/shared/value_codec.h"
#include "base/clock.h"
#include "base/text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace trevix {

namespace {

constexpr int kRealtimeSchemaVersion = 1;
// Raising this shuts out older servers: the constructor refuses a file whose compatible version is
// above its own kRealtimeSchemaVersion.
constexpr int kRealtimeCompatibleSchemaVersion = 1;

// Its own meta table, so that the tree can share a file with the document store.
constexpr const char* kCreateMeta =
    "CREATE TABLE IF NOT EXISTS realtime_meta ("
    " key TEXT NOT NULL PRIMARY KEY,"
    " value TEXT NOT NULL)";
constexpr const char* kSelectMeta = "SELECT value FROM realtime_meta WHERE key = ?";
constexpr const char* kUpsertMeta =
    "INSERT INTO realtime_meta (key, value) VALUES (?, ?)"
    " ON CONFLICT (key) DO UPDATE SET value = excluded.value";
// The writes armed on open connections, kept beside the tree: a server that ends without closing
// its connections (killed, or its machine gone) leaves them for the next one on this database,
// which runs them, as no connection outlives its server. Added without a version: an older
// server ignores the table.
constexpr const char* kCreateArmed =
    "CREATE TABLE IF NOT EXISTS realtime_armed_writes ("
    " sequence INTEGER PRIMARY KEY,"
    " connection INTEGER NOT NULL,"
    " path TEXT NOT NULL,"
    " value BLOB NOT NULL,"
    " uid TEXT,"
    " trusted INTEGER NOT NULL)";
constexpr const char* kInsertArmed =
    "INSERT INTO realtime_armed_writes (connection, path, value, uid, trusted)"
    " VALUES (?, ?, ?, ?, ?)";
constexpr const char* kDeleteArmedAt =
    "DELETE FROM realtime_armed_writes WHERE connection = ?"
    " AND (path = ? OR (path >= ? AND path < ?))";
// Only the exact path, unlike kDeleteArmedAt: arming a location again replaces its own entry and
// keeps those armed below it.
constexpr const char* kDeleteArmedPath =
    "DELETE FROM realtime_armed_writes WHERE connection = ? AND path = ?";
constexpr const char* kDeleteArmedOf = "DELETE FROM realtime_armed_writes WHERE connection = ?";
// SQLite numbers a new row above the largest sequence present, so the writes come back in the
// order they were armed, across all connections.
constexpr const char* kSelectAllArmed =
    "SELECT path, value, uid, trusted FROM realtime_armed_writes ORDER BY sequence";
constexpr const char* kDeleteAllArmed = "DELETE FROM realtime_armed_writes";
// One row per leaf (a value that is not a map) under its slash-joined path. Keys hold no "/", so
// the rows below a path P are those in [P + "/", P + "0"): '0' follows '/' in byte order.
constexpr const char* kCreateLeaves =
    "CREATE TABLE realtime_leaves ("
    " path TEXT NOT NULL PRIMARY KEY,"
    " kind INTEGER NOT NULL,"
    " value NOT NULL) WITHOUT ROWID";
constexpr const char* kSelectAllLeaves =
    "SELECT path, kind, value FROM realtime_leaves ORDER BY path";
constexpr const char* kSelectLeaves =
    "SELECT path, kind, value FROM realtime_leaves"
    " WHERE path = ? OR (path >= ? AND path < ?) ORDER BY path";
constexpr const char* kDeleteAllLeaves = "DELETE FROM realtime_leaves";
constexpr const char* kDeleteLeaves =
    "DELETE FROM realtime_leaves WHERE path = ? OR (path >= ? AND path < ?)";
constexpr const char* kDeleteLeaf = "DELETE FROM realtime_leaves WHERE path = ?";
// A plain INSERT, so a row still standing at the path fails on the primary key; store clears the
// location first.
constexpr const char* kInsertLeaf =
    "INSERT INTO realtime_leaves (path, kind, value) VALUES (?, ?, ?)";

// These numbers are in the kind column of existing files and must keep their meaning. Booleans and
// integers both lie in the value column as integers, and only the kind tells them apart.
constexpr std::int64_t kBoolean = 0;
constexpr std::int64_t kInteger = 1;
constexpr std::int64_t kReal = 2;
constexpr std::int64_t kText = 3;

std::string join(const std::vector<std::string>& segments) {
  return realtime_path::join(segments);
}

// A path counts as a prefix of itself, and the empty path as one of every path. The size test has
// to come first, because std::equal reads as many elements of path as prefix has. Whole segments
// are compared, so {"a"} is a prefix of {"a", "b"} but not of {"ab"}.
bool isPrefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Descends to the leaves and writes a row for each. Nulls and empty maps leave no row, so they
// read back as absent: {"a": {"b": 1, "c": null}} stored at "x" gives the single row "x/a/b".
void insertLeaves(SqliteDatabase& db, const std::string& path, const BackendValue& value) {
  switch (value.kind()) {
    case BackendValue::Kind::Null:
      return;
    case BackendValue::Kind::Map:
      for (const auto& [key, child] : value.asMap()) {
        // Below the root there is no leading slash: key "a" becomes "a", not "/a", which is the
        // form load and the range queries expect.
        insertLeaves(db, path.empty() ? key : path + "/" + key, child);
      }
      return;
    case BackendValue::Kind::Boolean:
      db.prepare(kInsertLeaf).bind(1, path).bind(2, kBoolean).bind(3, value.asBool() ? 1 : 0).run();
      return;
    case BackendValue::Kind::Integer:
      db.prepare(kInsertLeaf).bind(1, path).bind(2, kInteger).bind(3, value.asInteger()).run();
      return;
    // The double's own bytes in the machine's order, so the exact bit pattern comes back. Bound as
    // a number, a NaN would turn into NULL in SQLite and be refused by the NOT NULL column.
    case BackendValue::Kind::Real: {
      const double real = value.asReal();
      std::string bytes(sizeof real, '\0');
      std::memcpy(bytes.data(), &real, sizeof real);
      db.prepare(kInsertLeaf).bind(1, path).bind(2, kReal).bindBlob(3, bytes).run();
      return;
    }
    case BackendValue::Kind::String:
      db.prepare(kInsertLeaf).bind(1, path).bind(2, kText).bind(3, value.asString()).run();
      return;
    default:
      throw backendError(backend_code::kInternal, "A realtime value could not be stored.");
  }
}

// Expects a row selected as path, kind, value. Result columns count from 0 while bound parameters
// count from 1, hence 1 and 2 here.
BackendValue readLeaf(const SqliteStatement& row) {
  switch (row.columnInt64(1)) {
    case kBoolean:
      return row.columnInt64(2) != 0;
    case kInteger:
      return row.columnInt64(2);
    case kReal: {
      const std::string bytes = row.columnBlob(2);
      double real = 0;
      // A blob of another length would make memcpy read past its end or take half a number;
      // leaving the switch ends in the data loss error below.
      if (bytes.size() != sizeof real) break;
      std::memcpy(&real, bytes.data(), sizeof real);
      return real;
    }
    case kText:
      return row.columnText(2);
    default:
      break;
  }
  throw backendError(backend_code::kDataLoss, "A stored realtime value could not be read.");
}

// Puts `leaf` at `relative` inside `tree`, turning the locations on the way into maps.
void place(BackendValue& tree, const std::vector<std::string>& relative, BackendValue leaf) {
  // An empty `relative` replaces the whole tree with the leaf. Otherwise, placing 1 at {"a", "b"}
  // in a null tree makes the root a map, then "a" a map, and gives {"a": {"b": 1}}.
  BackendValue* current = &tree;
  for (const auto& segment : relative) {
    if (current->kind() != BackendValue::Kind::Map) *current = BackendValue::Map{};
    current = &current->asMap()[segment];
  }
  *current = std::move(leaf);
}

// Negative, zero or positive as the child lies before, at or after the bound. When ordering by
// key, the bound's value must be a string and the child's value is not looked at. When ordering by
// a child, the key only breaks ties, and only if the bound names one; without it all children with
// the bound's value compare equal, so a start bound keeps them all and an end-before bound drops
// them all.
int compareBound(const RealtimeQuery& query, const std::string& key, const BackendValue& value,
                 const RealtimeBound& bound) {
  if (!query.orderChild()) return realtime_value::compareKeys(key, bound.value.asString());
  const int order = realtime_value::compareOrderValues(value, bound.value);
  if (order != 0 || !bound.key) return order;
  return realtime_value::compareKeys(key, *bound.key);
}

// Turns a location's stored value into what the query shows. Without constraints the value passes
// through whole, even if it is not a map; with them, only a map's children can be selected. The
// steps have a fixed order: filter by the bounds, sort, then cut to the last ones, as the cut only
// means something on a sorted list.
RealtimeView evaluate(const RealtimeQuery& query, BackendValue stored) {
  if (!query.isConstrained()) {
    auto order = realtime_value::orderedKeys(stored);
    return RealtimeView{std::move(stored), std::move(order)};
  }
  // Points into `stored` to avoid copying children that are then dropped, so `stored` must stay
  // unchanged until the selected ones are copied out.
  struct Entry {
    const std::string* key;
    const BackendValue* child;
    BackendValue orderValue;
  };
  std::vector<Entry> entries;
  if (stored.kind() == BackendValue::Kind::Map) {
    for (const auto& [key, child] : stored.asMap()) {
      entries.push_back(Entry{&key, &child,
                              query.orderChild()
                                  ? realtime_value::childAt(child, *query.orderChild())
                                  : BackendValue()});
    }
  }
  const auto inRange = [&query](const Entry& entry) {
    if (query.start() && compareBound(query, *entry.key, entry.orderValue, *query.start()) < 0) {
      return false;
    }
    if (query.endBeforeBound() &&
        compareBound(query, *entry.key, entry.orderValue, *query.endBeforeBound()) >= 0) {
      return false;
    }
    return !query.equal() || compareBound(query, *entry.key, entry.orderValue, *query.equal()) == 0;
  };
  std::erase_if(entries, [&inRange](const Entry& entry) { return !inRange(entry); });
  // Equal order values fall back to the key, so the order is total and the same data gives the
  // same view each time.
  std::sort(entries.begin(), entries.end(), [&query](const Entry& a, const Entry& b) {
    if (query.orderChild()) {
      const int order = realtime_value::compareOrderValues(a.orderValue, b.orderValue);
      if (order != 0) return order < 0;
    }
    return realtime_value::compareKeys(*a.key, *b.key) < 0;
  });
  // With five sorted entries and a count of 2, end minus 2 is the fourth, so the first three go.
  // The size test keeps that iterator from falling before the beginning.
  if (query.lastCount() && entries.size() > std::size_t(*query.lastCount())) {
    entries.erase(entries.begin(), entries.end() - *query.lastCount());
  }
  BackendValue::Map selected;
  std::vector<std::string> order;
  // The query's order travels in its own list of keys beside the map of values.
  for (const auto& entry : entries) {
    selected.emplace(*entry.key, *entry.child);
    order.push_back(*entry.key);
  }
  if (selected.empty()) return RealtimeView{};
  return RealtimeView{std::move(selected), std::move(order)};
}

// The null test on `after` comes first, so removing something that was not there is still checked
// as a Delete.
AccessOperation operationOf(const BackendValue& before, const BackendValue& after) {
  if (after.isNull()) return AccessOperation::Delete;
  return before.isNull() ? AccessOperation::Create : AccessOperation::Update;
}

void checkNotConnectionState(const RealtimeReference& reference) {
  if (reference.isConnectionState()) {
    throw backendError(backend_code::kInvalidArgument,
                       "The connection state belongs to the client and cannot be written.");
  }
}

}  // namespace

// What notify needs to judge a watch again after a write: the path to see whether the write
// touches it, the caller to repeat the read check, and the view last delivered, to stay silent
// when nothing visible changed.
struct EmbeddedRealtimeServer::Watch {
  RealtimeQuery query;
  std::vector<std::string> path;
  RealtimeSink sink;
  RealtimeFailure fail;
  RealtimeView view;
  RealtimeCaller caller;
};

EmbeddedRealtimeServer::EmbeddedRealtimeServer(const std::string& databasePath, Clock& clock)
    : m_clock(clock), m_db(std::make_unique<SqliteDatabase>(databasePath)) {
  // Tables and version rows commit together, so a file has the leaves table only along with its
  // version. kCreateLeaves has no IF NOT EXISTS and relies on this.
  SqliteTransaction transaction(*m_db);
  m_db->execute(kCreateMeta);
  m_db->execute(kCreateArmed);
  const auto readMeta = [this](std::string_view key) -> std::optional<int> {
    auto select = m_db->prepare(kSelectMeta);
    select.bind(1, key);
    if (!select.step()) return std::nullopt;
    return std::stoi(select.columnText(0));
  };
  const auto version = readMeta("version");
  const auto compatible = readMeta("compatible_version");
  // What counts is the oldest schema the file still suits, not the one it was written with:
  // version 2 with compatible version 1 opens here, compatible version 2 is refused. Without a
  // compatible version, the version itself decides.
  if (version && compatible.value_or(*version) > kRealtimeSchemaVersion) {
    throw backendError(backend_code::kFailedPrecondition,
                       "The database was written by a newer version of Trevix Rivu.");
  }
  if (!version) {
    m_db->execute(kCreateLeaves);
    m_db->prepare(kUpsertMeta)
        .bind(1, std::string_view("version"))
        .bind(2, std::to_string(kRealtimeSchemaVersion))
        .run();
    m_db->prepare(kUpsertMeta)
        .bind(1, std::string_view("compatible_version"))
        .bind(2, std::to_string(kRealtimeCompatibleSchemaVersion))
        .run();
  }
  transaction.commit();
  addDefaultRealtimeRules(m_rules);
  // Rules that look elsewhere in the tree read it as stored at that moment. As apply checks before
  // it stores, they see none of the writes being checked.
  m_rules.setTreeLookup(
      [this](const std::string& path) { return load(realtime_path::split(path)); });
}

EmbeddedRealtimeServer::~EmbeddedRealtimeServer() = default;

// Rebuilds the value at `path` from the rows at and below it; no rows give a null value. For path
// "a", the row "a/b/c" loses its first two characters and is placed at {"b", "c"}.
BackendValue EmbeddedRealtimeServer::load(const std::vector<std::string>& path) {
  const std::string joined = join(path);
  BackendValue tree;
  const auto read = [&](SqliteStatement& select) {
    while (select.step()) {
      const std::string leafPath = select.columnText(0);
      std::vector<std::string> relative;
      // A row at the path itself leaves `relative` empty and becomes the whole result. Under the
      // root there is no slash to skip, so nothing is cut off.
      if (leafPath.size() > joined.size()) {
        relative = text::split(
            std::string_view(leafPath).substr(joined.empty() ? 0 : joined.size() + 1), '/');
      }
      place(tree, relative, readLeaf(select));
    }
  };
  if (path.empty()) {
    auto select = m_db->prepare(kSelectAllLeaves);
    read(select);
  } else {
    auto select = m_db->prepare(kSelectLeaves);
    select.bind(1, joined).bind(2, joined + "/").bind(3, joined + "0");
    read(select);
  }
  return tree;
}

// The rules judge the whole value at the location, before the query's bounds narrow it, so a query
// cannot gain access by asking for less.
void EmbeddedRealtimeServer::checkRead(const RealtimeQuery& query, const BackendValue& stored,
                                       const RealtimeCaller& caller) const {
  if (caller.trusted) return;
  m_rules.check(RealtimeAccessRequest{AccessOperation::Read,
                                      query.reference().path(),
                                      {},
                                      caller.uid,
                                      &stored,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      caller.connection});
}

RealtimeView EmbeddedRealtimeServer::get(const RealtimeQuery& query, const RealtimeCaller& caller) {
  checkNotConnectionState(query.reference());
  BackendValue stored = load(query.reference().segments());
  checkRead(query, stored, caller);
  return evaluate(query, std::move(stored));
}

void EmbeddedRealtimeServer::set(const RealtimeReference& reference, const BackendValue& value,
                                 const RealtimeCaller& caller) {
  checkNotConnectionState(reference);
  apply({Write{reference.segments(), realtime_value::normalize(value)}}, caller);
}

// Returns false and writes nothing when the stored value differs; a refusal by the rules throws
// instead. The caller needs read access too, because the answer tells what is stored. Nothing
// suspends between the load and the apply, so no other call on the event loop comes between them.
bool EmbeddedRealtimeServer::compareAndSet(const RealtimeReference& reference,
                                           const BackendValue& expected, const BackendValue& value,
                                           const RealtimeCaller& caller) {
  checkNotConnectionState(reference);
  const BackendValue stored = load(reference.segments());
  checkRead(RealtimeQuery(reference), stored, caller);
  if (stored != realtime_value::normalize(expected)) return false;
  apply({Write{reference.segments(), realtime_value::normalize(value)}}, caller);
  return true;
}

void EmbeddedRealtimeServer::update(const RealtimeReference& reference,
                                    const RealtimeUpdates& updates, const RealtimeCaller& caller) {
  checkNotConnectionState(reference);
  std::vector<Write> writes;
  const auto base = reference.segments();
  for (const auto& [relative, value] : updates) {
    auto path = base;
    const auto tail = realtime_path::split(relative);
    if (tail.empty()) {
      throw backendError(backend_code::kInvalidArgument, "An update path cannot be empty.");
    }
    path.insert(path.end(), tail.begin(), tail.end());
    writes.push_back(Write{std::move(path), realtime_value::normalize(value)});
  }
  // Sorted by segments, not by joined text: {"a"}, {"a", "b"}, {"a-b"}. As text, "a-b" would come
  // between "a" and "a/b", since '-' precedes '/', and the neighbour test below would miss the
  // overlap.
  std::sort(writes.begin(), writes.end(),
            [](const Write& a, const Write& b) { return a.path < b.path; });
  // In sorted order a path that lies inside another follows it directly or after others that
  // lie inside it too, so neighbours suffice.
  for (std::size_t i = 1; i < writes.size(); ++i) {
    // Equal paths are refused here as well, because a path is a prefix of itself. "a" with "a/b"
    // fails, "a/b" with "a/c" passes.
    if (isPrefix(writes[i - 1].path, writes[i].path)) {
      throw backendError(backend_code::kInvalidArgument,
                         "The update path \"" + join(writes[i].path) + "\" lies inside \"" +
                             join(writes[i - 1].path) + "\", which the same update writes.");
    }
  }
  if (writes.empty()) return;
  apply(std::move(writes), caller);
}

// Each write is checked alone against the tree as it stands, with server values already resolved,
// so the rules see concrete data. The first refusal throws, and apply has stored nothing by then.
void EmbeddedRealtimeServer::checkWrites(const std::vector<Write>& writes, std::int64_t nowMillis,
                                         const RealtimeCaller& caller) {
  if (caller.trusted) return;
  for (const auto& write : writes) {
    const BackendValue before = load(write.path);
    const BackendValue after = realtime_value::resolveServerValues(write.value, nowMillis);
    m_rules.check(RealtimeAccessRequest{operationOf(before, after),
                                        join(write.path),
                                        {},
                                        caller.uid,
                                        &before,
                                        &after,
                                        nullptr,
                                        nullptr,
                                        caller.connection});
  }
}

void EmbeddedRealtimeServer::apply(std::vector<Write> writes, const RealtimeCaller& caller) {
  // One clock reading for the whole batch, so the values the rules approve are the ones stored,
  // and all writes of an update carry the same time.
  const std::int64_t now = m_clock.now().millisecondsSinceEpoch();
  checkWrites(writes, now, caller);
  SqliteTransaction transaction(*m_db);
  for (const auto& write : writes) store(write, now);
  transaction.commit();
  // After the commit, so that watches and the observer hear only of writes that are in the
  // database and find them when they read.
  notify(writes);
  if (m_writeObserver) {
    std::vector<std::vector<std::string>> paths;
    for (const auto& write : writes) paths.push_back(write.path);
    m_writeObserver(paths);
  }
}

void EmbeddedRealtimeServer::setWriteObserver(
    std::function<void(const std::vector<std::vector<std::string>>&)> observer) {
  m_writeObserver = std::move(observer);
}

// Clears the location and everything below it, then inserts the new leaves; a null value therefore
// just removes. Must run inside the caller's transaction, or a failed insert would leave the
// location emptied.
void EmbeddedRealtimeServer::store(const Write& write, std::int64_t nowMillis) {
  const std::string path = join(write.path);
  if (write.path.empty()) {
    m_db->prepare(kDeleteAllLeaves).run();
  } else {
    // A leaf above the location becomes a map of its new children.
    for (std::size_t length = 0; length < write.path.size(); ++length) {
      // Starts at length 0 to catch a plain value stored at the root itself. For "a/b/c" it
      // deletes the rows "", "a" and "a/b", if there are any.
      const std::vector<std::string> ancestor(write.path.begin(), write.path.begin() + length);
      m_db->prepare(kDeleteLeaf).bind(1, join(ancestor)).run();
    }
    m_db->prepare(kDeleteLeaves).bind(1, path).bind(2, path + "/").bind(3, path + "0").run();
  }
  insertLeaves(*m_db, path, realtime_value::resolveServerValues(write.value, nowMillis));
}

void EmbeddedRealtimeServer::notify(const std::vector<Write>& writes) {
  // The ids are copied and looked up again one by one, because a sink or failure callback may add
  // or remove watches, which would upset a loop over the map itself.
  std::vector<std::int64_t> ids;
  for (const auto& [id, watch] : m_watches) ids.push_back(id);
  for (const std::int64_t id : ids) {
    const auto it = m_watches.find(id);
    if (it == m_watches.end()) continue;
    Watch& watch = *it->second;
    // Both directions count: a watch on "a/b" is touched by a write to "a", which may replace it,
    // and by one to "a/b/c", which lies inside it, but not by one to "a/c".
    const bool touched = std::any_of(writes.begin(), writes.end(), [&watch](const Write& write) {
      return isPrefix(write.path, watch.path) || isPrefix(watch.path, write.path);
    });
    if (!touched) continue;
    BackendValue stored = load(watch.path);
    try {
      // Access may have gone since the watch started.
      checkRead(watch.query, stored, watch.caller);
    } catch (const BackendError& error) {
      // Moved out first, because erasing destroys the Watch that holds it. The watch is gone
      // before the callback runs, and it gets nothing more.
      RealtimeFailure fail = std::move(watch.fail);
      m_watches.erase(it);
      if (fail) fail(error);
      continue;
    }
    RealtimeView view = evaluate(watch.query, std::move(stored));
    // A touching write may still change nothing the query shows, such as a child outside its
    // bounds.
    if (view == watch.view) continue;
    // Kept before the sink is called: a sink that writes comes back into notify, which must
    // compare with this view and not the previous one.
    watch.view = view;
    watch.sink(std::move(view));
  }
}

// The first view goes out through `initial` and not through the sink, which gets only later
// changes. It is also kept as the baseline for them. If the read is refused, this throws before
// anything is registered.
std::int64_t EmbeddedRealtimeServer::watch(const RealtimeQuery& query, const RealtimeCaller& caller,
                                           RealtimeSink sink, RealtimeFailure fail,
                                           RealtimeView& initial) {
  checkNotConnectionState(query.reference());
  auto path = query.reference().segments();
  BackendValue stored = load(path);
  checkRead(query, stored, caller);
  initial = evaluate(query, std::move(stored));
  const std::int64_t id = m_nextWatchId++;
  m_watches.emplace(
      id, std::make_unique<Watch>(
              Watch{query, std::move(path), std::move(sink), std::move(fail), initial, caller}));
  return id;
}

void EmbeddedRealtimeServer::unwatch(std::int64_t id) {
  m_watches.erase(id);
}

// The counter is not kept in the database, so an id may equal one an earlier server used. Rows
// left under that id must be run before this connection arms or cancels anything.
std::int64_t EmbeddedRealtimeServer::openConnection() {
  const std::int64_t id = m_nextConnectionId++;
  m_connections.emplace(id, std::vector<Armed>{});
  return id;
}

void EmbeddedRealtimeServer::closeConnection(std::int64_t connection) {
  const auto it = m_connections.find(connection);
  if (it == m_connections.end()) return;
  // Taken out and erased before they run, so that a callback reaching this server meanwhile finds
  // the connection closed and a second close does nothing. The rows go first too, or the next
  // server on this database would run the same writes again.
  std::vector<Armed> armed = std::move(it->second);
  m_connections.erase(it);
  m_db->prepare(kDeleteArmedOf).bind(1, connection).run();
  runArmed(std::move(armed));
}

void EmbeddedRealtimeServer::runLeftoverArmedWrites() {
  std::vector<Armed> armed;
  {
    auto select = m_db->prepare(kSelectAllArmed);
    while (select.step()) {
      // The table does not record the caller's connection, so it stays at its default here; a null
      // uid means nobody was signed in when the write was armed.
      RealtimeCaller caller;
      if (!select.columnIsNull(2)) caller.uid = select.columnText(2);
      caller.trusted = select.columnInt64(3) != 0;
      try {
        armed.push_back(Armed{Write{realtime_path::split(select.columnText(0)),
                                    value_codec::decodeWriteValue(select.columnBlob(1))},
                              std::move(caller)});
      } catch (const BackendError&) {
        // Bytes this server did not write: nothing to run.
      }
    }
  }
  m_db->prepare(kDeleteAllArmed).run();
  runArmed(std::move(armed));
}

// Each write gets its own apply and transaction, so one refusal does not hold back the rest. The
// rules are asked again for the caller that armed it, and server values take the time of this run,
// not of the arming.
void EmbeddedRealtimeServer::runArmed(std::vector<Armed> armed) {
  for (auto& entry : armed) {
    try {
      apply({entry.write}, entry.caller);
    } catch (const BackendError&) {
      // Refused by the rules as they stand now: nobody is left to tell.
    }
  }
}

void EmbeddedRealtimeServer::checkConnection(std::int64_t connection) const {
  if (!m_connections.count(connection)) {
    throw backendError(backend_code::kUnavailable, "The realtime connection is closed.");
  }
}

void EmbeddedRealtimeServer::armOnDisconnect(std::int64_t connection,
                                             const RealtimeReference& reference,
                                             const BackendValue& value,
                                             const RealtimeCaller& caller) {
  checkConnection(connection);
  checkNotConnectionState(reference);
  Write write{reference.segments(), realtime_value::normalize(value)};
  // Checked now so that the client learns of a refusal while it is still there. The time passed in
  // serves this check only; the write itself is kept unresolved.
  checkWrites({write}, m_clock.now().millisecondsSinceEpoch(), caller);
  auto& armed = m_connections.at(connection);
  // Arming a location again replaces the earlier write and moves it to the end of the order, in
  // memory as in the table, where the new row gets a new sequence.
  std::erase_if(armed, [&write](const Armed& entry) { return entry.write.path == write.path; });
  const std::string path = join(write.path);
  SqliteTransaction transaction(*m_db);
  m_db->prepare(kDeleteArmedPath).bind(1, connection).bind(2, path).run();
  auto insert = m_db->prepare(kInsertArmed);
  insert.bind(1, connection).bind(2, path).bindBlob(3, value_codec::encodeWriteValue(write.value));
  if (caller.uid) {
    insert.bind(4, *caller.uid);
  } else {
    insert.bindNull(4);
  }
  insert.bind(5, std::int64_t{caller.trusted ? 1 : 0}).run();
  transaction.commit();
  // Only after the commit, so a write whose row could not be stored is not run either.
  armed.push_back(Armed{std::move(write), caller});
}

// Drops what is armed at the location or below it, in memory and in the table alike. Cancelling
// "a" removes "a" and "a/b" but keeps "ab", and cancelling "a/b" keeps a write armed at "a".
void EmbeddedRealtimeServer::cancelOnDisconnect(std::int64_t connection,
                                                const RealtimeReference& reference) {
  checkConnection(connection);
  const auto path = reference.segments();
  std::erase_if(m_connections.at(connection),
                [&path](const Armed& entry) { return isPrefix(path, entry.write.path); });
  const std::string joined = join(path);
  // For the root the range would run from "/" to "0" and miss a path such as "a", so all rows of
  // the connection are deleted instead.
  if (joined.empty()) {
    m_db->prepare(kDeleteArmedOf).bind(1, connection).run();
    return;
  }
  m_db->prepare(kDeleteArmedAt)
      .bind(1, connection)
      .bind(2, joined)
      .bind(3, joined + "/")
      .bind(4, joined + "0")
      .run();
}

}  // namespace trevix
