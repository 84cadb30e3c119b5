#pragma once

#include "models/record_fields.h"

#include <optional>
#include <string>

namespace trevix {

// An organization as its document reads; there is no encoder.
struct RivuOrganization {
  const std::string id{};
  const std::string name{};
  // The account whose personal organization this is; absent for shared ones.
  const std::optional<std::string> personalForAccountId{};

  static RivuOrganization fromMap(const Value& map,
                                  const FieldPath& path = FieldPath("organization"));
};

}  // namespace trevix
