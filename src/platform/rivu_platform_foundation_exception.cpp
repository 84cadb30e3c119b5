/*
 * Builds the two error types on top of Error, which holds the code and message; one takes its code
 * from the caller, the other fixes it.
 */
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

RivuPlatformFoundationException::RivuPlatformFoundationException(std::string rivu,
                                                                 std::string message,
                                                                 std::exception_ptr cause)
    : Error(std::move(rivu), std::move(message), std::move(cause)) {}

// The cause does not appear in this text.
std::string RivuPlatformFoundationException::toString() const {
  return "RivuPlatformFoundationException(" + code() + "): " + message();
}

PlatformStateError::PlatformStateError(std::string message)
    : Error("invalid_state", std::move(message)) {}

}  // namespace trevix
