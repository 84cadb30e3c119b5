#pragma once

#include "gateway/core/rivu_failure.h"
#include "quilm/text/string_value.h"
#include "shell/texts/user_texts.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Turns failures into the failure texts the screens show; never the error's own message.
class ActionableErrorText {
 public:
  // The text of the error's failure class (RivuFailures::classify).
  static FailureString reference(const std::exception_ptr& error);
  static FailureString reference(RivuFailure failure);
  static StringValue readable(const std::exception_ptr& error);

  // Why a queued ticket cannot start, from the backend's queue reason (whole texts compared).
  static StringValue startReason(std::string_view queueReason);

  // Why a ticket run stopped, from the failure code stored on it.
  static StringValue ticketFailure(const std::optional<std::string>& failureCode);
};

}  // namespace trevix
