#pragma once

// The callable that deletes a project's sketch. Deleting leaves a marker, so a second deletion
// answers with the first one's time.

#include "base/value.h"

#include <string>
#include <string_view>

namespace trevix::contract {

struct DeleteProjectSketch {
  static constexpr std::string_view kName = "deleteProjectSketch";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string sketchId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string sketchId;
    std::string deletedAtIso8601;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
