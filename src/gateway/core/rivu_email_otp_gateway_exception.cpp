/*
 * Hands code, message and cause of a failed e-mail code sign-in to the base class, and prints the
 * code and message but not the cause.
 */
#include "gateway/core/rivu_email_otp_gateway_exception.h"

#include <utility>

namespace trevix {

RivuEmailOtpGatewayException::RivuEmailOtpGatewayException(std::string code, std::string message,
                                                           std::exception_ptr cause)
    : GatewayException(std::move(code), std::move(message), std::move(cause)) {}

std::string RivuEmailOtpGatewayException::toString() const {
  return "RivuEmailOtpGatewayException(" + code() + "): " + message();
}

}  // namespace trevix
