#pragma once

// The authoritative side of the embedded realtime tree: the tree's leaves in SQLite (a file,
// which may be the document server's, or memory for tests), its access rules, the watches of
// connected clients, and each client connection's writes armed for its end. Synchronous and
// single-threaded: it lives on the event loop, and the transport in front of it makes every call
// asynchronous for the clients. Watch sinks are called from inside the write that changed them.
//
// Lifetime: owned by the backend server and by the transports in front of it; a watch lives until
// unwatch(), a connection until closeConnection() (which runs its armed writes).

#include "backend/api/realtime_database.h"
#include "backend/embedded/server/realtime_access_rules.h"
#include "backend/embedded/shared/realtime_view.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class SqliteDatabase;

// Who asks: a client's signed-in user over its connection (checked by the rules), or the
// backend's own code.
struct RealtimeCaller {
  std::optional<std::string> uid;
  bool trusted = false;
  std::string connection;  // the ClientConnection's id; empty when none is known

  static RealtimeCaller user(std::optional<std::string> uid, std::string connection = {}) {
    return {std::move(uid), false, std::move(connection)};
  }
  static RealtimeCaller backend() { return {std::nullopt, true, {}}; }
};

class BackendError;

using RealtimeSink = std::function<void(RealtimeView)>;
// Ends a watch the server stopped (its reader lost access); the watch is gone when it runs.
using RealtimeFailure = std::function<void(const BackendError&)>;

class EmbeddedRealtimeServer {
 public:
  // `databasePath` ":memory:" keeps everything in memory. The clock gives server timestamps.
  // Installs addDefaultRealtimeRules.
  EmbeddedRealtimeServer(const std::string& databasePath, Clock& clock);
  ~EmbeddedRealtimeServer();

  RealtimeAccessRules& rules() { return m_rules; }

  // Each call throws BackendError ("permission-denied", "invalid-argument", "internal").
  RealtimeView get(const RealtimeQuery& query, const RealtimeCaller& caller);
  void set(const RealtimeReference& reference, const BackendValue& value,
           const RealtimeCaller& caller);
  void update(const RealtimeReference& reference, const RealtimeUpdates& updates,
              const RealtimeCaller& caller);
  // Sets the location when its stored value equals `expected`, in one step; returns whether it
  // wrote. The caller must be allowed to read the location, and to write it when it does.
  bool compareAndSet(const RealtimeReference& reference, const BackendValue& expected,
                     const BackendValue& value, const RealtimeCaller& caller);

  // Starts a watch and returns its id with the query's current view in `initial`. The sink gets
  // each later view that differs from the one before, checked against the rules again; a
  // refusal ends the watch through `fail` with "permission-denied".
  std::int64_t watch(const RealtimeQuery& query, const RealtimeCaller& caller, RealtimeSink sink,
                     RealtimeFailure fail, RealtimeView& initial);

  // Told, after each write committed and its watches were told, of the paths written (each a
  // location whose whole subtree the write may have changed).
  void setWriteObserver(std::function<void(const std::vector<std::vector<std::string>>&)> observer);
  void unwatch(std::int64_t id);

  // A client connection; closing it runs the writes armed on it, in the order they were armed
  // (each under the rules of its caller, at the time it runs; a refused one is skipped).
  std::int64_t openConnection();
  void closeConnection(std::int64_t connection);
  // Arming checks the write as if it ran now. Arming a location again replaces its write.
  void armOnDisconnect(std::int64_t connection, const RealtimeReference& reference,
                       const BackendValue& value, const RealtimeCaller& caller);
  void cancelOnDisconnect(std::int64_t connection, const RealtimeReference& reference);
  // Runs the writes that were armed on connections of an earlier server on this database which
  // ended without closing them (killed, or its machine gone): those connections are gone with
  // it. Called once, when the server's rules are in place and before any connection opens.
  void runLeftoverArmedWrites();

 private:
  struct Watch;
  struct Write {
    std::vector<std::string> path;
    BackendValue value;  // normalized, sentinels kept until applied
  };
  struct Armed {
    Write write;
    RealtimeCaller caller;
  };

  BackendValue load(const std::vector<std::string>& path);
  void checkRead(const RealtimeQuery& query, const BackendValue& stored,
                 const RealtimeCaller& caller) const;
  void apply(std::vector<Write> writes, const RealtimeCaller& caller);
  void checkWrites(const std::vector<Write>& writes, std::int64_t nowMillis,
                   const RealtimeCaller& caller);
  void store(const Write& write, std::int64_t nowMillis);
  void notify(const std::vector<Write>& writes);
  void checkConnection(std::int64_t connection) const;
  // Each under the rules of its caller as they stand now; a refused one is skipped.
  void runArmed(std::vector<Armed> armed);

  Clock& m_clock;
  std::unique_ptr<SqliteDatabase> m_db;
  RealtimeAccessRules m_rules;
  std::map<std::int64_t, std::unique_ptr<Watch>> m_watches;
  std::int64_t m_nextWatchId = 1;
  std::function<void(const std::vector<std::vector<std::string>>&)> m_writeObserver;
  std::map<std::int64_t, std::vector<Armed>> m_connections;
  std::int64_t m_nextConnectionId = 1;
};

}  // namespace trevix
