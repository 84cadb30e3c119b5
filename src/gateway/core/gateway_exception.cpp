/*
 * Derives an exception's failure class from its code, anew on each call.
 */
#include "gateway/core/gateway_exception.h"

#include "gateway/core/rivu_failures.h"

namespace trevix {

RivuFailure GatewayException::failure() const {
  return RivuFailures::fromCode(code());
}

}  // namespace trevix
