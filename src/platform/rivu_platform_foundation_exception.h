#pragma once

#include "base/error.h"

#include <string>

namespace trevix {

// The host layer's own failure: a snake_case code (`rivu`) and a complete sentence.
class RivuPlatformFoundationException : public Error {
 public:
  RivuPlatformFoundationException(std::string rivu, std::string message,
                                  std::exception_ptr cause = nullptr);

  const std::string& rivu() const noexcept { return code(); }

  // "RivuPlatformFoundationException(<code>): <message>"
  std::string toString() const;
};

// A call made in a state that does not allow it (code "invalid_state").
class RivuPlatformStateError : public Error {
 public:
  explicit RivuPlatformStateError(std::string message);
};

}  // namespace trevix
