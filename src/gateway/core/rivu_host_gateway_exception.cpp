/*
 * Passes the reason code and the reason to the base class as code and message, keeps the operation
 * itself, and prints all three but not the cause.
 */
#include "gateway/core/rivu_host_gateway_exception.h"

#include <utility>

namespace trevix {

RivuHostGatewayException::RivuHostGatewayException(std::string reasonCode, std::string operation,
                                                   std::string reason, std::exception_ptr cause)
    : GatewayException(std::move(reasonCode), std::move(reason), std::move(cause)),
      m_operation(std::move(operation)) {}

std::string RivuHostGatewayException::toString() const {
  return "RivuHostGatewayException(" + m_operation + ", " + code() + "): " + message();
}

}  // namespace trevix
