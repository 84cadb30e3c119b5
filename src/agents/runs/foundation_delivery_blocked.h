#pragma once

// A blocker that a delivery action reported and that a person must resolve: the run keeps its
// completed source and waits, without an automatic retry.

#include "base/error.h"

#include <cstddef>

#include <string>

namespace trevix {

class FoundationDeliveryBlocked : public Error {
 public:
  static constexpr std::size_t kMaximumReasonLength = 900;

  // The reason, trimmed and cut to 900 characters.
  explicit FoundationDeliveryBlocked(std::string reason);

  const std::string& reason() const noexcept { return message(); }
};

}  // namespace trevix
