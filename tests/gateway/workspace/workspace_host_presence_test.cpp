/*
 * Checks how one preferred host is picked from an account's hosts and how its online state is
 * told. A table test calls the choice directly at a fixed instant, while the fixture tests listen
 * to the observed stream, which joins the account's hosts with its session entries. Device
 * documents and realtime entries are written for the signed-in account, and two gateway subclasses
 * replace one or both source streams with controllers to force an order, a failure or an end. An
 * entry counts for a host when its session id equals the host's active one, so the helpers derive
 * that id from the host id.
 */
#include "gateway/workspace/rivu_workspace_host_presence.h"

#include "backend/api/authentication.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_reference.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "gateway/core/rivu_failures.h"
#include "support/foundation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::runTask;
using Presence = RivuWorkspaceHostPresence::Presence;

// Fixed, so that the ages in the table do not depend on the moment the test runs.
const Instant kNow = parseIso8601Strict("2026-03-01T12:00:00.000Z");

// Gives the instant that many seconds before kNow as text: 30 gives 11:59:30 on the same day. The
// multiplication is done in 64 bits because 3600 s is 3,600,000,000 microseconds, more than a
// 32-bit int can hold.
std::string secondsBefore(int seconds) {
  return Instant::fromMicrosecondsSinceEpoch(kNow.microsecondsSinceEpoch() -
                                             std::int64_t{seconds} * 1'000'000)
      .toIso8601();
}

// Builds an active host whose session is "s-" plus its id. Fields in the last argument are merged
// last and so replace the defaults, which is how a case blanks the session or marks the host as
// revoked.
RivuHostIdentity host(const std::string& id, int lastSeenSecondsAgo, Value more = Value::object()) {
  Value map{{"id", id},
            {"displayName", "Mac " + id},
            {"platform", "linux"},
            {"status", "active"},
            {"activeSessionId", "s-" + id},
            {"lastSeenAtIso8601", secondsBefore(lastSeenSecondsAgo)}};
  map.update(more);
  return RivuHostIdentity::fromMap(map);
}

// Parses each entry the way the gateway's own type does. The result is dereferenced without a
// check, so every value given here must be one that fromMap accepts. If an id came twice, the
// first entry would stay.
RivuHostReachabilityMap reachability(std::vector<std::pair<std::string, Value>> entries) {
  RivuHostReachabilityMap map;
  for (auto& [id, value] : entries) map.emplace(id, *RivuHostReachability::fromMap(value));
  return map;
}

