// The foundation gateway's view of the account's hosts, their presence and the surface
// presence of its projects.

#include "gateway/foundation/hosts.h"

#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "backend/api/realtime_database.h"
#include "backend/api/realtime_query.h"
#include "backend/api/realtime_reference.h"
#include "backend/contract/backend_paths.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/core/rivu_realtime_child_window.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/foundation/rivu_surface_presence.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace trevix {

namespace {

// The devices path with a placeholder for the account, handed over beside the real query so that
// this text carries no account id.
constexpr std::string_view kHostsPattern = "accounts/{accountId}/devices";

// The hosts of a snapshot that are registered, in the snapshot's order.
std::vector<RivuHostIdentity> hostsOf(const QuerySnapshot& snapshot, const std::string& accountId) {
  std::vector<RivuHostIdentity> hosts;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    Value map = RivuFoundationFamily::normalizeTimestamps(document.data());
    // Both keys are set after the stored fields are copied, so the document's own id and the
    // account asked for win over stored fields of the same name.
    map["id"] = document.id();
    map["accountId"] = accountId;
    RivuHostIdentity host = RivuHostIdentity::fromMap(map);
    if (host.status == std::optional<std::string>("enrolled")) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// The stream of presence maps of one account: publishes on every change of the entries and
// again when the earliest counting entry expires.
//
// Lifetime: the state lives while its listener does, through the controller's hooks; the
// window's subscription and the expiry timer end when it cancels. The clock must outlive it.
Stream<RivuSurfaceActivityMap> surfacePresenceStream(RivuRealtimeChildWindow window, Clock& clock) {
  // The listen hook holds the state strongly while the state owns the controller that holds the
  // hook. This cycle keeps the state alive until the cancel hook clears both hooks; every other
  // callback holds it weakly.
  struct State {
    explicit State(Clock& c) : clock(c) {}
    Clock& clock;
    StreamController<RivuSurfaceActivityMap> controller{StreamKind::SingleListener};
    std::optional<StreamSubscription> subscription;
    std::unique_ptr<Timer> expiry;
    Value children = Value::object();

    // Runs for each new set of entries and again from the timer. Dropping the old timer first
    // leaves at most one pending, set for the entries just published.
    void publish(const std::weak_ptr<State>& weak) {
      expiry.reset();
      if (controller.isClosed()) return;
      // One reading of the clock serves both the map and the next expiry, so an entry cannot run
      // out between the two calculations.
      const Instant now = clock.now();
      controller.add(RivuSurfacePresence::presenceFor(now, children));
      if (const std::optional<std::int64_t> next =
              RivuSurfacePresence::nextExpiryMillis(now, children)) {
        // The expiry is in milliseconds but the difference is taken in microseconds, so no
        // fraction is lost. With an expiry at 5000 ms and a clock at 4,999,400 µs the delay is 600
        // µs; an expiry already reached gives zero instead of a negative delay.
        const Duration delay =
            Instant::fromMillisecondsSinceEpoch(*next).microsecondsSinceEpoch() >
                    now.microsecondsSinceEpoch()
                ? Duration(Instant::fromMillisecondsSinceEpoch(*next).microsecondsSinceEpoch() -
                           now.microsecondsSinceEpoch())
                : Duration::zero();
        // The state owns this timer, so a strong capture here would make the state keep itself
        // alive through it.
        expiry = clock.singleShot(delay, [weak] {
          if (auto self = weak.lock()) self->publish(weak);
        });
      }
    }
  };
  auto state = std::make_shared<State>(clock);
  const std::weak_ptr<State> weak = state;
  state->controller.setOnListen([state, weak, window = std::move(window)] {
    // The window is opened only once somebody listens, and its subscription is stored so that the
    // cancel hook can end it.
    state->subscription = window.stream().listen(
        [weak](const Value& children) {
          if (auto self = weak.lock()) {
            // Kept because the timer publishes without a new event: the same entries are then
            // evaluated again at a later time.
            self->children = children;
            self->publish(weak);
          }
        },
        [weak](std::exception_ptr error) {
          // An error is only passed on. The last entries and the running timer stay, so a later
          // expiry still publishes a map.
          if (auto self = weak.lock(); self && !self->controller.isClosed()) {
            self->controller.addError(std::move(error));
          }
        });
  });
  state->controller.setOnCancel([weak] {
    // The local strong pointer is needed before the hooks are cleared: clearing the listen hook
    // drops the reference that kept the state alive, and the code below still uses it.
    auto self = weak.lock();
    if (!self) return;
    self->expiry.reset();
    if (self->subscription) self->subscription->cancel();
    // Replacing the listen hook breaks the cycle between state and controller. Without this the
    // state would never be freed after a cancel.
    self->controller.setOnListen({});
    self->controller.setOnCancel({});
    // Released after this event: a controller must not be destroyed inside its own delivery.
    post([keep = self] {});
  });
  return state->controller.stream();
}

// The reachability maps of `source`, but none while this client's own realtime connection says it
// is down: what the entries said then is no longer known, so every host's session state is
// unknown (as after a reachability error) until the connection is back and the entries with it.
//
// Lifetime: the state lives while its listener does, through the controller's hooks; the source
// subscription and the connection listener end when it cancels.
Stream<RivuHostReachabilityMap> reachabilityWhileConnected(
    std::function<Stream<RivuHostReachabilityMap>()> source,
    std::shared_ptr<RealtimeDatabase> realtime) {
  // Merges two inputs, the entries and the connection flag, either of which can trigger publish.
  // The flag starts as connected, so entries are shown until a report says otherwise. As in
  // surfacePresenceStream, the listen hook keeps the state alive until cancel.
  struct State {
    StreamController<RivuHostReachabilityMap> controller{StreamKind::SingleListener};
    std::optional<StreamSubscription> subscription;
    std::unique_ptr<ListenerRegistration> connection;
    std::optional<RivuHostReachabilityMap> latest;
    bool disconnected = false;

    void publish() {
      // Nothing goes out before the source has delivered once, so a connection report that comes
      // first only sets the flag.
      if (controller.isClosed() || !latest) return;
      // The empty map hides the entries without forgetting them. With {h1} as the latest map,
      // going down sends {} and coming back sends {h1} again at once, without waiting for the
      // source.
      controller.add(disconnected ? RivuHostReachabilityMap{} : *latest);
    }
  };
  auto state = std::make_shared<State>();
  const std::weak_ptr<State> weak = state;
  state->controller.setOnListen(
      [state, weak, source = std::move(source), realtime = std::move(realtime)] {
        state->subscription = source().listen(
            [weak](const RivuHostReachabilityMap& reachability) {
              if (auto self = weak.lock()) {
                // Stored even while disconnected, so that the newest entries are the ones shown on
                // return; the publish that follows sends an empty map until then.
                self->latest = reachability;
                self->publish();
              }
            },
            [weak](std::exception_ptr error) {
              if (auto self = weak.lock(); self && !self->controller.isClosed()) {
                self->controller.addError(std::move(error));
              }
            });
        // With no realtime database there is no connection to watch, and the source's maps pass
        // through unchanged.
        if (!realtime) return;
        // Errors of this listener are swallowed, which leaves the flag at its last known state and
        // does not disturb the entries.
        state->connection = realtime->listenValue(
            RealtimeQuery(RealtimeReference(realtime_path::kConnectionState)),
            [weak](const RealtimeSnapshot& snapshot) {
              auto self = weak.lock();
              if (!self) return;
              const BackendValue value = snapshot.value();
              // Only a connection that says it is down hides the entries.
              const bool down = value.kind() == BackendValue::Kind::Boolean && !value.asBool();
              // Only a change is published. The first report of a working connection matches the
              // initial flag and therefore sends nothing.
              if (down == self->disconnected) return;
              self->disconnected = down;
              self->publish();
            },
            [](const BackendError&) {});
      });
  state->controller.setOnCancel([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->subscription) self->subscription->cancel();
    // The registration is owned here, so resetting it ends the connection listener along with the
    // source subscription.
    self->connection.reset();
    self->controller.setOnListen({});
    self->controller.setOnCancel({});
    // Released after this event: a controller must not be destroyed inside its own delivery.
    post([keep = self] {});
  });
  return state->controller.stream();
}

}  // namespace

