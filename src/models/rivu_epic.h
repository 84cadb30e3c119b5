/*
 * Declares an epic as a fixed value: its const members rule out assignment, so changing a field or
 * its position means building a new epic.
 */
#pragma once

#include "base/value_fwd.h"

#include <cstdint>
#include <string>

namespace trevix {

class FieldPath;

// A named group of tickets of a project.
struct RivuEpic {
  const std::string id{};
  const std::string projectId{};
  const std::string title{};
  const std::string summary{};
  const std::int64_t position = 0;
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};

  static RivuEpic fromMap(const Value& map);
  static RivuEpic fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;
};

}  // namespace trevix
