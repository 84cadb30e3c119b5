#pragma once

#include "base/time.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

struct RivuAppReleasePolicy;
struct UpdateSnapshot;

enum class UpdateRequirement {
  none,
  standard,      // a newer release is offered; the user decides
  required,      // the newer release is mandatory now
  incompatible,  // this build is below the minimum supported version
};

// Compares this build with the backend's release policy. Never fails: unparsable versions and
// build numbers count as described per rule.
class UpdatePolicyEvaluator {
 public:
  static UpdateRequirement evaluate(const UpdateSnapshot& snapshot, Instant now,
                                    const RivuAppReleasePolicy& policy);
  static bool hasNewerRelease(const UpdateSnapshot& snapshot, const RivuAppReleasePolicy& policy);
  // False when the minimum does not parse; true when the current does not.
  static bool isBuildBelow(std::string_view currentBuild,
                           const std::optional<std::string>& minimumBuild);
  // Why the release the native updater selected is not exactly the policy's, or absent.
  static std::optional<std::string> selectedReleaseMismatch(const UpdateSnapshot& snapshot,
                                                            const RivuAppReleasePolicy& policy);
};

}  // namespace trevix
