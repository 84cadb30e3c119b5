/*
 * Hands the code, message and cause on to Error, so toString reads code() and message() back from
 * there and leaves the cause out.
 */
#include "preview/adapters/runtime_adapter_exception.h"

#include <utility>

namespace trevix {

RuntimeAdapterException::RuntimeAdapterException(std::string code, std::string message,
                                                 std::exception_ptr cause)
    : Error(std::move(code), std::move(message), std::move(cause)) {}

std::string RuntimeAdapterException::toString() const {
  return "RuntimeAdapterException(" + code() + "): " + message();
}

}  // namespace trevix
