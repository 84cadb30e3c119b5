#include "backend/embedded/server/embedded_functions_server.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/server/idempotency_ledger.h"

#include <utility>

namespace trevix {

EmbeddedFunctionsServer::EmbeddedFunctionsServer(const std::string& ledgerPath)
    : m_ledger(std::make_shared<IdempotencyLedger>(ledgerPath)) {}

EmbeddedFunctionsServer::~EmbeddedFunctionsServer() = default;

void EmbeddedFunctionsServer::registerHandler(std::string name, CallableHandler handler) {
  m_handlers[std::move(name)] = std::move(handler);
}

void EmbeddedFunctionsServer::registerIdempotentHandler(std::string name, CallableHandler handler) {
  registerHandler(std::move(name), idempotentHandler(m_ledger, std::move(handler)));
}

QCoro::Task<Value> EmbeddedFunctionsServer::call(std::string name, Value data,
                                                 std::optional<std::string> uid) {
  const auto it = m_handlers.find(name);
  if (it == m_handlers.end()) {
    throw CallableError(std::string(backend_code::kNotFound),
                        "No callable is named \"" + name + "\".");
  }
  // A copy: the registry may change while the handler runs.
  const CallableHandler handler = it->second;
  std::exception_ptr failure;
  try {
    QCoro::Task<Value> work = handler(CallableRequest{name, std::move(data), std::move(uid)});
    co_return co_await std::move(work);
  } catch (const CallableError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const BackendError& error) {
    throw CallableError(error.code(), error.message(), nullptr, failure);
  } catch (...) {
    throw CallableError(std::string(backend_code::kInternal), "internal", nullptr, failure);
  }
}

}  // namespace trevix
