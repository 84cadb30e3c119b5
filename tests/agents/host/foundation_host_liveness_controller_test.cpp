// Host liveness on virtual time against the embedded backend: another Mac of the account that went
// offline or stopped checking in has its runs reconciled once per incident, and a reconciliation
// that failed for a passing reason is tried again with back-off.

#include "agents/host/foundation_host_liveness_controller.h"

#include "agents/runs/rewriting_callables.h"
#include "backend/api/callable_error.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace host_liveness_controller_test {

using namespace std::chrono_literals;
using Controller = FoundationHostLivenessController;

// Both the failure injection and the counting match on this name, so a renamed callable would
// leave every count at zero and no injected failure would fire.
constexpr const char* kReconcile = "reconcileStaleHostRuns";

// Sets up two Macs of one account: own, which the controller runs for, and other, which holds a
// claimed run. The controller's callables pass through reconcileCalls, which records them, then
// failing, which may throw, then the embedded backend. An attempt that is made to fail is
// therefore counted as well.
class HostLivenessTest : public HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    own = registeredLaunch();
    // A separate identity store makes this launch a different host from own; with a shared store
    // the controller could take it for itself.
    other = registeredLaunch(*otherHosts, *otherStore);
    // The ticket and its run must exist before the claim below, and the ticket already points at
    // the run as its current one.
    seed(ticketPath(), Value{{"id", kTicket},
                             {"title", "A ticket"},
                             {"state", "queued"},
                             {"currentRunId", "run-1"}});
    seedRun("run-1");
    runTask(otherHosts->claimRun(
        other, RivuRunClaim{.organizationId = kOrganization,
                            .runId = "run-1",
                            .idempotencyKey = RivuHostGatewayImpl::claimIdempotencyKey(
                                other.sessionId(), "run-1"),
                            .agentBackend = "codex"}));
    // The later checks for "queued" mean something only if the run starts out claimed: reconciling
    // is what puts it back.
    ASSERT_EQ(stored(runPath("run-1"))["phase"], "claimed");
    // Started last, so that both hosts are already registered when the controller catches up with
    // its streams.
    controller = startController();
  }

  void TearDown() override {
    // Covers controllers that a test started itself. One that a test already disposed is disposed
    // again here, so a repeated dispose() has to stay harmless. It comes before the base teardown
    // because the controllers still use the fixture's backend.
    for (const auto& each : controllers) each->dispose();
    HostGatewayTest::TearDown();
  }

  // A controller of this Mac, started and caught up with both streams.
  std::shared_ptr<Controller> startController() {
    auto made = Controller::create(foundation, clock, log);
    // The id is copied into the callback, and both callbacks are set before start(), so the first
    // check already knows which host to skip.
    made->setOwnHostId([id = own.hostId()] { return std::optional<std::string>(id); });
    made->setAfterReconcile([this] { ++afterReconcile; });
    made->start();
    controllers.push_back(made);
    settle();
    return made;
  }

  // Without a sessionId the presence belongs to the launch's active session. Passing another one
  // imitates a leftover of an earlier session. changedAt may lie in the past, which makes a host
  // look long gone without moving the clock.
  void setPresence(const RivuHostLaunchIdentity& launch, bool online, Instant changedAt,
                   const std::optional<std::string>& sessionId = std::nullopt) {
    server->realtime()->set(
        RealtimeReference("ostrel/v2/host_presence/" + std::string(kAccount) + "/" +
                          launch.hostId()),
        fromValue(Value{{"sessionId", sessionId.value_or(launch.sessionId())},
                        {"online", online},
                        {"changedAtMillis", changedAt.microsecondsSinceEpoch() / 1000}}),
        RealtimeCaller::backend());
    settle();
  }

  // Lets stream deliveries and the checks they start, with their backend calls, finish.
  void settle() {
    // One pass is not enough: a delivery can start a check, the check a backend call, and its
    // outcome further events. The predicate never holds, so each spin uses up its full 20 ms.
    for (int round = 0; round < 4; ++round) {
      flushEvents();
      spinUntil([] { return false; }, 20ms);
    }
  }

  // Counts attempts, not successes, since the recorder sits in front of the injected failures.
  std::size_t reconciliations(const std::string& hostId) const {
    const auto& made = reconcileCalls->calls;
    return static_cast<std::size_t>(std::count_if(made.begin(), made.end(), [&](const auto& call) {
      return call.name == kReconcile && call.payload.value("hostId", "") == hostId;
    }));
  }
  std::string runPhase() { return stored(runPath("run-1"))["phase"].get<std::string>(); }
  bool logged(const std::string& text) const {
    for (const std::string& line : sink->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The members from here on are initialized in declaration order and build on one another:
  // otherStore before otherHosts, then failing, reconcileCalls and foundation. Moving one above
  // what it uses would hand over an empty pointer.
  std::shared_ptr<MemoryInstallIdentityStore> otherStore =
      std::make_shared<MemoryInstallIdentityStore>();
  std::shared_ptr<RivuHostGatewayImpl> otherHosts =
      std::make_shared<RivuHostGatewayImpl>(recorded, otherStore, noEnvironment());
  // Reconciliations may be made to fail first; every call is recorded on its way.
  std::deque<std::string> failures;
  std::shared_ptr<RewritingCallables> failing = [this] {
    auto made = std::make_shared<RewritingCallables>(backend->services().functions);
    // Each reconcile call uses up one code from the front of failures, and an empty queue lets
    // calls through. With two codes queued, the first two attempts throw and the third reaches the
    // backend. Other callables are never touched.
    made->before = [this](const std::string& name) {
      if (name != kReconcile || failures.empty()) return;
      const std::string code = failures.front();
      failures.pop_front();
      throw CallableError(code, "The backend could not reconcile the host now.");
    };
    return made;
  }();
  std::shared_ptr<RecordingCallables> reconcileCalls =
      std::make_shared<RecordingCallables>(failing);
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      [this] {
        // Only the callables are replaced in this copy, so the controller still reads the same
        // embedded data that the tests write.
        Backend::Services services = backend->services();
        services.functions = reconcileCalls;
        return std::make_shared<Backend>(std::move(services));
      }(),
      clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink, Duration::zero());
  RivuHostLaunchIdentity own{"", "", ""};
  RivuHostLaunchIdentity other{"", "", ""};
  // Counts runs of the after-reconcile callback over all controllers of the test. Failed attempts
  // do not raise it.
  int afterReconcile = 0;
  std::vector<std::shared_ptr<Controller>> controllers;
  std::shared_ptr<Controller> controller;
};

