#pragma once

// The first answer of each idempotent callable request, kept in SQLite by callable, caller and
// idempotency key, so that a repeated request (a retry after a lost answer) gets the same answer
// and the work is done once. Requests with one key that overlap share the first one's outcome.
// Failures are not kept: a failed request may be tried again with the same key.
//
// Lifetime: owned by the functions server and shared with its idempotent handlers; an in-flight
// entry lives until its request ends, and requests that joined it hold its future.

#include "backend/embedded/server/embedded_functions_server.h"
#include "base/async/future.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace trevix {

class SqliteDatabase;

class IdempotencyLedger {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;  // callable, uid, key

  explicit IdempotencyLedger(const std::string& databasePath);
  // Keeps the records in a table of `database`, which outlives the ledger: a record then
  // commits or rolls back with the transaction it is written in.
  explicit IdempotencyLedger(SqliteDatabase& database);
  ~IdempotencyLedger();

  std::optional<Value> answer(const Key& key);
  void record(const Key& key, const Value& answer);
  // Records `answer` in place of one the key already has: a key whose earlier operation is over
  // may start a new one (a run claimed again after its lease was given back).
  void replace(const Key& key, const Value& answer);

  std::optional<Future<Value>> inFlight(const Key& key) const;
  void begin(const Key& key, Future<Value> outcome);
  void end(const Key& key);

 private:
  void store(const char* statement, const Key& key, const Value& answer);

  std::unique_ptr<SqliteDatabase> m_owned;
  SqliteDatabase* m_db;
  std::map<Key, Future<Value>> m_inFlight;
};

// The payload's "idempotencyKey" trimmed: 16 to 160 characters of A-Z a-z 0-9 . _ : -.
// Throws CallableError "invalid-argument" "The idempotency key is invalid." otherwise.
std::string requiredIdempotencyKey(const Value& payload);
// The same rule for a key a contract request has already read.
std::string checkedIdempotencyKey(std::string_view given);

// Whose records a caller's requests are: the account, or for a caller who did not sign in, the
// connection the server named (never anything the caller chooses).
std::string ledgerOwner(const ServerCaller& caller);

// Runs `work` once per key: a key answered before gets that answer again (a map answer with
// "idempotent": true added), a key in flight shares its outcome. `keep(answer)` stores the
// answer (IdempotencyLedger::record, perhaps inside a larger transaction).
QCoro::Task<Value> runIdempotent(std::shared_ptr<IdempotencyLedger> ledger,
                                 IdempotencyLedger::Key key,
                                 std::function<QCoro::Task<Value>()> work,
                                 std::function<void(const Value&)> keep);

// Wraps `handler`: a request whose key was answered before gets that answer again (a map answer
// with "idempotent": true added) without running the handler.
CallableHandler idempotentHandler(std::shared_ptr<IdempotencyLedger> ledger,
                                  CallableHandler handler);

}  // namespace trevix
