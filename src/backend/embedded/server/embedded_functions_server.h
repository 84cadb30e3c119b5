#pragma once

// The embedded backend's callables: a registry of handlers by name. A handler gets the payload
// and the verified caller and answers one value or throws; the server turns what it throws into
// the failure the client sees. Lives on the event loop behind the service transport; a handler's
// coroutine runs there too.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class IdempotencyLedger;

struct CallableRequest {
  std::string name;
  Value data;
  std::optional<std::string> uid;  // the signed-in caller, checked by the server
};

using CallableHandler = std::function<QCoro::Task<Value>(CallableRequest)>;

class EmbeddedFunctionsServer {
 public:
  // The ledger keeps idempotent answers (see IdempotencyLedger); ":memory:" keeps it in memory.
  explicit EmbeddedFunctionsServer(const std::string& ledgerPath);
  ~EmbeddedFunctionsServer();

  // Adds or replaces the handler of `name`.
  void registerHandler(std::string name, CallableHandler handler);
  // As registerHandler, answering a repeated idempotency key with the first answer.
  void registerIdempotentHandler(std::string name, CallableHandler handler);

  // The handler's answer. Throws CallableError: "not-found" for an unknown name; the handler's
  // own CallableError or BackendError as it is; "internal" for anything else (the original
  // failure rides along as the cause, in-process only).
  QCoro::Task<Value> call(std::string name, Value data, std::optional<std::string> uid);

  const std::shared_ptr<IdempotencyLedger>& ledger() const { return m_ledger; }

 private:
  std::map<std::string, CallableHandler> m_handlers;
  std::shared_ptr<IdempotencyLedger> m_ledger;
};

}  // namespace trevix
