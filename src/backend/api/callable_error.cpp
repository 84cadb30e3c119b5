/*
 * Passes code, message and cause to the BackendError base and keeps only the details itself.
 */
#include "backend/api/callable_error.h"

#include <utility>

namespace trevix {

CallableError::CallableError(std::string code, std::string message, Value details,
                             std::exception_ptr cause)
    : BackendError(std::move(code), std::move(message), std::move(cause)),
      m_details(std::move(details)) {}

}  // namespace trevix
