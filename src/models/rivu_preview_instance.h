#pragma once

#include "base/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// The host-side description of one preview run.
struct RivuPreviewInstance {
  std::string id{};
  std::string organizationId{};
  std::string projectId{};
  std::string surfaceId{};
  std::string hostId{};
  std::string sourceKind = "integratedMain";
  std::string sourceRevision{};
  std::optional<std::int64_t> viewportWidth{};
  std::optional<std::int64_t> viewportHeight{};
  std::string createdAtIso8601{};

  // "primary-<project>-<surface>-<now in UTC microseconds, base 36>".
  static std::string newId(std::string_view projectId, std::string_view surfaceId, Instant now);

  // Two instances describe the same running preview.
  bool isSameRunAs(const RivuPreviewInstance& other) const;
};

}  // namespace trevix
