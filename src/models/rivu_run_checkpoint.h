/*
 * Declares the immutable record of one commit of progress, together with its conversion from and
 * to a stored map. Integration and rejection details are optional, so a checkpoint can exist with
 * neither.
 */
#pragma once

#include "base/value_fwd.h"
#include "models/rivu_run_handoff.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class FieldPath;

// One commit of a worker's progress on a ticket's branch, with an optional handoff.
struct RivuRunCheckpoint {
  const std::string id{};
  const std::int64_t sequence = 0;
  const std::string branch{};
  const std::string commitSha{};
  const std::optional<std::string> baseCommitSha{};
  const std::string message{};
  const std::vector<std::string> paths{};
  const std::optional<std::string> createdByHostId{};
  const std::string createdAtIso8601{};
  const std::optional<std::string> integratedCommitSha{};
  const std::optional<std::string> integratedAtIso8601{};
  const std::optional<std::string> rejectedAtIso8601{};
  const std::optional<std::string> rejectionReason{};
  // Null when the checkpoint has no handoff. Copies share the same const object, so copying a
  // checkpoint does not duplicate the handoff's texts.
  const std::shared_ptr<const RivuRunHandoff> handoff{};

  static RivuRunCheckpoint fromMap(const Value& map);
  static RivuRunCheckpoint fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;
};

}  // namespace trevix
