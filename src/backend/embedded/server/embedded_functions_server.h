#pragma once

// The embedded backend's callables and triggers. A callable handler gets a ServerContext (the
// caller as the server established it, trusted access to the backend's stores) and the payload,
// and answers one value or throws; the server turns what it throws into the failure the client
// sees, with the details of a CallableError. The writes a handler leaves in its context commit
// when it returns, in one transaction with its idempotency record. Triggers run the backend's
// own work after document and realtime writes at given path patterns. Handlers come in modules,
// one per callable family, installed when the backend opens. Lives on the event loop behind the
// service transport; handlers and triggers run there too.
//
// Lifetime: owned by the backend server, and through it by every client's transport; a call in
// flight keeps its own reference, so a handler's coroutine finishes even when the server is dropped
// meanwhile.

#include "backend/api/backend_value.h"
#include "backend/api/callable_error.h"
#include "backend/contract/callable.h"
#include "backend/embedded/server/backend_access_rules.h"
#include "backend/embedded/server/function_module.h"
#include "backend/embedded/server/server_context.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace trevix {

class IdempotencyLedger;
class SqliteDatabase;
struct CommittedChange;

struct CallableRequest {
  std::string name;
  Value data;
  std::optional<std::string> uid;  // the signed-in caller, checked by the server
  ServerCaller caller;             // the same caller, in full (uid included)
};

using CallableHandler = std::function<QCoro::Task<Value>(CallableRequest)>;
using ContextHandler = std::function<QCoro::Task<Value>(ServerContext&, Value data)>;
using DocumentTrigger = std::function<QCoro::Task<void>(ServerContext&, CommittedChange change)>;
// `path` is the location at the trigger's pattern; `value` what is stored there now (null when
// removed).
using RealtimeTrigger =
    std::function<QCoro::Task<void>(ServerContext&, std::string path, BackendValue value)>;

struct CallableOptions {
  // A repeated "idempotencyKey" gets the first answer again without running the handler.
  bool idempotent = false;
  // For a typed callable: the caller must be signed in before its payload is read, so that
  // "unauthenticated" comes before any "invalid-argument".
  bool signedIn = false;
};

class EmbeddedFunctionsServer;

// What a module installs its family with.
class FunctionRegistry {
 public:
  FunctionRegistry(EmbeddedFunctionsServer& server, const FunctionEnvironment& environment)
      : m_server(server), m_environment(environment) {}

  // What the backend was opened with.
  const FunctionEnvironment& environment() const { return m_environment; }

  void addCallable(std::string name, ContextHandler handler, CallableOptions options = {});
  // Installs the contract's callable C. `handler` takes (ServerContext&, C::Request) and returns
  // C::Answer or a QCoro::Task of it; the payload is read by the contract ("invalid-argument"
  // with the field's path) and the answer written with its toMap.
  template <contract::Callable C, typename Handler>
  void addCallable(Handler handler, CallableOptions options = {});
  // Runs after each commit that changed a document whose path matches `pattern`
  // (AccessRules::match).
  void onDocumentWrite(std::string pattern, DocumentTrigger trigger);
  // Runs after each realtime write that changed a location matching `pattern`.
  void onRealtimeWrite(std::string pattern, RealtimeTrigger trigger);
  // Who may write a conversation's runtime entries (see TurnLeaseHolder).
  void setTurnLeaseHolder(TurnLeaseHolder holder);
  // Contexts for the backend's own reads outside a call (the lease holder above reads through
  // them); absent for a server opened without stores.
  std::function<std::unique_ptr<ServerContext>()> backendContexts() const;

 private:
  EmbeddedFunctionsServer& m_server;
  const FunctionEnvironment& m_environment;
};

class EmbeddedFunctionsServer : public std::enable_shared_from_this<EmbeddedFunctionsServer> {
 public:
  // The ledger keeps idempotent answers (see IdempotencyLedger); ":memory:" keeps it in memory.
  explicit EmbeddedFunctionsServer(const std::string& ledgerPath);
  // Keeps the ledger in `database` (the document server's, so that records commit with the
  // handlers' writes) and gives handlers and triggers contexts on `parts` (its ledger is set
  // here).
  EmbeddedFunctionsServer(SqliteDatabase& database, ServerParts parts);
  ~EmbeddedFunctionsServer();

  // Adds or replaces the handler of `name`.
  void registerHandler(std::string name, CallableHandler handler);
  // As registerHandler, answering a repeated idempotency key with the first answer.
  void registerIdempotentHandler(std::string name, CallableHandler handler);
  void install(const FunctionModule& module, const FunctionEnvironment& environment = {});

  // The handler's answer. Throws CallableError: "not-found" for an unknown name; the handler's
  // own CallableError or BackendError as it is; "internal" for anything else (the original
  // failure rides along as the cause, in-process only).
  QCoro::Task<Value> call(std::string name, Value data, std::optional<std::string> uid);
  QCoro::Task<Value> call(std::string name, Value data, ServerCaller caller);

  // For the backend: runs the triggers of committed changes and realtime writes.
  void documentsChanged(const std::vector<CommittedChange>& changes);
  void realtimeWritten(const std::vector<std::vector<std::string>>& paths);

  const std::shared_ptr<IdempotencyLedger>& ledger() const { return m_ledger; }
  const TurnLeaseHolder* turnLeaseHolder() const { return &m_turnLeaseHolder; }

 private:
  friend class FunctionRegistry;
  struct Trigger {
    std::string pattern;
    DocumentTrigger onDocument;
    RealtimeTrigger onRealtime;
  };

  QCoro::Task<Value> runContextHandler(ContextHandler handler, CallableOptions options,
                                       CallableRequest request);

  std::map<std::string, CallableHandler> m_handlers;
  std::shared_ptr<IdempotencyLedger> m_ledger;
  ServerParts m_parts;
  std::vector<Trigger> m_triggers;
  TurnLeaseHolder m_turnLeaseHolder;
};

namespace internal {

// The payload by C's contract; a field that breaks it is the caller's CallableError.
template <contract::Callable C>
typename C::Request contractRequest(const Value& data) {
  try {
    return C::Request::fromMap(data);
  } catch (const FieldReadError& error) {
    throw CallableError(error.code(), error.message());
  }
}

template <contract::Callable C, typename Handler>
QCoro::Task<Value> runContractHandler(Handler handler, bool signedIn, ServerContext& context,
                                      Value data) {
  if (signedIn) context.requireAccount();
  typename C::Request request = contractRequest<C>(data);
  using Result = std::invoke_result_t<Handler&, ServerContext&, typename C::Request>;
  if constexpr (std::is_same_v<Result, typename C::Answer>) {
    co_return handler(context, std::move(request)).toMap();
  } else {
    Result work = handler(context, std::move(request));
    const typename C::Answer answer = co_await std::move(work);
    co_return answer.toMap();
  }
}

}  // namespace internal

template <contract::Callable C, typename Handler>
void FunctionRegistry::addCallable(Handler handler, CallableOptions options) {
  const bool signedIn = options.signedIn;
  addCallable(
      std::string(C::kName),
      [handler = std::move(handler), signedIn](ServerContext& context, Value data) {
        return internal::runContractHandler<C>(handler, signedIn, context, std::move(data));
      },
      options);
}

}  // namespace trevix
