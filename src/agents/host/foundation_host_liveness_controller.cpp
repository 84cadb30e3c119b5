/*
 * Notices when another host of the current account has gone silent and asks the gateway to
 * reconcile the runs that host left behind. Two streams, the host list and the reachability map,
 * each replace a stored snapshot and start a check. A check turns each silent host into an
 * incident key, which the sets of reconciled and in-flight incidents and the retry table share, so
 * that overlapping checks don't repeat a call. Two one-shot timers start further checks when no
 * stream event would. setOwnHostId() belongs before start(), since without it this host is watched
 * like the others.
 */
#include "agents/host/foundation_host_liveness_controller.h"

#include "base/async/launch.h"
#include "base/error.h"
#include "base/log.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace trevix {

namespace {

// The backend could not answer now (unavailable, timed out, busy or rate limited): the same
// reconciliation may well succeed later. "already-exists" shares the conflict class with
// "aborted" but never passes.
bool isPassingReconcileFailure(const std::exception_ptr& error) {
  switch (RivuFailures::classify(error)) {
    case RivuFailure::unavailable:
    case RivuFailure::timedOut:
    case RivuFailure::limitReached:
      return true;
    case RivuFailure::conflict:
      try {
        // The error's code can only be read from the typed exception, so it is thrown again here;
        // a conflict of another type ends as not passing.
        std::rethrow_exception(error);
      } catch (const Error& failure) {
        return failure.code() == "aborted";
      } catch (...) {
      }
      return false;
    default:
      return false;
  }
}

// The key names one silence, not one host: a new session, another kind or a later time gives a new
// key and so a fresh attempt. The NUL before each part keeps neighbouring parts apart, as "ab"
// then "c" would otherwise equal "a" then "bc".
std::string livenessIncidentKey(const RivuHostIdentity& host, const char* kind,
                                const std::string& restsOn) {
  std::string key = host.id;
  for (const std::string& part : {host.activeSessionId.value_or(""), std::string(kind), restsOn}) {
    key.push_back('\0');
    key += part;
  }
  return key;
}

}  // namespace

std::shared_ptr<FoundationHostLivenessController> FoundationHostLivenessController::create(
    std::shared_ptr<RivuFoundationGateway> foundationGateway, Clock& clock,
    std::shared_ptr<DebugLog> log) {
  // The callbacks rely on weak_from_this(), which yields nothing unless a shared_ptr already owns
  // the object.
  return std::shared_ptr<FoundationHostLivenessController>(
      new FoundationHostLivenessController(std::move(foundationGateway), clock, std::move(log)));
}

FoundationHostLivenessController::FoundationHostLivenessController(
    std::shared_ptr<RivuFoundationGateway> foundationGateway, Clock& clock,
    std::shared_ptr<DebugLog> log)
    : foundationGateway(std::move(foundationGateway)), clock(clock), log(std::move(log)) {}

void FoundationHostLivenessController::setOwnHostId(
    std::function<std::optional<std::string>()> hostId) {
  ownHostId = std::move(hostId);
}

void FoundationHostLivenessController::setAfterReconcile(std::function<void()> action) {
  afterReconcile = std::move(action);
}

// Can be called again: a subscription that exists is kept, and after dispose() nothing is started.
// The callbacks hold the controller weakly, because it owns the subscriptions and a strong capture
// could keep it alive for good.
void FoundationHostLivenessController::start() {
  if (disposed) return;
  const std::weak_ptr<FoundationHostLivenessController> weak = weak_from_this();
  const auto onError = [weak](std::exception_ptr error) {
    if (const auto self = weak.lock()) self->handleObservationError(std::move(error));
  };
  if (!hostsSubscription) {
    hostsSubscription = foundationGateway->observeCurrentAccountHosts().listen(
        [weak](const std::vector<RivuHostIdentity>& latest) {
          if (const auto self = weak.lock()) self->synchronizeHosts(latest);
        },
        onError);
  }
  if (!reachabilitySubscription) {
    reachabilitySubscription = foundationGateway->observeCurrentAccountHostReachability().listen(
        [weak](const std::map<std::string, RivuHostReachability>& latest) {
          if (const auto self = weak.lock()) self->synchronizeReachability(latest);
        },
        onError);
  }
}

