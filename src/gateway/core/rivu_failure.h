#pragma once

#include "base/enum_names.h"

#include <array>
#include <string_view>

namespace trevix {

// The one vocabulary in which gateways and screens speak of failures. The declaration order is
// part of the contract: the name match of `RivuFailures::fromCode` takes the first value.
enum class RivuFailure {
  permissionDenied,
  signInRequired,
  unavailable,
  timedOut,
  conflict,
  notFound,
  invalidInput,
  limitReached,
  cancelled,
  invalidState,
  activeTicketDeletion,
  invalidResponse,
  unknown,
};

template <>
struct EnumNames<RivuFailure> {
  static constexpr std::string_view type = "RivuFailure";
  static constexpr std::array<std::string_view, 13> names = {
      "permissionDenied", "signInRequired", "unavailable",          "timedOut",
      "conflict",         "notFound",       "invalidInput",         "limitReached",
      "cancelled",        "invalidState",   "activeTicketDeletion", "invalidResponse",
      "unknown"};
};

}  // namespace trevix
