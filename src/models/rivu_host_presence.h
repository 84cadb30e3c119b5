#pragma once

#include "base/time.h"
#include "models/rivu_host_capabilities.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

// The condensed view of an account's chosen host that the screens show.
struct RivuHostPresence {
  std::string hostId{};
  std::string lastSeenAtIso8601{};
  bool hasEligibleSession = false;
  std::shared_ptr<const RivuHostCapabilities> capabilities{};
  // The realtime presence of the active session; absent while no answer is known.
  std::optional<bool> sessionOnline{};

  // The realtime answer when known, else the check-in window against `now`.
  bool isOnline(Instant now) const;
};

}  // namespace trevix
