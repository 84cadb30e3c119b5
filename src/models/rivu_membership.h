#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <optional>
#include <string>

namespace trevix {

enum class RivuMembershipRole { owner, admin, member, coder };

template <>
struct EnumNames<RivuMembershipRole> {
  static constexpr std::string_view type = "RivuMembershipRole";
  static constexpr std::array<std::string_view, 4> names = {"owner", "admin", "member", "coder"};
};

// An account's membership of an organization; only its revocation matters here.
struct RivuMembership {
  std::optional<std::string> revokedAtIso8601{};

  static RivuMembership fromMap(const Value& map, const ValuePath& path = ValuePath("membership"));

  // An empty revocation text counts as active.
  bool isActive() const;
};

}  // namespace trevix
