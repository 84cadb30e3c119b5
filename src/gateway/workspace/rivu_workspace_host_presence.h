#pragma once

// The host presence family of the workspace gateway: the account's preferred host, combined from
// its host documents and their realtime presence entries, for the agent availability screens.
//
// Lifetime: held by std::shared_ptr by the workspace gateway's core. A presence stream holds the
// foundation gateway and the clock, not the family, and ends its sources when its listener
// leaves; the clock must outlive the streams. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "base/time.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_host_identity.h"
#include "models/rivu_host_presence.h"

#include <memory>
#include <optional>
#include <vector>

namespace trevix {

class Clock;

class RivuWorkspaceHostPresence {
 public:
  using Presence = std::optional<RivuHostPresence>;

  // The clock must outlive the family and its streams.
  RivuWorkspaceHostPresence(std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock);

  // The first eligible host that is online (for its session when that is known, else by its
  // last check-in at `now`), else the first eligible host, else the first host; nothing without
  // hosts.
  static Presence hostPresenceFor(const std::vector<RivuHostIdentity>& hosts,
                                  const RivuHostReachabilityMap& reachability, Instant now);
  static bool isEligible(const RivuHostIdentity& host);

  // Single listener. Emits once host documents arrived, again on each change of either source.
  // A host documents failure arrives as an error; a presence failure only makes every session's
  // state unknown until the next presence value.
  Stream<Presence> observeHostPresence();

 private:
  std::shared_ptr<RivuFoundationGateway> m_foundation;
  Clock& m_clock;
};

}  // namespace trevix
