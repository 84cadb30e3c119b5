#pragma once

#include "base/error.h"
#include "gateway/core/rivu_failure.h"

#include <string>

namespace trevix {

// The gateways' own exceptions: each knows its failure class (by default that of its code, read
// with RivuFailures::fromCode) and its text form for logs and wrapped messages.
class GatewayException : public Error {
 public:
  using Error::Error;

  virtual RivuFailure failure() const;
  virtual std::string toString() const = 0;
};

}  // namespace trevix
