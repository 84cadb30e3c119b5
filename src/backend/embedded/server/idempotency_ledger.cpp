/*
 * Lets a callable's work run once per key and answers repeats with the first result.
 * idempotentHandler wraps a handler and forms the key from the callable, the caller and the
 * client's own key; runIdempotent then looks for a stored answer, next for a run still under way,
 * and only then starts the work. Finished answers live in SQLite, running ones in memory. A
 * failure is not stored, so a later call with the same key runs the work again.
 */
#include "backend/embedded/server/idempotency_ledger.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/shared/sqlite_database.h"

#include <utility>

namespace trevix {

namespace {

constexpr int kLedgerSchemaVersion = 1;
constexpr int kLedgerCompatibleSchemaVersion = 1;

constexpr const char* kCreateAnswers =
    "CREATE TABLE idempotent_answers ("
    " callable TEXT NOT NULL,"
    " uid TEXT NOT NULL,"
    " idempotency_key TEXT NOT NULL,"
    " answer TEXT NOT NULL,"
    " PRIMARY KEY (callable, uid, idempotency_key))";
constexpr const char* kLedgerSchema[] = {kCreateAnswers, nullptr};
// The same table as kCreateAnswers, for a database the ledger shares. Keep the columns of both
// alike, since the same statements run on either.
constexpr const char* kCreateAnswersIfMissing =
    "CREATE TABLE IF NOT EXISTS idempotent_answers ("
    " callable TEXT NOT NULL,"
    " uid TEXT NOT NULL,"
    " idempotency_key TEXT NOT NULL,"
    " answer TEXT NOT NULL,"
    " PRIMARY KEY (callable, uid, idempotency_key))";
constexpr const char* kSelectAnswer =
    "SELECT answer FROM idempotent_answers WHERE callable = ? AND uid = ? AND idempotency_key = ?";
// IGNORE keeps the first answer when the key already has one; the statement below overwrites it.
constexpr const char* kInsertAnswer =
    "INSERT OR IGNORE INTO idempotent_answers (callable, uid, idempotency_key, answer)"
    " VALUES (?, ?, ?, ?)";
constexpr const char* kReplaceAnswer =
    "INSERT OR REPLACE INTO idempotent_answers (callable, uid, idempotency_key, answer)"
    " VALUES (?, ?, ?, ?)";

constexpr std::size_t kMinimumKeySize = 16;
constexpr std::size_t kMaximumKeySize = 160;

bool keyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// Marks the returned copy as a repeat; the stored answer stays unmarked. An answer that is not an
// object has no place for the mark and goes back as it is.
Value replayed(Value answer) {
  if (answer.is_object()) answer["idempotent"] = true;
  return answer;
}

}  // namespace

// m_db takes its pointer from m_owned, so m_owned has to be declared before it in the class.
IdempotencyLedger::IdempotencyLedger(const std::string& databasePath)
    : m_owned(std::make_unique<SqliteDatabase>(databasePath)), m_db(m_owned.get()) {
  m_db->ensureSchema(kLedgerSchemaVersion, kLedgerCompatibleSchemaVersion, kLedgerSchema);
}

// Borrows the database, which must outlive the ledger, and adds its table without going through
// ensureSchema.
IdempotencyLedger::IdempotencyLedger(SqliteDatabase& database) : m_db(&database) {
  m_db->execute(kCreateAnswersIfMissing);
}

IdempotencyLedger::~IdempotencyLedger() = default;

std::optional<Value> IdempotencyLedger::answer(const Key& key) {
  auto select = m_db->prepare(kSelectAnswer);
  select.bind(1, std::get<0>(key)).bind(2, std::get<1>(key)).bind(3, std::get<2>(key));
  if (!select.step()) return std::nullopt;
  return tryParseJson(select.columnText(0));
}

void IdempotencyLedger::record(const Key& key, const Value& answer) {
  store(kInsertAnswer, key, answer);
}

void IdempotencyLedger::replace(const Key& key, const Value& answer) {
  store(kReplaceAnswer, key, answer);
}

void IdempotencyLedger::store(const char* statement, const Key& key, const Value& answer) {
  m_db->prepare(statement)
      .bind(1, std::get<0>(key))
      .bind(2, std::get<1>(key))
      .bind(3, std::get<2>(key))
      .bind(4, toJson(answer))
      .run();
}

std::optional<Future<Value>> IdempotencyLedger::inFlight(const Key& key) const {
  const auto it = m_inFlight.find(key);
  if (it == m_inFlight.end()) return std::nullopt;
  return it->second;
}

void IdempotencyLedger::begin(const Key& key, Future<Value> outcome) {
  m_inFlight.insert_or_assign(key, std::move(outcome));
}

void IdempotencyLedger::end(const Key& key) {
  m_inFlight.erase(key);
}

std::string requiredIdempotencyKey(const Value& payload) {
  // The empty text is too short to pass, so a missing key or one that isn't a string ends in the
  // same error as a malformed one.
  if (!payload.is_object()) return checkedIdempotencyKey({});
  const auto it = payload.find("idempotencyKey");
  if (it == payload.end() || !it->is_string()) return checkedIdempotencyKey({});
  return checkedIdempotencyKey(it->get_ref<const std::string&>());
}

std::string checkedIdempotencyKey(std::string_view given) {
  const auto invalid = [] {
    return CallableError(std::string(backend_code::kInvalidArgument),
                         "The idempotency key is invalid.");
  };
  std::string key(given);
  // Space, and tab through carriage return. Blanks are cut at the ends only; one inside the key is
  // refused below.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!key.empty() && blank(key.back())) key.pop_back();
  std::size_t start = 0;
  while (start < key.size() && blank(key[start])) ++start;
  key.erase(0, start);
  // Counted after trimming; 16 and 160 characters both pass.
  if (key.size() < kMinimumKeySize || key.size() > kMaximumKeySize) throw invalid();
  for (const char c : key) {
    if (!keyCharacter(c)) throw invalid();
  }
  return key;
}

// Without a uid the connection stands in for the caller, so the same key sent over another
// connection counts as a new call.
std::string ledgerOwner(const ServerCaller& caller) {
  if (caller.uid) return *caller.uid;
  return "connection:" + caller.connection;
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once it suspends.
QCoro::Task<Value> runIdempotent(std::shared_ptr<IdempotencyLedger> ledger,
                                 IdempotencyLedger::Key key,
                                 std::function<QCoro::Task<Value>()> work,
                                 std::function<void(const Value&)> keep) {
  if (std::optional<Value> stored = ledger->answer(key)) co_return replayed(std::move(*stored));
  // Nothing is awaited between this lookup and begin, so on one event loop two calls with the same
  // key can't both start the work.
  if (std::optional<Future<Value>> running = ledger->inFlight(key)) {
    // Waiting callers share the outcome of the first run, including its failure.
    Value shared = co_await *running;
    co_return replayed(std::move(shared));
  }
  Completer<Value> outcome;
  ledger->begin(key, outcome.future());
  std::exception_ptr failure;
  try {
    QCoro::Task<Value> task = work();
    Value answer = co_await std::move(task);
    // Stored before the running entry goes, so a repeat finds one or the other; the reverse order
    // would leave a gap in which the work could start again.
    keep(answer);
    ledger->end(key);
    outcome.complete(answer);
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  // Removed on failure too; a leftover entry would tie later calls with this key to the failed
  // run.
  ledger->end(key);
  outcome.completeError(failure);
  std::rethrow_exception(failure);
}

CallableHandler idempotentHandler(std::shared_ptr<IdempotencyLedger> ledger,
                                  CallableHandler handler) {
  return [ledger = std::move(ledger), handler = std::move(handler)](CallableRequest request) {
    // Must be built before the request is moved from below.
    IdempotencyLedger::Key key{request.name, ledgerOwner(request.caller),
                               requiredIdempotencyKey(request.data)};
    auto shared = std::make_shared<CallableRequest>(std::move(request));
    // Moves the request into the handler, so it can be called just once, which runIdempotent keeps
    // to.
    std::function<QCoro::Task<Value>()> run = [handler, shared] {
      return handler(std::move(*shared));
    };
    std::function<void(const Value&)> keep = [ledger, key](const Value& answer) {
      ledger->record(key, answer);
    };
    return runIdempotent(ledger, key, std::move(run), std::move(keep));
  };
}

}  // namespace trevix
