#pragma once

// Named server functions that take one value and answer one value. Runs on the engine's event
// loop; the signed-in user accompanies every call.
//
// Lifetime: held by Backend with the other services; the caller keeps the service alive until the
// tasks it awaits have finished; an implementation that goes first ends them with "cancelled" and
// never strands them.

#include "base/time.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <string>

namespace trevix {

struct CallOptions {
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(60);
  Duration timeout = kDefaultTimeout;
};

class CallableFunctions {
 public:
  virtual ~CallableFunctions() = default;

  // The callable's answer. Fails with CallableError: the handler's code, message and details,
  // "not-found" for an unknown name, "deadline-exceeded" when no answer came within the time-out.
  virtual QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) = 0;

  QCoro::Task<Value> call(std::string name, Value payload);
};

}  // namespace trevix
