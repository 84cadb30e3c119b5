#pragma once

// Watches the other hosts of the signed-in account. When one's active session has visibly gone
// away (its presence says offline for 300 s, or it has not checked in for 600 s), this machine
// asks the backend to reconcile that host's stale runs, once per incident, so that work leased to
// a dead host can be taken up again, and then lets its own schedulers look for work. An incident
// is a host, its active session, the kind ("disconnected" or "checkin") and the time it rests on:
// a new disconnection or a new check-in makes a new one. A reconciliation that failed for a
// passing reason (the backend unavailable, a time-out, contention, a rate limit) is forgotten and
// tried again after 5, 10, 20, 40 and then every 60 s while the incident lasts; any other failure
// is logged and the incident is not tried again.
//
// Lifetime: made by create() and held by std::shared_ptr by the host session provider, which
// starts it and disposes it with itself. It owns its two stream subscriptions and its two timers;
// its checks keep a weak guard and end quietly once it is gone or disposed. The gateway is shared;
// the clock and the log must outlive it. The callbacks must not keep their owner alive. Runs on
// the engine's event loop.

#include "base/async/stream.h"
#include "base/clock.h"
#include "gateway/core/rivu_host_reachability.h"
#include "models/rivu_host_identity.h"

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class DebugLog;
class RivuFoundationGateway;

class FoundationHostLivenessController
    : public std::enable_shared_from_this<FoundationHostLivenessController> {
 public:
  // Presence offline this long makes a "disconnected" incident.
  static constexpr Duration kDisconnectedAfter = std::chrono::seconds(300);
  // No check-in this long (without presence for the active session) makes a "checkin" incident.
  static constexpr Duration kCheckInMissedAfter = std::chrono::seconds(600);
  // The disconnection timer fires this long after the deadline.
  static constexpr Duration kDeadlineMargin = std::chrono::seconds(2);
  // Waits before the next attempt after the first, second, ... passing failure; the last repeats.
  static constexpr std::array<Duration, 5> kRetryDelays = {
      std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20),
      std::chrono::seconds(40), std::chrono::seconds(60)};

  static std::shared_ptr<FoundationHostLivenessController> create(
      std::shared_ptr<RivuFoundationGateway> foundationGateway, Clock& clock,
      std::shared_ptr<DebugLog> log);
  FoundationHostLivenessController(const FoundationHostLivenessController&) = delete;
  FoundationHostLivenessController& operator=(const FoundationHostLivenessController&) = delete;

  // This machine's registered host id, absent while unknown; its own host is never reconciled.
  void setOwnHostId(std::function<std::optional<std::string>()> ownHostId);
  // Runs after each successful reconciliation.
  void setAfterReconcile(std::function<void()> afterReconcile);

  // Subscribes to the account's hosts and their presence, each once; nothing once disposed.
  void start();
  void synchronizeHosts(std::vector<RivuHostIdentity> hosts);
  void synchronizeReachability(std::map<std::string, RivuHostReachability> reachability);
  // Re-arms the disconnection timer, then reconciles the watched hosts' new incidents one after
  // the other. Never fails.
  QCoro::Task<void> check();
  // The host's incident at `now`, if it has one.
  std::optional<std::string> incidentFor(const RivuHostIdentity& host, Instant now) const;
  void armRecoveryDeadline(Instant now);
  void handleObservationError(std::exception_ptr error);

  // Stops the timers and both subscriptions and forgets every host, presence and incident.
  void dispose();
  bool isDisposed() const { return disposed; }

  // The incidents acted on, with the time of the action; one forgotten for a retry is not here.
  const std::map<std::string, Instant>& reconciled() const { return reconciledIncidents; }

 private:
  struct Retry {
    std::size_t failures = 0;
    Instant due;
  };

  FoundationHostLivenessController(std::shared_ptr<RivuFoundationGateway> foundationGateway,
                                   Clock& clock, std::shared_ptr<DebugLog> log);

  bool isWatched(const RivuHostIdentity& host) const;
  std::optional<bool> presenceFor(const RivuHostIdentity& host) const;
  void launchCheck();
  // Forgets the waits of incidents that no longer arise, then arms the timer of the next one due.
  void armRetryDeadline(Instant now);
  void rememberPassingFailure(const std::string& incident, Instant now);

  // Fields in the order of the controller's record.
  std::shared_ptr<RivuFoundationGateway> foundationGateway;
  std::function<std::optional<std::string>()> ownHostId;
  std::map<std::string, Instant> reconciledIncidents;
  std::set<std::string> incidentsInFlight;
  std::optional<StreamSubscription> hostsSubscription;
  std::optional<StreamSubscription> reachabilitySubscription;
  std::optional<std::map<std::string, RivuHostReachability>> reachabilityByHost;
  std::vector<RivuHostIdentity> hosts;
  bool disposed = false;
  std::unique_ptr<Timer> recoveryTimer;
  std::function<void()> afterReconcile;

  // Incidents forgotten after a passing failure, and the timer of the next attempt.
  std::map<std::string, Retry> retries;
  std::unique_ptr<Timer> retryTimer;
  Clock& clock;
  std::shared_ptr<DebugLog> log;
};

}  // namespace trevix
