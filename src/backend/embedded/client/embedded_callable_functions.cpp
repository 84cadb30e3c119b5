/*
 * Sends a callable's request through the transport with the current session token, and turns a
 * missed time-out into a deadline error that names the callable.
 */
#include "backend/embedded/client/embedded_callable_functions.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/embedded/shared/service_transport.h"
#include "base/async/timeout.h"

#include <utility>

namespace trevix {

EmbeddedCallableFunctions::EmbeddedCallableFunctions(std::shared_ptr<ServiceTransport> transport,
                                                     SessionTokenProvider session, Clock& clock)
    : m_transport(std::move(transport)), m_session(std::move(session)), m_clock(clock) {}

EmbeddedCallableFunctions::~EmbeddedCallableFunctions() = default;

QCoro::Task<Value> EmbeddedCallableFunctions::call(std::string name, Value payload,
                                                   CallOptions options) {
  // The transport, the clock and the name are taken before the wait, so nothing after it reads a
  // member or the moved-from `name`.
  auto transport = m_transport;
  Clock& clock = m_clock;
  const std::string callable = name;
  QCoro::Task<Value> work = transport->call(std::move(name), std::move(payload), m_session());
  QCoro::Task<Value> bounded = withTimeout(clock, options.timeout, std::move(work));
  bool timedOut = false;
  try {
    // An error other than TimedOut passes to the caller unchanged.
    co_return co_await std::move(bounded);
  } catch (const TimedOut&) {
    timedOut = true;
  }
  if (timedOut) {
    throw CallableError(std::string(backend_code::kDeadlineExceeded),
                        "The callable \"" + callable + "\" did not answer in time.");
  }
  co_return Value();
}

}  // namespace trevix
