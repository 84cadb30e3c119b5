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
  std::string id{};
  std::string platform{};
  std::string channel = "stable";
  std::string distribution = "direct";
  std::string latestVersion{};
  std::optional<std::string> requirement{};
  std::optional<std::string> minimumSupportedVersion{};
  std::optional<std::string> minimumSupportedBuildNumber{};
  std::optional<std::string> latestBuildNumber{};
  std::optional<std::string> updateFeedUrl{};
  std::optional<std::string> mandatoryAtIso8601{};
  std::string updatedAtIso8601{};

  static RivuAppReleasePolicy fromMap(const Value& map,
                                      const ValuePath& path = ValuePath("appReleasePolicy"));

  // "required" or "standard": the stated requirement when it is one of them exactly, else
  // "required" exactly when a mandatory time is given.
  std::string resolvedRequirement() const;
  // A required update is mandatory from its mandatory instant on; at once when that does not parse.
  bool isMandatoryAt(Instant now) const;
};

}  // namespace trevix
