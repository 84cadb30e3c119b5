#pragma once

#include "base/error.h"

#include <string>

namespace trevix {

// The host layer's own failure: a snake_case code (`rivu`) and a complete sentence.
class RivuPlatformFoundationException : public Error {
 public:
  RivuPlatformFoundationException(std::string rivu, std::string message,
                                  std::exception_ptr cause = nullptr);


  // "RivuPlatformFoundationException(<code>): <message>"
  std::string toString() const;
};

// A call made in a state that does not allow it (code "invalid_state").
class PlatformStateError : public Error {
 public:
  explicit PlatformStateError(std::string message);
};

}  // namespace trevix
