/*
 * Keeps the label of the failed operation beside the code, message and cause that go to the base
 * class, and prints code, operation and message together as one text.
 */
#include "gateway/core/rivu_foundation_exception.h"

#include <utility>

namespace trevix {

RivuFoundationException::RivuFoundationException(std::string code, std::string operation,
                                                 std::string message, std::exception_ptr cause)
    : GatewayException(std::move(code), std::move(message), std::move(cause)),
      m_operation(std::move(operation)) {}

std::string RivuFoundationException::toString() const {
  return "RivuFoundationException(code: " + code() + ", operation: " + m_operation +
         ", message: " + message() + ")";
}

}  // namespace trevix