// Runs through the order of preference. An eligible host with its session online wins, then an
// eligible host in list order, then the first host even though it is not eligible. The expected
// session state has three values: online, offline, or empty when no entry speaks of the host's
// session.
TEST(RivuHostPresenceChoiceTest,
     TheFirstEligibleOnlineHostIsChosenElseTheFirstEligibleElseTheFirst) {
  const Value revoked{{"revokedAtIso8601", "2026-03-01T11:00:00.000Z"}};
  struct Case {
    const char* what;
    std::vector<RivuHostIdentity> hosts;
    RivuHostReachabilityMap reachability;
    std::optional<std::string> hostId;
    bool eligible;
    std::optional<bool> online;
    bool isOnline;
  };
  // With an empty session state, isOnline goes by the last check-in: host b seen 30 s ago counts
  // as online, a host seen 3600 s ago does not. In the case of another session, b's entry names
  // s-old while its session is s-b, so the entry is ignored, neither host is online, and a is
  // chosen as the first eligible one. Hosts that are not eligible report false rather than an
  // empty state.
  const Case cases[] = {
      {"no hosts", {}, {}, std::nullopt, false, std::nullopt, false},
      {"the first offline for its session, the second online",
       {host("a", 10), host("b", 10)},
       reachability({{"a", {{"sessionId", "s-a"}, {"online", false}}},
                     {"b", {{"sessionId", "s-b"}, {"online", true}}}}),
       "b",
       true,
       true,
       true},
      {"no presence: the recently seen one",
       {host("a", 3600), host("b", 30)},
       {},
       "b",
       true,
       std::nullopt,
       true},
      {"presence of another session says nothing",
       {host("a", 3600), host("b", 3600)},
       reachability({{"b", {{"sessionId", "s-old"}, {"online", true}}}}),
       "a",
       true,
       std::nullopt,
       false},
      {"a revoked host alone", {host("a", 10, revoked)}, {}, "a", false, false, false},
      {"a host that is not eligible is passed over",
       {host("a", 10, {{"sessionEligible", false}}), host("b", 3600)},
       {},
       "b",
       true,
       std::nullopt,
       false},
      {"a host without a session alone",
       {host("a", 10, {{"activeSessionId", ""}})},
       reachability({{"a", {{"sessionId", "s-a"}, {"online", true}}}}),
       "a",
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Presence presence =
        RivuWorkspaceHostPresence::hostPresenceFor(c.hosts, c.reachability, kNow);
    // Fatal, because the checks below dereference both values; the case without hosts ends at the
    // next line.
    ASSERT_EQ(presence.has_value(), c.hostId.has_value());
    if (!presence) continue;
    EXPECT_EQ(presence->hostId, *c.hostId);
    EXPECT_EQ(presence->hasEligibleSession, c.eligible);
    EXPECT_EQ(presence->sessionOnline, c.online);
    EXPECT_EQ(presence->isOnline(kNow), c.isOnline);
  }
}

// Host presence over the foundation gateway of a signed-in account.
class WorkspaceHostPresenceTest : public test::FoundationTest {
 protected:
  // Writes the device document with the session "s-" plus the host id, which a matching presence
  // entry has to repeat.
  void storeDevice(const std::string& hostId, Instant lastSeen) {
    storeTrusted("ostrel/v2/accounts/" + accountId() + "/devices/" + hostId,
                 Value{{"id", hostId},
                       {"displayName", "Mac " + hostId},
                       {"platform", "linux"},
                       {"status", "active"},
                       {"activeSessionId", "s-" + hostId},
                       {"lastSeenAtIso8601", lastSeen.toIso8601()},
                       {"capabilities", Value::object()}});
  }
  // Takes the session id separately from the host id, so a test can write an entry that belongs to
  // another session of the same host.
  void setPresence(const std::string& hostId, const std::string& sessionId, bool online) {
    server->realtime()->set(
        RealtimeReference("ostrel/v2/host_presence/" + accountId() + "/" + hostId),
        fromValue(Value{{"sessionId", sessionId}, {"online", online}}), RealtimeCaller::backend());
  }

  // Built from members of the base fixture, which exist before this member is initialized.
  RivuWorkspaceHostPresence presence{foundation, clock};
};

TEST_F(WorkspaceHostPresenceTest, ThePreferredHostFollowsItsDocumentsAndPresenceEntries) {
  // An hour is too old for the check-in to count as online, so at first the entries alone decide
  // between the two hosts.
  const Instant longAgo = clock.now() - std::chrono::hours(1);
  storeDevice("a", longAgo);
  storeDevice("b", longAgo);
  setPresence("a", "s-a", false);
  setPresence("b", "s-b", true);

  std::vector<Presence> seen;
  StreamSubscription subscription = presence.observeHostPresence().listen(
      [&seen](const Presence& value) { seen.push_back(value); });
  // Tests the order of events as well as the optional before using it. An empty online argument
  // asks for an unknown session state, which differs from false.
  const auto latestIs = [&](const char* hostId, std::optional<bool> online) {
    return !seen.empty() && seen.back() && seen.back()->hostId == hostId &&
           seen.back()->sessionOnline == online;
  };
  ASSERT_TRUE(test::spinUntil([&] { return latestIs("b", true); }));
  EXPECT_TRUE(seen.back()->hasEligibleSession);
  EXPECT_TRUE(seen.back()->capabilities);

  // B's entry now speaks of another session: a recent check-in decides instead.
  setPresence("b", "s-other", true);
  // B's state is now unknown and its check-in is old, so no host is online and the choice falls
  // back to a, the first eligible one, whose own entry says false.
  ASSERT_TRUE(test::spinUntil([&] { return latestIs("a", false); }));
  // Thirty seconds is recent enough to count as online without a matching entry, which moves the
  // choice back to b with an empty session state.
  storeDevice("b", clock.now() - std::chrono::seconds(30));
  ASSERT_TRUE(test::spinUntil([&] { return latestIs("b", std::nullopt); }));
  EXPECT_TRUE(seen.back()->isOnline(clock.now()));
}

// The real hosts, with presence entries the test gives and fails at will.
class ScriptedPresenceFoundation final : public RivuFoundationGatewayImpl {
 public:
  using RivuFoundationGatewayImpl::RivuFoundationGatewayImpl;

  Stream<RivuHostReachabilityMap> observeCurrentAccountHostReachability() override {
    return reachability.stream();
  }

  // Public so that the test can send entries and errors itself. A broadcast stream does not
  // replay, so the test sends its entry after subscribing.
  StreamController<RivuHostReachabilityMap> reachability{StreamKind::Broadcast};
};

// Covers both halves of the join: entries that come before the hosts are held back but kept, and
// an error from the entries clears the session state without reaching the listener.
TEST_F(WorkspaceHostPresenceTest, PresenceWaitsForHostsAndAPresenceFailureOnlyForgetsSessions) {
  storeDevice("a", clock.now() - std::chrono::hours(1));
  auto scripted = std::make_shared<ScriptedPresenceFoundation>(backend, clock, telemetry);
  RivuWorkspaceHostPresence combined(scripted, clock);
  std::vector<Presence> seen;
  std::vector<std::exception_ptr> errors;
  StreamSubscription subscription = combined.observeHostPresence().listen(
      [&seen](const Presence& value) { seen.push_back(value); },
      [&errors](std::exception_ptr error) { errors.push_back(error); });
  // Sent before the event loop has run, so no hosts have arrived yet and nothing may be reported.
  // The entry is sent once; finding the session online below proves that it was remembered.
  scripted->reachability.add(reachability({{"a", {{"sessionId", "s-a"}, {"online", true}}}}));
  EXPECT_TRUE(seen.empty());

  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty(); }));
  ASSERT_TRUE(seen.back());
  EXPECT_EQ(seen.back()->sessionOnline, true);
  const std::size_t before = seen.size();
  // The next line checks the count without spinning, so the failure must lead to exactly one new
  // event within this call.
  scripted->reachability.addError(std::make_exception_ptr(Error("unavailable", "Gone.")));
  ASSERT_EQ(seen.size(), before + 1);
  ASSERT_TRUE(seen.back());
  EXPECT_EQ(seen.back()->hostId, "a");
  // Empty rather than false: after the failure the session is unknown, not known to be offline,
  // and the host itself stays chosen.
  EXPECT_EQ(seen.back()->sessionOnline, std::nullopt);
  EXPECT_TRUE(errors.empty());
}

