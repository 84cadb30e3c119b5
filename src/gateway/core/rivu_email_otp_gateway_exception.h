#pragma once

#include "gateway/core/gateway_exception.h"

#include <string>

namespace trevix {

// A failure of the e-mail one-time code sign-in: a snake_case local code ("invalid_request",
// "invalid_rivu", "invalid_response") or the callable's kebab-case status, and a sentence.
class RivuEmailOtpGatewayException : public GatewayException {
 public:
  RivuEmailOtpGatewayException(std::string code, std::string message,
                               std::exception_ptr cause = nullptr);

  // "RivuEmailOtpGatewayException(<code>): <message>"
  std::string toString() const override;
};

}  // namespace trevix