TEST_F(HostLivenessTest, AHostOfflineForFiveMinutesIsReconciledOnceAtItsDeadline) {
  setPresence(other, false, clock.now());
  // This Mac's own host is never reconciled, whatever its presence says.
  setPresence(own, false, clock.now() - 1h);

  // With the disconnection at 0 s, the steps below look at 299 s, 301 s and 302 s, and only the
  // last may show a call.
  advance(299s);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 0u);
  // The check runs 2 s after the 300 s deadline.
  advance(2s);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 0u);
  advance(1s);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 1u);
  EXPECT_EQ(afterReconcile, 1);
  // The claimed run is queued again, so the call did its work in the backend and was not merely
  // sent.
  EXPECT_EQ(runPhase(), "queued");
  EXPECT_EQ(controller->reconciled().size(), 1u);

  // Later values and checks leave the incident alone.
  setPresence(own, true, clock.now());
  // The host is still offline with the same change time, so both the timers and the explicit check
  // meet the same incident, which is already remembered.
  advance(10min);
  runTask(controller->check());
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 1u);
  EXPECT_EQ(reconciliations(own.hostId()), 0u);

  // Back online before its deadline: no incident and no timer.
  setPresence(other, true, clock.now());
  // Offline for only 100 s of the 300 s. The ten minutes after the return would expose a timer
  // that was left running.
  setPresence(other, false, clock.now());
  advance(100s);
  setPresence(other, true, clock.now());
  advance(10min);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 1u);

  // A new disconnection is a new incident.
  setPresence(other, false, clock.now());
  // The later change time makes this a different incident although the host is the same, and 302 s
  // is again the deadline plus the 2 s delay.
  advance(302s);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 2u);
  EXPECT_EQ(afterReconcile, 2);
}

