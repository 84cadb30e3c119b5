#pragma once

#include "gateway/core/gateway_exception.h"

#include <string>

namespace trevix {

// A failure of the host gateway: the backend's status or reason code (the error's code), the
// operation, and the reason (the error's message).
class RivuHostGatewayException : public GatewayException {
 public:
  RivuHostGatewayException(std::string reasonCode, std::string operation, std::string reason,
                           std::exception_ptr cause = nullptr);

  const std::string& operation() const noexcept { return m_operation; }
  // "RivuHostGatewayException(<operation>, <reason code>): <reason>"
  std::string toString() const override;

 private:
  std::string m_operation;
};

}  // namespace trevix
