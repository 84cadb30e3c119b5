/*
 * Names the states notification registration can be in, ties each to its text form and pairs a
 * state with an optional detail in a comparable value.
 */
#pragma once

#include "base/enum_names.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

enum class RivuNotificationRegistrationState {
  registering,
  registered,
  disabled,
  notDetermined,
  denied,
  tokenUnavailable,
  unavailable,
  unsupported,
};

template <>
struct EnumNames<RivuNotificationRegistrationState> {
  static constexpr std::string_view type = "RivuNotificationRegistrationState";
  // In the order of the enumerators, one name for each; a new state needs its name at the same
  // position and a larger array size.
  static constexpr std::array<std::string_view, 8> names = {
      "registering", "registered",       "disabled",    "notDetermined",
      "denied",      "tokenUnavailable", "unavailable", "unsupported"};
};

// Where notification registration stands, with a detail that is never shown.
struct RivuNotificationRegistrationStatus {
  // Set explicitly, since a zero value would mean registering.
  RivuNotificationRegistrationState state = RivuNotificationRegistrationState::notDetermined;
  std::optional<std::string> detail{};

  friend bool operator==(const RivuNotificationRegistrationStatus&,
                         const RivuNotificationRegistrationStatus&) = default;
};

}  // namespace trevix
