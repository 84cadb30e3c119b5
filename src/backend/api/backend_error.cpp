/*
 * Builds backend failures from a code and a message; the shorthand copies the code and passes no
 * cause.
 */
#include "backend/api/backend_error.h"

#include <utility>

namespace trevix {

BackendError::BackendError(std::string code, std::string message, std::exception_ptr cause)
    : Error(std::move(code), std::move(message), std::move(cause)) {}

BackendError backendError(std::string_view code, std::string message) {
  return BackendError(std::string(code), std::move(message));
}

}  // namespace trevix