RivuFoundationHosts::RivuFoundationHosts(std::shared_ptr<Backend> backend, Clock& clock,
                                         std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)),
      m_hosts(clock),
      m_reachability(clock),
      m_surfacePresence(clock) {}

Stream<std::vector<RivuHostIdentity>> RivuFoundationHosts::observeCurrentAccountHosts() {
  // Resolved at the call, outside the stream: a signed-out caller gets an exception from this
  // method, not a stream error.
  const std::string accountId = currentAccountId();
  std::shared_ptr<DocumentStore> store = documents();
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const Query query(RivuFoundationPaths::accountDevices(accountId));
  // The recipe for opening the stream captures copies of the services and no this, so it can still
  // run or finish after the family is gone.
  auto source = [store, telemetry, query, accountId] {
    internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuHostIdentity>> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(store, telemetry, query, "account-hosts",
                                                           std::string(kHostsPattern));
    };
    handlers.data = [accountId](const QuerySnapshot& snapshot,
                                StreamController<std::vector<RivuHostIdentity>>& controller) {
      std::vector<RivuHostIdentity> hosts;
      // A failure while decoding is sent as a stream error, and the return keeps the still empty
      // list from being published as if the account had no hosts.
      try {
        hosts = hostsOf(snapshot, accountId);
      } catch (...) {
        controller.addError(std::current_exception());
        return;
      }
      // Compares ids as text, so "h10" comes before "h2". readCurrentAccountHosts does not sort
      // and returns the snapshot's order.
      std::stable_sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) {
        return text::compareUtf16(a.id, b.id) < 0;
      });
      controller.add(std::move(hosts));
    };
    return RivuFoundationCallables::protectStream(internal::relayStream(std::move(handlers)),
                                                  "observe-current-account-hosts");
  };
  // The key must stay the bare account id, because refreshCurrentAccountHosts looks the stream up
  // by it.
  return m_hosts.observe(accountId, std::move(source));
}

