#pragma once

#include "base/error.h"

#include <exception>

namespace trevix {

// How a failed removal from the queue ends: the views show the queue-removal text with the held
// error instead of the generic ticket action text.
class TicketQueueRemovalFailure : public Error {
 public:
  static constexpr const char* kCode = "queue_removal_failed";

  explicit TicketQueueRemovalFailure(std::exception_ptr error);

  const std::exception_ptr& error() const noexcept { return cause(); }
};

}  // namespace trevix
