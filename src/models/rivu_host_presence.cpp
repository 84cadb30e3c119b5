/*
 * Decides whether a host shows as online; a known false beats a recent check-in.
 */
#include "models/rivu_host_presence.h"

#include "models/rivu_host_identity.h"

namespace trevix {

bool RivuHostPresence::isOnline(Instant now) const {
  if (sessionOnline) return *sessionOnline;
  return RivuHostIdentity::isCheckInRecent(lastSeenAtIso8601, now);
}

}  // namespace trevix
