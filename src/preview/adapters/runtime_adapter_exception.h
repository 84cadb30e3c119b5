#pragma once

#include "base/error.h"

#include <exception>
#include <string>

namespace trevix {

// The preview runtime's failure that a user or a setup step can act on: a snake_case code and a
// message of one or more complete sentences that can be shown as they stand.
class RuntimeAdapterException : public Error {
 public:
  RuntimeAdapterException(std::string code, std::string message,
                          std::exception_ptr cause = nullptr);

  // "RuntimeAdapterException(<code>): <message>"
  std::string toString() const;
};

}  // namespace trevix
