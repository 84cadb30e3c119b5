#pragma once

// The client side of the embedded callables, one per engine: each call carries the engine's
// session token and is bounded by its time-out on the injected clock. Runs on the event loop; a
// call that outlives its time-out is no longer awaited and its late answer is dropped.

#include "backend/api/callable_functions.h"
#include "backend/embedded/client/embedded_object_storage.h"

#include <memory>

namespace trevix {

class Clock;
class ServiceTransport;

class EmbeddedCallableFunctions final : public CallableFunctions {
 public:
  // The clock must outlive every call.
  EmbeddedCallableFunctions(std::shared_ptr<ServiceTransport> transport,
                            SessionTokenProvider session, Clock& clock);
  ~EmbeddedCallableFunctions() override;

  using CallableFunctions::call;
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override;

 private:
  std::shared_ptr<ServiceTransport> m_transport;
  SessionTokenProvider m_session;
  Clock& m_clock;
};

}  // namespace trevix
