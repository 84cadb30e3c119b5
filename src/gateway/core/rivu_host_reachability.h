#pragma once

#include "base/time.h"
#include "base/value.h"

#include <optional>
#include <string>

namespace trevix {

// A host's presence entry as readers use it, always interpreted for one launch session: an entry
// written by another session says nothing about this one.
struct RivuHostReachability {
  std::string sessionId{};
  bool online = false;
  std::optional<Instant> changedAt{};

  // A map with a non-empty text "sessionId" and a boolean "online"; anything else gives nothing.
  static std::optional<RivuHostReachability> fromMap(const Value& value);

  // `online` for the entry's own session; unknown for another session or none.
  std::optional<bool> onlineForSession(const std::optional<std::string>& sessionId) const;
  bool isOnlineForSession(const std::optional<std::string>& sessionId) const;
  bool isOfflineForSession(const std::optional<std::string>& sessionId) const;

  friend bool operator==(const RivuHostReachability&, const RivuHostReachability&) = default;
};

}  // namespace trevix