TEST_F(HostLivenessTest, AHostThatStoppedCheckingInIsReconciledOnceForThatCheckIn) {
  // Presence of an older session says nothing of the active one: the check-in decides.
  setPresence(other, false, clock.now() - 1h, "older-session");
  // The presence above is an hour old and would be long past 300 s if it counted. The check-in is
  // 599 s old here, one second short of its limit.
  advance(599s);
  runTask(controller->check());
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 0u);

  // The age is now exactly 600 s, which already counts as missed.
  advance(1s);
  runTask(controller->check());
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 1u);
  EXPECT_EQ(runPhase(), "queued");
  const Value device =
      stored("ostrel/v2/accounts/" + std::string(kAccount) + "/devices/" + other.hostId());
  // The backend stores which check-in it reconciled. While the two values are equal, that check-in
  // raises no further incident.
  EXPECT_EQ(device["livenessReconciledLastSeenAtIso8601"], device["lastSeenAtIso8601"]);

  // Once the backend marked that check-in reconciled, no Mac asks again, not even a new launch.
  controller->dispose();
  // A new controller remembers no incidents, so only the mark stored in the backend can hold it
  // back. Its empty reconciled() below confirms that it made no attempt of its own.
  const std::shared_ptr<Controller> relaunched = startController();
  advance(1h);
  runTask(relaunched->check());
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 1u);
  EXPECT_TRUE(relaunched->reconciled().empty());
}

TEST_F(HostLivenessTest, ADisposedControllerForgetsItsHostsAndNeitherWatchesNorChecks) {
  setPresence(other, false, clock.now());
  controller->dispose();
  controller->dispose();  // once is enough
  // Later presence and a due check reach nothing.
  setPresence(other, false, clock.now() - 1h, "older-session");
  // Far beyond the 302 s at which the first presence would have been acted on, so a timer that
  // survived dispose() would show up as a call.
  advance(1h);
  runTask(controller->check());
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 0u);
  EXPECT_EQ(afterReconcile, 0);
  EXPECT_TRUE(controller->reconciled().empty());
}

TEST_F(HostLivenessTest, APassingFailureIsForgottenAndTriedAgainWithBackOff) {
  // Both codes count as passing. The attempts fall at 302 s, 5 s later and 10 s after that, so the
  // wait doubles, and the third one succeeds.
  failures = {"unavailable", "deadline-exceeded"};
  setPresence(other, false, clock.now());
  advance(302s);
  settle();
  ASSERT_EQ(reconciliations(other.hostId()), 1u);
  // The failed incident is dropped from the remembered ones; kept there, it would block its own
  // retry.
  EXPECT_TRUE(controller->reconciled().empty());
  EXPECT_TRUE(logged("Trevix Rivu could not reconcile a stale Mac host"));

  // New values before the back-off ends start no attempt.
  setPresence(own, true, clock.now());
  // The incident is due and not remembered at this point, so only the running back-off keeps this
  // check from calling at once.
  runTask(controller->check());
  EXPECT_EQ(reconciliations(other.hostId()), 1u);
  advance(5s);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 2u);
  // Nine seconds into the second wait. A back-off that stayed at 5 s would already have made its
  // third attempt here.
  advance(9s);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 2u);
  advance(1s);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 3u);
  EXPECT_EQ(runPhase(), "queued");
  EXPECT_EQ(afterReconcile, 1);
  EXPECT_EQ(controller->reconciled().size(), 1u);

  // A host that comes back during the back-off is not tried again.
  failures = {"unavailable"};
  setPresence(other, true, clock.now());
  // Going online and offline again at the present time gives a new change time, and so a new
  // incident next to the one just reconciled.
  setPresence(other, false, clock.now());
  advance(302s);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 4u);
  setPresence(other, true, clock.now());
  // The queue of failures is empty by now, so a retry would go through and be counted.
  advance(10min);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 4u);

  // Any other failure keeps the incident: it is not tried again.
  failures = {"permission-denied"};
  setPresence(other, false, clock.now());
  advance(302s);
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 5u);
  // One is the earlier success and the other this refused attempt. The "unavailable" incident
  // between them was forgotten.
  EXPECT_EQ(controller->reconciled().size(), 2u);
  advance(1h);
  runTask(controller->check());
  settle();
  EXPECT_EQ(reconciliations(other.hostId()), 5u);
  EXPECT_EQ(afterReconcile, 1);
}

// The incident rules over hosts and presence given directly.
class HostLivenessRulesTest : public HostLivenessTest {
 protected:
  // The session id follows the same pattern as in offline() below, so that such presence speaks
  // for the host's active session.
  static RivuHostIdentity host(const std::string& id, const std::string& lastSeen) {
    return RivuHostIdentity{.id = id,
                            .activeSessionId = "session-" + id,
                            .status = "active",
                            .lastSeenAtIso8601 = lastSeen};
  }
  static RivuHostReachability offline(const std::string& id, std::optional<Instant> changedAt) {
    return RivuHostReachability{
        .sessionId = "session-" + id, .online = false, .changedAt = changedAt};
  }
};

