#pragma once

#include "quilm/text/string_value.h"

#include <exception>
#include <string>

namespace trevix {

// The parameterised texts of ticket failures and ticket details.
struct WorkStringUtils {
  // A failed removal from the queue names the failure it carries, not its wrapper.
  static StringValue ticketActionError(const std::exception_ptr& error, std::string ticketLabel);
  static StringValue ticketDetailsMetadata(StringValue status, std::string ticketLabel);
  static StringValue subjectiveCalls(std::int64_t count);
  static StringValue completedDeleteError(const std::exception_ptr& error);
  static StringValue queueAllPlannedError(const std::exception_ptr& error);
};

}  // namespace trevix