void FoundationHostLivenessController::synchronizeHosts(std::vector<RivuHostIdentity> latest) {
  if (disposed) return;
  hosts = std::move(latest);
  launchCheck();
}

void FoundationHostLivenessController::synchronizeReachability(
    std::map<std::string, RivuHostReachability> latest) {
  if (disposed) return;
  reachabilityByHost = std::move(latest);
  launchCheck();
}

void FoundationHostLivenessController::launchCheck() {
  launch(check(), "check Mac host liveness");
}

// A stream error is only logged; the last snapshots stay in use.
void FoundationHostLivenessController::handleObservationError(std::exception_ptr error) {
  log->couldNot("observe Mac host liveness", error);
}

bool FoundationHostLivenessController::isWatched(const RivuHostIdentity& host) const {
  if (!host.hasActiveExecutionSession()) return false;
  const std::optional<std::string> own = ownHostId ? ownHostId() : std::nullopt;
  return !own || host.id != *own;
}

std::optional<bool> FoundationHostLivenessController::presenceFor(
    const RivuHostIdentity& host) const {
  // No value means unknown, either before the first reachability map arrives or when the map lacks
  // this host. That differs from offline: incidentFor() then judges the host by its check-ins.
  if (!reachabilityByHost) return std::nullopt;
  const auto found = reachabilityByHost->find(host.id);
  if (found == reachabilityByHost->end()) return std::nullopt;
  return found->second.onlineForSession(host.activeSessionId);
}

std::optional<std::string> FoundationHostLivenessController::incidentFor(
    const RivuHostIdentity& host, Instant now) const {
  const std::optional<bool> online = presenceFor(host);
  if (online == true) return std::nullopt;
  if (online == false) {
    // The presence rule decides alone: an offline host is not judged by its check-ins.
    const std::optional<Instant> changedAt = reachabilityByHost->at(host.id).changedAt;
    // Without a time of change the length of the silence can't be measured, so no incident is
    // raised.
    if (!changedAt || now < *changedAt + kDisconnectedAfter) return std::nullopt;
    return livenessIncidentKey(host, "disconnected", changedAt->toIso8601());
  }
  if (host.hasReconciledCurrentCheckIn()) return std::nullopt;
  const std::optional<Instant> seen = parseIso8601(host.lastSeenAtIso8601);
  if (!seen || now < *seen + kCheckInMissedAfter) return std::nullopt;
  return livenessIncidentKey(host, "checkin", host.lastSeenAtIso8601);
}

void FoundationHostLivenessController::armRecoveryDeadline(Instant now) {
  recoveryTimer.reset();
  std::optional<Instant> earliest;
  for (const RivuHostIdentity& host : hosts) {
    // Only hosts known to be offline pass; an unknown presence also differs from false and is
    // skipped.
    if (!isWatched(host) || presenceFor(host) != false) continue;
    const std::optional<Instant> changedAt = reachabilityByHost->at(host.id).changedAt;
    if (!changedAt) continue;
    const Instant deadline = *changedAt + kDisconnectedAfter;
    // Deadlines already reached are left to the check that called this. Of the later ones the
    // earliest is enough, as the check it starts arms the next.
    if (deadline > now && (!earliest || deadline < *earliest)) earliest = deadline;
  }
  if (!earliest) return;
  const std::weak_ptr<FoundationHostLivenessController> weak = weak_from_this();
  recoveryTimer = clock.singleShot(*earliest - now + kDeadlineMargin, [weak] {
    if (const auto self = weak.lock(); self && !self->disposed) self->launchCheck();
  });
}

