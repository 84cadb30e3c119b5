#pragma once

#include "base/enum_names.h"
#include "base/time.h"
#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_host_capabilities.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

// A registered Mac, as its host document reads; there is no encoder.
struct RivuHostIdentity {
  // A host is online while its last check-in lies within this window.
  static constexpr Duration kOnlineWindow = std::chrono::seconds(120);

  std::string id{};
  std::string displayName{};
  std::string platform{};
  std::optional<std::string> activeSessionId{};
  std::optional<std::string> status{};  // "active" marks an active host
  std::optional<std::string> livenessReconciledLastSeenAtIso8601{};
  std::string lastSeenAtIso8601{};
  std::optional<std::string> revokedAtIso8601{};
  std::shared_ptr<const RivuHostCapabilities> capabilities{};
  std::optional<bool> sessionEligible{};  // absent counts as eligible

  static RivuHostIdentity fromMap(const Value& map,
                                  const ValuePath& path = ValuePath("hostIdentity"));

  bool isRevoked() const;
  bool hasActiveExecutionSession() const;
  bool isOnlineAt(Instant now) const;
  bool hasReconciledCurrentCheckIn() const;

  // The check-in rule shared with the presence view: a check-in that parses and lies strictly
  // within the window before `now`.
  static bool isCheckInRecent(const std::string& lastSeenAtIso8601, Instant now);
};

}  // namespace trevix
