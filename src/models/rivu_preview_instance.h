#pragma once

#include "base/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// The host-side description of one preview run.
struct RivuPreviewInstance {
  const std::string id{};
  const std::string organizationId{};
  const std::string projectId{};
  const std::string surfaceId{};
  const std::string hostId{};
  const std::string sourceKind = "integratedMain";
  const std::string sourceRevision{};
  const std::optional<std::int64_t> viewportWidth{};
  const std::optional<std::int64_t> viewportHeight{};
  const std::string createdAtIso8601{};

  // "primary-<project>-<surface>-<now in UTC microseconds, base 36>".
  static std::string newId(std::string_view projectId, std::string_view surfaceId, Instant now);

  // Two instances describe the same running preview.
  bool isSameRunAs(const RivuPreviewInstance& other) const;
};

}  // namespace trevix