void FoundationHostLivenessController::armRetryDeadline(Instant now) {
  retryTimer.reset();
  std::set<std::string> current;
  for (const RivuHostIdentity& host : hosts) {
    if (!isWatched(host)) continue;
    if (std::optional<std::string> incident = incidentFor(host, now)) {
      current.insert(std::move(*incident));
    }
  }
  // A host that came back, or moved on to a new incident, needs no further attempt.
  std::erase_if(retries, [&current](const auto& entry) { return !current.contains(entry.first); });
  // Attempts already due are this check's to make.
  std::optional<Instant> next;
  for (const auto& [incident, retry] : retries) {
    if (retry.due > now && (!next || retry.due < *next)) next = retry.due;
  }
  if (!next) return;
  const std::weak_ptr<FoundationHostLivenessController> weak = weak_from_this();
  retryTimer = clock.singleShot(*next - now, [weak] {
    if (const auto self = weak.lock(); self && !self->disposed) self->launchCheck();
  });
}

void FoundationHostLivenessController::rememberPassingFailure(const std::string& incident,
                                                              Instant now) {
  // Taking the incident out of the reconciled set is what lets a later check try it again.
  reconciledIncidents.erase(incident);
  Retry& retry = retries[incident];
  // The first failure waits for entry 0, the second for entry 1; once the entries run out, the
  // last delay repeats.
  retry.due = now + kRetryDelays[std::min(retry.failures, kRetryDelays.size() - 1)];
  ++retry.failures;
  armRetryDeadline(now);
}

QCoro::Task<void> FoundationHostLivenessController::check() {
  if (disposed) co_return;
  const WeakGuard<FoundationHostLivenessController> guard = weakGuard(this);
  const Instant now = clock.now();
  armRecoveryDeadline(now);
  armRetryDeadline(now);
  // A copy, because a stream may replace the host list while a gateway call below is awaited.
  std::vector<RivuHostIdentity> watched;
  std::copy_if(hosts.begin(), hosts.end(), std::back_inserter(watched),
               [this](const RivuHostIdentity& host) { return isWatched(host); });

  for (const RivuHostIdentity& host : watched) {
    std::string incident;
    std::shared_ptr<RivuFoundationGateway> gateway;
    {
      const auto self = guard.lock();
      if (!self) co_return;
      std::optional<std::string> found = self->incidentFor(host, now);
      if (!found || self->incidentsInFlight.contains(*found) ||
          self->reconciledIncidents.contains(*found)) {
        continue;
      }
      // Another check may start before the delay is over, for instance on a stream event, and must
      // not shorten it.
      if (const auto retry = self->retries.find(*found);
          retry != self->retries.end() && retry->second.due > now) {
        continue;
      }
      incident = std::move(*found);
      // Recorded before the call: a check that overlaps this one leaves the incident alone.
      self->reconciledIncidents[incident] = now;
      self->incidentsInFlight.insert(incident);
      // The call gets its own hold on the gateway, while the hold on the controller ends with this
      // block, so a slow call doesn't prolong the controller's life.
      gateway = self->foundationGateway;
    }
    std::exception_ptr failure;
    try {
      co_await gateway->reconcileStaleHostRuns(host.id, host.activeSessionId.value_or(""),
                                               host.lastSeenAtIso8601);
    } catch (...) {
      failure = std::current_exception();
    }
    // The controller may have gone during the call, so it is locked again before its state is
    // touched.
    const auto self = guard.lock();
    if (!self) co_return;
    self->incidentsInFlight.erase(incident);
    if (!failure) {
      self->retries.erase(incident);
      if (self->afterReconcile) self->afterReconcile();
      continue;
    }
    self->log->couldNot("reconcile a stale Mac host", failure);
    if (isPassingReconcileFailure(failure)) {
      // Reads the clock afresh, since the call may have taken long and the delay should count from
      // the failure.
      self->rememberPassingFailure(incident, self->clock.now());
    } else {
      // The incident stays in the reconciled set, so a lasting failure isn't tried again until the
      // host's key changes.
      self->retries.erase(incident);
    }
  }
}

void FoundationHostLivenessController::dispose() {
  if (disposed) return;
  disposed = true;
  recoveryTimer.reset();
  retryTimer.reset();
  // Cancelled, not destroyed: a stream may be delivering to one of them right now.
  if (hostsSubscription) hostsSubscription->cancel();
  if (reachabilitySubscription) reachabilitySubscription->cancel();
  reachabilityByHost.reset();
  hosts.clear();
  reconciledIncidents.clear();
  incidentsInFlight.clear();
  retries.clear();
}

}  // namespace trevix
