#pragma once

#include "backend/contract/failure_codes.h"
#include "base/error.h"

#include <string>
#include <string_view>

namespace trevix {

// A failure reported by the backend's client services, with the backend's kebab-case status code
// ("permission-denied", "not-found", "aborted", ...) and a sentence.
class BackendError : public Error {
 public:
  BackendError(std::string code, std::string message, std::exception_ptr cause = nullptr);
};

// Shorthand for throwing: `throw backendError(backend_code::kNotFound, "...")`.
BackendError backendError(std::string_view code, std::string message);

}  // namespace trevix
