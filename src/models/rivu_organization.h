#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <optional>
#include <string>

namespace trevix {

// An organization as its document reads; there is no encoder.
struct RivuOrganization {
  std::string id{};
  std::string name{};
  // The account whose personal organization this is; absent for shared ones.
  std::optional<std::string> personalForAccountId{};

  static RivuOrganization fromMap(const Value& map,
                                  const ValuePath& path = ValuePath("organization"));
};

}  // namespace trevix