// As this is a coroutine, a missing account surfaces when the task is awaited, unlike in the
// observing methods, which throw at the call.
QCoro::Task<std::vector<RivuHostIdentity>> RivuFoundationHosts::readCurrentAccountHosts() {
  const std::string operation = "read-current-account-hosts";
  const std::string accountId = currentAccountId();
  std::shared_ptr<DocumentStore> store = documents();
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  Query query(RivuFoundationPaths::accountDevices(accountId));
  auto read = [store, telemetry, query] {
    return RivuMeasuredFirestoreQuery::measuredGet(store, telemetry, query, "account-hosts",
                                                   std::string(kHostsPattern));
  };
  QCoro::Task<QuerySnapshot> reading =
      RivuFoundationCallables::protectFuture(operation, std::move(read));
  const QuerySnapshot snapshot = co_await std::move(reading);
  // Decoding happens after protectFuture has done its work, so its failures need their own
  // translation under the same operation name.
  try {
    co_return hostsOf(snapshot, accountId);
  } catch (...) {
    std::rethrow_exception(
        RivuFoundationCallables::exceptionFor(std::current_exception(), operation));
  }
}

// Restarts the shared host and reachability streams and finishes without waiting for new data;
// surface presence is left as it is.
QCoro::Task<void> RivuFoundationHosts::refreshCurrentAccountHosts() {
  const std::string accountId = currentAccountId();
  const auto restart = [](const auto& stream) {
    // Nothing has been observed under this account, so there is no source to restart.
    if (!stream) return;
    stream->release();
    // The source is released in either case but started again only if somebody is still listening.
    if (stream->listenerCount() > 0) stream->startSource();
  };
  restart(m_hosts.find(accountId));
  restart(m_reachability.find(accountId));
  co_return;
}

Stream<RivuHostReachabilityMap> RivuFoundationHosts::observeCurrentAccountHostReachability() {
  const std::string accountId = currentAccountId();
  const std::string path = contract::backendPath({"host_presence", accountId});
  RivuRealtimeChildWindow window(
      m_backend->services().realtime, RealtimeReference(path), "host-reachability",
      contract::backendPath({"host_presence", "{accountId}"}), m_telemetry);
  auto entries = [window] {
    internal::StreamRelayHandlers<Value, RivuHostReachabilityMap> handlers;
    handlers.open = [window] { return window.stream(); };
    handlers.data = [](const Value& children,
                       StreamController<RivuHostReachabilityMap>& controller) {
      RivuHostReachabilityMap reachability;
      // Anything but an object, such as null when no entries exist, still publishes an empty map,
      // so listeners get an answer and do not keep waiting.
      if (children.is_object()) {
        for (const auto& [hostId, entry] : children.items()) {
          if (hostId.empty()) continue;
          // A malformed entry is no failure: it is left out.
          if (auto decoded = RivuHostReachability::fromMap(entry)) {
            reachability.emplace(hostId, std::move(*decoded));
          }
        }
      }
      controller.add(std::move(reachability));
    };
    return internal::relayStream(std::move(handlers));
  };
  // The layers, from the inside out, are the window, the decoding relay, the connection gate and
  // the failure protection. Protection stays outermost so that errors forwarded by the gate are
  // covered too.
  auto source = [entries, realtime = m_backend->services().realtime] {
    return RivuFoundationCallables::protectStream(reachabilityWhileConnected(entries, realtime),
                                                  "observe-current-account-host-reachability");
  };
  return m_reachability.observe(accountId, std::move(source));
}

Stream<RivuSurfaceActivityMap> RivuFoundationHosts::observeSurfacePresence() {
  const std::string accountId = currentAccountId();
  RivuRealtimeChildWindow window(
      m_backend->services().realtime,
      RealtimeReference(contract::backendPath({"surface_presence", accountId})), "surface-presence",
      contract::backendPath({"surface_presence", "{accountId}"}), m_telemetry);
  // A pointer copied into the recipe refers to the clock itself; using m_clock inside the lambda
  // would capture this and tie the stream to the family's lifetime.
  Clock* clock = &m_clock;
  // Each run builds a new stream with its own entries and timer from a copy of the window.
  auto source = [window, clock] {
    return RivuFoundationCallables::protectStream(surfacePresenceStream(window, *clock),
                                                  "observe-surface-presence");
  };
  return m_surfacePresence.observe(accountId, std::move(source));
}

}  // namespace trevix
