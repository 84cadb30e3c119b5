#pragma once

#include "gateway/core/gateway_exception.h"

#include <string>

namespace trevix {

// The exception of every backend gateway: the backend's kebab-case status or a local kebab-case
// code, the kebab-case label of the operation that failed, a sentence (or the wrapped error's
// text) and the wrapped error.
class RivuFoundationException : public GatewayException {
 public:
  RivuFoundationException(std::string code, std::string operation, std::string message,
                          std::exception_ptr cause = nullptr);

  const std::string& operation() const noexcept { return m_operation; }

  // "RivuFoundationException(code: <code>, operation: <operation>, message: <message>)"; the
  // cause is not printed.
  std::string toString() const override;

 private:
  std::string m_operation;
};

}  // namespace trevix
