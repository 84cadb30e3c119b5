#pragma once

#include "base/value_fwd.h"
#include "models/rivu_run_handoff.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ValuePath;

// One commit of a worker's progress on a ticket's branch, with an optional handoff.
struct RivuRunCheckpoint {
  std::string id{};
  std::int64_t sequence = 0;
  std::string branch{};
  std::string commitSha{};
  std::optional<std::string> baseCommitSha{};
  std::string message{};
  std::vector<std::string> paths{};
  std::optional<std::string> createdByHostId{};
  std::string createdAtIso8601{};
  std::optional<std::string> integratedCommitSha{};
  std::optional<std::string> integratedAtIso8601{};
  std::optional<std::string> rejectedAtIso8601{};
  std::optional<std::string> rejectionReason{};
  std::shared_ptr<const RivuRunHandoff> handoff{};

  static RivuRunCheckpoint fromMap(const Value& map);
  static RivuRunCheckpoint fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;
};

}  // namespace trevix
