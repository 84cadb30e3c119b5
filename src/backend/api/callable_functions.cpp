/*
 * Supplies the call without options by forwarding it with the default 60-second time-out.
 */
#include "backend/api/callable_functions.h"

#include <utility>

namespace trevix {

QCoro::Task<Value> CallableFunctions::call(std::string name, Value payload) {
  return call(std::move(name), std::move(payload), CallOptions{});
}

}  // namespace trevix
