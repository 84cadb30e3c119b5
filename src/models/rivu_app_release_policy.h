#pragma once

#include "base/enum_names.h"
#include "base/time.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <optional>
#include <string>

namespace trevix {

// The backend's statement of the current release for one platform and channel.
struct RivuAppReleasePolicy {
  const std::string id{};
  const std::string platform{};
  const std::string channel = "stable";
  const std::string distribution = "direct";
  const std::string latestVersion{};
  const std::optional<std::string> requirement{};
  const std::optional<std::string> minimumSupportedVersion{};
  const std::optional<std::string> minimumSupportedBuildNumber{};
  const std::optional<std::string> latestBuildNumber{};
  const std::optional<std::string> updateFeedUrl{};
  const std::optional<std::string> mandatoryAtIso8601{};
  const std::string updatedAtIso8601{};

  static RivuAppReleasePolicy fromMap(const Value& map,
                                      const ValuePath& path = ValuePath("appReleasePolicy"));

  // "required" or "standard": the stated requirement when it is one of them exactly, else
  // "required" exactly when a mandatory time is given.
  std::string resolvedRequirement() const;
  // A required update is mandatory from its mandatory instant on; at once when that does not parse.
  bool isMandatoryAt(Instant now) const;
};

}  // namespace trevix
