#pragma once

#include "base/value_fwd.h"

#include <cstdint>
#include <string>

namespace trevix {

class ValuePath;

// A named group of tickets of a project.
struct RivuEpic {
  std::string id{};
  std::string projectId{};
  std::string title{};
  std::string summary{};
  std::int64_t position = 0;
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};

  static RivuEpic fromMap(const Value& map);
  static RivuEpic fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;
};

}  // namespace trevix