TEST_F(HostLivenessRulesTest, OnlyAnActiveOtherSessionThatWentAwayMakesAnIncident) {
  // This controller is never started: its hosts and presence come from the synchronize calls
  // below, not from the streams. It joins controllers so that TearDown disposes it.
  const std::shared_ptr<Controller> rules = Controller::create(foundation, clock, log);
  controllers.push_back(rules);
  rules->setOwnHostId([id = own.hostId()] { return std::optional<std::string>(id); });
  const Instant now = clock.now();
  // The two check-ins lie on either side of the limit: 599 s is still fresh, 600 s is missed.
  const std::string fresh = (now - 599s).toIso8601();
  const std::string stale = (now - 600s).toIso8601();

  // This host and the next ones all have a stale check-in, so each would be due but for the one
  // property changed on it.
  RivuHostIdentity revoked = host("revoked", stale);
  revoked.revokedAtIso8601 = (now - 1h).toIso8601();
  RivuHostIdentity retired = host("retired", stale);
  retired.status = "retired";
  RivuHostIdentity sessionless = host("sessionless", stale);
  sessionless.activeSessionId = "";
  RivuHostIdentity marked = host("marked", stale);
  marked.livenessReconciledLastSeenAtIso8601 = stale;
  RivuHostIdentity self = host(own.hostId(), stale);
  const std::vector<RivuHostIdentity> hosts = {revoked,
                                               retired,
                                               sessionless,
                                               marked,
                                               self,
                                               host("unparsable", "yesterday"),
                                               host("checked-in", fresh),
                                               host("missed", stale),
                                               host("online", stale),
                                               host("offline-299", stale),
                                               host("offline-300", fresh),
                                               host("offline-no-time", stale),
                                               host("other-session", stale)};
  // Presence goes in before the hosts. Otherwise a check started by the host list could take
  // "online" or "offline-299", whose check-ins are stale, for hosts that stopped checking in.
  rules->synchronizeReachability({
      {"online", RivuHostReachability{.sessionId = "session-online", .online = true}},
      {"offline-299", offline("offline-299", now - 299s)},
      {"offline-300", offline("offline-300", now - 300s)},
      {"offline-no-time", offline("offline-no-time", std::nullopt)},
      {"other-session", RivuHostReachability{.sessionId = "older", .online = true}},
      {own.hostId(), offline(own.hostId(), now - 1h)},
  });
  rules->synchronizeHosts(hosts);
  settle();

  // The kind of each host's incident (the third part of its key), "" for none.
  const auto kindOf = [&rules, now](const RivuHostIdentity& each) -> std::string {
    // The key is split at its NUL characters. incidentFor still names an incident that was already
    // attempted, so it can be asked here after the reconciliations have run.
    const std::optional<std::string> incident = rules->incidentFor(each, now);
    return incident ? text::split(*incident, '\0').at(2) : std::string();
  };
  // Presence of the active session outweighs the check-in: "offline-300" is due despite a fresh
  // one, while "online", "offline-299" and "offline-no-time" are not due despite a stale one.
  // Without such presence, as for "missed" and "other-session", the check-in decides. A time that
  // cannot be parsed gives no incident.
  const std::vector<std::pair<RivuHostIdentity, std::string>> cases = {
      {host("unparsable", "yesterday"), ""},
      {host("checked-in", fresh), ""},
      {host("missed", stale), "checkin"},
      {marked, ""},
      {host("online", stale), ""},
      {host("offline-299", stale), ""},
      {host("offline-300", fresh), "disconnected"},
      {host("offline-no-time", stale), ""},
      {host("other-session", stale), "checkin"},
  };
  for (const auto& [each, kind] : cases) EXPECT_EQ(kindOf(each), kind) << each.id;
  // Check acts on watched hosts only: never on a revoked, retired or sessionless host, nor on
  // this Mac. The unknown hosts' reconciliations fail for good.
  for (const char* reconciled : {"missed", "offline-300", "other-session"}) {
    EXPECT_EQ(reconciliations(reconciled), 1u) << reconciled;
  }
  for (const std::string& ignored :
       {std::string("revoked"), std::string("retired"), std::string("sessionless"), own.hostId()}) {
    EXPECT_EQ(reconciliations(ignored), 0u) << ignored;
  }
  // The three attempts failed for a lasting reason, so their incidents stay remembered and are not
  // tried again.
  EXPECT_EQ(rules->reconciled().size(), 3u);
}

}  // namespace host_liveness_controller_test
}  // namespace trevix::test