// Hosts the test gives and ends at will, beside presence entries it gives.
class ScriptedHostsFoundation final : public RivuFoundationGatewayImpl {
 public:
  using RivuFoundationGatewayImpl::RivuFoundationGatewayImpl;

  Stream<std::vector<RivuHostIdentity>> observeCurrentAccountHosts() override {
    return hosts.stream();
  }
  Stream<RivuHostReachabilityMap> observeCurrentAccountHostReachability() override {
    return reachability.stream();
  }

  // Both sources are under the test's control here, so each can be closed on its own and in a
  // chosen order.
  StreamController<std::vector<RivuHostIdentity>> hosts{StreamKind::Broadcast};
  StreamController<RivuHostReachabilityMap> reachability{StreamKind::Broadcast};
};

TEST_F(WorkspaceHostPresenceTest, StreamsThatEndLeaveNoStalePresence) {
  auto scripted = std::make_shared<ScriptedHostsFoundation>(backend, clock, telemetry);
  RivuWorkspaceHostPresence combined(scripted, clock);
  std::vector<Presence> seen;
  StreamSubscription subscription = combined.observeHostPresence().listen(
      [&seen](const Presence& value) { seen.push_back(value); });
  // Last seen 3600 s ago, so the online state seen next comes from the entry and not from the
  // check-in.
  scripted->hosts.add({host("a", 3600)});
  scripted->reachability.add(reachability({{"a", {{"sessionId", "s-a"}, {"online", true}}}}));
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty() && seen.back(); }));
  ASSERT_EQ(seen.back()->sessionOnline, true);

  // The presence entries end: the host's session is no longer known to be online.
  scripted->reachability.close();
  // Tests for an empty optional, not for a false value: the end of the entries must leave the
  // session state unknown.
  ASSERT_TRUE(test::spinUntil([&] { return seen.back() && !seen.back()->sessionOnline; }));
  // The hosts end too: no host is known at all.
  scripted->hosts.close();
  // An empty optional as the last event is how the listener learns that the host it was shown is
  // gone.
  ASSERT_TRUE(test::spinUntil([&] { return !seen.back(); }));
}

