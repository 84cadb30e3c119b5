#pragma once

#include "backend/api/backend_error.h"
#include "base/value.h"

#include <string>

namespace trevix {

// A callable's failure: the backend's kebab-case status code, its message and the details it sent
// (null when none).
class CallableError : public BackendError {
 public:
  CallableError(std::string code, std::string message, Value details = nullptr,
                std::exception_ptr cause = nullptr);

  const Value& details() const noexcept { return m_details; }

 private:
  Value m_details;
};

}  // namespace trevix
