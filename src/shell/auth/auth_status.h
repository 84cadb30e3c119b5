#pragma once

#include "base/enum_names.h"

#include <array>
#include <string_view>

namespace trevix {

// What the window shows for the signed-in user: the sign-in page, setup, or the workspace.
enum class AuthStatus { authentication, setup, workspace };

template <>
struct EnumNames<AuthStatus> {
  static constexpr std::string_view type = "AuthStatus";
  static constexpr std::array<std::string_view, 3> names = {"authentication", "setup", "workspace"};
};

}  // namespace trevix