TEST_F(WorkspaceHostPresenceTest, AnAccountWithoutHostsHasNoPresence) {
  std::vector<Presence> seen;
  StreamSubscription subscription = presence.observeHostPresence().listen(
      [&seen](const Presence& value) { seen.push_back(value); });
  // Having no hosts must be reported as an event with an empty value; a stream that stayed silent
  // would fail here.
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen.back(), std::nullopt);
}

TEST_F(WorkspaceHostPresenceTest, AHostThatStartsAfterTheObserverSubscribedIsSeenOnline) {
  std::vector<Presence> seen;
  std::vector<std::exception_ptr> errors;
  StreamSubscription subscription = presence.observeHostPresence().listen(
      [&seen](const Presence& value) { seen.push_back(value); },
      [&errors](std::exception_ptr error) { errors.push_back(error); });
  // The empty first event proves that the observer was already listening when the host appears
  // below.
  ASSERT_TRUE(test::spinUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen.back(), std::nullopt);

  // This computer begins hosting: its presence entry and its document arrive in either order.
  setPresence("here", "s-here", true);
  // The entry written above names s-here, the same id that storeDevice derives from the host id,
  // so the two match once both have arrived.
  storeDevice("here", clock.now());
  // Comparing with true makes the wait pass over an event where the host is known but its session
  // state is still empty.
  ASSERT_TRUE(test::spinUntil([&] {
    return !seen.empty() && seen.back() && seen.back()->sessionOnline == true;
  }));
  EXPECT_EQ(seen.back()->hostId, "here");
  EXPECT_TRUE(seen.back()->isOnline(clock.now()));
  EXPECT_TRUE(errors.empty());
}

TEST_F(WorkspaceHostPresenceTest, ASignedOutCallerGetsTheHostsFailure) {
  // Signing out before listening means the very first result must be the error, and a presence
  // event fails the test at once.
  runTask(backend->authentication().signOut());
  std::exception_ptr failure;
  StreamSubscription subscription = presence.observeHostPresence().listen(
      [](const Presence&) { ADD_FAILURE() << "no presence expected"; },
      [&failure](std::exception_ptr error) { failure = error; });
  ASSERT_TRUE(test::spinUntil([&] { return failure != nullptr; }));
  EXPECT_EQ(RivuFailures::classify(failure), RivuFailure::signInRequired);
}

}  // namespace
}  // namespace trevix
