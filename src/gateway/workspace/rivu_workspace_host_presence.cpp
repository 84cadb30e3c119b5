/*
 * Picks one host to speak for the account and keeps that pick current. A stream listens to two
 * sources, the host documents and the realtime reachability map, keeps the latest value of both in
 * one shared state, and recomputes the pick when either changes. The pick is worked out afresh
 * from the hosts, the reachability and the current time, so the previous pick has no influence on
 * the next one. The sources are opened when a listener arrives and cancelled when it leaves.
 */
#include "gateway/workspace/rivu_workspace_host_presence.h"

#include "base/async/post.h"
#include "base/clock.h"

#include <utility>

namespace trevix {

namespace {

// The presence entry's answer for the host's active session; unknown without one.
std::optional<bool> onlineForSession(const RivuHostIdentity& host,
                                     const RivuHostReachabilityMap& reachability) {
  const auto entry = reachability.find(host.id);
  // A missing entry is unknown, not offline; the caller then judges the host by its last check-in.
  if (entry == reachability.end()) return std::nullopt;
  return entry->second.onlineForSession(host.activeSessionId);
}

}  // namespace

RivuWorkspaceHostPresence::RivuWorkspaceHostPresence(
    std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock)
    : m_foundation(std::move(foundation)), m_clock(clock) {}

// The session's eligibility is compared with false, so only a stated refusal rules out a host
// whose execution session is active.
bool RivuWorkspaceHostPresence::isEligible(const RivuHostIdentity& host) {
  return host.hasActiveExecutionSession() && host.sessionEligible != false;
}

RivuWorkspaceHostPresence::Presence RivuWorkspaceHostPresence::hostPresenceFor(
    const std::vector<RivuHostIdentity>& hosts, const RivuHostReachabilityMap& reachability,
    Instant now) {
  const RivuHostIdentity* chosen = nullptr;
  const RivuHostIdentity* firstEligible = nullptr;
  for (const RivuHostIdentity& host : hosts) {
    if (!isEligible(host)) continue;
    if (!firstEligible) firstEligible = &host;
    const std::optional<bool> session = onlineForSession(host, reachability);
    // A known session state outranks the last check-in. With eligible hosts A (entry says offline,
    // checked in just now) and B (no entry, checked in just now), A is passed over and B is
    // chosen; were B stale too, A would be taken below as the first eligible host.
    if (session ? *session : host.isOnlineAt(now)) {
      chosen = &host;
      break;
    }
  }
  if (!chosen) chosen = firstEligible;
  // Reached only when no host is eligible: the first one is still reported, so a screen can tell
  // an account with an unusable host from one without hosts.
  if (!chosen && !hosts.empty()) chosen = &hosts.front();
  if (!chosen) return std::nullopt;
  // Without eligibility the session is reported as offline; for an eligible host it stays unset
  // while its presence is unknown.
  const bool eligible = isEligible(*chosen);
  return RivuHostPresence{
      .hostId = chosen->id,
      .lastSeenAtIso8601 = chosen->lastSeenAtIso8601,
      .hasEligibleSession = eligible,
      .capabilities = chosen->capabilities,
      .sessionOnline = eligible ? onlineForSession(*chosen, reachability) : std::optional(false),
  };
}

Stream<RivuWorkspaceHostPresence::Presence> RivuWorkspaceHostPresence::observeHostPresence() {
  // The hooks hold the state until the listener leaves; it is let go after that event, never
  // inside its own delivery.
  struct Combined {
    StreamController<Presence> controller{StreamKind::SingleListener};
    StreamSubscription hosts;
    StreamSubscription reachability;
    std::optional<std::vector<RivuHostIdentity>> latestHosts;
    RivuHostReachabilityMap latestReachability;
    bool ended = false;

    void publish(const Clock& clock) {
      // Reachability that arrives before the first host list is stored but not published, since
      // there is no host yet to apply it to.
      if (ended || !latestHosts || controller.isClosed()) return;
      controller.add(hostPresenceFor(*latestHosts, latestReachability, clock.now()));
    }
    void end(const std::shared_ptr<Combined>& self) {
      if (ended) return;
      // Set before the cancellations, so an event delivered during them is no longer published.
      ended = true;
      hosts.cancel();
      reachability.cancel();
      controller.setOnListen({});
      controller.setOnCancel({});
      post([keep = self] {});
    }
  };
  auto combined = std::make_shared<Combined>();
  // The source callbacks take this weak reference because the state owns their subscriptions; a
  // strong one would make the state keep itself alive.
  const std::weak_ptr<Combined> weak = combined;
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  Clock* clock = &m_clock;

  combined->controller.setOnListen([combined, weak, foundation, clock] {
    auto onHosts = [weak, clock](const std::vector<RivuHostIdentity>& hosts) {
      auto live = weak.lock();
      if (!live) return;
      live->latestHosts = hosts;
      live->publish(*clock);
    };
    // The last host list is kept, so a later reachability change still publishes from it.
    auto onHostsError = [weak](std::exception_ptr error) {
      auto live = weak.lock();
      if (live && !live->ended) live->controller.addError(std::move(error));
    };
    auto onReachability = [weak, clock](const RivuHostReachabilityMap& reachability) {
      auto live = weak.lock();
      if (!live) return;
      live->latestReachability = reachability;
      live->publish(*clock);
    };
    auto onReachabilityError = [weak, clock](std::exception_ptr) {
      auto live = weak.lock();
      if (!live) return;
      live->latestReachability.clear();
      live->publish(*clock);
    };
    // A stream that ends (the backend went away) says nothing more: what it last said is not
    // kept as if it were still so.
    auto onHostsDone = [weak, clock] {
      auto live = weak.lock();
      if (!live) return;
      // An empty list, not an unset one: publish() stays silent while the list is unset, whereas
      // an empty list tells the listener that there is no host.
      live->latestHosts = std::vector<RivuHostIdentity>{};
      live->publish(*clock);
    };
    auto onReachabilityDone = [weak, clock] {
      auto live = weak.lock();
      if (!live) return;
      live->latestReachability.clear();
      live->publish(*clock);
    };
    try {
      combined->hosts = foundation->observeCurrentAccountHosts().listen(
          std::move(onHosts), std::move(onHostsError), std::move(onHostsDone));
      combined->reachability = foundation->observeCurrentAccountHostReachability().listen(
          std::move(onReachability), std::move(onReachabilityError),
          std::move(onReachabilityDone));
    } catch (...) {
      // A signed-out caller: the failure reaches the listener once it is attached.
      std::exception_ptr failure = std::current_exception();
      // The listener may leave before the posted call runs, hence the second look at the state and
      // its ended flag.
      post([weak, failure] {
        auto live = weak.lock();
        if (live && !live->ended) live->controller.addError(failure);
      });
    }
  });
  combined->controller.setOnCancel([weak] {
    if (auto live = weak.lock()) live->end(live);
  });
  return combined->controller.stream();
}

}  // namespace trevix
